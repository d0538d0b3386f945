// Binary frames to and from the gateway: kind | flag | nonce (12) | payload,
// the payload sealed under the shared key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/gateway_requests/error.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/packets/mix_packet.h"

namespace tolvenmark::mixnet::gateway_requests {

inline constexpr std::size_t kFrameHeaderLength = 14;
inline constexpr std::uint8_t kKeyRotationPacketVersion = 5;

// One WebSocket message as this layer hands it to the link; text is UTF-8.
struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind;
  common::Bytes data;

  static WsMessage text(std::string_view s) {
    return {Kind::Text, common::to_bytes(common::as_bytes(s))};
  }
  static WsMessage binary(common::Bytes b) { return {Kind::Binary, std::move(b)}; }
  std::string_view text_view() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// Whether the gateway takes kind-2 (key rotation) packet frames.
bool supports_key_rotation_packet(std::optional<std::uint8_t> protocol_version);

class BinaryResponse;

// A received frame, viewed in place; lives only while it is decoded.
struct BinaryData {
  std::uint8_t kind = 0;
  bool encrypted = false;
  common::ByteSpan nonce;
  common::ByteSpan payload;

  // Length and flag checks only.
  static std::expected<BinaryData, GatewayRequestsError> from_raw(common::ByteSpan bytes);

  // kind | 0x01 | nonce | ciphertext with tag, in one buffer of its final size.
  static std::expected<common::Bytes, GatewayRequestsError> make_encrypted_blob(
      std::uint8_t kind,
      common::ByteSpan plaintext,
      const SharedSymmetricKey& key,
      crypto::Rng& nonce_rng = crypto::thread_rng());

  // Only encrypted frames are taken: a plain one could be injected by anyone on the path.
  std::expected<BinaryResponse, GatewayRequestsError> into_response(
      const SharedSymmetricKey& key) const;
};

class BinaryRequest {
 public:
  enum class Kind : std::uint8_t { MixPacketV1 = 1, MixPacketV2 = 2 };

  static BinaryRequest mix_packet_v1(packets::MixPacket packet) {
    return BinaryRequest(Kind::MixPacketV1, std::move(packet));
  }
  static BinaryRequest mix_packet_v2(packets::MixPacket packet) {
    return BinaryRequest(Kind::MixPacketV2, std::move(packet));
  }

  Kind kind() const { return kind_; }
  const packets::MixPacket& packet() const { return packet_; }

  std::expected<common::Bytes, GatewayRequestsError> into_encrypted_tagged_bytes(
      const SharedSymmetricKey& key,
      crypto::Rng& nonce_rng = crypto::thread_rng()) &&;
  std::expected<WsMessage, GatewayRequestsError> into_ws_message(
      const SharedSymmetricKey& key,
      crypto::Rng& nonce_rng = crypto::thread_rng()) &&;

 private:
  BinaryRequest(Kind kind, packets::MixPacket packet) : kind_(kind), packet_(std::move(packet)) {}
  Kind kind_;
  packets::MixPacket packet_;
};

class BinaryResponse {
 public:
  enum class Kind : std::uint8_t { IncomingMixPacket = 1 };

  static BinaryResponse incoming_mix_packet(common::Bytes plaintext) {
    return BinaryResponse(std::move(plaintext));
  }

  Kind kind() const { return Kind::IncomingMixPacket; }
  const common::Bytes& payload() const { return payload_; }
  common::Bytes into_payload() && { return std::move(payload_); }

  static std::expected<BinaryResponse, GatewayRequestsError> try_from_encrypted_tagged_bytes(
      common::ByteSpan bytes,
      const SharedSymmetricKey& key);

 private:
  explicit BinaryResponse(common::Bytes payload) : payload_(std::move(payload)) {}
  common::Bytes payload_;
};

}  // namespace tolvenmark::mixnet::gateway_requests
