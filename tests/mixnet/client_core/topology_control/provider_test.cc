// The directory topology provider against the loopback HTTP double.
#include "mixnet/client_core/topology_control/provider.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/directory_api/test_support.h"
#include "support/http/http_server.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::topology_control {
namespace {

namespace th = tolvenmark::test::http;
using directory_api::testing::fake_resolver;
using directory_api::testing::run;
using tolvenmark::testing::topology::FixtureRole;
using tolvenmark::testing::topology::FixtureTopology;
using tolvenmark::testing::topology::FixtureTopologyBuilder;

// Active mode reads the rewarded set and the two listings for mixing nodes and gateways, three
// requests in all. Full mode reads the rewarded set and the single combined listing.
constexpr const char* kRewarded = "/v1/zel-nodes/rewarded-set";
constexpr const char* kMixing = "/v2/unstable/zel-nodes/skimmed/mixnodes/active";
constexpr const char* kEntry = "/v2/unstable/zel-nodes/skimmed/entry-gateways";
constexpr const char* kAll = "/v2/unstable/zel-nodes/skimmed";

const std::vector<FixtureRole> kMixRoles = {FixtureRole::kLayer1, FixtureRole::kLayer2,
                                            FixtureRole::kLayer3};
// Both gateway roles are served under the entry-gateways path, so exit nodes reach the provider
// through that listing too.
const std::vector<FixtureRole> kGatewayRoles = {FixtureRole::kEntry, FixtureRole::kExit};

// Each test gets its own HTTP server and io_context. Nodes and epochs come from a generated
// topology whose JSON is routed on the server, so what the provider returns can be compared with
// its source.
class ProviderTest : public ::testing::Test {
 protected:
  // Builds a client for one base URL. The replaced resolver lets made-up names such as a.test
  // reach the local server, and the five-second limit keeps a stuck call from hanging the test.
  directory_api::Client client(const std::string& base) {
    auto builder = directory_api::ClientBuilder::create(base);
    directory_api::InnerClientConfig config = directory_api::registry::default_builder();
    config.total_timeout = std::chrono::seconds(5);
    config.resolver = fake_resolver();
    builder->with_inner_config(config).with_secure_dns(false);
    return *builder->build();
  }
  std::string base(const char* host = "a.test") const {
    return fmt::format("http://{}:{}/", host, server_.port());
  }
  // With no URLs given, the provider points at the local server. The client is built from the
  // first URL alone, while the provider gets the whole list. A test that needs a truly empty list
  // has to call create() itself.
  std::unique_ptr<ZelApiTopologyProvider> provider(sdk::Topology config = {},
                                                   std::vector<std::string> urls = {}) {
    if (urls.empty())
      urls = {base()};
    std::vector<directory_api::Url> parsed;
    for (const auto& u : urls)
      parsed.push_back(*directory_api::Url::parse(u));
    return ZelApiTopologyProvider::create(config, std::move(parsed), client(urls.front()));
  }
  // Serving a target a second time replaces its earlier answer. MismatchedListingsAreInconsistent
  // relies on this to swap one listing after the whole fixture is in place.
  void serve(const std::string& target, std::string body) {
    server_.route(target, th::CannedResponse::with_body(200, "application/json", std::move(body)));
  }
  // Routes every endpoint for both modes. A given rewarded_epoch changes the rewarded set alone,
  // so it can disagree with node listings that still carry the fixture's epoch.
  void serve_fixture(const FixtureTopology& f, std::optional<std::uint32_t> rewarded_epoch = {}) {
    serve(kRewarded, f.rewarded_set_json(rewarded_epoch));
    serve(kMixing, f.listing_json(kMixRoles));
    serve(kEntry, f.listing_json(kGatewayRoles));
    std::vector<FixtureRole> all = kMixRoles;
    all.insert(all.end(), kGatewayRoles.begin(), kGatewayRoles.end());
    serve(kAll, f.listing_json(all));
  }
  std::size_t requests() const { return server_.requests().size(); }

  th::HttpServer server_;
  boost::asio::io_context io_;
};

TEST_F(ProviderTest, ActiveAndFullListings) {
  auto f = FixtureTopologyBuilder().build();
  serve_fixture(f);
  for (bool full : {false, true}) {
    // Without this the second pass would also count the first pass's three requests and see five
    // instead of two.
    server_.clear_requests();
    sdk::Topology config;
    config.use_full_node_listing = full;
    auto p = provider(config);
    auto t = run(io_, p->get_new_topology());
    ASSERT_TRUE(t.has_value()) << full;
    EXPECT_EQ(requests(), full ? 2u : 3u);
    EXPECT_EQ(t->nodes().size(), f.nodes().size());
    EXPECT_EQ(t->metadata(), f.metadata());
    EXPECT_EQ(t->rewarded_set(), topology::CachedEpochRewardedSet::from(f.rewarded_set()));
  }
}

TEST_F(ProviderTest, PerformanceFloors) {
  // The values sit close to the floors. A performance of 0.5 equals a floor of 50 and is kept, so
  // the comparison is inclusive, while 0.499 falls just short. The entry node's 0.6 lies between
  // the two floors and shows which of them was applied.
  auto f = FixtureTopologyBuilder()
               .nodes(FixtureRole::kLayer1, 1)
               .performance(FixtureRole::kLayer1, "0.5")
               .performance(FixtureRole::kLayer2, "0.499")
               .performance(FixtureRole::kEntry, "0.6")
               .build();
  serve_fixture(f);
  std::uint32_t layer1 = f.ids(FixtureRole::kLayer1).at(0);
  std::uint32_t entry = f.ids(FixtureRole::kEntry).at(0);
  auto layer2 = f.ids(FixtureRole::kLayer2);
  {
    // Active set, floors 50 and 70: the layer-2 nodes at 0.499 go, which
    // leaves the topology unroutable.
    sdk::Topology config;
    config.gateway_performance_floor = 70;
    auto p = provider(config);
    common::log::CapturedLines lines;
    common::log::init(common::log::Level::kError);
    EXPECT_FALSE(run(io_, p->get_new_topology()).has_value());
    EXPECT_TRUE(lines.contains(common::log::Level::kError,
                               "[topology] the current filtered active topology can't be used to "
                               "construct any packets"));
    // The inner call hands back the filtered topology even though it cannot route, which
    // get_new_topology turns into no answer. That makes it possible to see which nodes were
    // dropped.
    auto inner = run(io_, p->get_current_compatible_topology_inner());
    ASSERT_TRUE(inner.has_value());
    EXPECT_NE(inner->node(layer1), nullptr);  // 0.5 passes 50
    EXPECT_EQ(inner->node(layer2[0]), nullptr);
    EXPECT_EQ(inner->node(entry), nullptr);  // 0.6 under 70
  }
  {
    // Full listing: the smaller floor applies to every node.
    sdk::Topology config;
    config.use_full_node_listing = true;
    // With floors 50 and 70 the smaller is 50, so the entry node at 0.6 now stays although the
    // active listing dropped it. The layer-2 nodes at 0.499 are still under it.
    config.gateway_performance_floor = 70;
    auto p = provider(config);
    auto inner = run(io_, p->get_current_compatible_topology_inner());
    ASSERT_TRUE(inner.has_value());
    EXPECT_NE(inner->node(entry), nullptr);
    EXPECT_EQ(inner->node(layer2[0]), nullptr);
  }
}

TEST_F(ProviderTest, EpochMismatchIsFetchedOnceMore) {
  auto f = FixtureTopologyBuilder().build();
  // The server gives the same mismatch each time, so the second fetch cannot succeed either and
  // the count shows that there is no third.
  serve_fixture(f, f.metadata().absolute_epoch_id + 1);
  auto p = provider();
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kError);
  EXPECT_FALSE(run(io_, p->get_new_topology()).has_value());
  EXPECT_EQ(requests(), 6u);  // two fetches of three requests
  // The message names the URL in use, then the rewarded set's epoch, then the nodes' epoch. The
  // first is one higher here, so swapped arguments would be noticed.
  EXPECT_TRUE(lines.contains(
      common::log::Level::kError,
      fmt::format(
          "[topology] failed to retrieve network topology after retry: {}",
          directory_api::HttpClientError::internal_response_inconsistency(
              base(),
              fmt::format("retrieved rewarded set information for different epoch than "
                          "the nodes details {} and {}",
                          f.metadata().absolute_epoch_id + 1, f.metadata().absolute_epoch_id))
              .message())));
}

TEST_F(ProviderTest, MismatchedListingsAreInconsistent) {
  auto f = FixtureTopologyBuilder().build();
  serve_fixture(f);
  // The mixing nodes and the rewarded set still agree on the epoch, which leaves the two node
  // listings as the sole conflict.
  serve(kEntry, f.listing_json(kGatewayRoles, f.metadata().absolute_epoch_id + 1));
  auto p = provider();
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kWarn);
  // This calls the fetch below get_new_topology, because that one returns a plain optional and the
  // error kind would be lost.
  auto got = run(io_, p->try_get_active_topology());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, directory_api::HttpClientError::Kind::kInternalResponseInconsistency);
  bool warned = false;
  // The match is on the start of the line, so the test does not depend on the details that follow.
  for (const auto& line : lines.lines())
    warned |= line.text.starts_with(
        "[topology] inconsistent nodes metadata between mixnodes and gateways calls! ");
  EXPECT_TRUE(warned);
}

TEST_F(ProviderTest, FailuresMoveToTheNextUrl) {
  // Nothing listens: every call fails once, without a retry.
  std::uint16_t dead = th::unused_port();
  std::vector<std::string> urls;
  for (const char* host : {"a.test", "b.test", "c.test"})
    urls.push_back(fmt::format("http://{}:{}/", host, dead));
  auto p = provider({}, urls);
  // The order is read back from the provider, so the test does not assume that it equals the order
  // passed in.
  const auto order = p->urls();
  ASSERT_EQ(order.size(), 3u);
  // The client must already stand on the provider's first URL before any fetch, otherwise the two
  // would rotate out of step.
  EXPECT_EQ(p->client().current_url().as_str(), order[0].as_str());
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kError);
  // Each failed fetch moves on by one and wraps at the end: the index goes 1, 2, then 3 % 3 = 0.
  // The client's URL has to follow it, and its list keeps three entries rather than growing with
  // each switch.
  for (std::size_t call = 1; call <= 3; ++call) {
    EXPECT_FALSE(run(io_, p->get_new_topology()).has_value());
    EXPECT_EQ(p->current_url_index(), call % 3);
    EXPECT_EQ(p->client().current_url().as_str(), order[call % 3].as_str());
    EXPECT_EQ(p->client().base_urls().size(), 3u);
  }
  // A connection failure goes straight to the next URL. The second fetch seen in
  // EpochMismatchIsFetchedOnceMore does not take place here.
  bool retried = false;
  for (const auto& line : lines.lines())
    retried |= line.text.starts_with("[topology] failed to retrieve network topology after retry");
  EXPECT_FALSE(retried);
}

TEST_F(ProviderTest, SingleUrlStays) {
  auto p = provider({}, {fmt::format("http://a.test:{}/", th::unused_port())});
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kWarn);
  EXPECT_FALSE(run(io_, p->get_new_topology()).has_value());
  EXPECT_TRUE(lines.contains(common::log::Level::kWarn,
                             "[topology] There's only a single zel API available - it won't be "
                             "possible to use a different one"));
  // With one URL there is nowhere to rotate to, so the index stays put and a warning is logged
  // instead.
  EXPECT_EQ(p->current_url_index(), 0u);
}

// Building a provider never fails: with no URLs of its own it asks the client's,
// and a failed fetch has no other URL to move to.
TEST_F(ProviderTest, AnEmptyListKeepsTheClientsUrl) {
  const FixtureTopology fixture = FixtureTopologyBuilder().build();
  serve_fixture(fixture);
  // Calls create() directly because the provider() helper would fill the empty list with the
  // server's URL.
  auto p = ZelApiTopologyProvider::create({}, {}, client(base()));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(run(io_, p->get_new_topology()).has_value());

  auto unreachable = ZelApiTopologyProvider::create(
      {}, {}, client(fmt::format("http://a.test:{}/", th::unused_port())));
  EXPECT_FALSE(run(io_, unreachable->get_new_topology()).has_value());
  EXPECT_EQ(unreachable->current_url_index(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::topology_control
