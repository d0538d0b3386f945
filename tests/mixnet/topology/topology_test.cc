// Topology records: conversion, routability, egress lookups, entry addresses
// and the error texts.
#include "mixnet/topology/topology.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::topology {
namespace {

using testing_fixture = tolvenmark::testing::topology::FixtureTopologyBuilder;
using tolvenmark::testing::topology::FixtureRole;
using Kind = ZelTopologyError::Kind;

// Uses EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
// value.
models::SkimmedNodeV1 record(std::string json) {
  auto doc = common::JsonDocument::parse(json);
  EXPECT_TRUE(doc.has_value());
  auto r = models::SkimmedNodeV1::from_json(doc->root());
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

// Derives the key from a seed whose first byte is n and the rest zero, so the same n gives the
// same text each time. The cast keeps the low 8 bits: 1 and 257 would share a key.
std::string identity(int n) {
  crypto::Array<32> seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  return packets::ed25519::PrivateKey(seed).public_key().to_base58_string();
}

// The id also picks the identity key, so records with equal ids repeat both. ips is pasted in as a
// raw JSON array. extra lands right before the closing brace and so has to start with a comma.
// Doubled braces are how fmt writes a literal one.
std::string node_text(std::uint32_t id, const std::string& ips, const std::string& extra = "") {
  return fmt::format(
      R"({{"node_id": {}, "ed25519_identity_pubkey": "{}", "ip_addresses": {}, "mix_port": 1789,
          "x25519_sphinx_pubkey": "{}", "role": "Inactive", "performance": "0.9"{}}})",
      id, identity(static_cast<int>(id)), ips,
      packets::x25519::PublicKey(crypto::Array<32>{}).to_base58_string(), extra);
}

TEST(Topology, DefaultIsEmptyAndRefreshedNow) {
  // Taken before the topology is built, so it is a lower bound for refreshed_at. Five seconds of
  // slack above it let a slow run pass.
  auto before = to_instant(std::chrono::system_clock::now());
  ZelTopology t;
  EXPECT_TRUE(t.is_empty());
  ASSERT_FALSE(t.ensure_not_empty());
  EXPECT_EQ(t.ensure_not_empty().error().kind, Kind::EmptyNetworkTopology);
  EXPECT_FALSE(t.is_minimally_routable());
  EXPECT_EQ(t.metadata().rotation_id, 0xFFFFFFFFu);
  EXPECT_EQ(t.metadata().absolute_epoch_id, 0u);
  auto at = to_instant(t.metadata().refreshed_at);
  EXPECT_GE(at.secs, before.secs);
  EXPECT_LE(at.secs, before.secs + 5);
}

TEST(Topology, Routability) {
  struct Case {
    const char* name;
    testing_fixture builder;
    bool routable;
  };
  std::vector<Case> cases;
  cases.push_back({"full", testing_fixture(), true});
  // Listing ids isn't enough for a mix layer: some listed id must have node details.
  cases.push_back({"layers listed but no details",
                   testing_fixture()
                       .nodes(FixtureRole::kLayer1, 0)
                       .nodes(FixtureRole::kLayer2, 0)
                       .nodes(FixtureRole::kLayer3, 0)
                       .ids_without_details(FixtureRole::kLayer1, 2)
                       .ids_without_details(FixtureRole::kLayer2, 2)
                       .ids_without_details(FixtureRole::kLayer3, 2),
                   false});
  cases.push_back({"one layer without details",
                   testing_fixture()
                       .nodes(FixtureRole::kLayer3, 0)
                       .ids_without_details(FixtureRole::kLayer3, 3),
                   false});
  // Gateways are judged more loosely than layers: one listed exit id counts, though it has no
  // details and the entry set is empty.
  cases.push_back({"exit set only, gateways without details",
                   testing_fixture()
                       .nodes(FixtureRole::kEntry, 0)
                       .nodes(FixtureRole::kExit, 0)
                       .ids_without_details(FixtureRole::kExit, 1),
                   true});
  cases.push_back({"no gateway sets",
                   testing_fixture().nodes(FixtureRole::kEntry, 0).nodes(FixtureRole::kExit, 0),
                   false});
  for (auto& c : cases) {
    auto t = c.builder.build().topology();
    EXPECT_EQ(t.is_minimally_routable(), c.routable) << c.name;
    if (!c.routable) {
      ASSERT_FALSE(t.ensure_minimally_routable()) << c.name;
      // The kind is the same whatever is lacking: the case without gateway sets, whose layers are
      // full, also reports InsufficientMixingNodes.
      EXPECT_EQ(t.ensure_minimally_routable().error().kind, Kind::InsufficientMixingNodes);
    }
  }
}

TEST(Topology, AddingRecordsSkipsMalformedAndReplacesRepeats) {
  ZelTopology t;
  std::vector<models::SkimmedNodeV1> records = {
      record(node_text(1, R"(["1.2.3.4"])")),
      record(node_text(2, "[]")),
      record(node_text(3, R"(["::1", "5.6.7.8"])",
                       R"(, "entry": {"hostname": "h.test", "ws_port": 9000, "wss_port": null},
                          "supported_roles": {"mixnode": false, "entry": true, "exit_nr": true,
                                              "exit_ipr": false})")),
      record(node_text(1, R"(["9.9.9.9"])")),
  };
  t.add_additional_nodes(records);
  ASSERT_EQ(t.nodes().size(), 2u);
  EXPECT_EQ(t.node(1)->mix_host.to_string(), "9.9.9.9:1789");
  EXPECT_EQ(t.node(2), nullptr);
  const RoutingNode* n3 = t.node(3);
  ASSERT_NE(n3, nullptr);
  // The first address listed becomes the mix host, even when an IPv4 one follows, and an IPv6
  // address gets brackets to set it apart from the port. The entry details keep both addresses.
  EXPECT_EQ(n3->mix_host.to_string(), "[::1]:1789");
  ASSERT_TRUE(n3->entry.has_value());
  EXPECT_EQ(n3->entry->ip_addresses.size(), 2u);
  EXPECT_EQ(n3->entry->hostname, "h.test");
  EXPECT_EQ(n3->supported_roles, (RoutingRoles{false, true, false}));  // exit needs both
  EXPECT_EQ(t.entry_capable_nodes().size(), 1u);

  // Converting the dropped record directly gives the reason, with the node id and the identity key
  // in the text.
  auto bad = routing_node_try_from(record(node_text(2, "[]")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("node 2 ('{}') has not provided any valid ip addresses", identity(2)));
}

TEST(Topology, RewardedSetRolesAndDuplicates) {
  models::RewardedSetResponse r;
  r.epoch_id = 9;
  // The repeated 5 collapses and the ids come out ascending: {5, 5, 1} becomes {1, 5}. Node 1 is
  // also listed as an exit gateway, to test which set role() goes by.
  r.entry_gateways = {5, 5, 1};
  r.exit_gateways = {1, 2};
  r.layer2 = {3};
  r.standby = {4};
  auto set = CachedEpochRewardedSet::from(r);
  EXPECT_EQ(set.entry_gateways.ids(), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(set.role(1), RewardedSetRole::EntryGateway);  // the first set wins
  EXPECT_EQ(set.role(2), RewardedSetRole::ExitGateway);
  EXPECT_EQ(set.role(3), RewardedSetRole::Layer2);
  EXPECT_EQ(set.role(4), RewardedSetRole::Standby);
  EXPECT_EQ(set.role(6), std::nullopt);
  EXPECT_FALSE(set.is_empty());
  EXPECT_TRUE(CachedEpochRewardedSet{}.is_empty());
}

TEST(Topology, EgressRules) {
  auto fixture =
      testing_fixture().nodes(FixtureRole::kStandby, 1).nodes(FixtureRole::kNone, 1).build();
  auto t = fixture.topology();
  auto id_of = [&](FixtureRole role) {
    return fixture.node(fixture.ids(role).at(0)).routing.identity_key;
  };
  crypto::Array<32> stranger_seed{};
  stranger_seed[0] = 0xEE;
  auto stranger = packets::ed25519::PrivateKey(stranger_seed).public_key();
  // An empty optional means the lookup must succeed; a value is the expected error kind. The flag
  // matters for the layer nodes alone: a place in layer 1 or 2 rules a node out when strict, while
  // standby nodes and those without a role pass either way. An unknown identity fails under both.
  struct Case {
    packets::ed25519::PublicKey identity;
    std::optional<Kind> strict;      // allow_any_role false
    std::optional<Kind> permissive;  // allow_any_role true
  } cases[] = {
      {id_of(FixtureRole::kLayer2), Kind::InvalidEgressRole, std::nullopt},
      {id_of(FixtureRole::kLayer1), Kind::InvalidEgressRole, std::nullopt},
      {id_of(FixtureRole::kEntry), std::nullopt, std::nullopt},
      {id_of(FixtureRole::kExit), std::nullopt, std::nullopt},
      {id_of(FixtureRole::kStandby), std::nullopt, std::nullopt},
      {id_of(FixtureRole::kNone), std::nullopt, std::nullopt},
      {stranger, Kind::NonExistentNode, Kind::NonExistentNode},
  };
  for (const auto& c : cases) {
    for (bool any : {false, true}) {
      auto want = any ? c.permissive : c.strict;
      auto got = t.egress_by_identity(c.identity, any);
      ASSERT_EQ(got.has_value(), !want.has_value()) << c.identity.to_base58_string();
      if (want) {
        EXPECT_EQ(got.error().kind, *want);
        EXPECT_EQ(got.error().identity, c.identity.to_base58_string());
      } else {
        EXPECT_EQ((*got)->identity_key, c.identity);
      }
    }
  }

  ZelRouteProvider provider(t, false);
  // No mix nodes are chosen, so the call takes no generator and the route is the egress alone.
  auto route = provider.empty_route_to_egress(id_of(FixtureRole::kEntry));
  ASSERT_TRUE(route);
  ASSERT_EQ(route->size(), 1u);
  // The hop carries the node's sphinx key, not the identity key it was looked up by.
  EXPECT_EQ((*route)[0].pub_key,
            fixture.node(fixture.ids(FixtureRole::kEntry)[0]).routing.sphinx_key.to_bytes());
  auto refused = provider.empty_route_to_egress(id_of(FixtureRole::kLayer2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidEgressRole);
  EXPECT_EQ(provider.key_rotation_id(), fixture.metadata().rotation_id);
  // Clearing drops the topology but leaves the egress flag as it was given to the constructor.
  provider.clear_topology();
  EXPECT_TRUE(provider.topology().is_empty());
  EXPECT_FALSE(provider.allow_any_egress_role());
}

TEST(Topology, EntryAddresses) {
  auto v4 = *packets::IpAddress::parse("1.2.3.4");
  auto v6 = *packets::IpAddress::parse("fe80::1");
  // A second IPv6 address is needed to show that the IPv6 fallback moves on to the next IPv6
  // address, ::2, and not back to the IPv4 one.
  auto v6b = *packets::IpAddress::parse("::2");
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    std::optional<EntryDetails> entry;
    Opt tls, plain_v6_first, plain, preferred_v6_first;
    // These pairs stay with plain ws even where a secure port exists. When the hostname may be
    // used it is the primary, and the first IP address is the fallback. Without it a fallback
    // takes a second IP address, so the rows that list one address expect none.
    Opt primary_v6_no_host, fallback_v6_no_host, primary, fallback;
  } cases[] = {
      {"no entry", std::nullopt, {}, {}, {}, {}, {}, {}, {}, {}},
      {"host and both ports",
       EntryDetails{{v4}, "h.test", 9000, 9001},
       "wss://h.test:9001",
       "ws://h.test:9000",
       "ws://h.test:9000",
       "wss://h.test:9001",
       "ws://1.2.3.4:9000",
       {},
       "ws://h.test:9000",
       "ws://1.2.3.4:9000"},
      {"host without secure port",
       EntryDetails{{v4}, "h.test", 9000, std::nullopt},
       {},
       "ws://h.test:9000",
       "ws://h.test:9000",
       "ws://h.test:9000",
       "ws://1.2.3.4:9000",
       {},
       "ws://h.test:9000",
       "ws://1.2.3.4:9000"},
      {"no host, IPv4 first in the list",
       EntryDetails{{v4, v6, v6b}, std::nullopt, 9000, 9001},
       {},
       "ws://[fe80::1]:9000",
       "ws://1.2.3.4:9000",
       "ws://[fe80::1]:9000",
       "ws://[fe80::1]:9000",
       "ws://[::2]:9000",
       "ws://1.2.3.4:9000",
       "ws://[fe80::1]:9000"},
      {"no host, no addresses",
       EntryDetails{{}, std::nullopt, 9000, std::nullopt},
       {},
       {},
       {},
       {},
       {},
       {},
       {},
       {}},
  };
  auto fixture = testing_fixture().build();
  for (const auto& c : cases) {
    // A copy, so that replacing entry leaves the fixture's node alone. It keeps its mix_host, yet
    // the row without addresses expects nothing: the mix host doesn't stand in for an entry
    // address.
    RoutingNode n = fixture.nodes().front().routing;
    n.entry = c.entry;
    EXPECT_EQ(n.ws_entry_address_tls(), c.tls) << c.name;
    EXPECT_EQ(n.ws_entry_address_no_tls(true), c.plain_v6_first) << c.name;
    EXPECT_EQ(n.ws_entry_address_no_tls(false), c.plain) << c.name;
    EXPECT_EQ(n.ws_entry_address(true), c.preferred_v6_first) << c.name;
    // The first argument asks for IPv6 first, the second leaves the hostname out.
    auto [p1, f1] = n.ws_entry_address_with_fallback(true, true);
    EXPECT_EQ(p1, c.primary_v6_no_host) << c.name;
    EXPECT_EQ(f1, c.fallback_v6_no_host) << c.name;
    auto [p2, f2] = n.ws_entry_address_with_fallback(false, false);
    EXPECT_EQ(p2, c.primary) << c.name;
    EXPECT_EQ(f2, c.fallback) << c.name;
  }
}

TEST(Topology, ErrorTexts) {
  auto with = [](Kind k) { return ZelTopologyError::of(k); };
  ZelTopologyError hops = with(Kind::InvalidNumberOfHopsError);
  hops.available = 3;
  hops.requested = 5;
  ZelTopologyError empty_layer = with(Kind::EmptyMixLayer);
  empty_layer.layer = 2;
  // The numbers fit together: 1 + 4 + 4 = 9, and the 1 node on layer 1 is below the lower bound of
  // 2. The breakdown prints a (layer, count) pair per entry.
  ZelTopologyError uneven = with(Kind::UnevenLayerDistribution);
  uneven.layer = 1;
  uneven.nodes = 1;
  uneven.lower_bound = 2;
  uneven.upper_bound = 4;
  uneven.total_nodes = 9;
  uneven.layer_distribution = {{1, 1}, {2, 4}, {3, 4}};
  // For this kind, FromSlice and RequestError, the text field is the whole message.
  ZelTopologyError var = with(Kind::VarError);
  var.text = "environment variable not found";
  ZelTopologyError slice = with(Kind::FromSlice);
  slice.text = "could not convert slice to array";
  ZelTopologyError outfox = with(Kind::Outfox);
  // The inner error supplies its own text, and the expected string is built from it, so what this
  // row checks is the prefix.
  outfox.outfox = sphinx::OutfoxError{sphinx::OutfoxError::Kind::InvalidMagicBytes};
  ZelTopologyError request = with(Kind::RequestError);
  request.text = "request failed";
  struct Case {
    ZelTopologyError error;
    std::string text;
  } cases[] = {
      {with(Kind::EmptyNetworkTopology),
       "the provided network topology is empty - there are no valid nodes on it - the network "
       "request(s) probably failed"},
      {ZelTopologyError::with_identity(Kind::NonExistentNode, "Abc"),
       "no node with identity Abc is known"},
      {ZelTopologyError::with_identity(Kind::InvalidEgressRole, "Abc"),
       "could not use node with identity Abc as egress since it didn't get assigned valid role in "
       "the current epoch"},
      {with(Kind::InsufficientMixingNodes),
       "one (or more) of mixing layers does not have any valid nodes available"},
      {with(Kind::NoGatewaysAvailable), "The provided network topology has no gateways available"},
      {with(Kind::NoMixnodesAvailable),
       "The provided network topology has no valid mixnodes available"},
      {ZelTopologyError::with_identity(Kind::NonExistentGatewayError, "Gw"),
       "Gateway with identity key Gw doesn't exist"},
      {ZelTopologyError::with_identity(Kind::TimedOutWaitingForGateway, "Gw"),
       "timed out while waiting for gateway 'Gw' to come online"},
      {with(Kind::TimedOutWaitingForTopology),
       "timed out while waiting for minimum network topology to become online"},
      {hops, "Wanted to create a mix route with 5 hops, while only 3 layers are available"},
      {empty_layer, "No mixnodes available on layer 2"},
      {uneven,
       "Uneven layer distribution. Layer 1 has 1 on it, while we expected a value between 2 and 4 "
       "as we have 9 nodes in total. Full breakdown: [(1, 1), (2, 4), (3, 4)]"},
      {ZelTopologyError::payload_builder(), "Could not build payload"},
      {var, "environment variable not found"},
      {slice, "could not convert slice to array"},
      {outfox, "Outfox: " + outfox.outfox->message()},
      {ZelTopologyError::from(sphinx::ZelPacketError::from_slice()),
       sphinx::ZelPacketError::from_slice().message()},
      {request, "request failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace tolvenmark::mixnet::topology
