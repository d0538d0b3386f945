// The client side of the registration handshake: an ephemeral X25519
// agreement, HKDF over HMAC-BLAKE3 into the shared key, and Ed25519
// signatures over both ephemeral keys, each side's sent encrypted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/gateway_requests/registration/handshake_error.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/packets/keys.h"
#include "mixnet/task/shutdown.h"
#include "runtime/clock.h"
#include "runtime/waker.h"

namespace tolvenmark::mixnet::gateway_requests::registration {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kInitialisationLength = 80;
inline constexpr std::size_t kMaterialExchangeLength = 92;
inline constexpr std::size_t kGatewayMaterialExchangeLength = 124;
inline constexpr runtime::Duration kHandshakeMessageTimeout = 5s;
// Gateways below this were refused by the protocol query already.
inline constexpr std::uint8_t kMinimumHandshakeVersion = 4;

struct Initialisation {
  packets::ed25519::PublicKey identity;
  packets::x25519::PublicKey ephemeral_dh;
  std::array<std::uint8_t, kSaltLength> salt{};
  common::Bytes into_bytes() const;
};

struct MaterialExchange {
  common::Bytes signature_ciphertext;  // 80 bytes: 64 and the tag
  Nonce nonce{};
  common::Bytes into_bytes() const;
  static std::expected<MaterialExchange, HandshakeError> try_from_bytes(common::ByteSpan bytes);
};

struct GatewayMaterialExchange {
  packets::x25519::PublicKey ephemeral_dh;
  MaterialExchange materials;
  static std::expected<GatewayMaterialExchange, HandshakeError> try_from_bytes(
      common::ByteSpan bytes);
};

// One frame as the handshake sees the socket.
struct HandshakeFrame {
  enum class Kind { kText, kOther, kEnd, kError };
  Kind kind = Kind::kEnd;
  std::string text;
};

// The socket under the handshake: frames come through a poll that registers
// the waker when nothing is ready, so a deadline or shutdown loses no frame.
class HandshakeSocket {
 public:
  virtual ~HandshakeSocket() = default;
  virtual std::optional<HandshakeFrame> poll_frame(const runtime::WakerPtr& w) = 0;
  // false: the frame could not be sent.
  virtual asio::awaitable<bool> send_text(std::string text) = 0;
};

struct HandshakeResult {
  SharedSymmetricKey key;
  std::uint8_t protocol_version = 0;
};

// Runs the whole handshake on `socket`, which nothing else uses meanwhile. A
// failure is reported to the gateway before it is returned.
asio::awaitable<std::expected<HandshakeResult, HandshakeError>> client_handshake(
    crypto::Rng& rng,
    HandshakeSocket& socket,
    const packets::ed25519::KeyPair& identity,
    packets::ed25519::PublicKey gateway_identity,
    std::uint8_t protocol_version,
    task::ShutdownToken shutdown,
    runtime::Clock& clock);

}  // namespace tolvenmark::mixnet::gateway_requests::registration
