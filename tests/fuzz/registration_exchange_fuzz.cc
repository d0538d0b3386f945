// The registration handshake's state machine against a scripted gateway: the
// input picks each frame the client reads, among them the honest gateway's
// material exchange (optionally with one bit flipped), so every step up to a
// derived key is reachable. A failure must come back as an error value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <optional>

#include "crypto/rng.h"
#include "fuzz_input.h"
#include "mixnet/gateway_requests/registration/handshake.h"
#include "mixnet/gateway_requests/text.h"

using namespace tolvenmark;
using namespace tolvenmark::mixnet;
using gateway_requests::RegistrationHandshake;
using gateway_requests::registration::HandshakeFrame;
namespace registration = gateway_requests::registration;

namespace {

// Repeats one byte across a 32-byte secret. The values 1 to 4 keep the client identity, gateway
// identity, gateway ephemeral key and random generator distinct yet repeatable.
crypto::SecretArray<32> seed_of(std::uint8_t v) {
  crypto::SecretArray<32> s;
  std::fill(s.data(), s.data() + 32, v);
  return s;
}

const packets::ed25519::KeyPair& client_identity() {
  static const auto k = packets::ed25519::KeyPair::from_secret(
      packets::ed25519::PrivateKey(seed_of(1)), 0);
  return k;
}
const packets::ed25519::KeyPair& gateway_identity() {
  static const auto k = packets::ed25519::KeyPair::from_secret(
      packets::ed25519::PrivateKey(seed_of(2)), 0);
  return k;
}

// Wraps raw bytes as handshake payload JSON, so both the honest material and the one-byte junk get
// past text parsing to the payload checks.
std::string payload_text(std::uint8_t version, common::Bytes data) {
  return RegistrationHandshake(RegistrationHandshake::HandshakePayload{version, std::move(data)})
      .to_json_text();
}

// The gateway's answer to the client's initialisation, as an honest gateway
// computes it.
std::optional<common::Bytes> honest_material(const std::string& init_text) {
  auto init = RegistrationHandshake::from_str(init_text);
  if (!init)
    return std::nullopt;
  auto* p = std::get_if<RegistrationHandshake::HandshakePayload>(&init->value);
  // The length must be settled before the fixed slices below, which reach up to byte 80 of the
  // data.
  if (p == nullptr || p->data.size() != registration::kInitialisationLength)
    return std::nullopt;
  common::ByteSpan data(p->data);
  // Bytes 32 to 63 hold the client's exchange key. The 16 bytes from 64 go into the key derivation
  // with the shared secret, so both sides reach the same key only if they slice alike.
  auto client_dh = packets::x25519::PublicKey::from_bytes(data.subspan(32, 32));
  if (!client_dh)
    return std::nullopt;
  const auto ephemeral = packets::x25519::KeyPair::from_private_key(
      packets::x25519::PrivateKey(seed_of(3)));
  const auto dh = ephemeral.private_key().diffie_hellman(*client_dh);
  auto okm = packets::hkdf::extract_then_expand(data.subspan(64, 16), dh.span(), std::nullopt,
                                                gateway_requests::kSharedKeyLength);
  if (!okm)
    return std::nullopt;
  auto key = gateway_requests::SharedSymmetricKey::try_from_bytes(okm->span());
  if (!key)
    return std::nullopt;
  // The order matters: the gateway's ephemeral key, then the client's. Signing both ties the
  // signature to this one exchange.
  common::Bytes signed_text = common::to_bytes(ephemeral.public_key().to_bytes());
  common::append(signed_text, client_dh->to_bytes());
  const auto signature = gateway_identity().private_key().sign(signed_text);
  gateway_requests::Nonce nonce{};
  nonce[0] = 7;
  auto ciphertext = key->encrypt(signature.to_bytes(), nonce);
  if (!ciphertext)
    return std::nullopt;
  // The client splits the answer by position: ephemeral key, encrypted signature, then the nonce
  // needed to decrypt it.
  common::Bytes out = common::to_bytes(ephemeral.public_key().to_bytes());
  common::append(out, *ciphertext);
  common::append(out, nonce);
  return out;
}

class ScriptedSocket final : public registration::HandshakeSocket {
 public:
  explicit ScriptedSocket(fuzz::Input& in) : in_(in) {}

  // Each call returns a frame at once, never an empty optional, so the waker can go unused and the
  // handshake has nothing to wait for. Once the input is used up, the stream reports its end.
  std::optional<HandshakeFrame> poll_frame(const runtime::WakerPtr&) override {
    if (in_.empty())
      return HandshakeFrame{HandshakeFrame::Kind::kEnd, {}};
    switch (in_.byte() % 6) {
      case 0:
        return HandshakeFrame{HandshakeFrame::Kind::kText, std::string(in_.text_piece())};
      case 1:
        return HandshakeFrame{HandshakeFrame::Kind::kOther, {}};
      case 2:
        return HandshakeFrame{HandshakeFrame::Kind::kEnd, {}};
      case 3:
        return HandshakeFrame{HandshakeFrame::Kind::kError, {}};
      case 4: {
        const std::uint8_t version = in_.byte();
        const std::uint8_t flip = in_.byte();
        // The answer is computed from the client's first message, so choosing this frame before
        // anything was sent just ends the stream.
        auto material = sent_.empty() ? std::nullopt : honest_material(sent_.front());
        if (!material)
          return HandshakeFrame{HandshakeFrame::Kind::kEnd, {}};
        // Zero leaves the material intact, the one way to an honest answer. Otherwise the lowest
        // bit of one byte flips, and the remainder keeps the index in range: for 120 bytes, a flip
        // of 130 changes byte 10.
        if (flip != 0)
          (*material)[flip % material->size()] ^= 1;
        return HandshakeFrame{HandshakeFrame::Kind::kText, payload_text(version, *material)};
      }
      default:
        return HandshakeFrame{HandshakeFrame::Kind::kText,
                              payload_text(in_.byte(), common::Bytes{in_.byte()})};
    }
  }

  boost::asio::awaitable<bool> send_text(std::string text) override {
    // The text is kept even when the send then reports failure. A byte of 0xff means failure;
    // exhausted input reads as 0, so later sends succeed.
    sent_.push_back(std::move(text));
    co_return in_.byte() != 0xff;
  }

 private:
  // Shared with the entry point, so frames and send results draw on one stream in the order the
  // handshake asks for them.
  fuzz::Input& in_;
  std::deque<std::string> sent_;
};

// The handshake's result has no default value, which co_spawn wants.
boost::asio::awaitable<bool> drive(crypto::Rng& rng, ScriptedSocket& socket, std::uint8_t proposal,
                                   runtime::Clock& clock) {
  auto result = co_await registration::client_handshake(
      rng, socket, client_identity(), gateway_identity().public_key(), proposal, {}, clock);
  // Success and an error value both count as finishing; only an exception or a coroutine that
  // never completes is a failure.
  if (result)
    (void)result->protocol_version;
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t proposal = in.byte();
  // The socket, generator and clock must outlive the coroutine, which holds them by reference.
  ScriptedSocket socket(in);
  crypto::ChaCha20Rng rng(std::span<const std::uint8_t, 32>(seed_of(4)));
  runtime::VirtualClock clock;
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(io, drive(rng, socket, proposal, clock),
                        [&](std::exception_ptr e, bool done) {
                          if (e)
                            fuzz::fail();  // an escaped exception
                          finished = done;
                        });
  io.run();
  // The loop returns when no work is left, so a handshake still suspended at that point shows up
  // here as unfinished.
  if (!finished)
    fuzz::fail();
  return 0;
}
