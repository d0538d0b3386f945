// Route choice: errors, draws, fairness over usable ids, and seeded routes.
#include <gtest/gtest.h>

#include <map>

#include "mixnet/packets/cover.h"
#include "mixnet/topology/topology.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::topology {
namespace {

using Builder = tolvenmark::testing::topology::FixtureTopologyBuilder;
using tolvenmark::testing::topology::FixtureRole;
using tolvenmark::testing::topology::FixtureTopology;
using Kind = ZelTopologyError::Kind;

// Counts what is drawn from a seeded ChaCha8 stream.
class CountingRng final : public crypto::Rng {
 public:
  explicit CountingRng(std::uint64_t seed) : inner_(crypto::ChaCha8Rng::seed_from_u64(seed)) {}
  void fill(common::MutableByteSpan out) override {
    ++draws;
    inner_.fill(out);
  }
  std::uint32_t next_u32() override {
    ++draws;
    return inner_.next_u32();
  }
  std::uint64_t next_u64() override {
    ++draws;
    return inner_.next_u64();
  }
  // Counts calls, not bytes: one fill adds 1 whatever the length of its span. Public so that a
  // test can read it afterwards.
  std::size_t draws = 0;

 private:
  crypto::ChaCha8Rng inner_;
};

// Finds the node id behind a hop by comparing its address with that of the fixture nodes after
// conversion. The first match wins, and 0 means that no fixture node has the address.
std::uint32_t id_at(const FixtureTopology& f, const sphinx::Node& hop) {
  for (const auto& n : f.nodes())
    if (packets::to_sphinx_node(n.routing).address == hop.address)
      return n.routing.node_id;
  return 0;
}

std::vector<std::uint32_t> ids_of(const FixtureTopology& f, const Route& route) {
  std::vector<std::uint32_t> out;
  for (const auto& hop : route)
    out.push_back(id_at(f, hop));
  return out;
}

// Besides the error kind, the cases fix an order: a bad egress or an empty rewarded set has to be
// reported before the first draw.
TEST(RouteChoice, Failures) {
  crypto::Array<32> stranger_seed{};
  stranger_seed[0] = 0xEE;
  auto stranger = packets::ed25519::PrivateKey(stranger_seed).public_key();
  struct Case {
    const char* name;
    Builder builder;
    int egress;  // -1: an identity no node has; else the fixture gateway index
    bool layer2_egress = false;
    bool allow_any = false;
    Kind kind;
    bool draws;  // whether anything may be drawn before the failure
  };
  std::vector<Case> cases;
  cases.push_back({"unknown egress", Builder(), -1, false, true, Kind::NonExistentNode, false});
  cases.push_back(
      {"layer-2 egress refused", Builder(), 0, true, false, Kind::InvalidEgressRole, false});
  // The egress exists as a node but no role set holds anything.
  cases.push_back({"empty rewarded set",
                   Builder()
                       .nodes(FixtureRole::kLayer1, 0)
                       .nodes(FixtureRole::kLayer2, 0)
                       .nodes(FixtureRole::kLayer3, 0)
                       .nodes(FixtureRole::kEntry, 0)
                       .nodes(FixtureRole::kExit, 0)
                       .nodes(FixtureRole::kNone, 1),
                   -2, false, true, Kind::EmptyNetworkTopology, false});
  // Layers 1 and 2 are usable and come before layer 3, so numbers may already have been drawn for
  // them when layer 3 fails.
  cases.push_back(
      {"layer 3 without details",
       Builder().nodes(FixtureRole::kLayer3, 0).ids_without_details(FixtureRole::kLayer3, 4), 0,
       false, true, Kind::NoMixnodesAvailable, true});
  // With no ids listed in layer 1 there is nothing to pick from, so it fails without a draw. Ids
  // that are listed but lack details differ: the search draws before it gives up, as the next test
  // shows.
  cases.push_back({"empty layer 1", Builder().nodes(FixtureRole::kLayer1, 0), 0, false, true,
                   Kind::NoMixnodesAvailable, false});
  for (auto& c : cases) {
    auto f = c.builder.build();
    auto t = f.topology();
    packets::ed25519::PublicKey egress = stranger;
    // -2 takes the one node this topology has. It is known, so the failure can't come from a
    // missing egress.
    if (c.egress == -2)
      egress = f.node(f.ids(FixtureRole::kNone).at(0)).routing.identity_key;
    else if (c.layer2_egress)
      egress = f.node(f.ids(FixtureRole::kLayer2).at(0)).routing.identity_key;
    else if (c.egress >= 0)
      egress = f.gateway(static_cast<std::size_t>(c.egress));
    CountingRng rng(7);
    auto route = t.random_route_to_egress(rng, egress, c.allow_any);
    ASSERT_FALSE(route) << c.name;
    EXPECT_EQ(route.error().kind, c.kind) << c.name;
    if (!c.draws) {
      EXPECT_EQ(rng.draws, 0u) << c.name;
    }
  }
}

TEST(RouteChoice, LaterLayersAreNotDrawnAfterAFailure) {
  // Layer 1 lists three ids, none with details; layers 2 and 3 are usable.
  auto f =
      Builder().nodes(FixtureRole::kLayer1, 0).ids_without_details(FixtureRole::kLayer1, 3).build();
  auto t = f.topology();
  // Both generators start from seed 3, so the layer 1 search sees the same numbers in both runs.
  // Equal counts then mean that the route request stopped there; one draw for layer 2 would make
  // whole.draws larger.
  CountingRng whole(3);
  ASSERT_FALSE(t.random_route_to_egress(whole, f.gateway(0), true));
  CountingRng layer_alone(3);
  auto alone = t.choose_mixing_node(layer_alone, t.rewarded_set().layer1);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, Kind::NoMixnodesAvailable);
  // Layer 1 was searched, and nothing was drawn for layers 2 and 3.
  EXPECT_GT(whole.draws, 0u);
  EXPECT_EQ(whole.draws, layer_alone.draws);
}

TEST(RouteChoice, OneUsableIdAmongManyIsAlwaysChosen) {
  auto f =
      Builder().nodes(FixtureRole::kLayer2, 1).ids_without_details(FixtureRole::kLayer2, 9).build();
  auto t = f.topology();
  std::uint32_t usable = f.ids(FixtureRole::kLayer2).at(0);
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(11);
  // Layer 2 lists ten ids and one has details. A choice that gave up after landing on an unusable
  // id would fail about nine times in ten, so 200 routes in a row show that the search goes on.
  for (int i = 0; i < 200; ++i) {
    auto route = t.random_route_to_egress(rng, f.gateway(1), false);
    ASSERT_TRUE(route) << route.error().message();
    // Three mix layers plus the egress make four hops, so index 1 is the layer 2 hop.
    ASSERT_EQ(route->size(), 4u);
    EXPECT_EQ(id_at(f, (*route)[1]), usable);
  }
}

TEST(RouteChoice, UsableIdsAreEquallyLikely) {
  // Three usable ids among six listed: each should come up a third of the time.
  auto f =
      Builder().nodes(FixtureRole::kLayer1, 3).ids_without_details(FixtureRole::kLayer1, 3).build();
  auto t = f.topology();
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(2024);
  std::map<std::uint32_t, int> seen;
  // About 10000 draws per id are expected, and the tolerance of 0.02 allows 600 either way, far
  // more than chance needs. It still catches a search that steps from an unusable id to the next
  // usable one: with three unusable ids in a row, the id after them would get 4 of 6 starts, about
  // 0.67.
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i) {
    auto n = t.choose_mixing_node(rng, t.rewarded_set().layer1);
    ASSERT_TRUE(n);
    ++seen[(*n)->node_id];
  }
  ASSERT_EQ(seen.size(), 3u);
  for (auto [id, count] : seen)
    EXPECT_NEAR(static_cast<double>(count) / kDraws, 1.0 / 3, 0.02) << id;
}

TEST(RouteChoice, SeededRouteIsAFunctionOfSeedAndTopology) {
  auto f = Builder(5)
               .nodes(FixtureRole::kLayer1, 4)
               .nodes(FixtureRole::kLayer2, 4)
               .nodes(FixtureRole::kLayer3, 4)
               .ids_without_details(FixtureRole::kLayer2, 2)
               .build();
  auto t = f.topology();
  // A fresh generator from the same seed in each call leaves the topology as the one thing that
  // can change the route.
  auto draw = [&](const ZelTopology& topology) {
    crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(42);
    auto route = topology.random_route_to_egress(rng, f.gateway(0), true);
    EXPECT_TRUE(route);
    return ids_of(f, *route);
  };
  auto golden = draw(t);
  // These ids pin how draws turn into choices. Changing the number or order of draws, or the ids
  // the fixture hands out, can move them.
  EXPECT_EQ(golden, (std::vector<std::uint32_t>{4, 103, 202, 301}));
  // Built again from the same contents, in another order: the same route.
  auto nodes = f.nodes();
  std::vector<RoutingNode> reversed;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    reversed.push_back(it->routing);
  ZelTopology rebuilt(f.metadata(), f.rewarded_set(), reversed);
  EXPECT_EQ(draw(rebuilt), golden);
  EXPECT_EQ(golden.back(), f.ids(FixtureRole::kEntry).at(0));

  // Every kind of source goes through the one path and yields a four-hop route.
  ZelRouteProvider provider(t, true);
  // The test sets no seed for these sources, so it checks the length and not the ids. The cast
  // gives both list elements one pointer type, which the braced list needs.
  for (crypto::Rng* rng : {static_cast<crypto::Rng*>(&crypto::os_rng()), &crypto::thread_rng()}) {
    auto route = provider.random_route_to_egress(*rng, f.gateway(1));
    ASSERT_TRUE(route);
    EXPECT_EQ(route->size(), 4u);
  }
}

TEST(RouteChoice, FixtureRoutesCarryPacketsThroughTheNodeDoubles) {
  auto f = Builder(8).build();
  ZelRouteProvider provider(f.topology(), false);
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(9);
  packets::ed25519::PrivateKey identity(crypto::random_array<32>(rng));
  auto encryption = packets::x25519::KeyPair::generate(rng);
  packets::Recipient own(identity.public_key(), encryption.public_key(), f.gateway(0));
  auto ack_key = packets::AckKey::new_key(rng);
  auto packet = packets::generate_loop_cover_packet(
      rng, false, provider, ack_key, own, std::chrono::milliseconds(1),
      std::chrono::milliseconds(1), packets::PacketSize::Regular, packets::PacketType::Mix);
  ASSERT_TRUE(packet.has_value()) << packet.error().message();
  auto bytes = packet->packet().to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // Passing four doubles shows that the keys and addresses in the route fit the fixture nodes. The
  // destination has to come out as the identity key in own, since the cover packet is addressed to
  // its sender.
  auto delivered = f.deliver_sphinx(packet->next_hop(), *bytes);
  ASSERT_TRUE(delivered.has_value()) << delivered.error();
  EXPECT_EQ(delivered->hops, 4u);
  EXPECT_EQ(delivered->destination, identity.public_key().to_bytes());
}

}  // namespace
}  // namespace tolvenmark::mixnet::topology
