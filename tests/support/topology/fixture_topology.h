// Fixture topologies for tests: mix layers and gateways of seeded nodes, ids
// listed in the rewarded set without details, chosen roles, and a Sphinx and
// Outfox node double behind every node, so packets built over the topology
// can be run hop by hop. Also the directory's JSON for the same nodes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mixnet/topology/topology.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::testing::topology {

namespace mt = mixnet::topology;
namespace packets = mixnet::packets;

enum class FixtureRole { kLayer1, kLayer2, kLayer3, kEntry, kExit, kStandby, kNone };

struct FixtureNode {
  packets::RoutingNode routing;
  FixtureRole role = FixtureRole::kNone;
  std::string performance = "1";  // the directory's text form
  mixnode::SphinxMixNode sphinx;
  mixnode::OutfoxMixNode outfox;
};

struct FixtureDelivery {
  crypto::Array<32> destination{};
  common::Bytes message;
  std::size_t hops = 0;
};

class FixtureTopology {
 public:
  const std::vector<FixtureNode>& nodes() const { return nodes_; }
  const FixtureNode& node(std::uint32_t id) const;
  // The rewarded set as the directory sends it, ids without details included.
  const mixnet::directory_api::models::RewardedSetResponse& rewarded_set() const {
    return rewarded_set_;
  }
  const mt::ZelTopologyMetadata& metadata() const { return metadata_; }

  // Ids of a role's nodes with details, in creation order.
  std::vector<std::uint32_t> ids(FixtureRole role) const;
  // Identity of the `i`th node with entry or exit role (entries first).
  const packets::ed25519::PublicKey& gateway(std::size_t i) const;

  mt::ZelTopology topology() const;
  // The directory's node records and JSON forms, for the HTTP double.
  std::vector<mixnet::directory_api::models::SkimmedNodeV1> skimmed(FixtureRole role) const;
  std::string node_json(const FixtureNode& node) const;
  // One page holding every node of `roles` with the listing's metadata.
  std::string listing_json(const std::vector<FixtureRole>& roles,
                           std::optional<std::uint32_t> epoch_override = std::nullopt) const;
  std::string rewarded_set_json(std::optional<std::uint32_t> epoch_override = std::nullopt) const;

  // Runs a Sphinx packet from its first hop until a node delivers it.
  std::expected<FixtureDelivery, std::string> deliver_sphinx(
      const packets::ZelNodeRoutingAddress& first_hop,
      common::ByteSpan packet) const;

 private:
  friend class FixtureTopologyBuilder;
  std::vector<FixtureNode> nodes_;
  mixnet::directory_api::models::RewardedSetResponse rewarded_set_;
  mt::ZelTopologyMetadata metadata_;
};

// Three layers of two nodes and one entry and one exit gateway unless told
// otherwise. Keys come from the seed, so two builds with one seed agree.
class FixtureTopologyBuilder {
 public:
  explicit FixtureTopologyBuilder(std::uint64_t seed = 1) : seed_(seed) {}

  // `count` nodes with details holding `role` (replaces the default count).
  FixtureTopologyBuilder& nodes(FixtureRole role, std::size_t count);
  // `count` ids listed under `role` that have no node details.
  FixtureTopologyBuilder& ids_without_details(FixtureRole role, std::size_t count);
  FixtureTopologyBuilder& epoch(std::uint32_t absolute_epoch_id, std::uint32_t rotation_id);
  // The performance text of `role`'s nodes ("1" unless set).
  FixtureTopologyBuilder& performance(FixtureRole role, std::string text);
  // Entry details: a host name, a secure port.
  FixtureTopologyBuilder& with_hostnames(bool on);
  // The first entry gateway's Ed25519 seed, so a gateway double can take its
  // identity; the other nodes keep their keys.
  FixtureTopologyBuilder& entry_identity_seed(std::array<std::uint8_t, 32> seed);

  FixtureTopology build() const;

 private:
  std::uint64_t seed_;
  std::map<FixtureRole, std::size_t> counts_ = {{FixtureRole::kLayer1, 2},
                                                {FixtureRole::kLayer2, 2},
                                                {FixtureRole::kLayer3, 2},
                                                {FixtureRole::kEntry, 1},
                                                {FixtureRole::kExit, 1}};
  std::map<FixtureRole, std::size_t> missing_;
  std::map<FixtureRole, std::string> performance_;
  std::uint32_t epoch_ = 100;
  std::uint32_t rotation_ = 4;
  bool hostnames_ = false;
  std::optional<std::array<std::uint8_t, 32>> entry_seed_;
};

}  // namespace tolvenmark::testing::topology
