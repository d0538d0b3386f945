// The client's picture of the mix network: one directory snapshot's metadata,
// the rewarded set of its epoch and every usable node, the questions asked of
// it (emptiness, routability, egress lookups, random routes), and the route
// provider that the packet builders read.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/directory_api/models/nodes.h"
#include "mixnet/directory_api/models/rewarded_set.h"
#include "mixnet/packets/route_provider.h"
#include "mixnet/packets/routing_address.h"
#include "mixnet/topology/utc.h"

namespace tolvenmark::mixnet::topology {

namespace models = directory_api::models;
using models::ZelTopologyMetadata;
using packets::EntryDetails;
using packets::Route;
using packets::RoutingNode;
using packets::RoutingRoles;
using packets::ZelTopologyError;

// Metadata with the current UTC time as its refresh time.
ZelTopologyMetadata default_metadata();

enum class RewardedSetRole : std::uint8_t {
  EntryGateway = 0,
  Layer1 = 1,
  Layer2 = 2,
  Layer3 = 3,
  ExitGateway = 4,
  Standby = 128,
};

// Node ids kept sorted, so a position in the set depends only on its contents
// (a seeded route is then a function of the seed and the topology alone).
class NodeIdSet {
 public:
  NodeIdSet() = default;
  // Duplicates collapse.
  explicit NodeIdSet(std::vector<std::uint32_t> ids);

  bool contains(std::uint32_t id) const;
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  std::uint32_t at(std::size_t i) const { return ids_.at(i); }
  const std::vector<std::uint32_t>& ids() const { return ids_; }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }
  friend bool operator==(const NodeIdSet&, const NodeIdSet&) = default;

 private:
  std::vector<std::uint32_t> ids_;
};

struct CachedEpochRewardedSet {
  std::uint32_t epoch_id = 0;
  NodeIdSet entry_gateways;
  NodeIdSet exit_gateways;
  NodeIdSet layer1;
  NodeIdSet layer2;
  NodeIdSet layer3;
  NodeIdSet standby;

  static CachedEpochRewardedSet from(const models::RewardedSetResponse& set);
  bool is_empty() const;
  // The first set holding the id, in the order entry, exit, layers 1–3, standby.
  std::optional<RewardedSetRole> role(std::uint32_t node_id) const;
  friend bool operator==(const CachedEpochRewardedSet&, const CachedEpochRewardedSet&) = default;
};

struct RoutingNodeError {
  std::uint32_t node_id = 0;
  std::string identity;  // base58
  std::string message() const;
};

// A directory node record as a usable node; fails on a record without IP addresses.
std::expected<RoutingNode, RoutingNodeError> routing_node_try_from(
    const models::SkimmedNodeV1& node);

class ZelTopology {
 public:
  using NodeMap = std::unordered_map<std::uint32_t, RoutingNode>;

  // Default metadata (refreshed now), an empty rewarded set, no nodes.
  ZelTopology();
  // Nodes indexed by id; of two with one id the later wins.
  ZelTopology(ZelTopologyMetadata metadata,
              const models::RewardedSetResponse& rewarded_set,
              std::vector<RoutingNode> nodes);
  ZelTopology(ZelTopologyMetadata metadata,
              CachedEpochRewardedSet rewarded_set,
              std::vector<RoutingNode> nodes);

  // Converts and inserts each record; malformed ones are skipped, a repeated
  // id replaces the earlier node.
  void add_additional_nodes(std::span<const models::SkimmedNodeV1> records);
  ZelTopology with_skimmed_nodes(std::span<const models::SkimmedNodeV1> records) &&;

  const ZelTopologyMetadata& metadata() const { return metadata_; }
  const CachedEpochRewardedSet& rewarded_set() const { return rewarded_set_; }
  const NodeMap& nodes() const { return nodes_; }
  const RoutingNode* node(std::uint32_t id) const;

  // Nodes that declare the entry role, in no defined order.
  std::vector<const RoutingNode*> entry_capable_nodes() const;

  bool is_empty() const;
  std::expected<void, ZelTopologyError> ensure_not_empty() const;
  // Each mix layer has a node with details, and some gateway set is non-empty.
  bool is_minimally_routable() const;
  std::expected<void, ZelTopologyError> ensure_minimally_routable() const;

  // The node with that identity; unless `allow_any_role`, not one of a mix layer.
  std::expected<const RoutingNode*, ZelTopologyError> egress_by_identity(
      const packets::ed25519::PublicKey& identity,
      bool allow_any_role) const;
  std::expected<sphinx::Node, ZelTopologyError> egress_node_by_identity(
      const packets::ed25519::PublicKey& identity,
      bool allow_any_role) const;

  // Route choice: one source of randomness for every kind of caller. The egress
  // is resolved first, so a refused egress draws nothing.
  std::expected<Route, ZelTopologyError> random_route_to_egress(
      crypto::Rng& rng,
      const packets::ed25519::PublicKey& egress_identity,
      bool allow_any_role) const;
  std::expected<std::array<const RoutingNode*, 3>, ZelTopologyError> random_mix_path_nodes(
      crypto::Rng& rng) const;
  std::expected<const RoutingNode*, ZelTopologyError> choose_mixing_node(
      crypto::Rng& rng,
      const NodeIdSet& layer_ids) const;
  std::expected<const RoutingNode*, ZelTopologyError> find_valid_mix_hop(
      crypto::Rng& rng,
      std::vector<std::uint32_t> candidate_ids) const;

 private:
  ZelTopologyMetadata metadata_;
  CachedEpochRewardedSet rewarded_set_;
  NodeMap nodes_;
};

// A topology with the egress-role policy; what the packet builders ask.
class ZelRouteProvider final : public packets::ZelRouteProvider {
 public:
  static ZelRouteProvider new_empty(bool allow_any_egress_role) {
    return ZelRouteProvider(ZelTopology(), allow_any_egress_role);
  }
  ZelRouteProvider(ZelTopology topology, bool allow_any_egress_role)
      : topology_(std::move(topology)), allow_any_egress_role_(allow_any_egress_role) {}

  void update(ZelTopology topology) { topology_ = std::move(topology); }
  void clear_topology() { topology_ = ZelTopology(); }

  const ZelTopology& topology() const { return topology_; }
  bool allow_any_egress_role() const { return allow_any_egress_role_; }

  std::expected<const RoutingNode*, ZelTopologyError> egress_by_identity(
      const packets::ed25519::PublicKey& identity) const {
    return topology_.egress_by_identity(identity, allow_any_egress_role_);
  }

  std::expected<Route, ZelTopologyError> random_route_to_egress(
      crypto::Rng& rng,
      const packets::ed25519::PublicKey& egress_identity) const override {
    return topology_.random_route_to_egress(rng, egress_identity, allow_any_egress_role_);
  }
  std::expected<Route, ZelTopologyError> empty_route_to_egress(
      const packets::ed25519::PublicKey& egress_identity) const override;
  std::uint32_t key_rotation_id() const override { return topology_.metadata().rotation_id; }

 private:
  ZelTopology topology_;
  bool allow_any_egress_role_;
};

}  // namespace tolvenmark::mixnet::topology
