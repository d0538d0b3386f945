/*
 * Plays the gateway between WebSocket clients and the mix router. Client frames arrive in
 * on_frame: text messages register or authenticate a client and manage its bandwidth, and binary
 * ones are opened with the client's key and passed to the router. In the other direction receive
 * unwraps a packet, sends its SURB-ack on and has deliver seal the payload for the client or hold
 * it. The two directions run on different threads and meet in the client table, keyed by identity,
 * and the session table, which maps a connection's index to an identity; both are guarded by one
 * mutex. A connection must register or authenticate before its packets are taken.
 */
#include "support/gateway/mix_gateway.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "crypto/aes.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"

namespace tolvenmark::test::gateway {

namespace mixnode = testing::mixnode;
using Json = nlohmann::json;

namespace {

// The SURB-ack in front of every non-ack payload: a zero-padded first-hop
// address, then the acknowledgement packet.
constexpr std::size_t kAckAddress = 19;
constexpr std::size_t kSphinxAckPacket = 386;
// The exact length is what marks an acknowledgement in receive; nothing else in the payload is
// looked at.
constexpr std::size_t kAckPayload = 21;
constexpr std::size_t kFrameHeader = 14;
constexpr std::size_t kTag = 16;

// on_text takes this set before and after a frame, and the difference is the handshakes that frame
// completed. This relies on records keeping their positions.
std::set<std::size_t> keyed_records(const std::vector<HandshakeRecord>& records) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].shared_key)
      out.insert(i);
  return out;
}

}  // namespace

void FrameRecorder::add(Frame frame) {
  std::lock_guard lock(mutex_);
  frames_.push_back(frame);
}

std::size_t FrameRecorder::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

// Swaps the list out under one lock, so a frame added meanwhile lands in the next take and none is
// returned twice.
std::vector<FrameRecorder::Frame> FrameRecorder::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(frames_, {});
}

// socket_ runs its own thread from construction on, so the handshake script is in place before the
// handler that uses it. Joining the router comes last, when receive can rely on the whole object.
MixGateway::MixGateway(mixnode::MixRouter& router, MixGatewayOptions options)
    : router_(router),
      protocol_(options.identity_seed),
      node_(std::make_unique<mixnode::SphinxMixNode>(options.sphinx_key, options.mix_address)),
      mix_address_(options.mix_address),
      claim_(options.claim),
      held_limit_(options.held_limit),
      socket_(options.socket) {
  HandshakeOptions handshake;
  handshake.then = {GatewayProtocol::register_answer(true)};
  protocol_.set_handshake(std::move(handshake));
  socket_.set_handler([this](Session& s, const Frame& f) { on_frame(s, f); });
  on_router_ = options.on_router;
  if (on_router_)
    router_.add(mix_address_, [this](common::Bytes packet) { receive(std::move(packet)); });
}

MixGateway::~MixGateway() {
  // Off the router before anything else: once remove returns, the router's
  // thread is not in receive() and never enters it again; packets still
  // queued for this address are refused.
  if (on_router_)
    router_.remove(mix_address_);
  // The sessions kept here belong to the socket's loop: they go first.
  socket_.stop();
  std::lock_guard lock(mutex_);
  clients_.clear();
}

const crypto::Array<32>& MixGateway::sphinx_public_key() const {
  return node_->public_key();
}

mixnet::sphinx::Node MixGateway::route_node() const {
  return node_->route_node();
}

// Also works ahead of registration: the entry made here is no longer fresh when the client
// registers, so this amount stays instead of the claim.
void MixGateway::set_bandwidth(const Identity& client, std::int64_t remaining) {
  std::lock_guard lock(mutex_);
  clients_[client].remaining = remaining;
}

// Applies to all clients and leaves their own amounts untouched, so switching it off brings those
// back.
void MixGateway::set_out_of_bandwidth(bool on) {
  std::lock_guard lock(mutex_);
  exhausted_ = on;
}

bool MixGateway::out_of_bandwidth() const {
  std::lock_guard lock(mutex_);
  return exhausted_;
}

std::optional<std::int64_t> MixGateway::bandwidth(const Identity& client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  if (it == clients_.end())
    return std::nullopt;
  return it->second.remaining;
}

std::size_t MixGateway::held(const Identity& client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.held.size();
}

std::size_t MixGateway::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

// Counts payloads handed to a session, including those held and then sent at authentication.
std::size_t MixGateway::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::size_t MixGateway::forwarded_from(const Identity& client) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.forwarded;
}

// Bound to the identity, so recording carries on when the client reconnects. A null recorder ends
// it.
void MixGateway::record_frames(const Identity& client, std::shared_ptr<FrameRecorder> recorder) {
  std::lock_guard lock(mutex_);
  if (recorder)
    recorders_[client] = std::move(recorder);
  else
    recorders_.erase(client);
}

void MixGateway::count_into(std::shared_ptr<testing::mixnode::PacketTally> tally) {
  node_->count_into(std::move(tally));
}

void MixGateway::on_frame(Session& session, const Frame& frame) {
  // Taken before any lock or parsing, so that neither shifts the recorded arrival time.
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<FrameRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    if (!recorders_.empty()) {
      // Goes from connection to identity to recorder. Frames sent before the connection has a
      // client are therefore not recorded.
      auto s = sessions_.find(session.index());
      if (s != sessions_.end())
        if (auto r = recorders_.find(s->second); r != recorders_.end())
          recorder = r->second;
    }
  }
  if (recorder)
    recorder->add({now, frame.payload.size(), frame.text, session.remote_port()});
  if (frame.text)
    on_text(session, frame);
  else
    on_binary(session, frame.payload);
}

void MixGateway::on_text(Session& session, const Frame& frame) {
  // Parsing without exceptions yields a discarded value for bad input, where a throw would leave
  // the handler and end the session's read loop.
  Json j = Json::parse(frame.payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    router_.refuse("gateway: unparsable text frame");
    return;
  }
  const std::string type = j["type"];
  if (type == "handshakePayload" || type == "handshakeError") {
    const auto before = keyed_records(protocol_.handshakes());
    protocol_.on_frame(session, frame);
    const auto records = protocol_.handshakes();
    for (std::size_t i : keyed_records(records)) {
      if (before.contains(i))
        continue;
      // Registered: the key is kept by identity for the later connections.
      const auto& rec = records[i];
      if (!rec.client_signature_valid) {
        router_.refuse("gateway: registration with a bad client signature");
        continue;
      }
      std::lock_guard lock(mutex_);
      // A client that registers again keeps its bandwidth and held payloads; only the key and the
      // session are replaced.
      auto [it, fresh] = clients_.try_emplace(rec.client_identity);
      if (fresh)
        it->second.remaining = claim_;
      it->second.key = *rec.shared_key;
      it->second.session = session;
      sessions_[session.index()] = rec.client_identity;
    }
    return;
  }
  if (type == "supportedProtocol") {
    protocol_.on_frame(session, frame);
    session.send_text(GatewayProtocol::supported_protocol(6));
    return;
  }
  if (type == "authenticateV2") {
    protocol_.on_frame(session, frame);
    // The last record is taken as this frame's, which relies on the socket's single thread
    // handling one frame at a time.
    const auto auths = protocol_.authentications();
    bool ok = false;
    std::int64_t remaining = 0;
    std::vector<common::Bytes> held;
    Identity key{};
    if (!auths.empty()) {
      const auto& rec = auths.back();
      std::lock_guard lock(mutex_);
      auto it = clients_.find(rec.client_identity);
      // A client known only through set_bandwidth has no key yet and fails here as well.
      ok = rec.signature_valid && rec.address_valid && it != clients_.end() && it->second.key;
      if (ok) {
        it->second.session = session;
        sessions_[session.index()] = rec.client_identity;
        remaining = it->second.remaining;
        // Emptied under the lock but sent below, after the answer has been queued, oldest payload
        // first.
        held = std::exchange(it->second.held, {});
        key = *it->second.key;
        delivered_ += held.size();
      }
    }
    if (!ok)
      router_.refuse("gateway: authentication failed its checks");
    session.send_text(GatewayProtocol::authenticate_answer(6, ok, remaining));
    for (const auto& payload : held)
      session.send_binary(GatewayProtocol::encrypted_frame(key, payload));
    return;
  }
  if (type == "claimFreeTestnetBandwidth") {
    protocol_.on_frame(session, frame);
    // Stays empty when the connection has no client, which selects the error answer. With a claim
    // of 100, a client at 40 is told 140; while bandwidth is exhausted nothing is added and it is
    // told 0.
    std::optional<std::int64_t> total;
    {
      std::lock_guard lock(mutex_);
      if (auto s = sessions_.find(session.index()); s != sessions_.end()) {
        auto& c = clients_[s->second];
        if (!exhausted_)
          c.remaining += claim_;
        total = exhausted_ ? 0 : c.remaining;
      }
    }
    if (total)
      session.send_text(GatewayProtocol::bandwidth(*total));
    else
      session.send_text(GatewayProtocol::error_text("not authenticated"));
    return;
  }
  if (type == "encryptedRequest") {
    protocol_.on_frame(session, frame);
    on_encrypted_request(session, j);
    return;
  }
  // Anything else is recorded and left unanswered.
  protocol_.on_frame(session, frame);
}

// Forget-me and remember-me, sealed under the client's key; each is
// acknowledged the same way, and forgetting the client drops its key, its
// bandwidth and what was held for it.
void MixGateway::on_encrypted_request(Session& session, const nlohmann::json& j) {
  std::optional<Identity> client;
  Identity key{};
  {
    std::lock_guard lock(mutex_);
    if (auto s = sessions_.find(session.index()); s != sessions_.end() && clients_[s->second].key) {
      client = s->second;
      key = *clients_[s->second].key;
    }
  }
  if (!client) {
    router_.refuse("gateway: encrypted request on a connection without a client");
    return;
  }
  std::optional<common::Bytes> plain;
  // The nonce length is checked before the copy, as a longer one would run past the fixed array.
  if (j.contains("ciphertext") && j["ciphertext"].is_array() && j.contains("nonce") &&
      j["nonce"].is_array() && j["nonce"].size() == 12) {
    const auto ciphertext = j["ciphertext"].get<common::Bytes>();
    const auto nonce_bytes = j["nonce"].get<common::Bytes>();
    std::array<std::uint8_t, 12> nonce{};
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    if (auto opened = crypto::aes256_gcm_siv::open(key, nonce, ciphertext))
      plain = std::move(*opened);
  }
  // A request that failed to open becomes a JSON null here and is refused by the same check. A
  // good one has a single member named after its kind, such as {"ForgetMe":{"client":true}}.
  const Json request = plain ? Json::parse(plain->begin(), plain->end(), nullptr, false) : Json();
  if (!request.is_object() || request.size() != 1) {
    router_.refuse("gateway: encrypted request that does not open to one request");
    return;
  }
  const std::string kind = request.begin().key();
  if (kind == "ForgetMe") {
    // Sealed with the copied key, so the acknowledgement does not depend on the entry erased next.
    // Without "client": true the request is acknowledged and nothing is dropped.
    session.send_text(GatewayProtocol::encrypted_ack(key, "ForgetMeAck"));
    if (request[kind].value("client", false)) {
      std::lock_guard lock(mutex_);
      clients_.erase(*client);
      // Removes every connection of this client, older ones included, so that their later frames
      // count as having no client.
      for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second == *client ? sessions_.erase(it) : std::next(it);
    }
  } else if (kind == "RememberMe") {
    session.send_text(GatewayProtocol::encrypted_ack(key, "RememberMeAck"));
  } else {
    router_.refuse("gateway: unknown encrypted request " + kind);
  }
}

void MixGateway::on_binary(Session& session, const std::string& frame) {
  const common::Bytes bytes(frame.begin(), frame.end());
  Identity key{};
  Identity client{};
  {
    std::lock_guard lock(mutex_);
    auto s = sessions_.find(session.index());
    if (s == sessions_.end() || !clients_[s->second].key) {
      router_.refuse("gateway: packet frame on a connection without a client");
      return;
    }
    client = s->second;
    key = *clients_[client].key;
  }
  // Byte 0 gives the form, byte 1 must be 1, bytes 2 to 13 are the nonce and the sealed part
  // starts at 14. With its 16-byte tag the shortest frame is 30 bytes.
  if (bytes.size() < kFrameHeader + kTag || (bytes[0] != 1 && bytes[0] != 2) || bytes[1] != 1) {
    router_.refuse("gateway: malformed packet frame");
    return;
  }
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(bytes.begin() + 2, 12, nonce.begin());
  auto plain =
      crypto::aes256_gcm_siv::open(key, nonce, common::ByteSpan(bytes).subspan(kFrameHeader));
  if (!plain) {
    router_.refuse("gateway: packet frame failed its tag");
    return;
  }
  // Packet type, in the second form the key rotation, then the first hop.
  const common::ByteSpan p(*plain);
  // The first hop starts at offset 1, or at 2 when a rotation byte follows the type. The size
  // check comes first in the condition below, so p[1] exists when it is read.
  const std::size_t at = bytes[0] == 2 ? 2 : 1;
  if (p.size() <= at || p[0] != 0 || (bytes[0] == 2 && p[1] > 2)) {
    router_.refuse("gateway: forwarded packet of an unknown type or rotation");
    return;
  }
  std::size_t used = 0;
  auto first_hop = mixnode::read_routing_address(p.subspan(at), &used);
  if (!first_hop) {
    router_.refuse("gateway: forwarded packet with a malformed first hop");
    return;
  }
  // `used` is the length the address took: in the second form an address of 7 bytes puts the
  // packet at offset 9.
  common::Bytes packet(p.begin() + at + used, p.end());
  std::int64_t remaining = 0;
  {
    std::lock_guard lock(mutex_);
    auto& c = clients_[client];
    // Anything above zero pays for a whole packet: with 100 left, one of 2000 bytes still goes out
    // and the balance is clamped to 0, so the next is refused. A refused packet is neither counted
    // nor sent.
    if (c.remaining <= 0 || exhausted_) {
      session.send_text(
          GatewayProtocol::out_of_bandwidth(static_cast<std::int64_t>(packet.size()), 0));
      return;
    }
    c.remaining = std::max<std::int64_t>(0, c.remaining - static_cast<std::int64_t>(packet.size()));
    remaining = c.remaining;
    ++c.forwarded;
    ++forwarded_;
  }
  router_.send(*first_hop, std::move(packet));
  session.send_text(GatewayProtocol::send_receipt(remaining));
}

// Entered on the router's thread, so it shares state with the socket's thread only through deliver
// and its lock.
void MixGateway::receive(common::Bytes packet) {
  auto outcome = node_->process(packet);
  if (!outcome) {
    router_.refuse("gateway: " + outcome.error());
    return;
  }
  auto* final = std::get_if<mixnode::SphinxFinal>(&*outcome);
  if (!final) {
    router_.refuse("gateway: a packet asked the gateway to forward it");
    return;
  }
  Identity client{};
  // The destination bytes are the client's identity as they stand, and the lookup in deliver uses
  // them as its key.
  std::copy(final->destination.bytes.begin(), final->destination.bytes.end(), client.begin());
  common::Bytes& message = final->message;
  // An acknowledgement carries no SURB-ack of its own, so it skips the splitting below.
  if (message.size() == kAckPayload) {
    deliver(client, std::move(message));
    return;
  }
  // The prefix is 19 + 386 = 405 bytes. A message of exactly 405 passes and delivers an empty
  // payload.
  if (message.size() < kAckAddress + kSphinxAckPacket) {
    router_.refuse("gateway: payload too short for its SURB-ack");
    return;
  }
  const common::ByteSpan m(message);
  std::size_t used = 0;
  auto ack_hop = mixnode::read_routing_address(m.first(kAckAddress), &used);
  // Whatever the address leaves of its 19 bytes must be zero: after an address of 7 bytes, offsets
  // 7 to 18 are checked.
  if (!ack_hop || !std::all_of(m.begin() + used, m.begin() + kAckAddress,
                               [](std::uint8_t b) { return b == 0; })) {
    router_.refuse("gateway: SURB-ack with a malformed first hop");
    return;
  }
  // Sent before the client is looked up, so the acknowledgement goes out even if the payload is
  // then held or refused.
  router_.send(*ack_hop,
               common::Bytes(m.begin() + kAckAddress, m.begin() + kAckAddress + kSphinxAckPacket));
  deliver(client, common::Bytes(m.begin() + kAckAddress + kSphinxAckPacket, m.end()));
}

void MixGateway::deliver(const Identity& client, common::Bytes payload) {
  std::unique_lock lock(mutex_);
  auto it = clients_.find(client);
  if (it == clients_.end() || !it->second.key) {
    lock.unlock();
    router_.refuse("gateway: packet for a client that never registered");
    return;
  }
  Client& c = it->second;
  if (c.session && c.session->alive()) {
    // Copied because the entry may be changed or erased by the socket's thread as soon as the lock
    // is released.
    const Identity key = *c.key;
    Session session = *c.session;
    ++delivered_;
    lock.unlock();
    session.send_binary(GatewayProtocol::encrypted_frame(key, payload));
    return;
  }
  // At the limit the oldest payload makes room: with a limit of 2 and A, B held, C drops A and
  // leaves B, C.
  if (c.held.size() >= held_limit_) {
    c.held.erase(c.held.begin());
    ++c.dropped;
  }
  c.held.push_back(std::move(payload));
}

}  // namespace tolvenmark::test::gateway
