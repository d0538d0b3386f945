// A small mix network of node doubles for end-to-end tests: three layers of
// two nodes, two gateways, a route provider over them, and clients that
// receive what their gateway delivers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mixnet/packets/packets.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::packets::testing {

using tolvenmark::testing::mixnode::OutfoxMixNode;
using tolvenmark::testing::mixnode::SphinxFinal;
using tolvenmark::testing::mixnode::SphinxForward;
using tolvenmark::testing::mixnode::SphinxMixNode;
using tolvenmark::testing::mixnode::TestRng;

// Both processors are built in add_node from the same x25519 secret and address, so a node can
// unwrap either packet format. The routing entry holds the matching public key, which is what
// senders wrap to.
struct TestNode {
  RoutingNode routing;
  SphinxMixNode sphinx;
  OutfoxMixNode outfox;
};

struct Delivered {
  crypto::Array<32> destination{};  // identity bytes of the addressee
  common::Bytes message;            // the packet's plaintext
  // Counts the delivering node too: a packet through three layers and a gateway reports 4.
  std::size_t hops = 0;
  // Summed for Sphinx only; deliver_outfox leaves it at 0.
  std::uint64_t forward_delays_ns = 0;  // what the mix hops were told to wait
};

// Owns every node in nodes_; layers_ and gateways_ hold indices into it, which stay valid while
// the vector grows during construction. After that nodes_ never changes, so references and
// pointers into it last as long as the network.
class TestNetwork final : public ZelRouteProvider {
 public:
  // Numbers the nodes 1 to 8: layers get 1-2, 3-4 and 5-6, the gateways 7 and 8, each stored at
  // index n - 1. Keys are drawn in that order, so the same generator state gives the same network.
  explicit TestNetwork(crypto::Rng& rng) {
    std::uint8_t n = 1;
    for (int layer = 0; layer < 3; ++layer) {
      layers_.emplace_back();
      for (int i = 0; i < 2; ++i)
        layers_.back().push_back(add_node(rng, n++));
    }
    for (int i = 0; i < 2; ++i)
      gateways_.push_back(add_node(rng, n++));
  }

  const ed25519::PublicKey& gateway(std::size_t i) const {
    return nodes_.at(gateways_.at(i)).routing.identity_key;
  }
  // Not covered by route_mutex_, so set it while no other thread is building packets.
  void set_key_rotation_id(std::uint32_t id) { key_rotation_id_ = id; }
  // Empties only the index list. The nodes stay in nodes_, so packets already routed through them
  // still deliver, while new random routes fail with InsufficientMixingNodes.
  void clear_layer(std::size_t layer) { layers_.at(layer).clear(); }
  // Routes may be drawn from several threads at once (a batch is built side
  // by side); this is the one drawn last.
  std::optional<Route> last_route() const {
    std::lock_guard lock(route_mutex_);
    return last_route_;
  }

  std::expected<Route, ZelTopologyError> random_route_to_egress(
      crypto::Rng& rng,
      const ed25519::PublicKey& egress) const override {
    // Looked up before any node is drawn: an unknown egress is reported even if a layer is empty,
    // and it consumes no randomness.
    auto gateway = find_gateway(egress);
    if (!gateway)
      return std::unexpected(gateway.error());
    Route route;
    for (const auto& layer : layers_) {
      if (layer.empty())
        return std::unexpected(ZelTopologyError{ZelTopologyError::Kind::InsufficientMixingNodes});
      // The random draw is a position within the layer; layer[...] turns it into an index into
      // nodes_.
      route.push_back(
          to_sphinx_node(nodes_[layer[crypto::uniform_index(rng, layer.size())]].routing));
    }
    route.push_back(to_sphinx_node(nodes_[*gateway].routing));
    // Reached only on success, so last_route() keeps the earlier route after a failed draw.
    remember(route);
    return route;
  }

  std::expected<Route, ZelTopologyError> empty_route_to_egress(
      const ed25519::PublicKey& egress) const override {
    auto gateway = find_gateway(egress);
    if (!gateway)
      return std::unexpected(gateway.error());
    // The gateway alone, so the packet is delivered at its first hop.
    Route route{to_sphinx_node(nodes_[*gateway].routing)};
    remember(route);
    return route;
  }

  std::uint32_t key_rotation_id() const override { return key_rotation_id_; }

  // Runs a Sphinx packet from `first_hop` until a node delivers it.
  std::expected<Delivered, std::string> deliver_sphinx(const ZelNodeRoutingAddress& first_hop,
                                                       common::ByteSpan packet) const {
    sphinx::NodeAddressBytes at = first_hop.to_node_address_bytes();
    common::Bytes current(packet.begin(), packet.end());
    std::uint64_t delays = 0;
    // A drawn route has at most four nodes, so a fifth hop already means the packet went astray;
    // the bound also ends any forwarding loop.
    for (std::size_t hop = 1; hop <= 5; ++hop) {
      const TestNode* node = by_address(at);
      if (!node)
        return std::unexpected("no node at the next hop");
      auto outcome = node->sphinx.process(current);
      if (!outcome)
        return std::unexpected(outcome.error());
      // Reading through a pointer lets the message be moved out of the outcome, which is about to
      // be discarded.
      if (auto* final = std::get_if<SphinxFinal>(&*outcome))
        return Delivered{final->destination.bytes, std::move(final->message), hop, delays};
      auto& forward = std::get<SphinxForward>(*outcome);
      // Added up but not slept, so tests run at full speed. A delivering node returns above and
      // adds nothing.
      delays += forward.delay_ns;
      at = forward.next_hop;
      current = std::move(forward.packet);
    }
    return std::unexpected("too many hops");
  }

  // Outfox routes are always four nodes. `length` is the plaintext length,
  // which sits at the end of the unwrapped payload.
  std::expected<Delivered, std::string> deliver_outfox(const ZelNodeRoutingAddress& first_hop,
                                                       common::ByteSpan packet,
                                                       std::size_t length) const {
    sphinx::NodeAddressBytes at = first_hop.to_node_address_bytes();
    common::Bytes current(packet.begin(), packet.end());
    // The decrement happens in the condition, so the body sees stages 3, 2, 1, 0. Delivery at
    // stage 0 gives 4 - 0 = 4 hops; a packet still being forwarded after that leaves the loop as
    // an error.
    for (std::size_t stage = 4; stage-- > 0;) {
      const TestNode* node = by_address(at);
      if (!node)
        return std::unexpected("no node at the next hop");
      auto outcome = node->outfox.process(current, stage);
      if (!outcome)
        return std::unexpected(outcome.error());
      if (auto* final = std::get_if<tolvenmark::testing::mixnode::OutfoxFinal>(&*outcome)) {
        // Without this check, end() - length would point before the start of the payload.
        if (final->payload.size() < length)
          return std::unexpected("payload too short");
        return Delivered{final->destination,
                         common::Bytes(final->payload.end() - length, final->payload.end()),
                         4 - stage};
      }
      auto& forward = std::get<tolvenmark::testing::mixnode::OutfoxForward>(*outcome);
      at = forward.next_hop;
      current = std::move(forward.packet);
    }
    return std::unexpected("the gateway did not deliver");
  }

  // Type, next hop and bytes are all read from the packet itself. Outfox packets are cut to the
  // OutfoxRegular plaintext length; for another Outfox size, call deliver_outfox with that length.
  std::expected<Delivered, std::string> deliver(MixPacket packet) const {
    auto type = packet.packet_type();
    auto next_hop = packet.next_hop();
    auto bytes = packet.packet().to_bytes();
    if (!bytes)
      return std::unexpected(bytes.error().message());
    if (type == PacketType::Outfox)
      return deliver_outfox(next_hop, *bytes,
                            PacketSize(PacketSize::OutfoxRegular).plaintext_size());
    return deliver_sphinx(next_hop, *bytes);
  }

 private:
  // Creates one node at 10.0.0.n and returns its index in nodes_. The address comes from
  // to_sphinx_node, as in the routes, so by_address finds exactly what a packet names as its next
  // hop.
  std::size_t add_node(crypto::Rng& rng, std::uint8_t n) {
    auto key = crypto::random_secret<32>(rng);
    crypto::Array<32> seed = crypto::random_array<32>(rng);
    RoutingNode routing{n, ZelNodeRoutingAddress::ipv4({10, 0, 0, n}, 1789),
                        ed25519::PrivateKey(seed).public_key(),
                        x25519::PrivateKey(key).public_key()};
    auto address = to_sphinx_node(routing).address;
    nodes_.push_back(TestNode{routing, SphinxMixNode(key, address), OutfoxMixNode(key, address)});
    return nodes_.size() - 1;
  }

  // Searches gateways only: the identity of a mix node also yields NonExistentNode.
  std::expected<std::size_t, ZelTopologyError> find_gateway(const ed25519::PublicKey& id) const {
    for (std::size_t g : gateways_)
      if (nodes_[g].routing.identity_key == id)
        return g;
    return std::unexpected(
        ZelTopologyError{ZelTopologyError::Kind::NonExistentNode, id.to_base58_string()});
  }

  // Covers mix nodes and gateways alike; returns null when no node has the address.
  const TestNode* by_address(const sphinx::NodeAddressBytes& address) const {
    for (const auto& node : nodes_)
      if (node.sphinx.address() == address)
        return &node;
    return nullptr;
  }

  std::vector<TestNode> nodes_;
  // Outer index is the layer, inner values are indices into nodes_.
  std::vector<std::vector<std::size_t>> layers_;
  std::vector<std::size_t> gateways_;
  std::uint32_t key_rotation_id_ = 7;
  // Const because the route overrides that call it are const; hence the mutable mutex and route
  // below.
  void remember(const Route& route) const {
    std::lock_guard lock(route_mutex_);
    last_route_ = route;
  }

  mutable std::mutex route_mutex_;
  mutable std::optional<Route> last_route_;
};

// A client: its keys, its address behind a gateway, an ack key, and what it
// has received.
struct TestClient {
  // Members initialise in declaration order, not in the order written here: address reads identity
  // and encryption, so those two must stay declared before it.
  TestClient(crypto::Rng& rng, const ed25519::PublicKey& gateway)
      : identity(ed25519::PrivateKey(crypto::random_array<32>(rng))),
        encryption(x25519::KeyPair::generate(rng)),
        address(identity.public_key(), encryption.public_key(), gateway),
        ack_key(AckKey::new_key(rng)) {}

  ed25519::PrivateKey identity;
  x25519::KeyPair encryption;
  Recipient address;
  AckKey ack_key;
  std::vector<SurbEncryptionKey> reply_keys;  // keys of SURBs handed out
  SphinxMessageReceiver receiver;
  std::set<std::int32_t> delivered_sets;  // repeats of these are dropped
};

}  // namespace tolvenmark::mixnet::packets::testing
