/*
 * Drives the gateway connect path against loopback gateway doubles and checks the stream it
 * yields, the upgrade requests the double recorded, or the error when the connect fails. Tests
 * build settings from a fixed name table, the fixture's virtual clock and a test CA, run the
 * connect on the fixture's loop, then compare the client's result with what the double and FdLog
 * saw. The limit tests start the connect without waiting for it and move the clock by hand, so a
 * ten second limit costs only milliseconds. The closing test takes the road chosen by passing
 * false, where callback timing and error kind differ.
 */
#include "mixnet/gateway_client/connection.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "mixnet/gateway_client/test_support.h"
#include "support/gateway/gateway.h"

namespace tolvenmark::mixnet::gateway_client {
namespace {

using namespace std::chrono_literals;
using test::gateway::Fault;
using test::gateway::FullBacklog;
using test::gateway::GatewayDouble;
using test::gateway::GatewayOptions;
using K = GatewayClientError::Kind;
using Result = std::expected<Connected, GatewayClientError>;
namespace dns = directory_api::dns;

// With no identity given, the double gets no TLS setup; tests that connect over wss pass one.
GatewayOptions options(std::vector<std::string> addresses,
                       std::optional<test::tls::ServerIdentity> tls = std::nullopt) {
  GatewayOptions o;
  o.addresses = std::move(addresses);
  o.tls = std::move(tls);
  return o;
}
GatewayOptions tls_options(test::tls::ServerIdentity tls) {
  return options({"127.0.0.1"}, std::move(tls));
}

// make_address throws on malformed text, so a typing error in a table fails the test instead of
// yielding a wrong address.
dns::IpAddress ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Records each socket handed to the callback and whether it was already
// connected at that moment.
struct FdLog {
  // Guards both vectors in the callback and in count(). Tests index the vectors directly only once
  // the connect has finished.
  std::mutex mutex;
  std::vector<int> fds;
  // Runs parallel to fds: entry i tells the state of fds[i] at the time of its callback.
  std::vector<bool> connected_then;
  // The returned function captures this, so the FdLog has to outlive the connect that uses it.
  ConnectionFdCallback callback() {
    return std::make_shared<const std::function<void(int)>>([this](int fd) {
      // getpeername fails on a socket that has no peer yet, which tells a socket handed over
      // before its connect from one handed over after it. sockaddr_storage has room for IPv4 and
      // IPv6 peers alike.
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
      std::lock_guard lock(mutex);
      fds.push_back(fd);
      connected_then.push_back(connected);
    });
  }
  // Takes the lock, so it can be polled while a connect is still in progress.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return fds.size();
  }
};

class ConnectTest : public testing::LoopTest {
 protected:
  // The clock is passed as a pointer into the fixture, so the settings must not be used after the
  // test ends. The test CA goes in as an extra authority; a test that wants it distrusted resets
  // extra_ca_file.
  ConnectSettings settings(dns::StaticTable table = {}) {
    ConnectSettings s;
    s.clock = &clock_;
    s.resolver = table_resolver(std::move(table));
    s.extra_ca_file = write_temp("ca.pem", testing::test_ca().cert_pem());
    return s;
  }
  // Waits for the outcome, so a test that has to act midway uses start() instead. The true selects
  // the road that resolves through the settings' table and hands over sockets before they connect.
  Result connect(std::string url, ConnectSettings s, ConnectionFdCallback cb = nullptr) {
    return run(connect_async_inner(std::move(url), std::move(cb), true, std::move(s)));
  }
};

TEST_F(ConnectTest, LiteralAddressesConnectWithoutResolutionAndAddNoHeaderFields) {
  GatewayDouble gw(options({"127.0.0.1", "::1"}));
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    FdLog log;
    // An empty table: any lookup would fail.
    auto r = connect(gw.ws_url(host, "/path?q=1"), settings(), log.callback());
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message();
    ASSERT_EQ(log.count(), 1u);
    // The socket given to the callback is the very one the finished stream runs on, so options set
    // on it there stay in effect.
    EXPECT_EQ(log.fds[0], r->stream.fd());
    // The callback comes before the connect, while the socket can still be configured ahead of the
    // first packet.
    EXPECT_FALSE(log.connected_then[0]);
    EXPECT_EQ(r->response.status, 101u);
  }
  auto ups = gw.upgrades();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].target, "/path?q=1");
  EXPECT_EQ(ups[0].header("host"), "127.0.0.1:" + std::to_string(gw.ws_port()));
  // An IPv6 literal keeps its brackets in the Host field, as the port would otherwise be
  // ambiguous; the local address below has none.
  EXPECT_EQ(ups[1].header("host"), "[::1]:" + std::to_string(gw.ws_port()));
  EXPECT_EQ(ups[1].local_address, "::1");
  for (const auto& u : ups) {
    EXPECT_FALSE(u.header("user-agent")) << "Beast's User-Agent must not be sent";
    EXPECT_FALSE(u.header("sec-websocket-extensions")) << "permessage-deflate stays off";
    EXPECT_FALSE(u.header("sec-websocket-protocol"));
  }
}

TEST(GatewayUrlTest, PortsHostsAndTargets) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;  // none: refused
    const char* host;
    const char* target;
  };
  const Case cases[] = {
      {"ws://gw.test", 80, "gw.test", "/"},
      {"wss://GW.Test/x", 443, "gw.test", "/x"},
      {"https://gw.test", 443, "gw.test", "/"},
      {"http://gw.test", 80, "gw.test", "/"},
      {"ftp://gw.test", 21, "gw.test", "/"},
      {"gopher://gw.test", 443, "gw.test", "/"},
      {"ws://gw.test:9000/a?b=c", 9000, "gw.test", "/a?b=c"},
      {"ws://[::1]:1/", 1, "::1", "/"},
      {"ws://10.0.0.1", 80, "10.0.0.1", "/"},
      {"ws://gw.test:70000", std::nullopt, "", ""},
      {"not a url", std::nullopt, "", ""},
      {"ws:///nohost", std::nullopt, "", ""},
      {"mailto:someone@example.org", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_gateway_url(c.url);
    // A refused URL has no parts to compare, so the case ends before u is dereferenced.
    if (!c.port) {
      EXPECT_FALSE(u) << c.url;
      continue;
    }
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->port, *c.port) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST_F(ConnectTest, DefaultPortsAreUsedWhenTheUrlHasNone) {
  // Ports 80 and 443 can only be taken with privileges.
  const auto& ca = testing::test_ca();
  // Held in an optional so that it can be built inside the try block and still be used after it.
  std::optional<GatewayDouble> gw;
  try {
    auto o = options({"127.0.0.77"}, ca.issue({"gw.test"}));
    o.ws_port = 80;
    o.wss_port = 443;
    gw.emplace(std::move(o));
  } catch (const std::exception&) {
    GTEST_SKIP() << "ports 80 and 443 cannot be bound here";
  }
  auto s = settings({{"gw.test", {ip("127.0.0.77")}}});
  auto plain = connect("ws://gw.test", s);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  auto secure = connect("wss://gw.test/", s);
  ASSERT_TRUE(secure.has_value()) << secure.error().message();
  auto ups = gw->upgrades();
  ASSERT_EQ(ups.size(), 2u);
  // A default port is left out of the Host field, unlike the explicit ports in the literal address
  // test.
  EXPECT_EQ(ups[0].header("host"), "gw.test");
  EXPECT_TRUE(ups[1].tls);
  EXPECT_EQ(ups[1].sni, "gw.test");
}

TEST_F(ConnectTest, ResolvedAddressesAreTriedInOrderWithOneSocketEach) {
  GatewayDouble gw(options({"127.0.0.2"}));
  FdLog log;
  // Nothing listens on 127.0.0.1 at the double's port: refused.
  auto r = connect("ws://gw.test:" + std::to_string(gw.ws_port()) + "/",
                   settings({{"gw.test", {ip("127.0.0.1"), ip("127.0.0.2")}}}), log.callback());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A refused address uses up its socket: the second attempt gets a new one and a callback of its
  // own.
  ASSERT_EQ(log.count(), 2u);
  EXPECT_FALSE(log.connected_then[0]);
  EXPECT_FALSE(log.connected_then[1]);
  // Only the last descriptor is compared with the stream. The first may be closed by now and its
  // number reused.
  EXPECT_EQ(log.fds[1], r->stream.fd());
  EXPECT_EQ(gw.upgrades().at(0).local_address, "127.0.0.2");
}

TEST_F(ConnectTest, AllRefusingNamesTheUrlAndCarriesTheLastError) {
  const auto port = test::gateway::closed_port();
  const std::string url = "ws://gw.test:" + std::to_string(port) + "/";
  FdLog log;
  auto r = connect(url, settings({{"gw.test", {ip("127.0.0.1"), ip("127.0.0.3")}}}),
                   log.callback());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
  EXPECT_EQ(r.error().text, url);
  // The error names the URL the caller gave and must not reveal the addresses it resolved to.
  EXPECT_EQ(r.error().message().find("127.0.0"), std::string::npos) << r.error().message();
  // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
  // error text follows the prefix.
  EXPECT_EQ(r.error().message().rfind("connection failed: " + url + ": ", 0), 0u)
      << r.error().message();
  ASSERT_TRUE(r.error().ws);
  EXPECT_EQ(r.error().ws->code, boost::asio::error::connection_refused);
  EXPECT_EQ(log.count(), 2u);
}

// A name missing from the table is a failed resolution, while a name present with no addresses
// resolves but leaves no endpoint. Both differ from a URL that does not parse or has no host.
TEST_F(ConnectTest, NameAndUrlFailuresBeforeAnyConnect) {
  GatewayDouble gw;
  struct Case {
    std::string url;
    K kind;
  };
  const std::string port = std::to_string(gw.ws_port());
  const Case cases[] = {
      {"ws://unknown.test:" + port + "/", K::ResolutionFailed},
      {"ws://empty.test:" + port + "/", K::NoEndpointForConnection},
      {"not a url", K::InvalidUrl},
      {"ws://:" + port, K::InvalidUrl},
  };
  for (const auto& c : cases) {
    FdLog log;
    auto r = connect(c.url, settings({{"empty.test", {}}}), log.callback());
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message();
    EXPECT_EQ(log.count(), 0u) << c.url;
  }
  EXPECT_EQ(connect("ws://empty.test:1/", settings({{"empty.test", {}}})).error().message(),
            "no socket address for endpoint: ws://empty.test:1/");
  EXPECT_EQ(connect("not a url", settings()).error().message(), "Invalid URL: not a url");
  // The port in the URLs belongs to a live listener, so a stray connect would have been counted
  // here.
  EXPECT_EQ(gw.accepted(), 0u);
}

TEST_F(ConnectTest, TlsChecksTheChainAndTheName) {
  const auto& ca = testing::test_ca();
  // Its certificate is never added to the settings, so the client has no chain to it.
  test::tls::TestCa stranger("Someone Else's CA");
  struct Case {
    const char* name;
    test::tls::ServerIdentity identity;
    std::string host;
    bool ok;
  };
  // The two accepted rows match a name against a name and an address against an address. The last
  // row fails although its chain is good, because a certificate for gw.test does not cover
  // 127.0.0.1.
  const Case cases[] = {
      {"trusted name", ca.issue({"gw.test"}), "gw.test", true},
      {"trusted address", ca.issue({}, {"127.0.0.1"}), "127.0.0.1", true},
      {"untrusted authority", stranger.issue({"gw.test"}), "gw.test", false},
      {"other name", ca.issue({"other.test"}), "gw.test", false},
      {"name for an address", ca.issue({"gw.test"}), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    GatewayDouble gw(tls_options(c.identity));
    auto r = connect(gw.wss_url(c.host), settings({{"gw.test", {ip("127.0.0.1")}}}));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message());
    if (!c.ok) {
      // A failed certificate check has the same outer kind as a refused TCP connect; the nested ws
      // error tells them apart.
      EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed) << c.name;
      continue;
    }
    auto ups = gw.upgrades();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_TRUE(ups[0].tls);
    // SNI carries names only.
    EXPECT_EQ(ups[0].sni, c.host == "gw.test" ? "gw.test" : "") << c.name;
    EXPECT_TRUE(r->stream.is_tls());
    EXPECT_GE(r->stream.fd(), 0);
  }
}

TEST_F(ConnectTest, WithoutTheExtraAuthorityTheTestCertificateIsRefused) {
  GatewayDouble gw(tls_options(testing::test_ca().issue({"gw.test"})));
  auto s = settings({{"gw.test", {ip("127.0.0.1")}}});
  // Name and certificate match the accepted "trusted name" case, so the missing authority is the
  // only reason left to fail.
  s.extra_ca_file.reset();
  auto r = connect(gw.wss_url("gw.test"), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
  ASSERT_TRUE(r.error().ws);
  EXPECT_EQ(r.error().ws->kind, WsError::Kind::kTls) << r.error().message();
}

TEST_F(ConnectTest, OtherSchemesGetAsFarAsTheTcpConnect) {
  GatewayDouble gw;
  const std::string url = "https://127.0.0.1:" + std::to_string(gw.ws_port()) + "/";
  auto r = connect(url, settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
  EXPECT_EQ(r.error().text, url);
  ASSERT_TRUE(gw.upgrades().empty());
  // Polled because the kernel completes a TCP connect before the listener accepts it, so the
  // client can fail before the double has counted the socket.
  EXPECT_TRUE(drive([&] { return gw.accepted() == 1; }));
}

TEST_F(ConnectTest, RefusedUpgradeFails) {
  GatewayDouble gw;
  gw.set_fault(Fault::kRefuseUpgrade);
  auto r = connect(gw.ws_url(), settings());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
  // The server did answer, but not with a switch of protocols, so the nested error is an HTTP one
  // and not a timeout or a TLS error.
  EXPECT_EQ(r.error().ws->kind, WsError::Kind::kHttp) << r.error().message();
}

// --- limits under the virtual clock --------------------------------------------

class ConnectLimitTest : public ConnectTest {
 protected:
  // Starts the connect, waits until it is stuck, then moves time on by `by`.
  Result stuck_then(std::string url,
                    ConnectSettings s,
                    runtime::Duration by,
                    const std::function<bool()>& stuck) {
    auto r = start(connect_async_inner(std::move(url), nullptr, true, std::move(s)));
    EXPECT_TRUE(drive(stuck));
    // Real time for the connect to arm its timer. If the clock moved before that, the limit would
    // count from a later start and the checks below would be off.
    spin(50ms);
    EXPECT_FALSE(r->has_value()) << "finished before its limit";
    // Stops one nanosecond short, so the limit is pinned from both sides: with 10s the connect
    // must be pending at 9.999999999s and finished at 10s.
    advance(by - 1ns);
    spin(20ms);
    EXPECT_FALSE(r->has_value()) << "finished before its limit";
    advance(1ns);
    EXPECT_TRUE(drive([&] { return r->has_value(); }));
    return std::move(**r);
  }
};

TEST_F(ConnectLimitTest, ADroppedSynTimesOutAndTheNextAddressIsTried) {
  GatewayDouble gw(options({"127.0.0.2"}));
  // With the listen queue full the connect is neither accepted nor refused, so only the limit can
  // end this attempt.
  FullBacklog full("127.0.0.3", gw.ws_port());
  FdLog log;
  auto s = settings({{"gw.test", {ip("127.0.0.3"), ip("127.0.0.2")}}});
  auto r = start(connect_async_inner("ws://gw.test:" + std::to_string(gw.ws_port()) + "/",
                                     log.callback(), true, s));
  ASSERT_TRUE(drive([&] { return log.count() == 1; }));
  spin(50ms);
  EXPECT_FALSE(r->has_value());
  // One limit's worth of time is enough for the whole connect: it ends the first attempt, and the
  // second address answers without the clock moving again.
  advance(10s);
  ASSERT_TRUE(drive([&] { return r->has_value(); }));
  ASSERT_TRUE(r->value().has_value()) << r->value().error().message();
  EXPECT_EQ(log.count(), 2u);
}

TEST_F(ConnectLimitTest, EveryConnectStepIsBounded) {
  GatewayDouble full_gw(options({"127.0.0.4"}));
  FullBacklog full("127.0.0.5", full_gw.ws_port());
  const std::string syn_url = "ws://127.0.0.5:" + std::to_string(full_gw.ws_port()) + "/";
  // The double never sees this connection, so there is no event to wait for; the spin inside
  // stuck_then has to do.
  auto r = stuck_then(syn_url, settings(), 10s, [] { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::NetworkConnectionFailed);
  EXPECT_EQ(r.error().ws->kind, WsError::Kind::kTimeout) << r.error().message();
  // A timeout must not pass for a connection closed by the peer, even when converted to a plain
  // network error.
  EXPECT_FALSE(GatewayClientError::from(*r.error().ws).is_closed_connection());

  struct Case {
    const char* name;
    Fault fault;
    bool tls;
  };
  // The rows stall the upgrade over plain TCP, the TLS handshake, and the upgrade inside TLS, in
  // that order.
  const Case cases[] = {
      {"silent after accept (ws)", Fault::kSilentAfterAccept, false},
      {"silent after accept (wss)", Fault::kSilentAfterAccept, true},
      {"silent after TLS", Fault::kSilentAfterTls, true},
  };
  for (const auto& c : cases) {
    GatewayDouble gw(tls_options(testing::test_ca().issue({"gw.test"})));
    gw.set_fault(c.fault);
    auto s = settings({{"gw.test", {ip("127.0.0.1")}}});
    // An accepted socket proves that the TCP step is over. Virtual time has stood still until
    // then, so the full ten seconds fall on the stalled step.
    auto got = stuck_then(c.tls ? gw.wss_url("gw.test") : gw.ws_url(), s, 10s,
                          [&] { return gw.accepted() == 1; });
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, K::NetworkConnectionFailed) << c.name;
    EXPECT_EQ(got.error().ws->kind, WsError::Kind::kTimeout) << c.name << got.error().message();
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client

namespace tolvenmark::mixnet::gateway_client {
namespace {

TEST_F(ConnectTest, StandardRoadUsesTheSystemResolverAndReportsNetworkErrors) {
  // Listens on both families, since the system may resolve localhost to either.
  GatewayDouble gw(options({"127.0.0.1", "::1"}));
  FdLog log;
  // The settings' table is empty, so success shows that the name went to the system resolver.
  auto ok = run(connect_async_inner(gw.ws_url("localhost"), log.callback(), false, settings()));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(log.count(), 1u);
  EXPECT_TRUE(log.connected_then[0]) << "called once, after the handshake";
  EXPECT_EQ(log.fds[0], ok->stream.fd());

  const std::string refused = "ws://127.0.0.1:" + std::to_string(test::gateway::closed_port()) + "/";
  auto bad = run(connect_async_inner(refused, nullptr, false, settings()));
  ASSERT_FALSE(bad.has_value());
  // The same refusal is NetworkConnectionFailed with the URL on the other road; here it is a plain
  // network error.
  EXPECT_EQ(bad.error().kind, K::NetworkError);
  EXPECT_EQ(bad.error().message().rfind("There was a network error: ", 0), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_client
