// Topology records: conversion of directory nodes, the rewarded set, and the
// emptiness, routability and egress questions.
#include "mixnet/topology/topology.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"

namespace tolvenmark::mixnet::topology {

// Turns directory records into routing nodes and answers questions about them by joining two
// stores on the node id: nodes_, which holds the details, and rewarded_set_, which holds the
// roles. The two are filled independently, so an id with a role may have no details and a node
// with details may have no role. Routability and egress checks consult both. The route provider
// adds a fixed egress-role policy on top of these lookups.
ZelTopologyMetadata default_metadata() {
  ZelTopologyMetadata m;
  m.refreshed_at = to_offset_date_time(std::chrono::system_clock::now());
  return m;
}

// --- NodeIdSet / CachedEpochRewardedSet ---

NodeIdSet::NodeIdSet(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {
  // std::unique removes only neighbouring equals, so the sort must come first: 5, 2, 5 becomes 2,
  // 5, 5 and then 2, 5. The binary search in contains relies on the same order.
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool NodeIdSet::contains(std::uint32_t id) const {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

CachedEpochRewardedSet CachedEpochRewardedSet::from(const models::RewardedSetResponse& set) {
  // The values are matched to the struct's fields by position. The sets share one type, so
  // swapping two of them would still compile and give nodes the wrong role.
  return CachedEpochRewardedSet{
      set.epoch_id,          NodeIdSet(set.entry_gateways), NodeIdSet(set.exit_gateways),
      NodeIdSet(set.layer1), NodeIdSet(set.layer2),         NodeIdSet(set.layer3),
      NodeIdSet(set.standby)};
}

bool CachedEpochRewardedSet::is_empty() const {
  // The epoch id plays no part, and a single standby id is enough to make the set non-empty.
  return entry_gateways.empty() && exit_gateways.empty() && layer1.empty() && layer2.empty() &&
         layer3.empty() && standby.empty();
}

std::optional<RewardedSetRole> CachedEpochRewardedSet::role(std::uint32_t node_id) const {
  // The order decides for an id listed twice: one in both exit_gateways and layer1 is reported as
  // ExitGateway, and egress_by_identity then accepts it.
  if (entry_gateways.contains(node_id))
    return RewardedSetRole::EntryGateway;
  if (exit_gateways.contains(node_id))
    return RewardedSetRole::ExitGateway;
  if (layer1.contains(node_id))
    return RewardedSetRole::Layer1;
  if (layer2.contains(node_id))
    return RewardedSetRole::Layer2;
  if (layer3.contains(node_id))
    return RewardedSetRole::Layer3;
  if (standby.contains(node_id))
    return RewardedSetRole::Standby;
  return std::nullopt;
}

// --- RoutingNode ---

std::string RoutingNodeError::message() const {
  return fmt::format("node {} ('{}') has not provided any valid ip addresses", node_id, identity);
}

std::expected<RoutingNode, RoutingNodeError> routing_node_try_from(
    const models::SkimmedNodeV1& node) {
  // Must stay ahead of the front() call below, which is undefined on an empty vector.
  if (node.ip_addresses.empty())
    return std::unexpected(
        RoutingNodeError{node.node_id, node.ed25519_identity_pubkey.to_base58_string()});
  // The first listed address alone becomes the mix address; the entry details further down keep
  // the whole list.
  const auto& first = node.ip_addresses.front();
  auto mix = [&] {
    if (first.v6)
      return packets::ZelNodeRoutingAddress::ipv6(first.octets, node.mix_port);
    return packets::ZelNodeRoutingAddress::ipv4(
        {first.octets[0], first.octets[1], first.octets[2], first.octets[3]}, node.mix_port);
  }();
  RoutingNode out{node.node_id, mix, node.ed25519_identity_pubkey, node.x25519_sphinx_pubkey};
  if (node.entry)
    out.entry = EntryDetails{node.ip_addresses, node.entry->hostname, node.entry->ws_port,
                             node.entry->wss_port};
  // The two exit flags fold into one role that needs both: exit_nr without exit_ipr gives no exit
  // role.
  out.supported_roles = RoutingRoles{node.supported_roles.mixnode, node.supported_roles.entry,
                                     node.supported_roles.exit_nr && node.supported_roles.exit_ipr};
  return out;
}

// --- ZelTopology ---

ZelTopology::ZelTopology() : metadata_(default_metadata()) {}

ZelTopology::ZelTopology(ZelTopologyMetadata metadata,
                         const models::RewardedSetResponse& rewarded_set,
                         std::vector<RoutingNode> nodes)
    : ZelTopology(metadata, CachedEpochRewardedSet::from(rewarded_set), std::move(nodes)) {}

ZelTopology::ZelTopology(ZelTopologyMetadata metadata,
                         CachedEpochRewardedSet rewarded_set,
                         std::vector<RoutingNode> nodes)
    : metadata_(metadata), rewarded_set_(std::move(rewarded_set)) {
  for (auto& n : nodes) {
    // Copied out before the move, so that the map key does not refer into the node being moved
    // from.
    std::uint32_t id = n.node_id;
    nodes_.insert_or_assign(id, std::move(n));
  }
}

void ZelTopology::add_additional_nodes(std::span<const models::SkimmedNodeV1> records) {
  for (const auto& record : records) {
    auto node = routing_node_try_from(record);
    if (!node) {
      common::log::debug("[topology] malformed node details: {}", node.error().message());
      continue;
    }
    std::uint32_t id = node->node_id;
    // This lookup serves the log line alone; insert_or_assign replaces the node either way.
    if (nodes_.contains(id))
      common::log::debug("[topology] overwriting node details for node {}", id);
    nodes_.insert_or_assign(id, std::move(*node));
  }
}

// Callable on an rvalue only: the topology is moved into the result, so the source must not be
// relied on afterwards.
ZelTopology ZelTopology::with_skimmed_nodes(std::span<const models::SkimmedNodeV1> records) && {
  add_additional_nodes(records);
  return std::move(*this);
}

// Null when the id has no details. The pointer leads into nodes_: it survives a rehash, but
// replacing the node under the same id changes what it shows, and it must not outlive the map's
// contents.
const RoutingNode* ZelTopology::node(std::uint32_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Goes by the role flag on the node itself, not by the rewarded set's entry_gateways.
std::vector<const RoutingNode*> ZelTopology::entry_capable_nodes() const {
  std::vector<const RoutingNode*> out;
  for (const auto& [id, n] : nodes_)
    if (n.supported_roles.entry)
      out.push_back(&n);
  return out;
}

bool ZelTopology::is_empty() const {
  return nodes_.empty() || rewarded_set_.is_empty();
}

std::expected<void, ZelTopologyError> ZelTopology::ensure_not_empty() const {
  if (is_empty())
    return std::unexpected(ZelTopologyError::of(ZelTopologyError::Kind::EmptyNetworkTopology));
  return {};
}

bool ZelTopology::is_minimally_routable() const {
  // A layer counts when at least one of its ids has details, the same condition under which
  // find_valid_mix_hop can succeed.
  auto has_usable = [&](const NodeIdSet& layer) {
    return std::any_of(layer.begin(), layer.end(),
                       [&](std::uint32_t id) { return nodes_.contains(id); });
  };
  bool has_layer1 = has_usable(rewarded_set_.layer1);
  bool has_layer2 = has_usable(rewarded_set_.layer2);
  bool has_layer3 = has_usable(rewarded_set_.layer3);
  // Gateways are judged by their ids alone, without a lookup in nodes_.
  bool has_entry_gateways = !rewarded_set_.entry_gateways.empty();
  bool has_exit_gateways = !rewarded_set_.exit_gateways.empty();
  common::log::trace(
      "[topology] network status has_layer1={} has_layer2={} has_layer3={} "
      "has_entry_gateways={} has_exit_gateways={}",
      has_layer1, has_layer2, has_layer3, has_entry_gateways, has_exit_gateways);
  // One kind of gateway is enough: three usable layers, no entry gateways and one exit gateway
  // give true.
  return has_layer1 && has_layer2 && has_layer3 && (has_entry_gateways || has_exit_gateways);
}

std::expected<void, ZelTopologyError> ZelTopology::ensure_minimally_routable() const {
  if (!is_minimally_routable())
    return std::unexpected(ZelTopologyError::of(ZelTopologyError::Kind::InsufficientMixingNodes));
  return {};
}

std::expected<const RoutingNode*, ZelTopologyError> ZelTopology::egress_by_identity(
    const packets::ed25519::PublicKey& identity,
    bool allow_any_role) const {
  const RoutingNode* found = nullptr;
  // The map is keyed by node id, so finding an identity takes a linear scan that stops at the
  // first match.
  for (const auto& [id, n] : nodes_) {
    if (n.identity_key == identity) {
      found = &n;
      break;
    }
  }
  if (!found)
    return std::unexpected(ZelTopologyError::with_identity(ZelTopologyError::Kind::NonExistentNode,
                                                           identity.to_base58_string()));
  if (allow_any_role)
    return found;
  // A node outside the rewarded set yields an empty optional, which equals none of the three
  // layers, so it is accepted, as are gateways and standby nodes.
  auto role = rewarded_set_.role(found->node_id);
  if (role == RewardedSetRole::Layer1 || role == RewardedSetRole::Layer2 ||
      role == RewardedSetRole::Layer3)
    return std::unexpected(ZelTopologyError::with_identity(
        ZelTopologyError::Kind::InvalidEgressRole, identity.to_base58_string()));
  return found;
}

std::expected<sphinx::Node, ZelTopologyError> ZelTopology::egress_node_by_identity(
    const packets::ed25519::PublicKey& identity,
    bool allow_any_role) const {
  auto node = egress_by_identity(identity, allow_any_role);
  if (!node)
    return std::unexpected(std::move(node.error()));
  // The first dereference unwraps the expected, the second follows the node pointer, which is
  // non-null on success.
  return packets::to_sphinx_node(**node);
}

// --- ZelRouteProvider ---

std::expected<Route, ZelTopologyError> ZelRouteProvider::empty_route_to_egress(
    const packets::ed25519::PublicKey& egress_identity) const {
  auto egress = topology_.egress_node_by_identity(egress_identity, allow_any_egress_role_);
  if (!egress)
    return std::unexpected(std::move(egress.error()));
  // The route has a single hop, the egress; no mix node is chosen and no randomness is needed.
  return Route{std::move(*egress)};
}

}  // namespace tolvenmark::mixnet::topology
