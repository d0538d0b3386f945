// The built-in table and its 1800 s answer cache, on a virtual clock.
#include <gtest/gtest.h>

#include "mixnet/directory_api/dns/dns.h"

namespace tolvenmark::mixnet::directory_api::dns {
namespace {

// make_address throws on malformed text, so a typo in a test address ends the test with an
// exception instead of comparing against a wrong value.
IpAddress ip(const char* s) {
  return boost::asio::ip::make_address(s);
}

// Virtual time makes both edges of the cache lifetime testable to the nanosecond without waiting.
TEST(StaticResolverTest, AnswersExactNamesAndCachesThemFor1800Seconds) {
  runtime::VirtualClock clock;
  // The RPC host's entry carries both families, IPv4 first.
  const std::vector<IpAddress> rpc = {ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1"),
                                      ip("2001:db8::2")};
  StaticResolver table = StaticResolver(clock).with_fallback({{"rpc.example", rpc}});

  EXPECT_FALSE(table.pre_resolve("rpc.example"));  // only table answers are cached
  ASSERT_EQ(table.resolve("rpc.example"), rpc);
  EXPECT_EQ(table.pre_resolve("rpc.example"), rpc);

  const StaticResolver copy = table;  // copies share the cache
  // The bound is exclusive: 1 ns before 1800 s the record is still served, and the next step to
  // exactly 1800 s removes it.
  clock.advance(StaticResolver::kTtl - 1ns);
  EXPECT_EQ(copy.pre_resolve("rpc.example"), rpc);
  clock.advance(1ns);
  EXPECT_FALSE(copy.pre_resolve("rpc.example"));

  // The second lookup happens at 1800 s, so the read below falls at 3600 s less 1 ns. It would
  // miss if expiry still counted from the first lookup.
  ASSERT_TRUE(table.resolve("rpc.example"));  // refreshes the record
  clock.advance(StaticResolver::kTtl - 1ns);
  EXPECT_EQ(table.pre_resolve("rpc.example"), rpc);
}

TEST(StaticResolverTest, NamesMatchByteForByte) {
  runtime::VirtualClock clock;
  StaticResolver table = StaticResolver(clock).with_fallback({{"api.example", {ip("192.0.2.7")}}});
  // Each variant differs from the stored name in one way: letter case, a trailing dot, a trailing
  // space, or nothing at all. A miss on each shows that the lookup neither folds case nor trims,
  // and that an empty name is an ordinary miss.
  for (const char* name : {"API.example", "api.example.", "api.example ", ""}) {
    auto r = table.resolve(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ResolveError::Kind::kStaticLookupMiss);
    EXPECT_EQ(r.error().message(), "hostname not found in static lookup table");
    // A failed lookup must leave no record behind, or this would return a cached answer.
    EXPECT_FALSE(table.pre_resolve(name));
  }
}

TEST(NameServerConfigTest, DefaultProvidersGiveEightIpv4ServersInOrder) {
  const auto servers = filter_ipv4(name_servers_for(default_providers()));
  struct Want {
    const char* address;
    std::uint16_t port;
    Protocol protocol;
    const char* name;
  };
  const Want want[] = {
      {"9.9.9.9", 853, Protocol::kTls, "dns.quad9.net"},
      {"149.112.112.112", 853, Protocol::kTls, "dns.quad9.net"},
      {"9.9.9.9", 443, Protocol::kHttps, "dns.quad9.net"},
      {"149.112.112.112", 443, Protocol::kHttps, "dns.quad9.net"},
      {"1.1.1.1", 853, Protocol::kTls, "cloudflare-dns.com"},
      {"1.0.0.1", 853, Protocol::kTls, "cloudflare-dns.com"},
      {"1.1.1.1", 443, Protocol::kHttps, "cloudflare-dns.com"},
      {"1.0.0.1", 443, Protocol::kHttps, "cloudflare-dns.com"},
  };
  // The loop indexes want by the length of servers, so a size mismatch has to stop the test before
  // it reads past the array.
  ASSERT_EQ(servers.size(), std::size(want));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(servers[i].address, ip(want[i].address));
    EXPECT_EQ(servers[i].port, want[i].port);
    EXPECT_EQ(servers[i].protocol, want[i].protocol);
    EXPECT_EQ(servers[i].tls_name, want[i].name);
    if (servers[i].protocol == Protocol::kHttps) {
      EXPECT_EQ(servers[i].http_path, "/dns-query");
    }
  }

  const ResolverOptions o = configured_options();
  EXPECT_EQ(o.timeout, 5s);
  EXPECT_EQ(o.retries, 0u);
  EXPECT_EQ(o.positive_min_ttl, 1800s);
  EXPECT_EQ(o.ip_strategy, LookupIpStrategy::kIpv4AndIpv6);
  EXPECT_EQ(o.num_concurrent_reqs, 2u);
  EXPECT_EQ(o.cache_size, 8192u);
  EXPECT_TRUE(o.edns0);
  // Before the filter: per provider one TLS entry per address, then one HTTPS entry
  // per address, the IPv6 addresses among them.
  const auto all = name_servers_for(default_providers());
  // Two providers, two protocols and four addresses give 16 entries. Entries 0 to 3 are the first
  // provider's TLS group, with its IPv6 addresses from index 2; entry 7 closes its HTTPS group,
  // and entry 15 is the second provider's last HTTPS address.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all[2].address, ip("2620:fe::fe"));
  EXPECT_EQ(all[2].protocol, Protocol::kTls);
  EXPECT_EQ(all[7].address, ip("2620:fe::9"));
  EXPECT_EQ(all[7].protocol, Protocol::kHttps);
  EXPECT_EQ(all[15].address, ip("2606:4700:4700::1001"));
  EXPECT_TRUE(default_static_addrs().empty());
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::dns
