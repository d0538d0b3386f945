// Candidate filters and selections, listener choice and expiry, without a network.
#include <gtest/gtest.h>

#include <chrono>

#include "common/log.h"
#include "mixnet/client_core/init/candidates.h"
#include "mixnet/client_core/init/setup.h"

namespace tolvenmark::mixnet::client_core::init {
namespace {

using namespace std::chrono_literals;

// The seed fills the whole 32-byte secret, so one seed gives the same key on each call. Tests can
// therefore compute an expected id afresh with identity(3) instead of reading it back from the
// node.
packets::ed25519::PublicKey identity(std::uint8_t seed) {
  crypto::Array<32> secret{};
  secret.fill(seed);
  return packets::ed25519::PrivateKey(secret).public_key();
}

RoutingNode node(std::uint8_t seed,
                 bool entry = true,
                 std::optional<std::string> hostname = std::nullopt,
                 std::optional<std::uint16_t> wss_port = std::nullopt) {
  RoutingNode n{seed, packets::ZelNodeRoutingAddress::ipv4({10, 0, 0, seed}, 1789), identity(seed),
                packets::x25519::PublicKey(crypto::Array<32>{})};
  // The first of the two addresses is the one the listener test expects as the plain fallback, so
  // their order matters. The plain port is 9000 for each entry node.
  if (entry)
    n.entry = packets::EntryDetails{{*packets::IpAddress::parse("10.0.0." + std::to_string(seed)),
                                     *packets::IpAddress::parse("10.0.1." + std::to_string(seed))},
                                    hostname, 9000, wss_port};
  return n;
}

TEST(SelectionTest, TlsFilterAndUniformChoice) {
  const std::vector<RoutingNode> plain = {node(1), node(2)};
  EXPECT_EQ(filter_by_tls(plain, false)->size(), 2u);
  // An empty list fails with or without TLS, and the flag alone decides which of the two messages
  // comes back.
  for (bool tls : {false, true}) {
    auto r = uniformly_random_gateway(crypto::os_rng(), {}, tls);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tls ? "there are no gateways supporting the wss protocol available"
                                       : "no gateways on network");
  }
  // Neither node has a secure port, so the filter leaves nothing to choose from, and the error is
  // the same as for an empty list with TLS on.
  auto none = uniformly_random_gateway(crypto::os_rng(), plain, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "there are no gateways supporting the wss protocol available");
  // A secure port is enough for the filter, without a host name.
  const std::vector<RoutingNode> mixed = {node(1), node(2, true, std::nullopt, 9001)};
  // Only node 2 passes the filter. Eight draws are made because a single unfiltered draw would hit
  // node 2 half the time, while eight in a row would do so once in 256.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(uniformly_random_gateway(crypto::os_rng(), mixed, true)->node_id, 2u);
}

TEST(SelectionTest, SpecifiedGatewayErrors) {
  // Node 2 has no entry details and node 3 has no secure port, so each fails for a reason of its
  // own in the table below.
  const std::vector<RoutingNode> nodes = {node(1), node(2, false), node(3)};
  const std::string absent = identity(9).to_base58_string();
  struct Case {
    std::string id;
    std::vector<RoutingNode> list;
    bool tls;
    std::string text;
  };
  // The first row's characters are outside the base58 alphabet, so decoding fails and the list,
  // empty here, does not matter. The other ids decode and fail on lookup, entry mode or TLS.
  const Case cases[] = {
      {"0OIl", {}, false, "the gateway id is invalid - "},
      {absent, nodes, false, "no gateway with id: " + absent},
      {identity(2).to_base58_string(), nodes, false,
       "node 2 (" + identity(2).to_base58_string() + ") does not support mixnet entry mode"},
      {identity(3).to_base58_string(), nodes, true,
       "the specified gateway '" + identity(3).to_base58_string() +
           "' does not support the wss protocol"},
  };
  for (const auto& c : cases) {
    auto r = get_specified_gateway(c.id, c.list, c.tls);
    ASSERT_FALSE(r) << c.id;
    // Just the start is compared, because the invalid id message goes on with the decoder's own
    // text.
    EXPECT_EQ(r.error().message().substr(0, c.text.size()), c.text);
  }
  // The last row's gateway is found once TLS is no longer demanded, which ties that row's failure
  // to the TLS flag.
  auto found = get_specified_gateway(identity(3).to_base58_string(), nodes, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node_id, 3u);
}

TEST(SelectionTest, ListenersFromATopologyNode) {
  // With TLS off the listeners are plain even when a secure one exists.
  auto plain = SelectedGateway::from_topology_node(node(1, true, "gw.example", 9001), false, false);
  ASSERT_TRUE(plain);
  // std::get throws when another alternative is held, so this line also checks that the result is
  // a remote gateway.
  const auto& remote = std::get<SelectedGateway::Remote>(plain->value);
  EXPECT_EQ(remote.gateway_listeners.primary, "ws://gw.example:9000");
  EXPECT_EQ(remote.gateway_listeners.fallback, "ws://10.0.0.1:9000");

  auto secure = SelectedGateway::from_topology_node(node(1, true, "gw.example", 9001), true, false);
  ASSERT_TRUE(secure);
  EXPECT_EQ(std::get<SelectedGateway::Remote>(secure->value).gateway_listeners.primary,
            "wss://gw.example:9001");
  // The secure form gets no fallback, unlike the plain one, which falls back from the host name to
  // the first IP address.
  EXPECT_FALSE(std::get<SelectedGateway::Remote>(secure->value).gateway_listeners.fallback);

  // A secure port without a host name has no secure address.
  auto no_host = SelectedGateway::from_topology_node(node(1, true, std::nullopt, 9001), true, false);
  // This is stricter than the filter, which accepts a secure port alone. A node can thus pass
  // filter_by_tls and still be refused when its listeners are built.
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().kind, ClientCoreError::Kind::UnsupportedWssProtocol);

  auto no_entry = SelectedGateway::from_topology_node(node(4, false), false, false);
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().kind, ClientCoreError::Kind::UnsupportedEntry);

  auto custom = SelectedGateway::custom("not base58 0OIl", std::nullopt);
  ASSERT_FALSE(custom);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the message begins with this text. The decoder's reason follows it.
  EXPECT_EQ(custom.error().message().rfind("the provided gateway identity not base58 0OIl is "
                                           "malformed: ",
                                           0),
            0u);
}

TEST(SelectionTest, DebugForms) {
  using S = GatewaySelection;
  EXPECT_EQ(S{S::UniformRemote{}}.debug(), "UniformRemote { must_use_tls: false, no_hostname: false }");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments,
  // since the preprocessor groups by parentheses and not by braces.
  EXPECT_EQ((S{S::Specified{true, false, "abc"}}.debug()),
            "Specified { must_use_tls: true, no_hostname: false, identity: \"abc\" }");
  EXPECT_EQ((S{S::Custom{"x", common::Bytes{1, 2}}}.debug()),
            "Custom { gateway_identity: \"x\", additional_data: Some([1, 2]) }");
}

TEST(SelectionTest, ExpiryAtTheExactInstant) {
  // The clock moves only when the test advances it, so the expiry set from it below equals the
  // current time exactly.
  runtime::VirtualClock clock;
  auto keys = ClientKeys::generate_new(crypto::os_rng());
  auto published = storage::GatewayPublishedData{{"ws://10.0.0.1:9000", std::nullopt},
                                                 clock.utc_now()};
  auto key = std::make_shared<const storage::SharedSymmetricKey>(
      *storage::SharedSymmetricKey::try_from_bytes(common::Bytes(32, 1)));
  InitialisationResult remote{
      GatewayRegistration::from(GatewayDetails::remote(published, key, identity(1)), clock), keys,
      std::nullopt};
  // Details whose expiry equals the current time still count as valid. Moving the expiry back by
  // one nanosecond is enough to turn the answer, so the comparison is strict.
  EXPECT_FALSE(remote.exipred_details(clock));
  remote.gateway_registration.details.as_remote()->published_data.expiration_timestamp -= 1ns;
  EXPECT_TRUE(remote.exipred_details(clock));

  InitialisationResult custom{
      GatewayRegistration::from(GatewayDetails::custom(std::nullopt, identity(1)), clock), keys,
      std::nullopt};
  // Custom details carry no expiry, so even a year later they are not reported as expired.
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(custom.exipred_details(clock));
  EXPECT_EQ(custom.client_address().gateway(), identity(1));
}

TEST(SelectionTest, LatencyWeights) {
  RoutingNode a = node(1), b = node(2);
  // The entries point at a and b, which must outlive the vector. The pointer also identifies the
  // choice in the loop below.
  std::vector<GatewayWithLatency> measured = {{&a, 10ms}, {&b, 100ms}};
  int fast = 0;
  // The comparison adds 1 whenever the faster node wins, and value() throws if a draw fails.
  for (int i = 0; i < 2000; ++i)
    fast += choose_weighted_by_latency(crypto::os_rng(), measured).value()->gateway == &a;
  // Ten to one: about 1818 of 2000.
  EXPECT_GT(fast, 1700);
  // The standard deviation is about 13, so both bounds lie some nine or more deviations from 1818.
  // An even choice would give about 1000, and a constant pick of the fastest 2000.
  EXPECT_LT(fast, 1950);
  // An empty list has nothing to weigh, and a latency of zero has no finite inverse to use as a
  // weight. Both are reported as the same error.
  for (auto bad : {std::vector<GatewayWithLatency>{}, std::vector<GatewayWithLatency>{{&a, 0ns}}}) {
    auto r = choose_weighted_by_latency(crypto::os_rng(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to select valid gateway due to incomputable latency");
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::init
