// Route choice: one node of each mix layer drawn uniformly among the layer's
// ids that have details, then the egress.
#include "mixnet/topology/topology.h"

namespace tolvenmark::mixnet::topology {

namespace {

// Builds a route by resolving the egress first, then drawing one node per mix layer and placing
// the three ahead of it. A layer's draw starts in choose_mixing_node and moves on to
// find_valid_mix_hop when the id drawn has no node in the topology. A failure at either stage is
// passed up, so the caller gets four hops or an error, not a partial route.
ZelTopologyError no_mixnodes() {
  return ZelTopologyError::of(ZelTopologyError::Kind::NoMixnodesAvailable);
}

}  // namespace

std::expected<Route, ZelTopologyError> ZelTopology::random_route_to_egress(
    crypto::Rng& rng,
    const packets::ed25519::PublicKey& egress_identity,
    bool allow_any_role) const {
  // Before any draw: a refused egress leaves the source untouched.
  auto egress = egress_node_by_identity(egress_identity, allow_any_role);
  if (!egress)
    return std::unexpected(std::move(egress.error()));
  auto path = random_mix_path_nodes(rng);
  if (!path)
    return std::unexpected(std::move(path.error()));
  Route route;
  route.reserve(4);
  for (const RoutingNode* n : *path)
    route.push_back(packets::to_sphinx_node(*n));
  route.push_back(std::move(*egress));
  return route;
}

std::expected<std::array<const RoutingNode*, 3>, ZelTopologyError>
ZelTopology::random_mix_path_nodes(crypto::Rng& rng) const {
  // One empty layer passes this test as long as some other set has ids; choose_mixing_node then
  // reports it as NoMixnodesAvailable.
  if (rewarded_set_.is_empty() || nodes_.empty())
    return std::unexpected(ZelTopologyError::of(ZelTopologyError::Kind::EmptyNetworkTopology));
  std::array<const RoutingNode*, 3> out{};
  const NodeIdSet* layers[] = {&rewarded_set_.layer1, &rewarded_set_.layer2, &rewarded_set_.layer3};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = choose_mixing_node(rng, *layers[i]);
    if (!n)
      return std::unexpected(std::move(n.error()));
    out[i] = *n;
  }
  return out;
}

std::expected<const RoutingNode*, ZelTopologyError> ZelTopology::choose_mixing_node(
    crypto::Rng& rng,
    const NodeIdSet& layer_ids) const {
  if (layer_ids.empty())
    return std::unexpected(no_mixnodes());
  std::uint32_t id = layer_ids.at(crypto::uniform_index(rng, layer_ids.size()));
  if (const RoutingNode* n = node(id))
    return n;
  // The search works on its own copy of the ids, with the missed one still in it. The choice stays
  // uniform: with ids 3, 7, 9 and no details for 7, node 3 gets 1/3 + 1/3 · 1/2 = 1/2.
  return find_valid_mix_hop(rng, layer_ids.ids());
}

std::expected<const RoutingNode*, ZelTopologyError> ZelTopology::find_valid_mix_hop(
    crypto::Rng& rng,
    std::vector<std::uint32_t> candidate_ids) const {
  while (!candidate_ids.empty()) {
    std::size_t i = crypto::uniform_index(rng, candidate_ids.size());
    if (const RoutingNode* n = node(candidate_ids[i]))
      return n;
    // Dropping the missed id bounds the loop to one draw per candidate.
    candidate_ids.erase(candidate_ids.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return std::unexpected(no_mixnodes());
}

}  // namespace tolvenmark::mixnet::topology
