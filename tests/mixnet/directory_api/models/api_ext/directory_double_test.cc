// The loopback directory read by the endpoint operations: what a client at
// any of its hosts learns of a small network, page by page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "mixnet/directory_api/models/api_ext/api_ext.h"
#include "mixnet/directory_api/test_support.h"
#include "support/directory/directory.h"

namespace tolvenmark::mixnet::directory_api::zel_api {
namespace {

using directory_api::testing::fake_resolver;
using directory_api::testing::run;
namespace td = tolvenmark::test::directory;

// Keys made of one repeated byte are easy to rebuild, so a test can state the expected key from
// the node's number alone.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// Five nodes whose values all follow from the id, so the checks can work them out: node 3 is in
// layer 3, listens on 40003 and has a sphinx key of 0x13 bytes; node 5 has mix port 40005 and
// websocket port 41005. The key bytes differ per node, so a mixed-up entry is noticed.
std::vector<td::ListedNode> network() {
  std::vector<td::ListedNode> nodes;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    td::ListedNode n;
    n.node_id = i;
    n.identity = packets::ed25519::PrivateKey(filled(i)).public_key().to_bytes();
    n.sphinx_key = filled(0x10 + i);
    n.mix_port = static_cast<std::uint16_t>(40000 + i);
    n.layer = i;
    nodes.push_back(n);
  }
  // Gateways get a role and a websocket port but no layer and no host name; the test below relies
  // on the host name being absent.
  for (std::uint8_t i = 4; i <= 5; ++i) {
    td::ListedNode g;
    g.node_id = i;
    g.identity = packets::ed25519::PrivateKey(filled(i)).public_key().to_bytes();
    g.sphinx_key = filled(0x10 + i);
    g.mix_port = static_cast<std::uint16_t>(40000 + i);
    g.role = td::Role::kEntryGateway;
    g.ws_port = static_cast<std::uint16_t>(41000 + i);
    nodes.push_back(g);
  }
  return nodes;
}

// The URL decides which of the directory's hosts is contacted, so one helper serves both passes of
// the test.
Client client(const std::string& url) {
  auto builder = ClientBuilder::create(url);
  InnerClientConfig config = registry::default_builder();
  config.total_timeout = std::chrono::seconds(5);
  config.resolver = fake_resolver();
  builder->with_inner_config(config).with_secure_dns(false);
  return *builder->build();
}

// Publishes one network and reads it through each host in turn. Both passes run the same checks,
// so a host that served other or stale data would fail.
TEST(DirectoryDoubleTest, ClientsAtEitherHostReadTheSameNetworkPageByPage) {
  td::DirectoryDouble directory({{"127.0.0.1", "127.0.0.2"}, 2});
  td::EpochState epoch;
  // 30 epochs after the start with rotations of 24 epochs, 30 / 24 gives rotation 1. It starts at
  // 100 + 24 = 124 and ends at 147, which are the values checked below.
  epoch.absolute_epoch_id = 130;
  epoch.initial_epoch_id = 100;
  epoch.epoch_start = std::chrono::sys_seconds(std::chrono::seconds(1'765'810'800));
  directory.publish(network(), epoch);
  boost::asio::io_context io;

  for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    Client c = client(directory.url(host));

    auto info = run(io, get_key_rotation_info(c));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->details.current_absolute_epoch_id, 130u);
    EXPECT_EQ(info->details.current_epoch_start.unix_seconds(), 1'765'810'800);
    EXPECT_EQ(info->details.current_epoch_start.to_string(), "2025-12-15T15:00:00Z");
    // The test does not set the epoch length or the rotation length, so these two lines also pin
    // the defaults of the published state.
    EXPECT_EQ(info->details.epoch_duration.secs, 3600u);
    EXPECT_EQ(info->details.key_rotation_state.validity_epochs, 24u);
    EXPECT_EQ(info->progress.current_key_rotation_id, 1u);
    EXPECT_EQ(info->progress.current_rotation_starting_epoch, 124u);
    EXPECT_EQ(info->progress.current_rotation_ending_epoch, 147u);

    auto set = run(io, get_rewarded_set(c));
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(set->epoch_id, 130u);
    EXPECT_EQ(set->layer1, std::vector<std::uint32_t>{1});
    EXPECT_EQ(set->layer3, std::vector<std::uint32_t>{3});
    EXPECT_EQ(set->entry_gateways, (std::vector<std::uint32_t>{4, 5}));
    // The same gateways appear in both lists although they were published with the entry role
    // only.
    EXPECT_EQ(set->exit_gateways, (std::vector<std::uint32_t>{4, 5}));

    // Three mix nodes in pages of two; two gateways fill one page.
    auto mixes = run(io, get_all_basic_active_mixing_assigned_nodes_with_metadata(c));
    ASSERT_TRUE(mixes.has_value()) << mixes.error().message();
    ASSERT_EQ(mixes->nodes.size(), 3u);
    EXPECT_EQ(mixes->metadata.absolute_epoch_id, 130u);
    EXPECT_EQ(mixes->metadata.rotation_id, 1u);
    EXPECT_EQ(mixes->nodes[2].role, models::NodeRole::mixnode(3));
    EXPECT_EQ(mixes->nodes[2].mix_port, 40003);
    // Sphinx keys are filled with 0x10 plus the id, so 0x13 confirms that the third entry really
    // is node 3. This node came on the second page.
    EXPECT_EQ(mixes->nodes[2].x25519_sphinx_pubkey.to_bytes(), filled(0x13));

    auto gateways = run(io, get_all_basic_entry_assigned_nodes_with_metadata(c));
    ASSERT_TRUE(gateways.has_value()) << gateways.error().message();
    ASSERT_EQ(gateways->nodes.size(), 2u);
    // Index 1 is node 5, whose identity and port are checked below.
    const auto& g = gateways->nodes[1];
    EXPECT_EQ(g.ed25519_identity_pubkey.to_bytes(),
              packets::ed25519::PrivateKey(filled(5)).public_key().to_bytes());
    // The entry details are optional and are dereferenced next, so the test has to stop here if
    // they are missing.
    ASSERT_TRUE(g.entry.has_value());
    EXPECT_EQ(g.entry->ws_port, 41005);
    EXPECT_FALSE(g.entry->hostname.has_value());
    EXPECT_EQ(g.ip_addresses.size(), 1u);

    // Five nodes in pages of two need three requests, the last one with a single node. Mix nodes
    // and gateways come in the same listing.
    auto all = run(io, get_all_basic_nodes_with_metadata(c));
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(all->nodes.size(), 5u);
  }
  // One server listens on both addresses, so equal answers alone would not show that each host was
  // used. The set drops repeats, as each pass makes several requests.
  std::set<std::string> reached;
  for (const auto& r : directory.server().requests())
    reached.insert(r.local_address);
  EXPECT_EQ(reached, (std::set<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// The document is written by the directory double and read back by the client's own parser, so the
// two must agree on both the time format and the rotation arithmetic.
TEST(DirectoryDoubleTest, EpochTimesAreStrictRfc3339AndRotationsFollowTheSchedule) {
  struct Case {
    std::int64_t start;
    const char* text;
    std::uint32_t epoch, initial, validity, rotation, first, last;
  };
  // Epoch 123 is the last of rotation 0, since 23 / 24 is 0. Epoch 148 is the first of rotation 2,
  // as 48 / 24 = 2. In the last row the current epoch lies before the initial one; the schedule
  // then stays at rotation 0, from 10 to 33, instead of wrapping below zero. The dates include a
  // leap day and the last second of an hour.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", 0, 0, 24, 0, 0, 23},
      {951'782'400, "2000-02-29T00:00:00Z", 123, 100, 24, 0, 100, 123},
      {1'765'814'399, "2025-12-15T15:59:59Z", 148, 100, 24, 2, 148, 171},
      {1'765'814'399, "2025-12-15T15:59:59Z", 5, 10, 24, 0, 10, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    td::EpochState e;
    e.epoch_start = std::chrono::sys_seconds(std::chrono::seconds(c.start));
    e.absolute_epoch_id = c.epoch;
    e.initial_epoch_id = c.initial;
    e.validity_epochs = c.validity;
    auto doc = common::JsonDocument::parse(td::DirectoryDouble::key_rotation_json(e));
    // Both results are dereferenced further down, so a failed parse has to end the test at once.
    ASSERT_TRUE(doc.has_value());
    auto read = models::KeyRotationInfoResponse::from_json(doc->root());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(td::DirectoryDouble::rfc3339(e.epoch_start), c.text);
    EXPECT_EQ(read->details.current_epoch_start.unix_seconds(), c.start);
    EXPECT_EQ(read->progress.current_key_rotation_id, c.rotation);
    EXPECT_EQ(read->progress.current_rotation_starting_epoch, c.first);
    EXPECT_EQ(read->progress.current_rotation_ending_epoch, c.last);
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::zel_api
