// The loopback gateway as a member of a mix network: it registers clients
// (their shared keys kept by identity), authenticates their later
// connections, grants free bandwidth, passes their packets to the first hop,
// and as the last hop of a route sends a packet's SURB-ack on and delivers
// the rest to the client it names. Packets for a client that is away are
// held, a bounded number, until it authenticates again.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/secret.h"
#include "mixnet/sphinx/header.h"
#include "support/gateway/gateway.h"
#include "support/gateway/protocol.h"

namespace tolvenmark::testing::mixnode {
class MixRouter;
class SphinxMixNode;
class PacketTally;
}  // namespace tolvenmark::testing::mixnode

namespace tolvenmark::test::gateway {

struct MixGatewayOptions {
  std::array<std::uint8_t, 32> identity_seed{};
  crypto::SecretArray<32> sphinx_key;  // the node key packets' last layer is sealed to
  mixnet::sphinx::NodeAddressBytes mix_address;
  // What a free claim adds, and what a client starts with.
  std::int64_t claim = 1'000'000'000;
  std::size_t held_limit = 512;  // packets held for each away client
  GatewayOptions socket;
  // Off when packets for the gateway reach it another way (see receive).
  bool on_router = true;
};

// Arrival time and length of every frame one client's connection carries to
// the gateway, as an observer on that link would see them.
class FrameRecorder {
 public:
  struct Frame {
    std::chrono::steady_clock::time_point at;
    std::size_t bytes = 0;
    bool text = false;
    std::uint16_t port = 0;  // the client's end of the connection
  };
  void add(Frame frame);
  std::size_t size() const;
  // The frames so far, starting afresh.
  std::vector<Frame> take();

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

class MixGateway {
 public:
  using Identity = std::array<std::uint8_t, 32>;

  // `router` must outlive the gateway.
  MixGateway(testing::mixnode::MixRouter& router, MixGatewayOptions options);
  ~MixGateway();
  MixGateway(const MixGateway&) = delete;
  MixGateway& operator=(const MixGateway&) = delete;

  GatewayDouble& socket() { return socket_; }
  GatewayProtocol& protocol() { return protocol_; }
  Identity identity_public_key() const { return protocol_.identity_public_key(); }
  const crypto::Array<32>& sphinx_public_key() const;
  const mixnet::sphinx::NodeAddressBytes& mix_address() const { return mix_address_; }
  mixnet::sphinx::Node route_node() const;

  // Sets a client's remaining bandwidth (a test drives it to zero).
  void set_bandwidth(const Identity& client, std::int64_t remaining);
  // While on, every client is out of bandwidth: packet frames are answered
  // with typedError out_of_bandwidth and claims grant nothing.
  void set_out_of_bandwidth(bool on);
  bool out_of_bandwidth() const;
  std::optional<std::int64_t> bandwidth(const Identity& client) const;
  // Packets held for a client that is not connected.
  std::size_t held(const Identity& client) const;
  // Packets taken from clients and passed to their first hop.
  std::size_t forwarded() const;
  // Payloads delivered to connected clients.
  std::size_t delivered() const;
  // Packets one client handed over for their first hop.
  std::size_t forwarded_from(const Identity& client) const;

  // Frames from `client`'s connections go to `recorder` from now on (null
  // stops it); none are recorded unless asked.
  void record_frames(const Identity& client, std::shared_ptr<FrameRecorder> recorder);
  // Packets this gateway peels as a route's last hop are counted in `tally`.
  void count_into(std::shared_ptr<testing::mixnode::PacketTally> tally);

  // A packet for the gateway's mix address, as the last hop of its route.
  void receive(common::Bytes packet);

 private:
  struct Client {
    std::optional<Identity> key;
    std::optional<Session> session;
    std::int64_t remaining = 0;
    std::vector<common::Bytes> held;
    std::size_t dropped = 0;
    std::size_t forwarded = 0;
  };

  void on_frame(Session& session, const Frame& frame);
  void on_text(Session& session, const Frame& frame);
  void on_binary(Session& session, const std::string& bytes);
  void on_encrypted_request(Session& session, const nlohmann::json& request);
  void deliver(const Identity& client, common::Bytes payload);

  testing::mixnode::MixRouter& router_;
  GatewayProtocol protocol_;
  std::unique_ptr<testing::mixnode::SphinxMixNode> node_;
  mixnet::sphinx::NodeAddressBytes mix_address_;
  std::int64_t claim_;
  std::size_t held_limit_;
  bool on_router_ = true;

  mutable std::mutex mutex_;
  bool exhausted_ = false;
  std::map<Identity, Client> clients_;
  std::map<std::size_t, Identity> sessions_;  // session index -> identity
  std::size_t forwarded_ = 0;
  std::size_t delivered_ = 0;
  std::map<Identity, std::shared_ptr<FrameRecorder>> recorders_;
  // Last, so its thread stops before anything it calls goes away.
  GatewayDouble socket_;
};

}  // namespace tolvenmark::test::gateway
