// The resolution chain against loopback DNS-over-TLS and DNS-over-HTTPS
// responders, with time on a virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "common/log.h"
#include "mixnet/directory_api/dns/dns.h"
#include "support/dns/responder.h"

namespace tolvenmark::mixnet::directory_api::dns {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using test::dns::Mode;
using test::dns::Responder;
using test::dns::TestCa;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

// Checks name resolution end to end: encrypted DNS first, then a static table, with caching and
// time limits around both. Sockets are real and run on the fixture's io_context, while the
// resolver's time comes from a virtual clock that moves only when a test advances it. A test
// builds settings around a local responder, starts a lookup, drives the loop until a result or a
// query count appears, and then judges the result, the captured log and the number of queries.
// Timed tests must wait for the queries to arrive before they advance the clock.
IpAddress ip(const char* s) {
  return asio::ip::make_address(s);
}

// One authority serves the whole process, so the certificate written by a fixture matches the
// responders that the tests create from it.
const TestCa& test_ca() {
  static const TestCa ca;
  return ca;
}

// The process id keeps test processes running side by side from overwriting each other's files.
// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned.
std::string write_temp(const std::string& name, const std::string& text) {
  auto path = std::filesystem::temp_directory_path() /
              fmt::format("tolvenmark-dns-{}-{}", ::getpid(), name);
  std::ofstream(path) << text;
  return path.string();
}

// Counts exact matches of level and whole text; each comparison adds 0 or 1.
std::size_t count_lines(const log::CapturedLines& logs, log::Level level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : logs.lines())
    n += l.level == level && l.text == text;
  return n;
}

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : ca_path_(write_temp("ca.pem", test_ca().cert_pem())) {}
  ~ResolverTest() override { std::filesystem::remove(ca_path_); }

  // The settings keep a pointer to the fixture's clock, so a resolver built from them must not be
  // used after the fixture is gone. A test that needs a longer life replaces the clock.
  Settings settings_for(std::vector<Provider> providers, StaticTable table = {}) {
    Settings s;
    s.providers = std::move(providers);
    s.trust_store = ca_path_;
    s.static_addrs = std::move(table);
    s.clock = &clock_;
    return s;
  }

  // Launches a lookup without waiting for it. The returned slot is empty until the lookup ends,
  // and the completion handler shares its ownership, so it stays valid even if the caller drops
  // it. An exception from the lookup leaves through the loop, and so out of `drive` or `advance`.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(op), [out](std::exception_ptr e, T v) {
      if (e)
        std::rethrow_exception(e);
      *out = std::move(v);
    });
    return out;
  }

  // Runs the loop until `done`; real time only bounds a hung test.
  bool drive(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      // An io_context that has run out of work stays stopped, and further runs return at once
      // until it is restarted. The 1 ms slices let `done` be checked often.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // For lookups that need no virtual time to pass: the clock stands still here, so one that waits
  // for a timeout would end in the exception after 20 real seconds. Such tests use `start`,
  // `drive` and `advance` instead.
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto r = start(std::move(op));
    if (!drive([&] { return r->has_value(); }))
      throw std::runtime_error("lookup did not finish");
    return std::move(**r);
  }

  // The callback gives the clock a way to run handlers that are ready, without blocking, so that
  // coroutines woken by the new time can proceed.
  void advance(runtime::Duration d) {
    clock_.advance(d, [&] {
      io_.restart();
      io_.poll();
    });
  }

  asio::io_context io_;
  runtime::VirtualClock clock_;
  std::string ca_path_;
  log::CapturedLines logs_;
};

// --- transports and certificates ---------------------------------------------

class TransportTest : public ResolverTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  // The responder's provider with the other transport's port closed.
  Provider only(const Responder& r) {
    // With the other port closed, an answer can have come only over the transport under test.
    Provider p = r.provider();
    (GetParam() == Protocol::kTls ? p.https_port : p.tls_port) = test::dns::closed_port();
    return p;
  }
  std::size_t used(const Responder& r) {
    return GetParam() == Protocol::kTls ? r.tls_queries() : r.https_queries();
  }
};

TEST_P(TransportTest, AnswersBothFamiliesAsPortZeroSocketAddresses) {
  Responder r(test_ca());
  r.add("host.test", ip("192.0.2.10"));
  r.add("host.test", ip("2001:db8::10"));
  auto resolver = DnsResolver::with_settings(settings_for({only(r)}));

  auto got = run(resolver.resolve("host.test"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, UnorderedElementsAre(SocketAddress{ip("192.0.2.10"), 0},
                                         SocketAddress{ip("2001:db8::10"), 0}));
  EXPECT_EQ(used(r), 2u);  // A and AAAA
  // The total equals this transport's count, so nothing reached the responder over the other one.
  EXPECT_EQ(r.queries(), used(r));
}

TEST_P(TransportTest, RefusesServersWhoseCertificateDoesNotCheckOut) {
  Responder r(test_ca());
  r.add("host.test", ip("192.0.2.10"));
  const TestCa stranger("Some Other CA");
  const std::string stranger_path = write_temp("stranger.pem", stranger.cert_pem());

  // Each case breaks one thing: the first trusts a foreign authority but keeps the right name, the
  // second trusts the right authority but expects a name the certificate lacks.
  struct Case {
    const char* what;
    std::string trust_store;
    std::string tls_name;
  } cases[] = {
      {"untrusted issuer", stranger_path, "dns.test"},
      {"name mismatch", ca_path_, "other.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Provider p = only(r);
    p.tls_name = c.tls_name;
    Settings s = settings_for({p});
    s.trust_store = c.trust_store;
    auto got = run(DnsResolver::with_settings(s).resolve_str("host.test"));
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind, ResolveError::Kind::kResolveError);
    EXPECT_EQ(got.error().dns->kind, DnsError::Kind::kIo) << got.error().message();
  }
  EXPECT_EQ(r.queries(), 0u);  // no query leaves before the server is verified
  std::filesystem::remove(stranger_path);
}

INSTANTIATE_TEST_SUITE_P(Dns,
                         TransportTest,
                         ::testing::Values(Protocol::kTls, Protocol::kHttps),
                         [](const auto& info) {
                           // This suffix makes the two runs readable in test output, in place of
                           // bare indexes.
                           return info.param == Protocol::kTls ? "OverTls" : "OverHttps";
                         });

// --- DNS failures --------------------------------------------------------------

// A reply without addresses is an answer, not a failure of DNS: it is not
// warned about. A server that cannot be reached is. The table is asked after both.
TEST_F(ResolverTest, OnlyFailuresToGetAnAnswerAreWarnedAbout) {
  // `rcode` is compared only for kNoRecordsFound, so the 0 in the unreachable row is not checked.
  // In the other rows it is the DNS response code: 3 for no such name, 0 for success with no
  // records, 2 for server failure.
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: no server can be reached
    DnsError::Kind kind;
    std::uint8_t rcode;
    bool warned;
  } cases[] = {
      {"nxdomain", Mode::kNxDomain, DnsError::Kind::kNoRecordsFound, 3, false},
      {"empty answer", Mode::kNoRecords, DnsError::Kind::kNoRecordsFound, 0, false},
      {"servfail", Mode::kServFail, DnsError::Kind::kNoRecordsFound, 2, false},
      {"unreachable", std::nullopt, DnsError::Kind::kIo, 0, true},
  };
  Responder r(test_ca());
  Provider closed = r.provider();
  closed.tls_port = closed.https_port = test::dns::closed_port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode)
      r.set_mode(*c.mode);
    // A new resolver per case keeps a result cached under one mode from answering the next.
    auto resolver = DnsResolver::with_settings(settings_for({c.mode ? r.provider() : closed}));
    // A capture of its own per case keeps the warning count of 1 below from including lines of
    // earlier cases.
    const log::CapturedLines logs;
    auto got = run(resolver.resolve_str("gone.test"));
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind, ResolveError::Kind::kResolveError);
    EXPECT_EQ(got.error().dns->kind, c.kind) << got.error().message();
    if (c.kind == DnsError::Kind::kNoRecordsFound) {
      EXPECT_EQ(got.error().response_code(), c.rcode);
    }

    const std::string warning = "[dns] primary DNS failed w/ error: " + got.error().dns->message();
    const auto lines = logs.lines();
    // Matching the prefix rather than the full text catches a warning with any wording after it,
    // which matters for the cases that must have none.
    auto warn_at = std::find_if(lines.begin(), lines.end(), [&](const log::Line& l) {
      return l.level == log::Level::kWarn && l.text.starts_with("[dns] primary DNS failed");
    });
    auto static_at = std::find_if(lines.begin(), lines.end(), [](const log::Line& l) {
      return l.level == log::Level::kDebug && l.text == "[dns] checking static";
    });
    ASSERT_NE(static_at, lines.end());
    if (!c.warned) {
      // The streamed text is evaluated only if the check fails, and then `warn_at` points at a
      // real line, so the end iterator is not dereferenced.
      EXPECT_EQ(warn_at, lines.end()) << warn_at->text;
      continue;
    }
    ASSERT_NE(warn_at, lines.end());
    EXPECT_EQ(warn_at->text, warning);
    // Both iterators point into the one copy held in `lines`, which is what makes comparing their
    // order valid: the warning comes before the table is asked.
    EXPECT_LT(warn_at, static_at);
    EXPECT_EQ(count_lines(logs, log::Level::kWarn, warning), 1u);
  }
}

TEST_F(ResolverTest, NxDomainTextNamesTheQuestion) {
  Responder r(test_ca());
  r.set_mode(Mode::kNxDomain);
  auto got = run(DnsResolver::with_settings(settings_for({r.provider()})).resolve_str("gone.test"));
  ASSERT_FALSE(got);
  // The question is shown as a full name with its closing dot and record type, so "gone.test"
  // appears as "gone.test. A".
  EXPECT_EQ(got.error().message(),
            "dns resolver error: no records found for gone.test. A, response code: "
            "Non-Existent Domain");
}

TEST_F(ResolverTest, RepliesToAnotherQuestionAreRejected) {
  Responder r(test_ca());
  r.set_mode(Mode::kWrongName);
  auto got =
      run(DnsResolver::with_settings(settings_for({r.provider()})).resolve_str("asked.test"));
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind, ResolveError::Kind::kResolveError);
  // The error kind separates a reply that arrived but did not fit the question from a server that
  // could not be reached (kIo) or had no records (kNoRecordsFound).
  EXPECT_EQ(got.error().dns->kind, DnsError::Kind::kProto) << got.error().message();
}

// --- the chain -------------------------------------------------------------------

TEST_F(ResolverTest, DnsAnswerWinsOverTheTable) {
  Responder r(test_ca());
  r.add("api.test", ip("192.0.2.50"));
  // The table holds a different address for the same name, so the result shows which source
  // answered.
  auto resolver = DnsResolver::with_settings(
      settings_for({r.provider()}, {{"api.test", {ip("198.51.100.1")}}}));
  auto got = run(resolver.resolve_str("api.test"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAreArray({ip("192.0.2.50")}));
}

TEST_F(ResolverTest, TableAnswersAfterDnsFailsAndSparesDnsFor1800Seconds) {
  Responder r(test_ca());
  r.set_mode(Mode::kServFail);
  const std::vector<IpAddress> table = {ip("198.51.100.3"), ip("198.51.100.1"), ip("2001:db8::3")};
  auto resolver = DnsResolver::with_settings(settings_for({r.provider()}, {{"api.test", table}}));

  auto got = run(resolver.resolve_str("api.test"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, table);  // table order, not shuffled
  // The count after the first lookup is the baseline: an equal count later means the table
  // answered without DNS, a higher one that DNS was asked again.
  const std::size_t asked = r.queries();
  EXPECT_GT(asked, 0u);

  // One nanosecond short of the limit, the record still holds. The 1 ns step further down brings
  // its age to exactly 1800 s, which already counts as expired.
  advance(1800s - 1ns);
  r.set_mode(Mode::kSilent);  // even an unreachable DNS costs nothing now
  EXPECT_EQ(run(resolver.resolve_str("api.test")), table);
  EXPECT_EQ(r.queries(), asked);

  advance(1ns);  // the record has expired: DNS is tried again
  r.set_mode(Mode::kServFail);
  EXPECT_EQ(run(resolver.resolve_str("api.test")), table);
  EXPECT_GT(r.queries(), asked);

  const std::size_t asked_again = r.queries();
  // Measured from the second answer, not the first: the clock now reads 3600 s less 1 ns, and the
  // record is still good.
  advance(1800s - 1ns);  // refreshed by the second table answer
  EXPECT_EQ(run(resolver.resolve_str("api.test")), table);
  EXPECT_EQ(r.queries(), asked_again);
}

TEST_F(ResolverTest, PositiveAnswersStayCachedAtLeast1800Seconds) {
  Responder r(test_ca());
  // The 60 s lifetime is far below 1800 s, so an answer still cached just before 1800 s shows that
  // short lifetimes are raised to that floor.
  r.add("short.test", ip("192.0.2.60"), /*ttl=*/60);
  r.add("short.test", ip("2001:db8::60"), /*ttl=*/60);
  auto resolver = DnsResolver::with_settings(settings_for({r.provider()}));
  ASSERT_TRUE(run(resolver.resolve_str("short.test")));
  // The first answer wins while the second server's copy may still be on its
  // way, so one lookup accounts for up to two servers times two families.
  constexpr std::size_t kOneLookup = 4;

  advance(1800s - 1ns);
  r.set_mode(Mode::kSilent);  // a lookup that asked DNS now would never finish
  auto cached = run(resolver.resolve_str("SHORT.test"));  // DNS names are case-blind
  ASSERT_TRUE(cached);
  EXPECT_THAT(*cached, UnorderedElementsAre(ip("192.0.2.60"), ip("2001:db8::60")));
  EXPECT_LE(r.queries(), kOneLookup);

  advance(1ns);
  r.set_mode(Mode::kAnswer);
  // Taken after the clock has moved but before the lookup, so the increase belongs to the query
  // made once the cached answer has expired.
  const std::size_t before_expiry = r.queries();
  ASSERT_TRUE(run(resolver.resolve_str("short.test")));
  EXPECT_GT(r.queries(), before_expiry);
}

TEST_F(ResolverTest, DnsAnswersComeShuffled) {
  Responder r(test_ca());
  const std::vector<IpAddress> addrs = {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")};
  for (const auto& a : addrs)
    r.add("many.test", a);
  auto resolver = DnsResolver::with_settings(settings_for({r.provider()}));
  std::set<std::vector<IpAddress>> orders;
  // The clock does not move, so lookups after the first are served from the cache, and differing
  // orders show that cached answers are shuffled too. Three addresses have 6 possible orders, so
  // 40 identical ones in a row would be extremely unlikely from a fair shuffle.
  for (int i = 0; i < 40; ++i) {
    auto got = run(resolver.resolve_str("many.test"));
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, UnorderedElementsAre(addrs[0], addrs[1], addrs[2]));
    orders.insert(*got);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(ResolverTest, LiteralsAnswerThemselvesAndBadNamesAreRefused) {
  Responder r(test_ca());
  auto resolver = DnsResolver::with_settings(settings_for({r.provider()}));
  // DNS limits a label to 63 bytes, so 64 is the shortest one that is too long.
  const std::string long_label = std::string(64, 'a') + ".test";
  struct Case {
    std::string host;
    std::optional<IpAddress> want;
  } cases[] = {
      {"127.0.0.9", ip("127.0.0.9")}, {"[::1]", ip("::1")},
      {"bad..name", std::nullopt},    {"", std::nullopt},
      {long_label, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = run(resolver.resolve_str(c.host));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_THAT(*got, ElementsAreArray({*c.want}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ResolveError::Kind::kInvalidNameError);
      // The refused text is repeated as given, so the empty host yields "invalid name: " with
      // nothing after it.
      EXPECT_EQ(got.error().message(), "invalid name: " + c.host);
    }
  }
  EXPECT_EQ(r.queries(), 0u);
}

// Names under ".invalid" never resolve (RFC 6761): they get "no such name"
// (NXDOMAIN) at once, and no query leaves, even to a server that would answer.
TEST_F(ResolverTest, InvalidDomainNamesGetNoSuchNameWithoutAQuery) {
  Responder r(test_ca());
  // The responder knows these names and would answer them, so a failure below comes from the
  // resolver itself. "invalid.test" checks that only the last label counts, not the first.
  for (const char* name : {"validator.zel.invalid", "invalid", "invalid.test"})
    r.add(name, ip("192.0.2.77"));
  auto resolver = DnsResolver::with_settings(settings_for({r.provider()}));
  struct Case {
    std::string host;
    // The expected question keeps the caller's letter case and ends in exactly one dot: it is
    // added to "invalid" but not doubled on "Front.ZEL.Invalid.".
    std::optional<std::string> asked_as;  // none: resolves
  } cases[] = {
      {"validator.zel.invalid", "validator.zel.invalid."},
      {"Front.ZEL.Invalid.", "Front.ZEL.Invalid."},
      {"invalid", "invalid."},
      {"invalid.test", std::nullopt},
  };
  // The order of the cases matters: "invalid.test" does send queries, so it must come last or the
  // zero count inside the loop would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const log::CapturedLines logs;
    auto got = run(resolver.resolve_str(c.host));
    if (!c.asked_as) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_THAT(*got, ElementsAreArray({ip("192.0.2.77")}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().response_code(), 3);
    EXPECT_EQ(got.error().message(), "dns resolver error: no records found for " + *c.asked_as +
                                         " A, response code: Non-Existent Domain");
    for (const auto& l : logs.lines())
      EXPECT_NE(l.level, log::Level::kWarn) << l.text;
    EXPECT_EQ(r.queries(), 0u);
  }
  EXPECT_GT(r.queries(), 0u);  // invalid.test was asked for
}

// --- the overall limit -------------------------------------------------------------

class OverallLimitTest : public ResolverTest, public ::testing::WithParamInterface<bool> {};

// The timeline is 0 to 6 s on the first server, whose queries then time out, and 6 to 10 s on the
// second, whose queries would run until 12 s. The overall limit cuts in at 10 s, after which the
// table gets its turn.
TEST_P(OverallLimitTest, MuteServersCostTenSecondsThenTheTableOrTimeout) {
  const bool in_table = GetParam();
  Responder first(test_ca());
  Responder second(test_ca());
  first.set_mode(Mode::kSilent);
  second.set_mode(Mode::kSilent);
  Settings s = settings_for({first.provider(), second.provider()});
  if (in_table)
    s.static_addrs = {{"mute.test", {ip("198.51.100.9")}}};
  // 6 s per query puts the second pair of servers mid-query when 10 s are up.
  s.options.timeout = 6s;
  auto resolver = DnsResolver::with_settings(s);

  auto result = start(resolver.resolve_str("mute.test"));
  // Waiting for all four queries makes sure the lookup is under way before virtual time moves;
  // advancing earlier could skip time that the lookup had not begun to count.
  ASSERT_TRUE(drive([&] { return first.queries() >= 4; }));  // A and AAAA, over TLS and HTTPS
  advance(6s);
  ASSERT_TRUE(drive([&] { return second.queries() >= 4; }));
  // 6 s plus 4 s less 1 ns is just short of the limit, so the lookup must still be pending; the
  // next nanosecond ends it.
  advance(4s - 1ns);
  EXPECT_FALSE(result->has_value());
  advance(1ns);
  ASSERT_TRUE(drive([&] { return result->has_value(); }));

  if (in_table) {
    EXPECT_THAT(**result, ::testing::Optional(ElementsAreArray({ip("198.51.100.9")})));
  } else {
    ASSERT_FALSE(**result);
    // Without a table entry the error is kTimeout, distinct from the kResolveError given when a
    // single query times out.
    EXPECT_EQ((*result)->error().kind, ResolveError::Kind::kTimeout);
    EXPECT_EQ((*result)->error().message(), "high level lookup timed out");
  }
  // Reaching the overall limit is not logged as a DNS failure, and neither is the first server's
  // timeout on the way there.
  for (const auto& l : logs_.lines())
    EXPECT_NE(l.level, log::Level::kWarn) << l.text;
}

INSTANTIATE_TEST_SUITE_P(Dns, OverallLimitTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "HostInTable" : "HostUnknown";
});

TEST_F(ResolverTest, OneMuteQueryTimesOutAfterFiveSeconds) {
  Responder r(test_ca());
  r.set_mode(Mode::kSilent);
  auto resolver = DnsResolver::with_settings(settings_for({r.provider()}));
  auto result = start(resolver.resolve_str("mute.test"));
  // One server gets four queries: two address families over two transports.
  ASSERT_TRUE(drive([&] { return r.queries() >= 4; }));
  // The settings leave the query timeout at its default, which this pins to 5 s. With a single
  // server the lookup ends there, before the 10 s overall limit, so the error is the DNS one.
  advance(5s - 1ns);
  EXPECT_FALSE(result->has_value());
  advance(1ns);
  ASSERT_TRUE(drive([&] { return result->has_value(); }));
  ASSERT_FALSE(**result);
  ASSERT_EQ((*result)->error().kind, ResolveError::Kind::kResolveError);
  EXPECT_EQ((*result)->error().message(), "dns resolver error: request timed out");
}

// --- building the resolver -------------------------------------------------------------

TEST_F(ResolverTest, FreshDefaultRecordsShareOneBuild) {
  // The process-wide resolver outlives this test, so it gets a clock that does too.
  static runtime::VirtualClock shared_clock;
  // Static like the clock, because the process-wide resolver keeps this responder's ports in its
  // settings.
  static Responder r(test_ca());
  r.add("gw.test", ip("192.0.2.70"));
  r.add("gw.test", ip("2001:db8::70"));
  Settings s = settings_for({r.provider()});
  s.clock = &shared_clock;
  // Must come before the first default-constructed resolver is used, since that use triggers the
  // shared build.
  set_process_settings(s);

  // Both lookups are started before the loop is driven, so the two separate records compete for
  // the first build; the log counts below show that it happened once.
  auto a = start(DnsResolver().resolve_str("gw.test"));
  auto b = start(DnsResolver().resolve_str("gw.test"));
  ASSERT_TRUE(drive([&] { return a->has_value() && b->has_value(); }));
  for (const auto* got : {&**a, &**b}) {
    ASSERT_TRUE(*got);
    EXPECT_THAT(**got, UnorderedElementsAre(ip("192.0.2.70"), ip("2001:db8::70")));
  }
  EXPECT_EQ(count_lines(logs_, log::Level::kInfo, "[dns] building new configured resolver"), 1u);
  EXPECT_EQ(count_lines(logs_, log::Level::kDebug, "[dns] Initializing shared DNS resolver"), 1u);

  // A third record answers from the shared answer cache: with the server mute,
  // a lookup that asked DNS would not finish.
  r.set_mode(Mode::kSilent);
  EXPECT_TRUE(run(DnsResolver().resolve_str("gw.test")));
}

TEST_F(ResolverTest, FailedBuildIsReportedAndRetriedByTheNextLookup) {
  Responder r(test_ca());
  r.add("gw.test", ip("192.0.2.80"));
  const std::string later = ca_path_ + ".later";
  Settings s = settings_for({r.provider()}, {{"gw.test", {ip("198.51.100.80")}}});
  s.trust_store = later;  // not there yet
  // Both lookups borrow this one record, so the second is a retry on the same settings, not a
  // fresh start.
  const DnsResolver root = DnsResolver::with_settings(s);

  // Creating the record did not fail despite the absent trust store; the error appears with the
  // first lookup, which is when the resolver is built.
  auto got = run(DnsResolver::borrowing(root).resolve_str("gw.test"));
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind, ResolveError::Kind::kResolveError);
  EXPECT_EQ(got.error().dns->kind, DnsError::Kind::kBuild);  // the table is not asked either

  std::filesystem::copy_file(ca_path_, later);
  auto again = run(DnsResolver::borrowing(root).resolve_str("gw.test"));
  std::filesystem::remove(later);
  EXPECT_THAT(again, ::testing::Optional(ElementsAreArray({ip("192.0.2.80")})));
  // The line is logged once per attempt: one for the failed build and one for the retry.
  EXPECT_EQ(count_lines(logs_, log::Level::kInfo, "[dns] building new configured resolver"), 2u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::dns
