// The endpoint operations against the loopback HTTP double: what each sends, and
// the paged-listing walk over real responses.
#include "mixnet/directory_api/models/api_ext/api_ext.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "common/log.h"
#include "mixnet/directory_api/test_support.h"
#include "support/http/http_server.h"

namespace tolvenmark::mixnet::directory_api::zel_api {
namespace {

using Json = nlohmann::ordered_json;
using directory_api::testing::fake_resolver;
using directory_api::testing::run;
using ::testing::HasSubstr;
namespace th = tolvenmark::test::http;

// The key comes from a fixed seed, so each call gives the same text and all listed nodes share one
// identity. Tests tell nodes apart by node_id.
std::string identity_text() {
  return packets::ed25519::PrivateKey(crypto::Array<32>{}).public_key().to_base58_string();
}

// Builds one node in the JSON form the listing endpoints return. The layer cycles through 1 to 3
// with the id: node 4 gives 1 + 4 % 3 = 2.
Json node_json(std::uint32_t id) {
  return Json{
      {"node_id", id},
      {"ed25519_identity_pubkey", identity_text()},
      {"ip_addresses", {"10.0.0.1"}},
      {"mix_port", 1789},
      {"x25519_sphinx_pubkey", packets::x25519::PublicKey(crypto::Array<32>{}).to_base58_string()},
      {"role", {{"Mixnode", {{"layer", 1 + id % 3}}}}},
      {"performance", "0.9"}};
}

// Only the rotation and the refresh time vary between pages; the epoch stays 120 and the status
// null, so a test controls exactly which field differs.
Json metadata_json(std::uint32_t rotation, const char* refreshed) {
  return Json{{"status", nullptr},
              {"absolute_epoch_id", 120},
              {"rotation_id", rotation},
              {"refreshed_at", refreshed}};
}

// Cuts one page out of a listing whose node ids run from 0 to total - 1. With 250 nodes in pages
// of 100, page 2 holds ids 200 to 249, so the last page is short. The pagination block reports the
// full total on each page, because the client decides from it whether to ask for more.
std::string page_json(std::uint32_t page,
                      std::uint64_t total,
                      std::uint64_t per_page,
                      std::uint32_t rotation = 5,
                      const char* refreshed = "2024-05-01T09:30:00Z") {
  Json data = Json::array();
  // A page past the end gives an empty list rather than an error: page 7 would start at 700, which
  // is not below 250, so the loop body does not run.
  for (std::uint64_t i = page * per_page; i < total && i < (page + 1) * per_page; ++i)
    data.push_back(node_json(static_cast<std::uint32_t>(i)));
  Json out = {
      {"metadata", metadata_json(rotation, refreshed)},
      {"nodes",
       {{"pagination", {{"total", total}, {"page", page}, {"size", per_page}}}, {"data", data}}}};
  return out.dump();
}

// Each test gets its own server and io_context, so recorded requests and routes do not carry over
// from one test to the next.
class ApiExtTest : public ::testing::Test {
 protected:
  // The host name a.test is turned into an address by the fake resolver, and the port is the one
  // the server took at run time. With bincode set, the client prefers binary answers, which shows
  // in its accept header.
  Client client(bool bincode = false) {
    auto builder = ClientBuilder::create(fmt::format("http://a.test:{}/", server_.port()));
    InnerClientConfig config = registry::default_builder();
    config.total_timeout = std::chrono::seconds(5);
    config.resolver = fake_resolver();
    builder->with_inner_config(config).with_secure_dns(false);
    if (bincode)
      builder->with_bincode();
    return *builder->build();
  }
  // The target includes the query string, since the pages of a listing differ only there.
  void serve(const std::string& target, std::string body) {
    server_.route(target, th::CannedResponse::with_body(200, "application/json", std::move(body)));
  }
  // Gives the paths and queries in the order recorded, so a comparison checks which requests were
  // made, how many, and in what sequence.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      out.push_back(r.target);
    return out;
  }

  th::HttpServer server_;
  boost::asio::io_context io_;
};

constexpr const char* kActive = "/v2/unstable/zel-nodes/skimmed/mixnodes/active";

// Follows a whole listing through real HTTP: 100, 100 and 50 nodes make 250, so the walk must stop
// after exactly three requests.
TEST_F(ApiExtTest, WalksAListingPageByPage) {
  for (std::uint32_t page = 0; page < 3; ++page) {
    // Later pages refreshed at another time still belong to the same listing.
    serve(fmt::format("{}?page={}", kActive, page),
          page_json(page, 250, 100, 5, page == 0 ? "2024-05-01T09:30:00Z" : "yesterday"));
  }
  // Log capture is set up before the call, because the span lines checked below are written while
  // the requests run.
  Client c = client();
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kDebug);
  auto got = run(io_, get_all_basic_active_mixing_assigned_nodes_with_metadata(c));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Listing pages go through get_response, without the get_json span.
  const std::string path = R"(["v2", "unstable", "zel-nodes", "skimmed", "mixnodes", "active"])";
  EXPECT_TRUE(lines.contains(
      common::log::Level::kDebug,
      "[zel_http_api_client] get_basic_active_mixing_assigned_nodes_v2{no_legacy=false "
      "page=Some(1) per_page=None use_binary=false}:get_response{path=" +
          path + "}: new"));
  // The positive check above would still pass if a get_json span were opened somewhere as well, so
  // its absence is checked on each captured line.
  for (const auto& l : lines.lines())
    EXPECT_EQ(l.text.find("get_json"), std::string::npos) << l.text;
  EXPECT_EQ(targets(), (std::vector<std::string>{fmt::format("{}?page=0", kActive),
                                                 fmt::format("{}?page=1", kActive),
                                                 fmt::format("{}?page=2", kActive)}));
  ASSERT_EQ(got->nodes.size(), 250u);
  for (std::uint32_t i = 0; i < 250; ++i)
    ASSERT_EQ(got->nodes[i].node_id, i);
  // This is 2024-05-01T09:30:00Z, the time on page 0. The result keeps the first page's metadata,
  // so the text "yesterday" on the later pages does not show up in it.
  EXPECT_EQ(got->metadata.refreshed_at.unix_seconds(), 1714555800);
}

// Key rotations must not be mixed within one listing. Page 0 says rotation 5 and page 1 says 6, so
// the nodes already gathered are given up and an error is returned.
TEST_F(ApiExtTest, RefusesAPageFromAnotherRotation) {
  const std::string entry = "/v2/unstable/zel-nodes/skimmed/entry-gateways";
  serve(entry + "?page=0", page_json(0, 250, 100));
  serve(entry + "?page=1", page_json(1, 250, 100, 6));
  serve(entry + "?page=2", page_json(2, 250, 100));
  Client c = client();
  auto got = run(io_, get_all_basic_entry_assigned_nodes_with_metadata(c));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, HttpClientError::Kind::kInternalResponseInconsistency);
  EXPECT_EQ(got.error().message(),
            fmt::format("failed to resolve request to http://a.test:{}/ due to data "
                        "inconsistency: Inconsistent paged metadata",
                        server_.port()));
  // Page 2 is routed and would be valid, but the walk stops at the page that disagrees and does
  // not ask for it.
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(ApiExtTest, EndsOnEmptyPagesAndPassesRequestErrorsOn) {
  serve(std::string(kActive) + "?page=0", page_json(0, 250, 100));
  // The body is built for page 7 but served as page 1, so it has no nodes while still announcing
  // 250. Only 100 have been gathered by then, and going on could not make progress.
  serve(std::string(kActive) + "?page=1", page_json(7, 250, 100));  // past the end: no nodes
  Client c = client();
  auto got = run(io_, get_all_basic_active_mixing_assigned_nodes_with_metadata(c));
  ASSERT_FALSE(got.has_value());
  // An empty page is reported under the same error kind as a change of rotation; the client's
  // error does not separate the two.
  EXPECT_EQ(got.error().kind, HttpClientError::Kind::kInternalResponseInconsistency);
  EXPECT_EQ(targets().size(), 2u);

  // A missing page is the request's own error.
  server_.clear_requests();
  // Page 0 keeps its earlier route, so the failure comes in the middle of the walk, after one good
  // page.
  server_.route(std::string(kActive) + "?page=1",
                th::CannedResponse::with_body(404, "text/plain", "x"));
  auto missing = run(io_, get_all_basic_active_mixing_assigned_nodes_with_metadata(c));
  ASSERT_FALSE(missing.has_value());
  // The 404 has to come through as it is, so that a caller can tell a missing page from
  // inconsistent data.
  EXPECT_EQ(missing.error().kind, HttpClientError::Kind::kNotFound);
}

// The client here has no binary preference set. The request for output=bincode comes from this
// listing itself, and the reply has to be read as binary.
TEST_F(ApiExtTest, WholeListingAsksForBinaryAndReadsIt) {
  common::Bytes body;
  // The fields are written in the order the reader takes them, with nothing between them to mark
  // where one ends. A swapped or missing write would shift all that follows.
  common::CodecWriter w(common::ByteOrder::kLittle, body);
  // A false tag means the optional status is absent, so no status value follows it.
  w.write_option_tag(false);
  w.write_u32(120);
  w.write_u32(5);
  w.write_string("2024-05-01T09:30:00Z");
  // Pagination comes next as total 0, page 0 and size 100, then a node list of length zero.
  w.write_u64(0);
  w.write_u32(0);
  w.write_u64(100);
  w.write_length(0);
  // Only this exact target is routed, so the call can succeed only if the client sends both query
  // parameters in this order.
  server_.route("/v2/unstable/zel-nodes/skimmed?page=0&output=bincode",
                th::CannedResponse::with_body(200, "application/bincode",
                                              std::string(body.begin(), body.end())));
  Client c = client();
  auto got = run(io_, get_all_basic_nodes_with_metadata(c));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->nodes.empty());
  EXPECT_EQ(got->metadata.rotation_id, 5u);
  // A total of 0 is already reached by the empty first page, so one request is enough and the page
  // is not treated as a failure.
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(ApiExtTest, KeyRotationInfoAlwaysAsksForJson) {
  // The numbers agree with one another: epochs 100 to 200 make 100 / 24 = 4 full rotations, the
  // current one starts at 100 + 4 * 24 = 196 and ends at 196 + 23 = 219.
  const std::string info = R"({"key_rotation_state": [24, 100], "current_absolute_epoch_id": 200,
      "current_epoch_start": "2024-05-01T09:00:00Z", "epoch_duration": [3600, 0],
      "progress": [4, 196, 219]})";
  serve("/v1/epoch/key-rotation-info", info);
  serve("/v1/zel-nodes/rewarded-set",
        R"({"entry_gateways": [], "exit_gateways": [], "layer1": [], "layer2": [],
            "layer3": [], "standby": []})");
  // The client prefers binary, so the JSON accept header checked below can only come from the
  // endpoint overriding that preference.
  Client c = client(/*bincode=*/true);
  auto rotation = run(io_, get_key_rotation_info(c));
  ASSERT_TRUE(rotation.has_value()) << rotation.error().message();
  EXPECT_EQ(rotation->progress.current_key_rotation_id, 4u);
  auto rewarded = run(io_, get_current_rewarded_set(c));
  ASSERT_TRUE(rewarded.has_value()) << rewarded.error().message();

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  // Other calls keep the client's preference.
  EXPECT_EQ(requests[1].header("accept"), "application/bincode");
}

// One get_json call: the operation's span encloses get_json, which encloses
// get_response, which encloses create_request and then parse_response.
TEST_F(ApiExtTest, SpansNestAroundOneRequest) {
  serve("/v1/zel-nodes/rewarded-set",
        R"({"entry_gateways": [], "exit_gateways": [], "layer1": [], "layer2": [],
            "layer3": [], "standby": []})");
  Client c = client();
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kDebug);
  ASSERT_TRUE(run(io_, get_rewarded_set(c)).has_value());

  // Each prefix below extends the one before it, just as a log line names the whole chain of open
  // spans.
  const std::string path = R"(path=["v1", "zel-nodes", "rewarded-set"])";
  const std::string op = "get_rewarded_set";
  const std::string json = op + ":get_json{" + path + "}";
  const std::string response = json + ":get_response{" + path + "}";
  // Spans close in the reverse of the order they opened, except that create_request closes before
  // parse_response opens: the two are siblings under get_response. The outermost span is logged
  // under a different target from the rest.
  const std::vector<std::string> want = {
      "[zel_validator_client::zel_api] " + op + ": new",
      "[zel_http_api_client] " + json + ": new",
      "[zel_http_api_client] " + response + ": new",
      "[zel_http_api_client] " + response + ":create_request{" + path + "}: new",
      "[zel_http_api_client] " + response + ":create_request{" + path + "}: close",
      "[zel_http_api_client] " + response + ":parse_response: new",
      "[zel_http_api_client] " + response + ":parse_response: close",
      "[zel_http_api_client] " + response + ": close",
      "[zel_http_api_client] " + json + ": close",
      "[zel_validator_client::zel_api] " + op + ": close",
  };
  // Other debug lines may appear between the spans, so only open and close lines are kept. The
  // full list is then compared, so an extra, missing or reordered span fails the test.
  std::vector<std::string> spans;
  for (const auto& l : lines.lines())
    if (l.level == common::log::Level::kDebug &&
        (l.text.ends_with(": new") || l.text.ends_with(": close")))
      spans.push_back(l.text);
  EXPECT_EQ(spans, want);
}

TEST_F(ApiExtTest, SignerCallsSendTheirQueries) {
  // Each call gets a 404 and fails. That is fine here, as the results are thrown away and only the
  // targets that were sent are compared.
  server_.set_fallback(th::CannedResponse::with_body(404, "text/plain", "none"));
  Client c = client();
  (void)run(io_, master_verification_key(c, std::nullopt));
  (void)run(io_, master_verification_key(c, 5));
  (void)run(io_, global_expiration_date_signatures(c, models::CalendarDate{2025, 1, 7}, 3));
  (void)run(io_, global_coin_indices_signatures(c, std::nullopt));
  // An epoch that is not given leaves out its parameter, and with it the question mark. The date
  // is padded to two digits for month and day and comes before the epoch.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "/v1/ecash/master-verification-key", "/v1/ecash/master-verification-key?epoch_id=5",
                "/v1/ecash/aggregated-expiration-date-signatures?expiration_date=2025-01-07&"
                "epoch_id=3",
                "/v1/ecash/aggregated-coin-indices-signatures"}));
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::zel_api
