/*
 * Plays the gateway's end of a client connection for tests and records what the client sent. Text
 * frames enter through on_frame, which parses them and sends handshake payloads to on_handshake;
 * other requests are logged and answered from a table filled beforehand. A handshake takes two
 * client messages on one session, linked by an entry in pending_, and leaves a key in records_
 * that later authentication checks can use. One mutex guards the scripts, tables and records, so
 * tests may change or read them while frames arrive. The static builders at the end touch none of
 * that state.
 */
#include "support/gateway/protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/base64.h"
#include "crypto/aes.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/rng.h"
#include "crypto/x25519.h"

namespace tolvenmark::test::gateway {

using Json = nlohmann::ordered_json;

namespace {

// Copies N bytes starting at offset at, without a bounds check: the caller must already know that
// b holds at + N bytes. Both handshake branches compare the exact message length first.
template <std::size_t N>
std::array<std::uint8_t, N> take(const Bytes& b, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin() + at, b.begin() + at + N, out.begin());
  return out;
}

// ordered_json keeps insertion order, so the text reads type, version, data. An empty version
// drops the field altogether instead of writing null.
std::string payload_text(std::optional<int> version, const Bytes& data) {
  Json j;
  j["type"] = "handshakePayload";
  if (version)
    j["protocol_version"] = *version;
  j["data"] = data;
  return j.dump();
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  crypto::os_rng().fill(b);
  return b;
}

}  // namespace

// What the gateway must remember between a session's two handshake messages. The ephemeral keys
// are kept because the client's signature covers both of them.
struct GatewayProtocol::Pending {
  std::array<std::uint8_t, 32> client_identity{};
  std::array<std::uint8_t, 32> client_ephemeral{};
  std::array<std::uint8_t, 32> gateway_ephemeral{};
  std::array<std::uint8_t, 32> key{};
  // Index into records_, not a pointer: other sessions may append while this handshake waits, and
  // growth of the vector would invalidate an address.
  std::size_t record = 0;
};

GatewayProtocol::GatewayProtocol(std::array<std::uint8_t, 32> identity_seed)
    : seed_(identity_seed) {}

std::array<std::uint8_t, 32> GatewayProtocol::identity_public_key() const {
  return crypto::ed25519::public_key_from_seed(seed_);
}

// on_handshake copies these options afresh for each message, so a change made between a session's
// two messages already applies to the second.
void GatewayProtocol::set_handshake(HandshakeOptions options) {
  std::lock_guard lock(mutex_);
  handshake_ = std::move(options);
}

// Replaces any earlier list for the same type. A type without an entry is still logged in
// requests_ but gets no text back.
void GatewayProtocol::answer(std::string request_type, std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  answers_[std::move(request_type)] = std::move(texts);
}

void GatewayProtocol::frames_before_answer(std::vector<Bytes> frames) {
  std::lock_guard lock(mutex_);
  frames_before_ = std::move(frames);
}

void GatewayProtocol::attach(GatewayDouble& gateway) {
  // The handler captures this, so the protocol must outlive the period in which the gateway can
  // call it.
  gateway.set_handler([this](Session& s, const Frame& f) { on_frame(s, f); });
}

std::vector<HandshakeRecord> GatewayProtocol::handshakes() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::optional<std::array<std::uint8_t, 32>> GatewayProtocol::shared_key() const {
  std::lock_guard lock(mutex_);
  // Newest first, skipping handshakes that stopped before the client's material arrived, since
  // those records hold no key.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->shared_key)
      return it->shared_key;
  return std::nullopt;
}

std::vector<std::string> GatewayProtocol::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void GatewayProtocol::set_shared_key(std::array<std::uint8_t, 32> key) {
  std::lock_guard lock(mutex_);
  auth_key_ = key;
}

std::vector<AuthenticationRecord> GatewayProtocol::authentications() const {
  std::lock_guard lock(mutex_);
  return authentications_;
}

// Rebuilds the signed text from the request's own fields, as a gateway does.
void GatewayProtocol::check_authentication(const std::string& text) {
  // Runs with mutex_ already held by on_frame and must not lock it again, as std::mutex is not
  // recursive. The false argument makes a parse failure yield a discarded value instead of an
  // exception.
  Json j = Json::parse(text, nullptr, false);
  AuthenticationRecord rec;
  if (j.is_discarded() || !j.contains("protocolVersion"))
    return;
  rec.protocol_version = j["protocolVersion"].get<int>();
  const auto identity = j["clientIdentity"].get<Bytes>();
  const auto signature = j["requestSignature"].get<Bytes>();
  auto ciphertext = common::base64_decode(j["addressCiphertext"].get<std::string>());
  auto nonce = common::base64_decode(j["nonce"].get<std::string>());
  rec.timestamp = j["requestUnixTimestamp"].get<std::uint64_t>();
  if (identity.size() == 32)
    std::copy(identity.begin(), identity.end(), rec.client_identity.begin());
  // The key agreed with this identity, else the last one agreed at all.
  std::optional<std::array<std::uint8_t, 32>> key = auth_key_;
  // A key from set_shared_key makes both loops stop at once. A record that matches the identity
  // but has no key leaves key empty, so the search goes on to older ones.
  for (auto it = records_.rbegin(); it != records_.rend() && !key; ++it)
    if (it->client_identity == rec.client_identity)
      key = it->shared_key;
  for (auto it = records_.rbegin(); it != records_.rend() && !key; ++it)
    key = it->shared_key;
  // With a wrong length or undecodable base64 both verdicts stay false, yet the record is still
  // appended below, so a test sees the failed attempt.
  if (ciphertext && nonce && nonce->size() == 12 && identity.size() == 32 &&
      signature.size() == 64) {
    // Signed text: version (1 byte), identity (32), address ciphertext, nonce (12), timestamp (8,
    // most significant byte first). A timestamp of 0x0102 ends the text with six zero bytes, then
    // 01 and 02.
    Bytes signed_text = {static_cast<std::uint8_t>(rec.protocol_version)};
    signed_text.insert(signed_text.end(), identity.begin(), identity.end());
    signed_text.insert(signed_text.end(), ciphertext->begin(), ciphertext->end());
    signed_text.insert(signed_text.end(), nonce->begin(), nonce->end());
    for (int shift = 56; shift >= 0; shift -= 8)
      signed_text.push_back(static_cast<std::uint8_t>(rec.timestamp >> shift));
    std::array<std::uint8_t, 64> sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    rec.signature_valid =
        crypto::ed25519::verify(rec.client_identity, signed_text, sig).has_value();
    if (key) {
      std::array<std::uint8_t, 12> n{};
      std::copy(nonce->begin(), nonce->end(), n.begin());
      auto address = crypto::aes256_gcm_siv::open(*key, n, *ciphertext);
      // Decrypting is not enough: the plaintext must equal the identity bytes given in the same
      // request.
      rec.address_valid = address && *address == identity;
    }
  }
  authentications_.push_back(rec);
}

void GatewayProtocol::on_frame(Session& session, const Frame& frame) {
  if (!frame.text)
    return;
  Json j = Json::parse(frame.payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string())
    return;
  const std::string type = j["type"];
  if (type == "handshakePayload") {
    // A missing version is recorded as 0, which stays distinct from the -1 a record holds when no
    // message came.
    int version = j.contains("protocol_version") ? j["protocol_version"].get<int>() : 0;
    on_handshake(session, version, j["data"].get<Bytes>());
    return;
  }
  if (type == "handshakeError") {
    std::lock_guard lock(mutex_);
    // The message goes to the newest record, whichever session that belongs to.
    if (!records_.empty())
      records_.back().errors_received.push_back(j.value("message", std::string()));
    // With the entry gone, the next handshakePayload on this session counts as a new
    // initialisation.
    pending_.erase(session.index());
    return;
  }
  // Filled under the lock and sent after it is released, so sending does not block tests that read
  // or change the tables.
  std::vector<Bytes> frames;
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(frame.payload);
    if (type == "authenticateV2")
      check_authentication(frame.payload);
    // These frames go out for every request that reaches this point, even one whose type has no
    // answer.
    frames = frames_before_;
    if (auto it = answers_.find(type); it != answers_.end())
      texts = it->second;
  }
  for (auto& f : frames)
    session.send_binary(f);
  for (auto& t : texts)
    session.send_text(t);
}

// The presence of a pending_ entry for the session decides which message this is: none means the
// initialisation, one means the client's material.
void GatewayProtocol::on_handshake(Session& session, int version, const Bytes& data) {
  std::unique_lock lock(mutex_);
  const HandshakeOptions opts = handshake_;
  auto junk = [&] {
    if (opts.script == HandshakeScript::kInterleaved) {
      session.send_binary({1, 2, 3});
      session.send_text("this is not a handshake message");
    }
  };

  auto found = pending_.find(session.index());
  if (found == pending_.end()) {
    // Expected layout: identity (32), ephemeral key (32), salt (16). Any other length is dropped
    // without a record or an answer.
    if (data.size() != 80)
      return;
    HandshakeRecord rec;
    rec.initialisation_version = version;
    rec.client_identity = take<32>(data, 0);
    auto p = std::make_shared<Pending>();
    p->client_identity = rec.client_identity;
    p->client_ephemeral = take<32>(data, 32);
    const Bytes salt(data.begin() + 64, data.end());
    // Recorded before the script is consulted, so silent and refused handshakes show up in
    // handshakes() too. Those two return without a pending_ entry.
    records_.push_back(rec);
    p->record = records_.size() - 1;

    if (opts.script == HandshakeScript::kSilent)
      return;
    if (opts.script == HandshakeScript::kRemoteError) {
      session.send_text(R"({"type":"handshakeError","message":"gateway refuses you"})");
      return;
    }
    auto priv = crypto::x25519::generate_private_key(crypto::os_rng());
    p->gateway_ephemeral = crypto::x25519::public_key(priv.span());
    auto shared = crypto::x25519::scalarmult(priv.span(), p->client_ephemeral);
    // The session key is 32 bytes of HKDF output over the X25519 shared secret, salted with the
    // client's 16 bytes.
    auto okm = crypto::hkdf::blake3(salt, shared.span(), {}, 32);
    std::copy(okm->data(), okm->data() + 32, p->key.begin());

    Bytes to_sign(p->gateway_ephemeral.begin(), p->gateway_ephemeral.end());
    to_sign.insert(to_sign.end(), p->client_ephemeral.begin(), p->client_ephemeral.end());
    // The text is gateway key then client key, 64 bytes in all; rotating by 32 swaps the halves.
    // The signature is then genuine but covers the wrong order.
    if (opts.script == HandshakeScript::kBadSignature)
      std::rotate(to_sign.begin(), to_sign.begin() + 32, to_sign.end());
    const auto signer = crypto::ed25519::SigningKey::from_seed(seed_);
    const auto signature = signer.sign(to_sign);
    std::array<std::uint8_t, 12> nonce{};
    crypto::os_rng().fill(nonce);
    Bytes ct = crypto::aes256_gcm_siv::seal(p->key, nonce, signature);
    // One flipped bit is enough for the authenticated decryption to fail.
    if (opts.script == HandshakeScript::kCorruptCiphertext)
      ct[5] ^= 0x40;

    Bytes msg(p->gateway_ephemeral.begin(), p->gateway_ephemeral.end());
    std::optional<int> v = opts.version;
    // A regular message is 32 key bytes, 80 of ciphertext (64 signature, 16 tag) and 12 of nonce,
    // 124 in total. The faulty ones are 32 + 64 = 96 and 32 + 68 = 100.
    if (opts.script == HandshakeScript::kWrongLength96) {
      auto extra = random_bytes(64);
      msg.insert(msg.end(), extra.begin(), extra.end());
    } else if (opts.script == HandshakeScript::kWrongLength100) {
      auto extra = random_bytes(68);
      msg.insert(msg.end(), extra.begin(), extra.end());
      v = 9;
    } else {
      msg.insert(msg.end(), ct.begin(), ct.end());
      msg.insert(msg.end(), nonce.begin(), nonce.end());
    }
    // Stored before the answer is sent, because the client may reply as soon as it has it.
    pending_[session.index()] = p;
    lock.unlock();
    junk();
    session.send_text(payload_text(v, msg));
    return;
  }

  // The client's material: check its signature over its key then ours.
  auto p = found->second;
  // p shares ownership, so the state survives the erase.
  pending_.erase(found);
  auto& rec = records_[p->record];
  rec.material_version = version;
  // 80 bytes of sealed signature, then the 12-byte nonce.
  if (data.size() == 92) {
    const auto nonce = take<12>(data, 80);
    auto sig = crypto::aes256_gcm_siv::open(p->key, nonce,
                                            common::ByteSpan(data.data(), 80));
    if (sig && sig->size() == 64) {
      Bytes text(p->client_ephemeral.begin(), p->client_ephemeral.end());
      text.insert(text.end(), p->gateway_ephemeral.begin(), p->gateway_ephemeral.end());
      std::array<std::uint8_t, 64> s{};
      std::copy(sig->begin(), sig->end(), s.begin());
      rec.client_signature_valid =
          crypto::ed25519::verify(p->client_identity, text, s).has_value();
    }
  }
  // Set whatever the signature check found, and the completion follows either way; tests read
  // client_signature_valid for the verdict. rec refers into records_, so this must come before the
  // unlock.
  rec.shared_key = p->key;
  lock.unlock();
  junk();
  session.send_text(payload_text(opts.version, opts.completion));
  for (const auto& t : opts.then)
    session.send_text(t);
}

Bytes GatewayProtocol::encrypted_frame(const std::array<std::uint8_t, 32>& key,
                                       const Bytes& plaintext) {
  std::array<std::uint8_t, 12> nonce{};
  crypto::os_rng().fill(nonce);
  // Two header bytes, nonce (12), ciphertext and tag (16): a 10-byte plaintext makes a 40-byte
  // frame.
  Bytes out = {1, 1};
  out.insert(out.end(), nonce.begin(), nonce.end());
  Bytes ct = crypto::aes256_gcm_siv::seal(key, nonce, plaintext);
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

Bytes GatewayProtocol::plain_frame(const Bytes& payload) {
  Bytes out = {1, 0};
  // Zero bytes fill the nonce's place, so the payload starts at offset 14, just as the ciphertext
  // does in encrypted_frame.
  out.resize(14, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string GatewayProtocol::send_receipt(std::int64_t remaining, std::optional<bool> upgrade_mode) {
  Json j;
  j["type"] = "send";
  j["remaining_bandwidth"] = remaining;
  // Leaving the field out and sending false are different messages, hence the optional.
  if (upgrade_mode)
    j["upgrade_mode"] = *upgrade_mode;
  return j.dump();
}

std::string GatewayProtocol::error_text(const std::string& message) {
  Json j;
  j["type"] = "error";
  j["message"] = message;
  return j.dump();
}

std::string GatewayProtocol::out_of_bandwidth(std::int64_t required, std::int64_t available) {
  Json j;
  j["type"] = "typedError";
  // Indexing creates the nested objects, so error becomes an object here, while ticket_replay
  // sends it as a plain string.
  j["error"]["out_of_bandwidth"]["required"] = required;
  j["error"]["out_of_bandwidth"]["available"] = available;
  return j.dump();
}

std::string GatewayProtocol::ticket_replay() {
  return R"({"type":"typedError","error":"ticket_replay"})";
}

std::string GatewayProtocol::encrypted_ack(const std::array<std::uint8_t, 32>& key,
                                           const std::string& ack) {
  Json inner;
  // The acknowledgement's name is the key of an empty object, as in {"ForgetMeAck":{}}. Nonce and
  // ciphertext travel in separate fields, unlike in encrypted_frame.
  inner[ack] = Json::object();
  const std::string text = inner.dump();
  std::array<std::uint8_t, 12> nonce{};
  crypto::os_rng().fill(nonce);
  Bytes ct = crypto::aes256_gcm_siv::seal(
      key, nonce, common::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  Json j;
  j["type"] = "encryptedResponse";
  j["ciphertext"] = ct;
  j["nonce"] = Bytes(nonce.begin(), nonce.end());
  return j.dump();
}

std::string GatewayProtocol::supported_protocol(int version) {
  Json j;
  j["type"] = "supportedProtocol";
  j["version"] = version;
  return j.dump();
}

std::string GatewayProtocol::bandwidth(std::int64_t available, std::optional<bool> upgrade_mode) {
  Json j;
  j["type"] = "bandwidth";
  j["available_total"] = available;
  if (upgrade_mode)
    j["upgrade_mode"] = *upgrade_mode;
  return j.dump();
}

std::string GatewayProtocol::authenticate_answer(std::optional<int> protocol_version,
                                                 bool status,
                                                 std::int64_t bandwidth_remaining,
                                                 bool upgrade_mode) {
  Json j;
  j["type"] = "authenticate";
  if (protocol_version)
    j["protocol_version"] = *protocol_version;
  j["status"] = status;
  j["bandwidth_remaining"] = bandwidth_remaining;
  j["upgrade_mode"] = upgrade_mode;
  return j.dump();
}

std::string GatewayProtocol::register_answer(bool status, bool upgrade_mode) {
  Json j;
  j["type"] = "register";
  // Fixed at 6 here, whereas authenticate_answer lets the caller choose the version or omit it.
  j["protocol_version"] = 6;
  j["status"] = status;
  j["upgrade_mode"] = upgrade_mode;
  return j.dump();
}

}  // namespace tolvenmark::test::gateway
