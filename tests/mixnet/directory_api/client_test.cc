// The builder, host rotation, fronting and request construction, without I/O.
#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/directory_api/test_support.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

using Kind = HttpClientError::Kind;
using common::log::Level;

// Looks for a captured line of exactly this level that begins with the prefix, so messages whose
// tail varies can still be matched.
bool logged(const common::log::CapturedLines& lines, Level level, std::string_view prefix) {
  for (const auto& l : lines.lines())
    if (l.level == level && l.text.starts_with(prefix))
      return true;
  return false;
}

// Builds clients and requests without sending them and captures log lines, since several rules
// show up only as a warning or as the absence of one.
class ClientTest : public ::testing::Test {
 protected:
  // Some tests look for debug lines, which a higher level would suppress.
  void SetUp() override { common::log::init(Level::kTrace); }

  // Secure DNS is switched off for these clients. The fronting policy is set only when given;
  // otherwise the builder's default stays in force.
  static Client build(std::vector<Url> urls, std::optional<FrontPolicy> policy = std::nullopt) {
    auto builder = ClientBuilder::new_with_urls(std::move(urls));
    builder->with_inner_config(registry::default_builder()).with_secure_dns(false);
    if (policy)
      builder->with_fronting(policy);
    return *builder->build();
  }
  // The first argument is the real address, the list holds the front addresses that can stand in
  // for it.
  static Url fronted(std::string url, std::vector<std::string> fronts) {
    return *Url::make(url, fronts);
  }
  // The path is handed over as segments, which are joined onto the client's current base URL.
  static Request request_for(const Client& c) {
    return *c.create_request("GET", {"v1", "a", "b"}, {});
  }
  static std::string host_of(const std::string& url) { return url_parts(url).host; }

  common::log::CapturedLines lines_;
};

TEST_F(ClientTest, BuilderUrlHandling) {
  auto bare = ClientBuilder::create("api.test");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->build()->current_url().as_str(), "http://api.test/");
  EXPECT_TRUE(logged(lines_, Level::kWarn,
                     "[directory_api] the provided url ('api.test') does not contain scheme "
                     "information. Changing it to 'http://api.test' ..."));

  auto https = ClientBuilder::create("https://api.test/x");
  EXPECT_EQ(https->build()->current_url().as_str(), "https://api.test/x");

  // The test for a scheme only looks at how the text begins. This one starts with http and is left
  // as it is, so it then fails to parse as a URL.
  auto broken = ClientBuilder::create("httpfoo");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::kUrlParseFailure);

  // An empty list is refused when the builder is made, not later in build().
  EXPECT_EQ(ClientBuilder::new_with_urls({}).error().kind, Kind::kNoUrlsProvided);
  EXPECT_EQ(ClientBuilder::new_with_fronted_urls({}).error().kind, Kind::kNoUrlsProvided);

  auto a = *Url::parse("https://a.test/");
  auto b = *Url::parse("https://b.test/");
  // Duplicates are dropped and the first occurrence keeps its place: a, b, a becomes a, b.
  auto deduplicated = ClientBuilder::new_with_urls({a, b, a})->build();
  EXPECT_EQ(deduplicated->base_urls(), (std::vector<Url>{a, b}));

  // A parsed URL takes the same prefix test as a text; one that passes keeps its fronts.
  const common::log::CapturedLines parsed_lines;
  auto parsed_ftp = ClientBuilder::create(*Url::parse("ftp://files.test/"));
  ASSERT_TRUE(parsed_ftp);
  EXPECT_EQ(parsed_ftp->build()->current_url().as_str(), "http://ftp//files.test/");
  EXPECT_TRUE(logged(parsed_lines, Level::kWarn,
                     "[directory_api] the provided url ('ftp://files.test/') does not contain "
                     "scheme information. Changing it to 'http://ftp://files.test/' ..."));
  auto kept = ClientBuilder::create(fronted("https://a.test/", {"https://front.test/"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->build()->current_url(), fronted("https://a.test/", {"https://front.test/"}));
  EXPECT_FALSE(logged(parsed_lines, Level::kWarn, "[directory_api] the provided url ('https"));

  // The list constructor does not rewrite an address: another scheme is accepted as given and only
  // draws a warning.
  auto ftp = ClientBuilder::new_with_urls({*Url::parse("ftp://files.test/")});
  ASSERT_TRUE(ftp);
  EXPECT_TRUE(logged(lines_, Level::kWarn,
                     "[directory_api] the provided url ('ftp://files.test/') does not use HTTP / "
                     "HTTPS scheme"));
}

TEST_F(ClientTest, FrontedUrls) {
  auto builder = ClientBuilder::new_with_fronted_urls(
      {{"https://api.test/", std::vector<std::string>{}}, {"https://b.test/", std::nullopt}});
  ASSERT_TRUE(builder);
  Client client = *builder->build();
  // An empty list of fronts stays present and empty, which is not the same as having no list;
  // neither counts as a configured front, hence the warning.
  ASSERT_TRUE(client.base_urls()[0].fronts().has_value());
  EXPECT_TRUE(client.base_urls()[0].fronts()->empty());
  EXPECT_TRUE(logged(lines_, Level::kWarn,
                     "[directory_api] fronting is enabled, but none of the supplied urls have "
                     "configured fronting domains: "));
  // Without a policy of its own the client takes the shared one, and fronting is not active.
  EXPECT_EQ(client.front().policy(), shared_fronting_policy());
  EXPECT_FALSE(client.front().is_enabled());

  // A front given as a bare host name is completed with https, unlike a bare base URL, which gets
  // http.
  auto with_front = ClientBuilder::new_with_fronted_urls(
      {{"https://api.test/", std::vector<std::string>{"cdn.test"}}});
  EXPECT_EQ(*with_front->build()->base_urls()[0].fronts(),
            (std::vector<std::string>{"https://cdn.test/"}));

  auto bad_front = ClientBuilder::new_with_fronted_urls(
      {{"https://api.test/", std::vector<std::string>{"bad host"}}});
  ASSERT_FALSE(bad_front);
  // The broken part is the front, but the error names the base URL it belongs to.
  EXPECT_EQ(bad_front.error().kind, Kind::kMalformedUrl);
  EXPECT_TRUE(bad_front.error().message().starts_with(
      "failed to parse https://api.test/ as a valid URL: "));
}

TEST_F(ClientTest, UserAgentWithLineFeedFailsTheBuild) {
  auto builder = ClientBuilder::create("https://api.test/");
  // The first agent contains a line feed and fails; the valid one after it does not clear that
  // error, which is kept until build() reports it.
  builder->with_user_agent({"app", "1\n", "linux", "abc"})
      .with_user_agent({"app", "1", "linux", "abc"});
  auto built = builder->build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, Kind::kInvalidHeaderValue);
  EXPECT_TRUE(built.error().message().starts_with("failed to parse header value: "));
}

TEST_F(ClientTest, ChangeBaseUrlsResetsTheIndex) {
  auto a = *Url::parse("https://a.test/");
  auto b = *Url::parse("https://b.test/");
  Client client = build({a, b});
  // With no failed URL given there is nothing to compare, so the client moves on unconditionally,
  // here from 0 to 1.
  client.maybe_rotate_hosts(std::nullopt);
  EXPECT_EQ(client.current_index(), 1u);
  // The index goes back to 0 even though the new list equals the old one.
  client.change_base_urls({a, b});
  EXPECT_EQ(client.current_index(), 0u);
  EXPECT_EQ(client.current_url(), a);
}

// The list is never empty: an empty replacement would leave no current URL for the
// next request, so it is refused and the client keeps its list.
TEST_F(ClientTest, ChangeBaseUrlsRefusesAnEmptyList) {
  auto a = *Url::parse("https://a.test/");
  auto b = *Url::parse("https://b.test/");
  Client client = build({a, b});
  client.maybe_rotate_hosts(std::nullopt);
  client.change_base_urls({});
  EXPECT_EQ(client.base_urls(), (std::vector<Url>{a, b}));
  // The index survives the refusal as well: it was 1 before, so b is still current.
  EXPECT_EQ(client.current_url(), b);
  EXPECT_EQ(request_for(client).url, "https://b.test/v1/a/b");
  EXPECT_TRUE(logged(lines_, Level::kWarn, "[directory_api] refusing an empty list of base URLs"));
}

TEST_F(ClientTest, RotationIgnoresStaleHostsAndSingleUrls) {
  auto a = *Url::parse("https://a.test/");
  auto b = *Url::parse("https://b.test/");
  Client client = build({a, b});
  // The failed request used b while a is current, so the report is out of date; rotating on it
  // would leave a host that has not failed.
  client.maybe_rotate_hosts(*Url::parse("https://b.test/v1/x"));
  EXPECT_EQ(client.current_index(), 0u);
  // Only the host is compared, as this URL has a path the base URL lacks.
  client.maybe_rotate_hosts(*Url::parse("https://a.test/v1/x"));
  EXPECT_EQ(client.current_index(), 1u);
  EXPECT_TRUE(
      logged(lines_, Level::kDebug,
             "[directory_api] http client rotating host https://a.test/ -> https://b.test/"));

  Client single = build({a});
  const std::size_t before = lines_.lines().size();
  // With one URL and no fronts there is nowhere to go, so neither the index nor the log changes.
  single.maybe_rotate_hosts(a);
  EXPECT_EQ(single.current_index(), 0u);
  EXPECT_EQ(lines_.lines().size(), before);
}

TEST_F(ClientTest, AlwaysFrontingWalksFrontsThenFrontedBaseUrls) {
  Url first = fronted("https://api.test/", {"https://f1.test", "https://f2.test"});
  Url plain = *Url::parse("https://plain.test/");
  Url second = fronted("https://api2.test/", {"https://f3.test"});
  Client client = build({first, plain, second}, FrontPolicy::kAlways);

  Request r = request_for(client);
  // The URL carries the front's host, so that is where the connection goes. The Host header still
  // names the real one, and the extra header records the front used.
  EXPECT_EQ(host_of(r.url), "f1.test");
  EXPECT_EQ(header_value(r.headers, "host"), "api.test");
  EXPECT_EQ(header_value(r.headers, "ZEL-ORIGINAL-OUTER-SNI"), "f1.test");

  // The failed URL names the front, which matches the front in use, so the client moves to the
  // next front of the same base URL.
  client.maybe_rotate_hosts(*Url::parse(r.url));
  r = request_for(client);
  EXPECT_EQ(host_of(r.url), "f2.test");
  EXPECT_EQ(client.current_index(), 0u);

  client.maybe_rotate_hosts(*Url::parse(r.url));
  // The last front of the first URL has failed, so its front index returns to 0 for a later pass
  // and the base index moves on.
  EXPECT_EQ(client.base_urls()[0].current_front(), 0u);
  EXPECT_EQ(client.current_index(), 2u);  // the unfronted URL is skipped
  r = request_for(client);
  EXPECT_EQ(host_of(r.url), "f3.test");
  EXPECT_EQ(header_value(r.headers, "host"), "api2.test");
}

TEST_F(ClientTest, OnRetryFrontingSwitchesOnOnceAndOnlyForThatClient) {
  Url first = fronted("https://api.test/", {"https://f1.test"});
  Client client = build({first}, FrontPolicy::kOnRetry);
  // Under this policy the first request goes straight to the real host and carries no fronting
  // header.
  Request r = request_for(client);
  EXPECT_EQ(host_of(r.url), "api.test");
  EXPECT_FALSE(header_value(r.headers, "ZEL-ORIGINAL-OUTER-SNI"));

  // The first reported failure turns fronting on, and requests built afterwards use the front.
  client.maybe_enable_fronting({"network", r.url, "boom"});
  EXPECT_TRUE(logged(lines_, Level::kDebug,
                     "[directory_api] Domain fronting activated after failure: (\"network\""));
  r = request_for(client);
  EXPECT_EQ(host_of(r.url), "f1.test");
  // A further failure leaves fronting on; it does not toggle.
  client.maybe_enable_fronting({"network", r.url, "again"});
  EXPECT_TRUE(client.front().is_enabled());

  Client copy = client;
  // The activation belongs to one client: a copy starts with fronting off and needs a failure of
  // its own.
  EXPECT_FALSE(copy.front().is_enabled());

  Client off = build({first}, FrontPolicy::kOff);
  const std::size_t before = lines_.lines().size();
  off.maybe_enable_fronting({"network", r.url, "boom"});
  EXPECT_FALSE(off.front().is_enabled());
  // With fronting ruled out, a failure changes nothing and logs nothing.
  EXPECT_EQ(lines_.lines().size(), before);
}

TEST_F(ClientTest, RequestHeaders) {
  auto builder = ClientBuilder::create("https://api.test/api/");
  builder->with_inner_config(registry::default_builder()).with_secure_dns(false);
  Client json = *builder->build();
  Request r = *json.create_request("GET", {"v1", "a", "b"}, {});
  // The base path /api/ is kept and the segments are appended to it.
  EXPECT_EQ(r.url, "https://api.test/api/v1/a/b");
  // The comparison is exact, so a request without a configured user agent has no such header at
  // this stage, and a GET has no body.
  EXPECT_EQ(r.headers,
            (HeaderMap{{"accept", "application/json"}, {"content-type", "application/json"}}));
  EXPECT_FALSE(r.body);

  builder = ClientBuilder::create("https://api.test/");
  // One switch changes both the accepted and the sent content type. The four user agent fields are
  // joined with slashes.
  builder->with_bincode().with_user_agent({"app", "1", "linux", "abc"});
  Client binary = *builder->build();
  r = *binary.create_request("GET", {"v1", "a", "b"}, {});
  EXPECT_EQ(r.headers, (HeaderMap{{"accept", "application/bincode"},
                                  {"content-type", "application/bincode"},
                                  {"user-agent", "app/1/linux/abc"}}));
}

TEST(Registry, AppliesRecordsInPriorityOrder) {
  // Taken before the test registers its own records, so it can serve as the reference for the
  // second run below.
  InnerClientConfig base = registry::default_builder();
  EXPECT_TRUE(base.gzip && base.brotli && base.zstd && base.deflate);
  EXPECT_EQ(base.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(base.default_user_agent, "zel-http-api-client/1.21.4");
  EXPECT_EQ(base.max_redirects, 10u);

  // Records that change nothing, so the rest of this binary sees the same
  // configuration: each notes its name and whether the built-in record
  // (priority -100) had run before it.
  struct Seen {
    std::string name;
    bool after_builtin;
  };
  // Static because registered records stay in the registry after this test ends and write to this
  // list on later runs.
  static std::vector<Seen> seen;
  // Makes a record that returns the configuration untouched. It recognizes the built-in record by
  // its trace, the 30 s total timeout.
  auto note = [](std::string name) {
    return [name](InnerClientConfig c) {
      seen.push_back({name, c.total_timeout == std::chrono::seconds(30)});
      return c;
    };
  };
  // Registered out of order on purpose: the run must go -200, then the built-in -100, then the two
  // at 50 in the order they were registered.
  registry::register_record({50, note("late, first")});
  registry::register_record({-200, note("early")});
  registry::register_record({50, note("late, second")});
  // Drops whatever was noted earlier, so the list holds exactly the run that follows.
  seen.clear();
  InnerClientConfig again = registry::default_builder();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "early");
  EXPECT_FALSE(seen[0].after_builtin);
  EXPECT_EQ(seen[1].name, "late, first");  // equal priorities keep their order
  EXPECT_EQ(seen[2].name, "late, second");
  EXPECT_TRUE(seen[1].after_builtin && seen[2].after_builtin);
  EXPECT_EQ(again.total_timeout, base.total_timeout);
  EXPECT_EQ(again.default_user_agent, base.default_user_agent);
}

TEST(SerializationFormatTest, ValuesAndContentTypes) {
  const struct {
    SerializationFormat format;
    int value;
    const char* type;
  } cases[] = {
      {SerializationFormat::kJson, 0, "application/json"},
      {SerializationFormat::kBinary, 1, "application/bincode"},
      {SerializationFormat::kYaml, 2, "application/yaml"},
      {SerializationFormat::kText, 3, "text/plain"},
  };
  for (const auto& c : cases) {
    // The numeric values are pinned too, so reordering the enumerators would fail here.
    EXPECT_EQ(static_cast<int>(c.format), c.value);
    EXPECT_EQ(content_type(c.format), c.type);
  }
}

TEST(FailureConcernsHost, Table) {
  using C = TransportCause;
  using IoKind = C::IoKind;
  // Causes are listed from the outermost inwards. The timeout flag is off unless a case sets it.
  auto error = [](bool connect, TransportError::Class cls, std::vector<C> causes,
                  bool timeout = false) {
    TransportError e;
    e.connect = connect;
    e.cls = cls;
    e.timeout = timeout;
    e.causes = std::move(causes);
    return e;
  };
  const auto kRequest = TransportError::Class::kRequest;
  const auto kBody = TransportError::Class::kBody;
  // Response code 3 says that the name does not exist, which concerns the host. Code 2 in the next
  // line says that the name server failed, which tells nothing about the host.
  auto nx = C::resolver(dns::ResolveError::resolver(dns::DnsError::no_records("x. A", 3)));
  auto servfail = C::resolver(dns::ResolveError::resolver(dns::DnsError::no_records("x. A", 2)));
  // An I/O error of the unspecific kind decides nothing by itself; the search goes on to the cause
  // inside it.
  auto wrap = C::io_error(IoKind::kOther, "wrapped");
  struct Case {
    std::string name;
    TransportError error;
    bool want;
  };
  // A timeout decides at once, even for a body error with no causes; otherwise a body error does
  // not count, even with a reset inside. Only the first four causes are examined, so the same
  // reset counts in fourth place and is missed in fifth. Failing while connecting is not enough
  // either, as the permission and no-causes rows show.
  const Case cases[] = {
      {"timeout", error(false, kBody, {}, true), true},
      {"refused", error(true, kRequest, {C::os_error(ECONNREFUSED)}), true},
      {"reset inside other", error(false, kRequest, {wrap, C::os_error(ECONNRESET)}), true},
      {"reset as fifth cause",
       error(false, kRequest,
             {C::other("1"), C::other("2"), C::other("3"), C::other("4"), C::os_error(ECONNRESET)}),
       false},
      {"reset as fourth cause",
       error(false, kRequest,
             {C::other("1"), C::other("2"), C::other("3"), C::os_error(ECONNRESET)}),
       true},
      {"other with nothing inside", error(false, kRequest, {wrap}), false},
      {"permission denied", error(true, kRequest, {C::os_error(EACCES)}), false},
      {"unreachable", error(true, kRequest, {C::os_error(EHOSTUNREACH)}), true},
      {"tls", error(true, kRequest, {C::tls("bad certificate")}), true},
      {"nxdomain", error(true, kRequest, {nx}), true},
      {"servfail", error(true, kRequest, {servfail}), false},
      {"body class reset", error(false, kBody, {C::os_error(ECONNRESET)}), false},
      {"no causes", error(true, kRequest, {}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_concerns_host(c.error), c.want) << c.name;
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
