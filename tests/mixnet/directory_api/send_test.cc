// The client against the loopback double: bodies, faults, rotation, fronting.
#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/directory_api/test_support.h"
#include "support/http/http_server.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

using testing::fake_resolver;
using testing::run;
using testing::Sample;
namespace th = tolvenmark::test::http;
using Kind = HttpClientError::Kind;

const std::string kSampleJson = R"({"id": 7, "name": "abc"})";
// The literal is split after \x03 because a hex escape takes every hex digit that follows, and a,
// b and c are hex digits. The explicit length matches the five bytes: one for the id, one for the
// length of the name and three for "abc".
const std::string kSampleBinary = std::string(
    "\x07\x03"
    "abc",
    5);

// Starts from the registry's defaults and replaces two settings. The fake resolver is what makes
// the .test names resolve, so a config built without it would not find the loopback server.
InnerClientConfig test_config(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  InnerClientConfig config = registry::default_builder();
  config.total_timeout = timeout;
  config.resolver = fake_resolver();
  return config;
}

// Each test gets its own instance and so its own io_context, which means connections left idle by
// one test are gone before the next.
class SendTest : public ::testing::Test {
 protected:
  // The results of Url::make and build are dereferenced unchecked, so callers must pass URLs and
  // fronts that parse. With the default retry limit of 0 a failing call makes one attempt, which
  // lets a test read rotation as a single step of current_index. The same fronts are attached to
  // every URL.
  Client make_client(std::vector<std::string> urls,
                     std::size_t retry_limit = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5),
                     std::optional<std::string> ca_file = std::nullopt,
                     std::optional<FrontPolicy> policy = std::nullopt,
                     std::optional<std::vector<std::string>> fronts = std::nullopt) {
    std::vector<Url> parsed;
    for (const auto& u : urls)
      parsed.push_back(*Url::make(u, fronts));
    auto builder = ClientBuilder::new_with_urls(parsed);
    InnerClientConfig config = test_config(timeout);
    config.ca_file = ca_file;
    builder->with_inner_config(config).with_secure_dns(false).with_retry_limit(retry_limit);
    // Without a policy the builder keeps its own default, so a plain test does not force fronting
    // either on or off.
    if (policy)
      builder->with_fronting(policy);
    return *builder->build();
  }

  // The client is taken by const reference although a failed call can move its current_index:
  // rotation is state that changes behind a const interface.
  std::expected<Sample, HttpClientError> get(const Client& client) {
    return run(io_, client.get_json<Sample>({"v1", "sample", "item"}, {}));
  }

  // One context serves all the calls of a test. It may have stopped after an earlier call, which
  // is why run restarts it before turning it again.
  boost::asio::io_context io_;
};

// The two routes differ in content type as well as in body, and the second is read with
// get_response, which is not told the format by the caller.
TEST_F(SendTest, DecodesJsonAndBinaryBodiesBySentContentType) {
  th::HttpServer server;
  server.route("/v1/sample/item",
               th::CannedResponse::with_body(200, "application/json", kSampleJson));
  server.route("/v1/sample/bin",
               th::CannedResponse::with_body(200, "application/bincode", kSampleBinary));
  // The port is chosen by the server, so it has to be read after the server is built and put into
  // each URL.
  const std::string base = fmt::format("http://a.test:{}/", server.port());
  Client client = make_client({base});

  auto json = get(client);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->id, 7u);
  EXPECT_EQ(json->name, "abc");

  // The route was registered without a query, and the double still serves it for
  // "/v1/sample/bin?page=2", so routes are matched by path alone.
  auto bin = run(io_, client.get_response<Sample>({"v1", "sample", "bin"}, {{"page", "2"}}));
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(bin->name, "abc");

  // The requests are listed in order of arrival, so index 0 is the JSON call and index 1 the
  // binary one.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/sample/item");
  EXPECT_EQ(requests[1].target, "/v1/sample/bin?page=2");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "zel-http-api-client/1.21.4");
  EXPECT_EQ(requests[0].header("host"), fmt::format("a.test:{}", server.port()));
  // Just the presence of the header is checked; the encodings offered are left open.
  EXPECT_TRUE(requests[0].header("accept-encoding").has_value());
}

// The client's own format sets the accept and content-type headers, while the reply is decoded by
// what it really is. A server that ignores the wish for bincode and answers in JSON must still be
// understood.
TEST_F(SendTest, BinaryClientAsksForBincodeAndStillReadsJson) {
  th::HttpServer server;
  server.route("/v1/sample/item",
               th::CannedResponse::with_body(200, "application/json", kSampleJson));
  auto builder = ClientBuilder::create(fmt::format("http://a.test:{}", server.port()));
  // Built by hand because make_client has no switch for bincode or the user agent. The
  // 16-character commit is cut to its first seven characters in the header, giving 0123456.
  builder->with_inner_config(test_config())
      .with_secure_dns(false)
      .with_bincode()
      .with_user_agent({"tolvenmark", "0.4.6", "linux", "0123456789abcdef"});
  Client client = *builder->build();
  auto got = get(client);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("accept"), "application/bincode");
  EXPECT_EQ(requests[0].header("content-type"), "application/bincode");
  EXPECT_EQ(requests[0].header("user-agent"), "tolvenmark/0.4.6/linux/0123456");
}

// With no retries the call ends after the attempt on a.test. The error names the URL that failed,
// while the index has already moved from 0 to 1, so the next call would start at b.test.
TEST_F(SendTest, RefusedConnectionFailsOnceAndRotates) {
  th::HttpServer good({.addresses = {"127.0.0.2"}});
  // Nothing listens on this port, so the connection is refused at once and the test need not wait
  // for a timeout.
  const std::uint16_t port = th::unused_port();
  (void)good;
  Client client =
      make_client({fmt::format("http://a.test:{}/", port), fmt::format("http://b.test:{}/", port)});
  auto got = get(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kRequestSendFailure);
  EXPECT_EQ(got.error().url, fmt::format("http://a.test:{}/v1/sample/item", port));
  // Both parts are searched for instead of comparing the whole message, since the rest comes from
  // the system and may vary.
  EXPECT_NE(got.error().message().find("failed to connect: "), std::string::npos)
      << got.error().message();
  EXPECT_NE(got.error().message().find("Connection refused"), std::string::npos)
      << got.error().message();
  EXPECT_EQ(client.current_index(), 1u);
}

TEST_F(SendTest, FailuresDuringANetworkChangeAreNotBlamedOnTheHost) {
  const std::uint16_t port = th::unused_port();
  Client client =
      make_client({fmt::format("http://a.test:{}/", port), fmt::format("http://b.test:{}/", port)});
  // The mark lies an hour ahead, so the request is bound to fail before it and counts as failing
  // during the change. The function takes no client: the mark is shared state, and the later call
  // that sets it back also keeps it from affecting other tests.
  record_network_reconfiguration(std::chrono::steady_clock::now() + std::chrono::hours(1));
  auto during = get(client);
  EXPECT_EQ(during.error().kind, Kind::kRequestSendFailure);
  EXPECT_EQ(client.current_index(), 0u);
  // An earlier change no longer excuses anything.
  record_network_reconfiguration(runtime::Instant{});
  // The same client is used again, so the step from 0 to 1 comes from this second failure alone.
  auto after = get(client);
  EXPECT_EQ(after.error().kind, Kind::kRequestSendFailure);
  EXPECT_EQ(client.current_index(), 1u);
}

// A retry limit of 2 allows three attempts, one for each base URL. The index goes 0, 1, 2 and back
// to 0.
TEST_F(SendTest, RetriesWalkTheBaseUrlsOneRotationPerFailure) {
  // Stalling listeners on three addresses with one port: every attempt times out.
  th::HttpServer server({.addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"}});
  // A stalled server accepts the connection and sends no answer, so the attempt reaches the
  // server's record and yet ends by the client's timeout.
  server.set_fallback(th::CannedResponse::failing(th::Fault::kStall));
  const auto port = server.port();
  // The capture has to exist before the request, or the retry warnings would be missed.
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kDebug);
  // The short timeout matters because each of the three attempts runs into it: about 0.9 seconds
  // together, against 15 with the default of five.
  Client client =
      make_client({fmt::format("http://a.test:{}/", port), fmt::format("http://b.test:{}/", port),
                   fmt::format("http://c.test:{}/", port)},
                  2, std::chrono::milliseconds(300));
  auto got = get(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kRequestSendFailure);
  // The error that reaches the caller is the one from the last attempt.
  EXPECT_EQ(got.error().url, fmt::format("http://c.test:{}/v1/sample/item", port));
  EXPECT_NE(got.error().message().find("timed out: "), std::string::npos);
  // Three rotations over three URLs end where they began, so this value alone would also fit no
  // rotation at all. The addresses checked below settle it.
  EXPECT_EQ(client.current_index(), 0u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].local_address, "127.0.0.1");
  EXPECT_EQ(requests[1].local_address, "127.0.0.2");
  EXPECT_EQ(requests[2].local_address, "127.0.0.3");
  // Three attempts give two warnings, because the last failure is returned and not retried.
  int retries = 0;
  for (const auto& l : lines.lines())
    if (l.level == common::log::Level::kWarn &&
        l.text.find("Retrying request due to http error on attempt (") != std::string::npos)
      ++retries;
  EXPECT_EQ(retries, 2);
  // The warnings carry the transport error's own text, not the wrapped form that
  // the final error shows.
  ASSERT_TRUE(got.error().transport);
  // The final error keeps the transport error beside its own message. An empty text here would
  // make the checks on the warnings below pass without meaning.
  const std::string own = got.error().transport->text;
  ASSERT_FALSE(own.empty());
  for (const char* attempt : {"(1/2): ", "(2/2): "}) {
    const std::string prefix =
        std::string("[directory_api] Retrying request due to http error on attempt ") + attempt;
    // Without this flag the inner checks would pass silently if no line had the prefix.
    bool seen = false;
    for (const auto& l : lines.lines()) {
      if (l.level != common::log::Level::kWarn || !l.text.starts_with(prefix))
        continue;
      seen = true;
      const std::string text = l.text.substr(prefix.size());
      EXPECT_FALSE(text.starts_with("timed out: ")) << text;
      EXPECT_EQ(text.find(" unknown status code"), std::string::npos) << text;
    }
    EXPECT_TRUE(seen) << attempt;
  }
}

// The table separates two things that don't follow from each other: the kind of error, and whether
// the host is blamed by moving to the next URL. A challenge and a plain 500 share
// kEndpointFailure, but just the challenge rotates.
TEST_F(SendTest, ResponsesAndFaultsMapToTheirErrors) {
  th::HttpServer server({.addresses = {"127.0.0.1", "127.0.0.2"}});
  auto route = [&](std::string path, th::CannedResponse r) { server.route(path, std::move(r)); };
  th::CannedResponse empty_404 = th::CannedResponse::with_body(404, "", "");
  th::CannedResponse challenge =
      th::CannedResponse::with_body(403, "text/html; charset=utf-8", "<html>wait</html>");
  // This header marks the 403 as a challenge; the text asserted further down is the client's own
  // and not the HTML body.
  challenge.headers.emplace_back("x-vercel-mitigated", "challenge");
  th::CannedResponse truncated =
      th::CannedResponse::with_body(200, "application/json", R"({"id": 7,)");
  truncated.fault = th::Fault::kTruncate;
  // The body has 9 bytes and the header promises 100, so the client is still waiting for 91 when
  // the connection ends.
  truncated.declared_length = 100;
  // The same broken body under an error status is reported as kRequestFailure and does not rotate,
  // where the 200 version is a read failure that does.
  th::CannedResponse truncated_500 = truncated;
  truncated_500.status = 500;
  route("/v1/e/empty404", empty_404);
  route("/v1/e/nonempty404", th::CannedResponse::with_body(404, "text/plain", "gone"));
  route("/v1/e/empty200", th::CannedResponse::with_body(200, "application/json", ""));
  // This answer has no declared length; its end is the closing of the connection. The empty body
  // is therefore handed to the decoder and fails there, while empty200 is recognised as
  // kEmptyResponse.
  route("/v1/e/closed200", [] {
    auto r = th::CannedResponse::with_body(200, "", "");
    r.close_delimited = true;
    return r;
  }());
  route("/v1/e/challenge", challenge);
  route("/v1/e/500", th::CannedResponse::with_body(500, "text/plain", "boom"));
  route("/v1/e/truncated", truncated);
  route("/v1/e/truncated500", truncated_500);
  route("/v1/e/reset", th::CannedResponse::failing(th::Fault::kReset));
  // Text after the closing brace makes the document invalid, and the record would lack its name in
  // any case.
  route("/v1/e/bad", th::CannedResponse::with_body(200, "application/json", R"({"id": 7} x)"));

  struct Case {
    std::string path;
    Kind kind;
    bool rotates;
  };
  const Case cases[] = {
      {"empty404", Kind::kEmptyResponse, false},
      {"nonempty404", Kind::kNotFound, false},
      {"empty200", Kind::kEmptyResponse, false},
      {"closed200", Kind::kResponseDecodeFailure, false},
      {"challenge", Kind::kEndpointFailure, true},
      {"500", Kind::kEndpointFailure, false},
      {"truncated", Kind::kResponseReadFailure, true},
      {"truncated500", Kind::kRequestFailure, false},
      {"reset", Kind::kRequestSendFailure, true},
      {"bad", Kind::kResponseDecodeFailure, false},
  };
  // Each case builds a new client, so the index starts at 0 and a rotation in one row cannot leak
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client = make_client({fmt::format("http://a.test:{}/", server.port()),
                                 fmt::format("http://b.test:{}/", server.port())});
    auto got = run(io_, client.get_json<Sample>({"v1", "e", c.path}, {}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message();
    EXPECT_EQ(client.current_index(), c.rotates ? 1u : 0u);
  }

  // With a single base URL the index has nowhere to go, so one client can serve both calls.
  Client client = make_client({fmt::format("http://a.test:{}/", server.port())});
  auto challenged = run(io_, client.get_json<Sample>({"v1", "e", "challenge"}, {}));
  EXPECT_EQ(challenged.error().text, "received vercel rate limit challenge response");
  auto failed = run(io_, client.get_json<Sample>({"v1", "e", "500"}, {}));
  EXPECT_EQ(failed.error().text, "boom");
  EXPECT_EQ(failed.error().status, 500);
}

// The two answers differ in their DNS code: 3 (no such name) moves to the next host, 2 (server
// failure) does not. Both look alike to the caller as kRequestSendFailure.
TEST_F(SendTest, ResolverAnswersDecideRotation) {
  struct Case {
    std::string host;
    bool rotates;
  };
  for (const Case& c : {Case{"nx.test", true}, Case{"servfail.test", false}}) {
    SCOPED_TRACE(c.host);
    // Port 1 is never contacted, since the first name already fails to resolve and there is no
    // retry.
    Client client = make_client({"http://" + c.host + ":1/", "http://b.test:1/"});
    auto got = get(client);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kRequestSendFailure);
    EXPECT_EQ(client.current_index(), c.rotates ? 1u : 0u);
  }
}

// A file URL parses and builds without complaint; the scheme is judged when the request is sent.
TEST_F(SendTest, OtherSchemesFailWhenSent) {
  Client client = *ClientBuilder::new_with_urls({*Url::parse("file:///etc/")})
                       ->with_inner_config(test_config())
                       .with_secure_dns(false)
                       .build();
  auto got = get(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kRequestSendFailure);
  EXPECT_NE(got.error().message().find("URL scheme is not allowed"), std::string::npos);
}

TEST_F(SendTest, FollowsRedirectsAndReportsTheFinalUrl) {
  th::HttpServer server({.addresses = {"127.0.0.1", "127.0.0.2"}});
  th::CannedResponse moved = th::CannedResponse::with_body(302, "", "");
  // The target is absolute, on another host, and has no route, so the double answers with its own
  // 404. The test depends on that path staying unregistered.
  moved.headers.emplace_back("Location",
                             fmt::format("http://b.test:{}/v1/e/missing", server.port()));
  server.route("/v1/e/moved", moved);
  th::CannedResponse loop = th::CannedResponse::with_body(302, "", "");
  // This Location is relative and points to itself, so following it leads straight back to the
  // same URL.
  loop.headers.emplace_back("Location", "/v1/e/loop");
  server.route("/v1/e/loop", loop);
  Client client = make_client({fmt::format("http://a.test:{}/", server.port())});

  auto got = run(io_, client.get_json<Sample>({"v1", "e", "moved"}, {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kNotFound);
  // The error carries the URL after the redirect, not the a.test one that was asked for, and the
  // last recorded address confirms that b.test was resolved and contacted.
  EXPECT_EQ(got.error().url, fmt::format("http://b.test:{}/v1/e/missing", server.port()));
  EXPECT_EQ(server.requests().back().local_address, "127.0.0.2");

  auto looped = run(io_, client.get_json<Sample>({"v1", "e", "loop"}, {}));
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("redirect loop at "), std::string::npos)
      << looped.error().message();
}

// Adds a certificate authority per test. A test chooses trust by which authority issues the
// server's certificate and whose file it hands to the client.
class TlsTest : public SendTest {
 protected:
  th::TestCa ca_;
};

TEST_F(TlsTest, FrontingSendsTlsToTheFrontAndHostToTheApi) {
  // The certificate covers all three names and the server listens on all three addresses, so a
  // connection to the wrong host would succeed too. It is the recorded address and SNI that show
  // where the client went.
  th::HttpServer server({.addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                         .tls = ca_.issue({"api.test", "front1.test", "front2.test"})});
  server.route("/v1/sample/item",
               th::CannedResponse::with_body(200, "application/json", kSampleJson));
  const auto port = server.port();
  // kAlways applies the front on the first attempt, with no failure needed before it. The fronts
  // are written without a port, yet the request arrives, so the port of the API URL is kept for
  // the connection.
  Client client = make_client(
      {fmt::format("https://api.test:{}/", port)}, 0, std::chrono::seconds(5), ca_.cert_file(),
      FrontPolicy::kAlways, std::vector<std::string>{"https://front1.test", "https://front2.test"});
  auto got = get(client);
  ASSERT_TRUE(got) << got.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].local_address, "127.0.0.2");
  EXPECT_EQ(requests[0].sni, "front1.test");
  // Unlike the plain requests above, the Host header carries no port here.
  EXPECT_EQ(requests[0].header("host"), "api.test");
  EXPECT_EQ(requests[0].header("zel-original-outer-sni"), "front1.test");
}

TEST_F(TlsTest, UntrustedCertificateFailsAndRotates) {
  // The certificate has the right name, a.test, but comes from an authority the client was not
  // given. The failure is thus about the issuer and not the host name.
  th::TestCa other;
  th::HttpServer server({.addresses = {"127.0.0.1"}, .tls = other.issue({"a.test"})});
  Client client = make_client({fmt::format("https://a.test:{}/", server.port()),
                               fmt::format("https://b.test:{}/", server.port())},
                              0, std::chrono::seconds(5), ca_.cert_file());
  auto got = get(client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kRequestSendFailure);
  EXPECT_EQ(client.current_index(), 1u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
