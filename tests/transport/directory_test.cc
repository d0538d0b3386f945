// The entry-gateway directory: reading and merging the two listings, the
// cache, the sort, the random pick, and the HTTP GET against a loopback server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.h"
#include "support/gateway_directory/server.h"
#include "support/transport/fixture.h"

namespace tolvenmark::transport::testing {
namespace {

using namespace std::chrono_literals;

TEST(DirectoryParseTest, DescribedNodes) {
  // Records without a description or with an empty identity are skipped, and the two for "A" share
  // one key, so seven records leave four gateways.
  Json no_description = Json::object();
  Json bad_key = node("", "DE", "h", {}, true);
  Json ips_mixed = node("C", "fr", std::nullopt, {}, false);
  // The number is dropped from the stored addresses, but the host fallback looks only at the first
  // entry as listed. That entry is not text, so the host stays empty although a usable address
  // follows.
  ips_mixed["description"]["host_information"]["ip_address"] = Json::array({7, "198.51.100.7"});
  Json null_host = node("D", "", std::nullopt, {"2001:db8::1"}, true);
  // A null host name counts as absent and falls back to the first IP, unlike an empty string,
  // which is kept as the host.
  null_host["description"]["host_information"]["hostname"] = nullptr;
  Json odd_role = node("E", "", "e.example", {}, true);
  // Only a real boolean makes a gateway an entry; the text "yes" reads as false.
  odd_role["description"]["declared_role"]["entry"] = "yes";
  Json answer = {{"data", Json::array({no_description, bad_key, node("A", "DE", "old", {}, true),
                                       node("A", "DE", "", {"192.0.2.9"}, true), ips_mixed,
                                       null_host, odd_role})}};
  auto d = parse_described_nodes(answer);
  ASSERT_EQ(d.size(), 4u);
  // The later duplicate wins; an empty host name stays empty.
  EXPECT_EQ(d["A"], (GatewayInfo{"A", "DE", "", {"192.0.2.9"}, "", true}));
  // No host name: the first IP, taken from the list as given (here not a text).
  EXPECT_EQ(d["C"], (GatewayInfo{"C", "fr", "", {"198.51.100.7"}, "", false}));
  EXPECT_EQ(d["D"].host, "2001:db8::1");
  EXPECT_FALSE(d["E"].entry);

  // A missing or wrongly typed list gives an empty map and no error, so the caller sees a
  // directory without gateways.
  EXPECT_TRUE(parse_described_nodes(Json{{"nodata", 1}}).empty());
  EXPECT_TRUE(parse_described_nodes(Json{{"data", "x"}}).empty());
}

TEST(DirectoryParseTest, MergeAddsNamesAndOnlyMissingCountries) {
  auto d = parse_described_nodes(
      {{"data", Json::array({node("A", "de", "a", {}, true), node("B", "", "b", {}, true)})}});
  // The list mixes two good records with an unknown id, a name that is not text and an entry that
  // is no object. The last three must be passed over without stopping the merge.
  Json list = Json::array({
      {{"identity_key", "A"},
       {"name", " Alpha "},
       {"location", {{"two_letter_iso_country_code", "fr"}}}},
      {{"identity_key", "B"},
       {"name", "\tBeta\n"},
       {"location", {{"two_letter_iso_country_code", " ch "}}}},
      {{"identity_key", "Z"}, {"name", "unknown"}},
      {{"identity_key", "A"}, {"name", 5}},
      "junk",
  });
  // The count covers the gateways that got a name, here A and B. The later record with the name 5
  // neither adds to it nor overwrites "Alpha".
  EXPECT_EQ(merge_entry_gateways(d, list), 2u);
  EXPECT_EQ(d["A"].moniker, "Alpha");
  EXPECT_EQ(d["A"].country, "de");  // the first source's location, verbatim
  EXPECT_EQ(d["B"].moniker, "Beta");
  // A country taken from this list is trimmed and put in upper case, so " ch " becomes "CH".
  EXPECT_EQ(d["B"].country, "CH");
  // The merge adds to known gateways and never creates new ones.
  EXPECT_EQ(d.count("Z"), 0u);
}

TEST(DirectoryParseTest, SortIsByCountryThenHostAsBytes) {
  std::map<std::string, GatewayInfo> d = {
      {"1", {"1", "de", "a", {}, "", true}}, {"2", {"2", "DE", "b", {}, "", true}},
      {"3", {"3", "DE", "B", {}, "", true}}, {"4", {"4", "", "z", {}, "", true}},
      {"5", {"5", "DE", "", {}, "", true}},  {"6", {"6", "AT", "x", {}, "", false}},
      {"7", {"7", "DE", "b", {}, "", true}},
  };
  std::vector<std::string> ids;
  for (const auto& g : sorted_entry_gateways(d))
    ids.push_back(g.id);
  // The empty country comes first and "de" last, since lower-case letters follow upper-case ones
  // in byte order. Within DE the hosts run "", "B", "b", "b", the tie between 2 and 7 keeps id
  // order, and 6 is dropped because it is no entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "5", "3", "2", "7", "1"}));
}

TEST(DirectoryParseTest, IpLiterals) {
  for (const char* ip : {"192.0.2.1", "::1", "2001:db8::8a2e:370:7334", "::ffff:192.0.2.1"})
    EXPECT_TRUE(is_ip_literal(ip)) << ip;
  // Brackets, a port, a missing or extra part and the empty string each disqualify a text, so only
  // a bare and complete address counts.
  for (const char* host : {"gw.example", "[::1]", "192.0.2.1:443", "192.0.2", "", "1.2.3.4.5"})
    EXPECT_FALSE(is_ip_literal(host)) << host;
}

TEST(DirectoryParseTest, JsonFormKeepsKeyOrderAndEmptyValues) {
  // Compared as text, because comparing parsed JSON could hide a changed key order.
  EXPECT_EQ(gateway_json(GatewayInfo{"A", "", "", {}, "", true}).dump(),
            R"({"id":"A","country":"","host":"","ips":[],"moniker":"","entry":true})");
}

TEST(GeoMapTest, LoadsOnceAndCachesTheMergedDirectory) {
  Fixture f;
  common::log::CapturedLines logs;
  auto a = f.spawn(f.t().geo_map());
  // Started while the first load is under way or just done, so it must share that result; a second
  // request would show in the counts below.
  auto b = f.spawn(f.t().entry_gateways());
  f.settle();
  ASSERT_TRUE(*a && **a && *b && **b);
  EXPECT_EQ(f.http->requests(kNodesUrl), 1);
  EXPECT_EQ(f.http->requests(kStatusUrl), 1);
  EXPECT_EQ(f.phases, (std::vector<std::string>{"directory"}));
  // Only 0x62 appears in the status listing, hence one name for two gateways.
  EXPECT_TRUE(logs.contains(common::log::Level::kInfo, "[zel] monikers for 1 of 2 gateways"));
  // The three stars unwrap the shared slot, the optional that marks the call as finished and the
  // expected result.
  const auto& list = ***b;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].country, "CH");
  EXPECT_EQ(list[0].moniker, "Second");
  EXPECT_EQ(list[1].host, "gw1.example");
  EXPECT_EQ(f.run(f.t().gateway_info(identity(0x61)))->country, "DE");
  EXPECT_FALSE(f.run(f.t().gateway_info("nobody")));
  // The lookups above, including the one for an unknown id, were answered from the cache.
  EXPECT_EQ(f.http->requests(kNodesUrl), 1);
}

TEST(GeoMapTest, FailuresAreNotCached) {
  struct Case {
    const char* name;
    std::function<void(MemoryHttp&)> script;
    std::string text;
  } cases[] = {
      {"no connection", [](MemoryHttp& h) { h.fail(kNodesUrl, "Couldn't connect to server"); },
       "directory fetch failed: Couldn't connect to server"},
      {"an error page", [](MemoryHttp& h) { h.answer(kNodesUrl, 503, R"({"data":[]})"); },
       "directory fetch failed: HTTP 503"},
      {"a redirect is not followed", [](MemoryHttp& h) { h.answer(kNodesUrl, 302, ""); },
       "directory fetch failed: HTTP 302"},
      {"not JSON", [](MemoryHttp& h) { h.answer(kNodesUrl, 200, "<html>"); },
       "directory parse failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.http);
    auto r = f.run(f.t().entry_gateways());
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest of a parse error is the JSON library's own
    // wording.
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
    // With nothing cached, the pick tries the load again, which explains the second phase and the
    // second request. It reports no gateway instead of an error.
    EXPECT_FALSE(f.run(f.t().random_described_gateway()));
    EXPECT_EQ(f.phases, (std::vector<std::string>{"directory", "directory"}));
    EXPECT_EQ(f.http->requests(kNodesUrl), 2);
    // The second source is asked only after the first one has delivered.
    EXPECT_EQ(f.http->requests(kStatusUrl), 0);
  }
}

TEST(GeoMapTest, SecondSourceFailuresCostOnlyTheNames) {
  struct Case {
    const char* name;
    std::function<void(MemoryHttp&)> script;
    std::string warning;
  } cases[] = {
      {"no connection", [](MemoryHttp& h) { h.fail(kStatusUrl, "timed out"); },
       "[zel] moniker fetch failed: timed out"},
      {"an error status", [](MemoryHttp& h) { h.answer(kStatusUrl, 500, "[]"); },
       "[zel] moniker fetch failed: HTTP 500"},
      {"not a list", [](MemoryHttp& h) { h.answer(kStatusUrl, 200, R"({"error": "x"})"); },
       "[zel] moniker list unusable: 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    common::log::CapturedLines logs;
    c.script(*f.http);
    auto r = f.run(f.t().geo_map());
    ASSERT_TRUE(r);
    // Both gateways are still there; the failed second source is logged as a warning and does not
    // fail the load.
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(identity(0x62)).moniker, "");
    EXPECT_TRUE(logs.contains(common::log::Level::kWarn, c.warning));
    ASSERT_TRUE(f.run(f.t().geo_map()));
    EXPECT_EQ(f.http->requests(kNodesUrl), 1);  // cached all the same
  }
}

TEST(GeoMapTest, AnAnswerWithoutDataIsAnEmptyDirectoryForTheRun) {
  Fixture f;
  f.http->answer(kNodesUrl, 200, R"({"message":"nothing here"})");
  auto r = f.run(f.t().entry_gateways());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(f.run(f.t().random_described_gateway()));
  // Unlike a failed load, an empty directory is cached, so the pick finds no candidate without a
  // new request.
  EXPECT_EQ(f.http->requests(kNodesUrl), 1);
}

TEST(GeoMapTest, RandomPickSkipsGatewaysKnownOnlyByAddressOrWithoutCountry) {
  Fixture f;
  Json nodes = {{"data", Json::array({
                             node("ip4", "DE", "192.0.2.1", {}, true),
                             node("ip6", "DE", std::nullopt, {"2001:db8::1"}, true),
                             node("nocountry", "", "x.example", {}, true),
                             node("noentry", "DE", "y.example", {}, false),
                             node("b", "NL", "b.example", {}, true),
                             node("a", "SE", "a.example", {}, true),
                         })}};
  f.http->answer(kNodesUrl, 200, nodes.dump());
  std::vector<std::size_t> seen_n;
  // A separate transport is built because the fixture's own pick always returns 0 and would not
  // show how many candidates it was offered.
  TransportOptions o;
  o.clock = &f.clock;
  o.factory = f.net->factory();
  o.http = f.http;
  o.origins = kOrigins;
  o.pick = [&](std::size_t n) {
    seen_n.push_back(n);
    // Takes the last candidate. The four unsuitable nodes are left out first, so n is 2 and index
    // 1 is "b", even though the listing names "b" before "a".
    return n - 1;
  };
  Transport t(std::move(o));
  EXPECT_EQ(f.run(t.random_described_gateway()), "b");  // candidates in id order: a, b
  EXPECT_EQ(seen_n, (std::vector<std::size_t>{2}));
}

TEST(CurlGetterTest, AnswersStatusAndBodyAndFollowsNoRedirect) {
  tolvenmark::testing::DirectoryServer server;
  server.set("/ok", {200, R"({"data":[]})", {}});
  server.set("/moved", {301, "", {{"Location", "/ok"}}});
  auto getter = make_curl_getter();
  asio::io_context io;
  auto get = [&](std::string url) {
    auto fut = asio::co_spawn(io, getter->get(std::move(url), 30s), asio::use_future);
    // A context whose run() has finished stays stopped, so without the restart the next request
    // would never execute and fut.get() would block forever.
    io.restart();
    io.run();
    return fut.get();
  };
  auto ok = get(server.origin() + "/ok");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"data":[]})");
  auto moved = get(server.origin() + "/moved");
  ASSERT_TRUE(moved);
  // A redirect or a 404 comes back as an ordinary answer with its status; only a failure to get
  // any answer is an error.
  EXPECT_EQ(moved->status, 301);
  auto missing = get(server.origin() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // "/moved" is followed directly by "/nothing", which proves that the redirect target was not
  // fetched.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/ok", "/moved", "/nothing"}));

  // Nothing listens on port 1 of the loopback address.
  auto refused = get("http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  // A name under ".invalid" never resolves: no lookup is even asked for.
  for (const std::string url : {"https://node-status-api.zel.invalid/dvpn/v1/directory",
                                "http://A.Invalid.:8080/x"}) {
    auto invalid = get(url);
    ASSERT_FALSE(invalid) << url;
    EXPECT_TRUE(invalid.error().starts_with("no such name: ")) << invalid.error();
    // The URL is quoted exactly as it was passed in, case and trailing dot included.
    EXPECT_TRUE(invalid.error().ends_with(" (" + url + ")")) << invalid.error();
  }
}

TEST(CurlGetterTest, TransportLoadsFromTheLoopbackServices) {
  tolvenmark::testing::DirectoryServer nodes, status;
  nodes.set(std::string(kDescribedNodesPath),
            {200, Json{{"data", Json::array({node("A", "", "a.example", {}, true)})}}.dump(), {}});
  status.set(std::string(kEntryGatewaysPath),
             {200,
              Json::array({{{"identity_key", "A"},
                            {"name", "Alpha"},
                            {"location", {{"two_letter_iso_country_code", "is"}}}}})
                  .dump(),
              {}});
  TransportOptions o;
  // Only the origins are set, so the transport uses its own HTTP getter and appends the two
  // listing paths itself.
  o.origins = DirectoryOrigins{nodes.origin(), status.origin()};
  Transport t(std::move(o));
  asio::io_context io;
  auto fut = asio::co_spawn(io, t.entry_gateways(), asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The first source gives no country, so "is" from the second one is used and put in upper case.
  EXPECT_EQ((*r)[0], (GatewayInfo{"A", "IS", "a.example", {}, "Alpha", true}));
}

}  // namespace
}  // namespace tolvenmark::transport::testing
