/*
 * Runs the client half of an authenticated key agreement as JSON text frames over a
 * HandshakeSocket. State makes an ephemeral key pair when built; inner() then sends its public
 * keys and a salt, reads the gateway's ephemeral key and encrypted signature, derives the shared
 * key, checks that signature, sends its own and waits for a one-byte verdict. The order is fixed,
 * because key_ is filled by derive_shared_key() and both signature steps need it. perform() wraps
 * that sequence, reports a failure to the gateway and moves the key out on success.
 */
#include "mixnet/gateway_requests/registration/handshake.h"

#include <stdexcept>

#include "common/log.h"
#include "mixnet/gateway_requests/text.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::gateway_requests::registration {

namespace log = common::log;
using HE = HandshakeError;
using K = HandshakeError::Kind;

constexpr const char* kStateTarget = "[zel_gateway_requests::registration::handshake::state]";

// --- messages ---------------------------------------------------------------------

common::Bytes Initialisation::into_bytes() const {
  // The fields go out back to back with no length prefixes: 32 bytes of identity, 32 of ephemeral
  // key and 16 of salt make the 80 of kInitialisationLength. The order is therefore part of the
  // wire format.
  common::Bytes out;
  out.reserve(kInitialisationLength);
  common::append(out, identity.to_bytes());
  common::append(out, ephemeral_dh.to_bytes());
  common::append(out, salt);
  return out;
}

// Ciphertext first, nonce last: 80 + 12 = 92 bytes, which try_from_bytes splits again at offset
// 80.
common::Bytes MaterialExchange::into_bytes() const {
  common::Bytes out = signature_ciphertext;
  common::append(out, nonce);
  return out;
}

std::expected<MaterialExchange, HandshakeError> MaterialExchange::try_from_bytes(
    common::ByteSpan bytes) {
  // The exact size has to be settled before the copies below. With 92 bytes, what remains after
  // offset 80 is exactly the 12 bytes the nonce array holds; a longer input would write past its
  // end.
  if (bytes.size() != kMaterialExchangeLength)
    return std::unexpected(HE::of(K::MalformedResponse));
  MaterialExchange m;
  m.signature_ciphertext.assign(bytes.begin(), bytes.begin() + 80);
  std::copy(bytes.begin() + 80, bytes.end(), m.nonce.begin());
  return m;
}

std::expected<GatewayMaterialExchange, HandshakeError> GatewayMaterialExchange::try_from_bytes(
    common::ByteSpan bytes) {
  // 124 is the 32-byte ephemeral key plus the 92 bytes of MaterialExchange, so once this passes
  // the nested parse gets the length it wants.
  if (bytes.size() != kGatewayMaterialExchangeLength)
    return std::unexpected(HE::of(K::MalformedResponse));
  crypto::Array<32> key{};
  std::copy(bytes.begin(), bytes.begin() + 32, key.begin());
  auto materials = MaterialExchange::try_from_bytes(bytes.subspan(32));
  if (!materials)
    return std::unexpected(materials.error());
  return GatewayMaterialExchange{packets::x25519::PublicKey(key), std::move(*materials)};
}

// --- the state machine ---------------------------------------------------------------

namespace {

// Adapts the socket's poll to the event shape that select_biased takes. It holds a plain pointer,
// so the socket must outlive the wait.
struct FrameEvent {
  using Output = HandshakeFrame;
  HandshakeSocket* socket;
  std::optional<Output> poll(const runtime::WakerPtr& w) { return socket->poll_frame(w); }
};

struct Received {
  // Stays 0 when the gateway's payload names no version, because RegistrationHandshake::from_str
  // uses that default.
  std::uint8_t protocol_version = 0;
  common::Bytes data;
};

// Good for one handshake: perform() moves the key out, and the salt and ephemeral pair belong to a
// single exchange. The generator, socket, identity and clock are held by reference and must
// outlive it.
class State {
 public:
  State(crypto::Rng& rng,
        HandshakeSocket& socket,
        const packets::ed25519::KeyPair& identity,
        packets::ed25519::PublicKey gateway_identity,
        std::uint8_t protocol_version,
        task::ShutdownToken shutdown,
        runtime::Clock& clock)
      : rng_(rng),
        socket_(socket),
        identity_(identity),
        gateway_identity_(gateway_identity),
        ephemeral_(packets::x25519::KeyPair::generate(rng)),
        protocol_version_(protocol_version),
        shutdown_(std::move(shutdown)),
        clock_(clock) {}

  asio::awaitable<std::expected<HandshakeResult, HandshakeError>> perform() {
    auto r = co_await inner();
    if (!r) {
      // The gateway hears of every failure; if even that fails, the stream is gone.
      const std::string report =
          RegistrationHandshake(RegistrationHandshake::HandshakeError{r.error().message()})
              .to_json_text();
      // When the report cannot be sent, the caller gets ClosedStream in place of the original
      // error.
      if (!co_await socket_.send_text(report))
        co_return std::unexpected(HE::of(K::ClosedStream));
      co_return std::unexpected(std::move(r.error()));
    }
    // inner() succeeds only after derive_shared_key() has set key_, so an empty key here means the
    // sequence above was changed wrongly.
    if (!key_)
      throw std::logic_error("shared key was not derived!");
    // The version returned may differ from the one the caller suggested, since inner() can adopt
    // the gateway's.
    co_return HandshakeResult{std::move(*key_), protocol_version_};
  }

 private:
  asio::awaitable<std::expected<void, HandshakeError>> inner() {
    Initialisation init{identity_.public_key(), ephemeral_.public_key(), {}};
    // The salt is sent in the open and later feeds the key derivation. The gateway must use the
    // same 16 bytes, so init has to stay unchanged until derive_shared_key() has run.
    rng_.fill(init.salt);
    log::trace("[gateway_requests] sending handshake message: {}",
               "gateway_requests::registration::handshake::messages::Initialisation");
    if (!co_await send_payload(init.into_bytes()))
      co_return std::unexpected(HE::of(K::ClosedStream));

    auto reply = co_await receive();
    if (!reply)
      co_return std::unexpected(reply.error());
    auto material = GatewayMaterialExchange::try_from_bytes(reply->data);
    if (!material)
      co_return std::unexpected(material.error());

    const std::uint8_t theirs = reply->protocol_version;
    // With a maximum of 6 and a minimum of 4, a reply of 7 ends the handshake, 5 against a
    // suggested 6 is adopted, and 3 or a missing version (read as 0) leaves the suggestion in
    // place.
    if (theirs > kClientProtocolVersion)
      co_return std::unexpected(HE::unsupported(theirs));
    if (theirs < kMinimumHandshakeVersion) {
      // The version travels outside the signatures: taking a lower one would
      // let anyone on the path downgrade the link.
      log::warn(
          "[gateway_requests] the gateway announced protocol version {} in the handshake, below "
          "the minimum {}; keeping v{}",
          theirs, kMinimumHandshakeVersion, protocol_version_);
    } else if (theirs != protocol_version_) {
      log::info(
          "[gateway_requests] the gateway insists on protocol version different from the one we "
          "suggested. it wants {} whilst we wanted {}, however, we can support it",
          theirs, protocol_version_);
      // From here on send_payload() stamps the adopted version on outgoing frames, so our
      // signature message already carries it.
      protocol_version_ = theirs;
    }

    // Must come before the verification, because the gateway's signature arrives encrypted under
    // this very key.
    derive_shared_key(material->ephemeral_dh, init.salt);
    // Our own signature is prepared only after the gateway's has been checked, so a peer that
    // fails here receives no signature from us.
    if (auto v = verify_remote_key_material(material->materials, material->ephemeral_dh); !v)
      co_return std::unexpected(v.error());
    auto mine = prepare_key_material_sig(material->ephemeral_dh);
    if (!mine)
      co_return std::unexpected(mine.error());
    log::trace("[gateway_requests] sending handshake message: {}",
               "gateway_requests::registration::handshake::messages::MaterialExchange");
    if (!co_await send_payload(mine->into_bytes()))
      co_return std::unexpected(HE::of(K::ClosedStream));

    auto done = co_await receive();
    if (!done)
      co_return std::unexpected(done.error());
    // The verdict is exactly one byte. An empty or longer payload is malformed, a single 1 means
    // success, and any other single value, such as 0, becomes HandshakeFailure.
    if (done->data.size() != 1)
      co_return std::unexpected(HE::of(K::MalformedResponse));
    if (done->data[0] != 1)
      co_return std::unexpected(HE::of(K::HandshakeFailure));
    co_return std::expected<void, HandshakeError>{};
  }

  asio::awaitable<bool> send_payload(common::Bytes data) {
    RegistrationHandshake msg(
        RegistrationHandshake::HandshakePayload{protocol_version_, std::move(data)});
    co_return co_await socket_.send_text(msg.to_json_text());
  }

  // One wait of 5 s in total; skipped frames do not restart it.
  asio::awaitable<std::expected<Received, HandshakeError>> receive() {
    const runtime::Instant deadline = clock_.now() + kHandshakeMessageTimeout;
    for (;;) {
      // The index tests below depend on this argument order: 0 is shutdown, 1 the deadline, 2 a
      // frame.
      auto r = co_await runtime::select_biased(shutdown_.cancelled_event(),
                                               runtime::sleep_until_event(clock_, deadline),
                                               FrameEvent{&socket_});
      if (r.index() == 0)
        co_return std::unexpected(HE::of(K::ReceivedShutdown));
      if (r.index() == 1)
        co_return std::unexpected(HE::of(K::Timeout));
      HandshakeFrame frame = std::move(std::get<2>(r));
      switch (frame.kind) {
        case HandshakeFrame::Kind::kEnd:
          co_return std::unexpected(HE::of(K::ClosedStream));
        case HandshakeFrame::Kind::kError:
          co_return std::unexpected(HE::of(K::NetworkError));
        case HandshakeFrame::Kind::kOther:
          log::error("{} Received non-text message during registration handshake", kStateTarget);
          // Inside the switch, continue goes back to the enclosing loop and waits for another
          // frame, while the break of kText merely leaves the switch and falls through to the
          // parsing.
          continue;
        case HandshakeFrame::Kind::kText:
          break;
      }
      auto parsed = RegistrationHandshake::from_str(frame.text);
      if (!parsed) {
        log::error(
            "{} Received a non-handshake message during the registration handshake! It's getting "
            "dropped. The received content was: '{}'",
            kStateTarget, frame.text);
        continue;
      }
      if (auto* p = std::get_if<RegistrationHandshake::HandshakePayload>(&parsed->value))
        co_return Received{p->protocol_version, std::move(p->data)};
      // A parsed message is either a payload or an error, so std::get cannot throw here. The
      // gateway's own text becomes a RemoteError.
      co_return std::unexpected(
          HE::remote(std::get<RegistrationHandshake::HandshakeError>(parsed->value).message));
    }
  }

  // Feeds the X25519 result through HKDF with the handshake salt and no info string, asking for 32
  // bytes. That length is constant, so a failure in either step is a programming error and throws
  // instead of being reported as a handshake failure.
  void derive_shared_key(const packets::x25519::PublicKey& remote, common::ByteSpan salt) {
    const auto dh = ephemeral_.private_key().diffie_hellman(remote);
    auto okm = packets::hkdf::extract_then_expand(salt, dh.span(), std::nullopt, kSharedKeyLength);
    if (!okm)
      throw std::logic_error("somehow too long okm was provided");
    auto key = SharedSymmetricKey::try_from_bytes(okm->span());
    if (!key)
      throw std::logic_error("okm was expanded to incorrect length!");
    key_.emplace(std::move(*key));
  }

  std::expected<void, HandshakeError> verify_remote_key_material(
      const MaterialExchange& material,
      const packets::x25519::PublicKey& remote) {
    if (!key_)
      throw std::logic_error("shared key was not derived!");
    // Decryption is the first proof that both sides hold the same key: a mismatch fails on the tag
    // and returns KeyUsageFailure before any signature is looked at. On success the 80 bytes
    // shrink to the 64 of an Ed25519 signature.
    auto plaintext = key_->decrypt(material.signature_ciphertext, material.nonce);
    if (!plaintext)
      return std::unexpected(HE::key_usage(plaintext.error().message(), plaintext.error().debug()));
    auto signature = packets::ed25519::Signature::from_bytes(*plaintext);
    if (!signature)
      return std::unexpected(HE::of(K::InvalidSignature));
    // The signer puts its own ephemeral key first, so the gateway's text is gateway key then ours.
    // prepare_key_material_sig() builds the reverse, and the two sides thus sign different texts.
    // Swapping the order here makes valid signatures fail.
    common::Bytes signed_text = common::to_bytes(remote.to_bytes());
    common::append(signed_text, ephemeral_.public_key().to_bytes());
    if (!gateway_identity_.verify(signed_text, *signature))
      return std::unexpected(HE::of(K::InvalidSignature));
    return {};
  }

  // Signs our ephemeral key followed by the gateway's and encrypts the result. It relies on key_
  // being set, which inner() ensures by deriving first.
  std::expected<MaterialExchange, HandshakeError> prepare_key_material_sig(
      const packets::x25519::PublicKey& remote) {
    common::Bytes text = common::to_bytes(ephemeral_.public_key().to_bytes());
    common::append(text, remote.to_bytes());
    const auto signature = identity_.private_key().sign(text);
    MaterialExchange out;
    // The nonce is not secret: it travels in the open behind the ciphertext, because the gateway
    // needs it to decrypt.
    out.nonce = packets::aead::random_nonce();
    auto ciphertext = key_->encrypt(signature.to_bytes(), out.nonce);
    if (!ciphertext)
      return std::unexpected(
          HE::key_usage(ciphertext.error().message(), ciphertext.error().debug()));
    out.signature_ciphertext = std::move(*ciphertext);
    return out;
  }

  crypto::Rng& rng_;
  HandshakeSocket& socket_;
  const packets::ed25519::KeyPair& identity_;
  // Supplied by the caller and not taken from the wire; checking against it ties the exchange to
  // the intended gateway.
  packets::ed25519::PublicKey gateway_identity_;
  packets::x25519::KeyPair ephemeral_;  // the private half wipes itself
  // Empty until derive_shared_key() runs, and moved from once perform() has succeeded.
  std::optional<SharedSymmetricKey> key_;
  std::uint8_t protocol_version_;
  task::ShutdownToken shutdown_;
  runtime::Clock& clock_;
};

}  // namespace

asio::awaitable<std::expected<HandshakeResult, HandshakeError>> client_handshake(
    crypto::Rng& rng,
    HandshakeSocket& socket,
    const packets::ed25519::KeyPair& identity,
    packets::ed25519::PublicKey gateway_identity,
    std::uint8_t protocol_version,
    task::ShutdownToken shutdown,
    runtime::Clock& clock) {
  State state(rng, socket, identity, gateway_identity, protocol_version, std::move(shutdown),
              clock);
  // Awaiting here, instead of returning the inner awaitable, keeps state alive in this coroutine's
  // frame until the handshake ends. The caller's references must stay valid just as long.
  co_return co_await state.perform();
}

}  // namespace tolvenmark::mixnet::gateway_requests::registration
