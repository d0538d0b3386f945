// The shared accessor: the read permit's checks and the readers that give
// nothing while the topology is empty.
#include "mixnet/client_core/topology_control/accessor.h"

#include <gtest/gtest.h>

#include "runtime/harness.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::topology_control {
namespace {

using runtime::testing::Harness;
using tolvenmark::testing::topology::FixtureRole;
using tolvenmark::testing::topology::FixtureTopologyBuilder;
using Kind = ZelTopologyError::Kind;

// Drives one coroutine to its result without moving virtual time. The operation has to finish
// within start(), since the result is read right after. The optional holds it, so T needs no
// default constructor.
template <typename T>
T run_now(Harness& h, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // The operation and the output pointer travel as parameters, not captures: parameters live in
  // the coroutine frame, while captures would go with the temporary lambda.
  auto done = h.start(
      [](boost::asio::awaitable<T> op, std::optional<T>* out) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      }(std::move(op), &out));
  EXPECT_TRUE(*done);
  return std::move(*out);
}

// Makes a client address registered at the given gateway. The number n goes into the first seed
// byte, so different numbers give different client identities, and the cases below can vary the
// gateway alone.
packets::Recipient behind(const packets::ed25519::PublicKey& gateway, std::uint8_t n) {
  crypto::Array<32> seed{};
  seed[0] = n;
  auto identity = packets::ed25519::PrivateKey(seed).public_key();
  return packets::Recipient(identity, packets::x25519::PublicKey(seed), gateway);
}

TEST(TopologyAccessor, ReadPermitChecks) {
  Harness h;
  auto f = FixtureTopologyBuilder().build();
  // A node the topology does know, but in a mixing layer, so it fails on role rather than on
  // existence.
  auto layer2 = f.node(f.ids(FixtureRole::kLayer2).at(0)).routing.identity_key;
  auto stranger = FixtureTopologyBuilder(99).build().gateway(0);
  packets::Recipient own = behind(f.gateway(0), 1);

  TopologyAccessor strict(false);
  {
    // The permit lives in its own block because the update further down cannot finish while a
    // reader still holds one.
    auto permit = run_now(h, strict.get_read_permit());
    auto got = permit.try_get_valid_topology_ref(own);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::EmptyNetworkTopology);
  }
  EXPECT_FALSE(run_now(h, strict.current_route_provider()).has_value());
  EXPECT_FALSE(run_now(h, strict.current_key_rotation_id()).has_value());
  EXPECT_FALSE(run_now(h, strict.current_metadata()).has_value());

  auto done = h.start(strict.update_global_topology(f.topology()));
  ASSERT_TRUE(*done);
  // An empty destination becomes a null pointer in the call, and an empty error means the check
  // must pass. The own gateway and the destination's gateway are each tried with a wrong role and
  // with an unknown key.
  struct Case {
    packets::Recipient own;
    std::optional<packets::Recipient> destination;
    std::optional<Kind> error;
  } cases[] = {
      {own, std::nullopt, std::nullopt},
      {own, behind(f.gateway(1), 2), std::nullopt},
      {behind(stranger, 3), std::nullopt, Kind::NonExistentNode},
      {behind(layer2, 4), std::nullopt, Kind::InvalidEgressRole},
      {own, behind(layer2, 5), Kind::InvalidEgressRole},
      {own, behind(stranger, 6), Kind::NonExistentNode},
  };
  auto permit = run_now(h, strict.get_read_permit());
  for (const auto& c : cases) {
    auto got = permit.try_get_valid_topology_ref(c.own, c.destination ? &*c.destination : nullptr);
    ASSERT_EQ(got.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(got.error().kind, *c.error);
    }
  }
  EXPECT_EQ(run_now(h, strict.current_key_rotation_id()), f.metadata().rotation_id);
  EXPECT_EQ(run_now(h, strict.current_metadata()), f.metadata());

  // A topology whose layers are unusable fails before the gateway is looked at.
  TopologyAccessor permissive(true);
  auto unroutable = FixtureTopologyBuilder()
                        .nodes(FixtureRole::kLayer1, 0)
                        .ids_without_details(FixtureRole::kLayer1, 1);
  done = h.start(permissive.update_global_topology(unroutable.build().topology()));
  ASSERT_TRUE(*done);
  {
    auto p2 = run_now(h, permissive.get_read_permit());
    // The stranger gateway would give NonExistentNode by itself, as in the table above. Getting
    // InsufficientMixingNodes instead proves the order of the checks.
    auto got = p2.try_get_valid_topology_ref(behind(stranger, 7));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::InsufficientMixingNodes);
  }
  // Layer-2 egress is fine when any role may leave.
  done = h.start(permissive.update_global_topology(f.topology()));
  ASSERT_TRUE(*done);
  EXPECT_TRUE(run_now(h, permissive.get_read_permit())
                  .try_get_valid_topology_ref(behind(layer2, 8))
                  .has_value());
}

TEST(TopologyAccessor, WriterWaitsForPermitsAndIsNotStarved) {
  Harness h;
  auto f = FixtureTopologyBuilder().build();
  TopologyAccessor accessor(true);
  // Kept in an optional so that reset() can release the permit at a chosen moment.
  std::optional<TopologyReadPermit> held = run_now(h, accessor.get_read_permit());
  auto written = h.start(accessor.update_global_topology(f.topology()));
  EXPECT_FALSE(*written);
  // A reader that comes after the waiting writer queues behind it.
  bool saw_new = false;
  // The coroutine gets a copy of the accessor, so seeing the new topology also shows that copies
  // share one state.
  auto late = h.start([](TopologyAccessor a, bool* saw) -> boost::asio::awaitable<void> {
    auto p = co_await a.get_read_permit();
    *saw = !p->topology().is_empty();
  }(accessor, &saw_new));
  EXPECT_FALSE(*late);
  held.reset();
  // Releasing the permit lets the writer in first and the late reader after it. Had the reader
  // overtaken the writer, it would have found the topology still empty and saw_new would be false.
  h.settle();
  EXPECT_TRUE(*written);
  EXPECT_TRUE(*late);
  EXPECT_TRUE(saw_new);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::topology_control
