// Fixture topologies over seeded node doubles.
#include "support/topology/fixture_topology.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/json_reader.h"

namespace tolvenmark::testing::topology {

namespace models = mixnet::directory_api::models;
using Json = nlohmann::ordered_json;

namespace {

// Builds a small network on loopback addresses and presents it in the forms a client meets:
// topology object, directory records, JSON answers and packet delivery. The builder collects
// settings per role, and build() turns them into nodes from a seeded generator, so equal settings
// give equal nodes. The keys published for a node belong to its packet-processing doubles, which
// lets deliver_sphinx open what a client built from the topology. Rewarded-set ids may outnumber
// the nodes, so lookups by id can fail on purpose-made gaps.
constexpr FixtureRole kOrder[] = {FixtureRole::kLayer1, FixtureRole::kLayer2, FixtureRole::kLayer3,
                                  FixtureRole::kEntry,  FixtureRole::kExit,   FixtureRole::kStandby,
                                  FixtureRole::kNone};

// Points into the given set, so appending through it changes that set. kNone has no list, and null
// tells build() to leave its nodes unlisted.
std::vector<std::uint32_t>* list_of(models::RewardedSetResponse& set, FixtureRole role) {
  switch (role) {
    case FixtureRole::kLayer1:
      return &set.layer1;
    case FixtureRole::kLayer2:
      return &set.layer2;
    case FixtureRole::kLayer3:
      return &set.layer3;
    case FixtureRole::kEntry:
      return &set.entry_gateways;
    case FixtureRole::kExit:
      return &set.exit_gateways;
    case FixtureRole::kStandby:
      return &set.standby;
    case FixtureRole::kNone:
      return nullptr;
  }
  return nullptr;
}

// The position in kOrder feeds both ids and addresses: kEntry is 3, so its ids start at 301 and
// its addresses at 127.3.0.1. Reordering kOrder changes those and, through the order of random
// draws, the keys.
std::uint8_t role_index(FixtureRole role) {
  for (std::uint8_t i = 0; i < std::size(kOrder); ++i)
    if (kOrder[i] == role)
      return i;
  return 0;
}

// The mix layers are objects such as {"Mixnode":{"layer":1}}, while the other roles are bare
// strings, so a reader has to accept both shapes.
Json role_json(FixtureRole role) {
  switch (role) {
    case FixtureRole::kLayer1:
      return Json{{"Mixnode", {{"layer", 1}}}};
    case FixtureRole::kLayer2:
      return Json{{"Mixnode", {{"layer", 2}}}};
    case FixtureRole::kLayer3:
      return Json{{"Mixnode", {{"layer", 3}}}};
    case FixtureRole::kEntry:
      return "EntryGateway";
    case FixtureRole::kExit:
      return "ExitGateway";
    case FixtureRole::kStandby:
      return "Standby";
    case FixtureRole::kNone:
      return "Inactive";
  }
  return "Inactive";
}

bool is_gateway(FixtureRole role) {
  return role == FixtureRole::kEntry || role == FixtureRole::kExit;
}

}  // namespace

// --- builder ---

FixtureTopologyBuilder& FixtureTopologyBuilder::nodes(FixtureRole role, std::size_t count) {
  // A second call for the same role replaces the count instead of adding to it.
  counts_[role] = count;
  return *this;
}

FixtureTopologyBuilder& FixtureTopologyBuilder::ids_without_details(FixtureRole role,
                                                                    std::size_t count) {
  // These ids come after the role's detailed nodes in the numbering and appear in the rewarded set
  // alone.
  missing_[role] = count;
  return *this;
}

FixtureTopologyBuilder& FixtureTopologyBuilder::epoch(std::uint32_t absolute_epoch_id,
                                                      std::uint32_t rotation_id) {
  epoch_ = absolute_epoch_id;
  rotation_ = rotation_id;
  return *this;
}

FixtureTopologyBuilder& FixtureTopologyBuilder::performance(FixtureRole role, std::string text) {
  performance_[role] = std::move(text);
  return *this;
}

FixtureTopologyBuilder& FixtureTopologyBuilder::with_hostnames(bool on) {
  hostnames_ = on;
  return *this;
}

// Applies to the first entry gateway; other nodes keep their generated identities. It has no
// effect when no entry node with details is built.
FixtureTopologyBuilder& FixtureTopologyBuilder::entry_identity_seed(
    std::array<std::uint8_t, 32> seed) {
  entry_seed_ = seed;
  return *this;
}

// The generator restarts from seed_ on each call, so building twice from one builder gives the
// same keys.
FixtureTopology FixtureTopologyBuilder::build() const {
  FixtureTopology out;
  out.rewarded_set_.epoch_id = epoch_;
  out.metadata_.absolute_epoch_id = epoch_;
  out.metadata_.rotation_id = rotation_;
  // A fixed time keeps the JSON answers identical from run to run.
  out.metadata_.refreshed_at = *models::parse_rfc3339("2024-05-01T09:30:00Z");
  mixnode::TestRng rng(seed_);
  // Node ids: 1 + role index × 100 + position, so a role's ids are easy to read.
  for (FixtureRole role : kOrder) {
    // A role that was never configured gets no nodes, and one without a performance text gets "1".
    auto count_it = counts_.find(role);
    std::size_t count = count_it == counts_.end() ? 0 : count_it->second;
    auto missing_it = missing_.find(role);
    std::size_t missing = missing_it == missing_.end() ? 0 : missing_it->second;
    auto perf_it = performance_.find(role);
    std::string perf = perf_it == performance_.end() ? "1" : perf_it->second;
    auto* list = list_of(out.rewarded_set_, role);
    // For kLayer2 with two nodes and one missing, ids 101, 102 and 103 are listed, but only 101
    // and 102 become nodes.
    for (std::size_t i = 0; i < count + missing; ++i) {
      // Each role has a span of 100 ids; count + missing must stay within it or ids run into the
      // next role's.
      std::uint32_t id = 1 + role_index(role) * 100u + static_cast<std::uint32_t>(i);
      if (list)
        list->push_back(id);
      if (i >= count)
        continue;  // listed, but without details
      // Both values are drawn even when the identity seed is then overridden, so setting
      // entry_seed_ leaves the keys of all other nodes unchanged.
      auto key = crypto::random_secret<32>(rng);
      auto seed = crypto::random_array<32>(rng);
      if (role == FixtureRole::kEntry && i == 0 && entry_seed_)
        std::copy(entry_seed_->begin(), entry_seed_->end(), seed.begin());
      // The last byte runs from 1 to 250 and the third counts the overflow: i = 251 gives 1 and 2.
      // This keeps .0 and .255 out of use.
      auto address = packets::ZelNodeRoutingAddress::ipv4(
          {127, role_index(role), static_cast<std::uint8_t>(i / 250),
           static_cast<std::uint8_t>(1 + i % 250)},
          1789);
      packets::RoutingNode routing{id, address, packets::ed25519::PrivateKey(seed).public_key(),
                                   packets::x25519::PrivateKey(key).public_key()};
      routing.supported_roles =
          packets::RoutingRoles{!is_gateway(role), is_gateway(role), role == FixtureRole::kExit};
      if (is_gateway(role)) {
        // The hostname and port 9001 are present or absent together; without hostnames the node's
        // JSON carries null for both.
        routing.entry = packets::EntryDetails{
            {packets::IpAddress::ipv4(
                {127, role_index(role), 0, static_cast<std::uint8_t>(1 + i)})},
            hostnames_ ? std::optional<std::string>(fmt::format("gw{}.test", id)) : std::nullopt,
            9000,
            hostnames_ ? std::optional<std::uint16_t>(9001) : std::nullopt};
      }
      // Taken from the same conversion a sender applies to the routing node, since deliver_sphinx
      // finds the next node by comparing these bytes.
      auto sphinx_address = packets::to_sphinx_node(routing).address;
      // Both doubles hold the private half of the published x25519 key, so one node can process
      // either packet format.
      out.nodes_.push_back(FixtureNode{routing, role, perf,
                                       mixnode::SphinxMixNode(key, sphinx_address),
                                       mixnode::OutfoxMixNode(key, sphinx_address)});
    }
  }
  return out;
}

// --- topology ---

const FixtureNode& FixtureTopology::node(std::uint32_t id) const {
  // Searches nodes with details, so an id that is merely listed in the rewarded set throws as
  // well.
  for (const auto& n : nodes_)
    if (n.routing.node_id == id)
      return n;
  throw std::out_of_range(fmt::format("no fixture node {}", id));
}

// Returns ids in build order and leaves out those without details; the rewarded set holds the full
// lists.
std::vector<std::uint32_t> FixtureTopology::ids(FixtureRole role) const {
  std::vector<std::uint32_t> out;
  for (const auto& n : nodes_)
    if (n.role == role)
      out.push_back(n.routing.node_id);
  return out;
}

const packets::ed25519::PublicKey& FixtureTopology::gateway(std::size_t i) const {
  std::size_t seen = 0;
  // Entry gateways are counted before exit gateways: with two entries and one exit, i = 2 is the
  // exit. seen advances only on a role match, because && skips the increment otherwise.
  for (FixtureRole role : {FixtureRole::kEntry, FixtureRole::kExit})
    for (const auto& n : nodes_)
      if (n.role == role && seen++ == i)
        return n.routing.identity_key;
  throw std::out_of_range("no such fixture gateway");
}

// The rewarded set is passed with its ids that have no node, so the result can name nodes it
// cannot describe.
mt::ZelTopology FixtureTopology::topology() const {
  std::vector<packets::RoutingNode> routing;
  for (const auto& n : nodes_)
    routing.push_back(n.routing);
  return mt::ZelTopology(metadata_, rewarded_set_, std::move(routing));
}

std::string FixtureTopology::node_json(const FixtureNode& n) const {
  Json ips = Json::array();
  if (n.routing.entry)
    for (const auto& ip : n.routing.entry->ip_addresses)
      ips.push_back(ip.to_string());
  else {
    std::string host = n.routing.mix_host.to_string();
    ips.push_back(host.substr(0, host.rfind(':')));
  }
  Json out = {{"node_id", n.routing.node_id},
              {"ed25519_identity_pubkey", n.routing.identity_key.to_base58_string()},
              {"ip_addresses", ips},
              {"mix_port", n.routing.mix_host.port()},
              {"x25519_sphinx_pubkey", n.routing.sphinx_key.to_base58_string()},
              {"role", role_json(n.role)},
              {"supported_roles",
               {{"mixnode", n.routing.supported_roles.mixnode},
                {"entry", n.routing.supported_roles.entry},
                {"exit_nr", n.routing.supported_roles.exit},
                {"exit_ipr", n.routing.supported_roles.exit}}},
              {"performance", n.performance}};
  if (n.routing.entry) {
    const auto& e = *n.routing.entry;
    // Absent values are written as null, so the keys are present for every gateway.
    out["entry"] = Json{{"hostname", e.hostname ? Json(*e.hostname) : Json(nullptr)},
                        {"ws_port", e.ws_port},
                        {"wss_port", e.wss_port ? Json(*e.wss_port) : Json(nullptr)}};
  }
  return out.dump();
}

std::vector<models::SkimmedNodeV1> FixtureTopology::skimmed(FixtureRole role) const {
  std::vector<models::SkimmedNodeV1> out;
  for (const auto& n : nodes_) {
    if (n.role != role)
      continue;
    // Goes through JSON text so that the records come out of the same parser that reads a
    // directory's answer. The document stays alive while from_json reads from it, and a rejected
    // record throws.
    auto doc = common::JsonDocument::parse(node_json(n));
    auto record = models::SkimmedNodeV1::from_json(doc->root());
    if (!record)
      throw std::runtime_error(record.error().message());
    out.push_back(std::move(*record));
  }
  return out;
}

std::string FixtureTopology::listing_json(const std::vector<FixtureRole>& roles,
                                          std::optional<std::uint32_t> epoch_override) const {
  // Nodes appear in build order, whatever the order of roles. A role named twice in the argument
  // lists its nodes twice.
  Json data = Json::array();
  for (const auto& n : nodes_)
    for (FixtureRole r : roles)
      if (n.role == r)
        data.push_back(Json::parse(node_json(n)));
  // The override changes the reported epoch alone, so this answer can be made to disagree with
  // rewarded_set_json while the nodes stay the same. All matches go on page 0, even beyond the
  // stated size.
  Json out = {
      {"metadata",
       {{"status", nullptr},
        {"absolute_epoch_id", epoch_override.value_or(metadata_.absolute_epoch_id)},
        {"rotation_id", metadata_.rotation_id},
        {"refreshed_at", metadata_.refreshed_at.to_string()}}},
      {"nodes",
       {{"pagination", {{"total", data.size()}, {"page", 0}, {"size", 1000}}}, {"data", data}}}};
  return out.dump();
}

// Includes ids without details, which listing_json leaves out. Nodes with role kNone appear in no
// list here.
std::string FixtureTopology::rewarded_set_json(std::optional<std::uint32_t> epoch_override) const {
  const auto& s = rewarded_set_;
  Json out = {{"epoch_id", epoch_override.value_or(s.epoch_id)},
              {"entry_gateways", s.entry_gateways},
              {"exit_gateways", s.exit_gateways},
              {"layer1", s.layer1},
              {"layer2", s.layer2},
              {"layer3", s.layer3},
              {"standby", s.standby}};
  return out.dump();
}

std::expected<FixtureDelivery, std::string> FixtureTopology::deliver_sphinx(
    const packets::ZelNodeRoutingAddress& first_hop,
    common::ByteSpan packet) const {
  // Converted to the byte form in which a processed packet names its next hop, so the first lookup
  // and the later ones compare alike.
  auto at = first_hop.to_node_address_bytes();
  common::Bytes current(packet.begin(), packet.end());
  // hop counts processed nodes including the last, so a packet that ends at first_hop reports 1.
  // The limit of five also stops a packet that is routed in a circle.
  for (std::size_t hop = 1; hop <= 5; ++hop) {
    const FixtureNode* node = nullptr;
    for (const auto& n : nodes_)
      if (n.sphinx.address() == at)
        node = &n;
    if (!node)
      return std::unexpected("no node at the next hop");
    // A node that cannot process the packet ends the delivery with its own error text.
    auto outcome = node->sphinx.process(current);
    if (!outcome)
      return std::unexpected(outcome.error());
    if (auto* final = std::get_if<mixnode::SphinxFinal>(&*outcome))
      return FixtureDelivery{final->destination.bytes, std::move(final->message), hop};
    auto& forward = std::get<mixnode::SphinxForward>(*outcome);
    at = forward.next_hop;
    // The peeled packet replaces the current one, so the next node receives what this one would
    // have sent.
    current = std::move(forward.packet);
  }
  return std::unexpected("too many hops");
}

}  // namespace tolvenmark::testing::topology
