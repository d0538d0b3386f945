// The entry-gateway listing against a directory whose pages never reach the
// total it reports: the walk stops, warns and keeps the nodes it got.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

#include "common/log.h"
#include "mixnet/client_core/init/candidates.h"
#include "support/http/http_server.h"

namespace tolvenmark::mixnet::client_core::init {
namespace {

namespace asio = boost::asio;
namespace th = tolvenmark::test::http;
using Json = nlohmann::ordered_json;

// Routes registered on the bare path answer whatever query follows, unless a route that includes
// the query matches.
constexpr const char* kEntryPath = "/v2/unstable/zel-nodes/skimmed/entry-gateways";

// The identity and Sphinx keys are the same for each node, so tests tell nodes apart by node_id.
// Performance is a string in the JSON, a fraction of one.
Json node_json(std::uint32_t id, const char* performance = "0.9", bool mixnode_capable = false) {
  return Json{
      {"node_id", id},
      {"ed25519_identity_pubkey",
       packets::ed25519::PrivateKey(crypto::Array<32>{}).public_key().to_base58_string()},
      {"ip_addresses", {"10.0.0.1"}},
      {"mix_port", 1789},
      {"x25519_sphinx_pubkey", packets::x25519::PublicKey(crypto::Array<32>{}).to_base58_string()},
      {"role", "EntryGateway"},
      {"supported_roles",
       {{"mixnode", mixnode_capable}, {"entry", true}, {"exit_nr", false}, {"exit_ipr", false}}},
      {"performance", performance}};
}

// The page field is 0 whichever page was asked for, and total is independent of the nodes
// supplied, so a test can report more than it serves.
std::string listing_json(std::uint64_t total, Json data, std::uint32_t rotation = 5) {
  Json meta = {{"status", nullptr},
               {"absolute_epoch_id", 120},
               {"rotation_id", rotation},
               {"refreshed_at", "2024-05-01T09:30:00Z"}};
  const std::size_t size = data.size();
  return Json{{"metadata", meta},
              {"nodes",
               {{"pagination", {{"total", total}, {"page", 0}, {"size", size}}}, {"data", data}}}}
      .dump();
}

// Ids start again at 0 on each page, so a node served on several pages repeats its id.
std::string page_json(std::uint64_t total, std::size_t nodes) {
  Json data = Json::array();
  for (std::size_t i = 0; i < nodes; ++i)
    data.push_back(node_json(static_cast<std::uint32_t>(i)));
  return listing_json(total, std::move(data));
}

th::CannedResponse json_body(std::string body) {
  return th::CannedResponse::with_body(200, "application/json", std::move(body));
}

// Drives the context until op has a value or an exception, and rethrows the exception in the
// test's own thread.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e)
      out.emplace(std::move(v));
  });
  io.restart();
  // Handlers run one at a time, so the loop ends as soon as the result is there, even if the
  // context still has other work pending.
  while (!out && !error)
    io.run_one();
  if (error)
    std::rethrow_exception(error);
  return std::move(*out);
}

TEST(EntryListingTest, EndlessPagingStopsAndKeepsTheNodesCollected) {
  struct Case {
    const char* name;
    std::size_t later_page_nodes;  // every page after the first holds this many
    std::size_t expected_nodes;
    std::size_t expected_requests;
    const char* warning;
  };
  // With an empty second page the walk ends after two requests, holding the 2 nodes of the first.
  // With one node on each later page only the page limit ends it: 10000 requests give 2 + 9999 =
  // 10001 nodes. Repeated ids count, so the listing does not remove duplicates.
  const Case cases[] = {
      {"empty later page", 0, 2, 2,
       "[client_core] the entry gateway listing stopped at page 1 with 2 of the 1000000000 "
       "reported nodes; using the nodes fetched"},
      {"a node on every page", 1, 2 + 9'999, 10'000,
       "[client_core] the entry gateway listing did not end within 10000 pages (10001 of the "
       "1000000000 reported nodes); using the nodes fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    th::HttpServer server;
    // The first page needs a route of its own because it holds two nodes and the later ones hold
    // none or one. Its query names bincode, which the client is set to ask for below, yet the
    // answer is JSON.
    server.route(std::string(kEntryPath) + "?page=0&output=bincode",
                 th::CannedResponse::with_body(200, "application/json", page_json(1'000'000'000, 2)));
    // Every other page: the path alone matches.
    server.route(kEntryPath, th::CannedResponse::with_body(
                                 200, "application/json",
                                 page_json(1'000'000'000, c.later_page_nodes)));
    auto builder =
        directory_api::ClientBuilder::create(fmt::format("http://127.0.0.1:{}/", server.port()));
    ASSERT_TRUE(builder);
    builder->with_secure_dns(false).with_bincode();
    auto client = builder->build();
    ASSERT_TRUE(client);

    // Created anew for each case, so a warning from the case before cannot satisfy the check.
    common::log::CapturedLines lines;
    asio::io_context io;
    auto got = run(io, get_all_basic_entry_nodes_with_metadata(*client));
    // Stopping early is a success with a warning, not an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->second.size(), c.expected_nodes);
    EXPECT_EQ(got->first.rotation_id, 5u);
    EXPECT_EQ(server.requests().size(), c.expected_requests);
    EXPECT_TRUE(lines.contains(common::log::Level::kWarn, c.warning));
  }
}

// Mix-capable gateways go only when they are not accepted; performance counts
// in whole percent, so 0.499 misses a floor of 50 and 0.5 meets it.
TEST(EntryListingTest, CandidateFilters) {
  th::HttpServer server;
  // The total equals the three nodes served, so a single page completes the listing.
  server.route(kEntryPath, json_body(listing_json(
                               3, Json::array({node_json(0, "0.9", true), node_json(1, "0.499"),
                                               node_json(2, "0.5")}))));
  const directory_api::Url url =
      *directory_api::Url::parse(fmt::format("http://127.0.0.1:{}/", server.port()));
  struct Case {
    bool accept_mixnode_capable;
    std::vector<std::uint32_t> kept;
  };
  // Node 1 is dropped in both cases for its performance. Node 0, at 0.9, depends on the flag
  // alone, and node 2 stays in both.
  for (const Case& c : {Case{true, {0, 2}}, Case{false, {2}}}) {
    SCOPED_TRACE(c.accept_mixnode_capable);
    common::log::CapturedLines lines;
    asio::io_context io;
    auto got = run(io, gateways_for_init({url}, std::nullopt, 50, c.accept_mixnode_capable));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::uint32_t> ids;
    for (const auto& n : *got)
      ids.push_back(n.node_id);
    EXPECT_EQ(ids, c.kept);
    // This count is taken before the filters, so it stays 3 whichever nodes are kept.
    EXPECT_TRUE(lines.contains(common::log::Level::kInfo, "[client_core] zel api reports 3 gateways"));
    EXPECT_TRUE(lines.contains(
        common::log::Level::kInfo,
        fmt::format("[client_core] Found {} valid gateways after filtering", c.kept.size())));
  }
}

TEST(EntryListingTest, APageFromAnotherRotationIsRefused) {
  th::HttpServer server;
  // The total of 2 against one node served forces a second request. That page carries rotation 6
  // where the first had the default 5.
  server.route(std::string(kEntryPath) + "?page=0&output=bincode",
               json_body(listing_json(2, Json::array({node_json(0)}))));
  server.route(kEntryPath, json_body(listing_json(2, Json::array({node_json(1)}), 6)));
  auto builder =
      directory_api::ClientBuilder::create(fmt::format("http://127.0.0.1:{}/", server.port()));
  ASSERT_TRUE(builder);
  builder->with_secure_dns(false).with_bincode();
  auto client = builder->build();
  ASSERT_TRUE(client);
  asio::io_context io;
  auto got = run(io, get_all_basic_entry_nodes_with_metadata(*client));
  // The node already fetched is not returned: unlike a listing that stops short, a change of
  // metadata fails the whole call.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "validator client error: the response metadata has changed between pages");
  // One request per page, so the mismatch ends the walk without another attempt.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::init
