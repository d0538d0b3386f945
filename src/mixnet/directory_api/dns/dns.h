// Layered name resolution for the directory client and the gateway link: a
// short-lived cache of table answers, encrypted DNS (DNS over TLS and over
// HTTPS) under one overall limit, then the built-in address table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::directory_api::dns {

using IpAddress = boost::asio::ip::address;
using namespace std::chrono_literals;

// What the HTTP client's resolver hook hands back; the port is always 0, the
// client connects on the request URL's port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// An error of the encrypted-DNS resolver itself.
struct DnsError {
  enum class Kind {
    kNoRecordsFound,  // an answer without addresses; `response_code` tells why
    kTimeout,         // one query to one name server took too long
    kIo,              // connect, TLS (certificate checks included) or HTTP failure
    kProto,           // a reply that is not a well-formed answer to our question
    kNoConnections,   // no name server to ask
    kBuild,           // the resolver could not be set up (trust store)
  };
  Kind kind = Kind::kIo;
  std::string query;               // kNoRecordsFound: "name. TYPE"
  std::uint8_t response_code = 0;  // kNoRecordsFound: RFC 1035 RCODE (3 = NXDOMAIN)
  std::string detail;              // kIo, kProto, kBuild

  static DnsError of(Kind kind, std::string detail = {});
  static DnsError no_records(std::string query, std::uint8_t response_code);
  std::string message() const;
  std::string debug() const;
};

struct ResolveError {
  enum class Kind { kInvalidNameError, kResolveError, kTimeout, kStaticLookupMiss };
  Kind kind = Kind::kResolveError;
  std::string name;             // kInvalidNameError: the rejected host text
  std::optional<DnsError> dns;  // kResolveError
  std::optional<common::ErrorSource> source;

  static ResolveError invalid_name(std::string name);
  static ResolveError resolver(DnsError e);
  static ResolveError timeout();
  static ResolveError static_lookup_miss();

  std::string message() const;
  std::string debug() const;
  // The DNS response code when DNS answered without addresses.
  std::optional<std::uint8_t> response_code() const;
};

enum class Protocol { kTls, kHttps };

// One operator of public encrypted DNS. Ports are settings so tests can run a
// responder on 127.0.0.1.
struct Provider {
  std::string tls_name;
  std::vector<IpAddress> addresses;  // two IPv4, then two IPv6
  std::string http_path = "/dns-query";
  std::uint16_t tls_port = 853;
  std::uint16_t https_port = 443;
};

// Quad9 then Cloudflare.
std::vector<Provider> default_providers();

struct NameServer {
  IpAddress address;
  std::uint16_t port = 0;
  Protocol protocol = Protocol::kTls;
  std::string tls_name;
  std::string http_path;  // kHttps only
  std::string debug() const;
};

// Per provider: one DNS-over-TLS entry per address, then one DNS-over-HTTPS
// entry per address.
std::vector<NameServer> name_servers_for(const std::vector<Provider>& providers);
std::vector<NameServer> filter_ipv4(std::vector<NameServer> servers);

enum class LookupIpStrategy { kIpv4Only, kIpv6Only, kIpv4AndIpv6 };

struct ResolverOptions {
  runtime::Duration timeout = 5s;  // one query to one name server
  unsigned retries = 2;            // extra attempts of a failed query per name server
  runtime::Duration positive_min_ttl = 0s;
  runtime::Duration positive_max_ttl = 24h;
  std::size_t cache_size = 8192;
  std::size_t num_concurrent_reqs = 2;  // name servers asked at once
  LookupIpStrategy ip_strategy = LookupIpStrategy::kIpv4AndIpv6;
  bool edns0 = true;
  std::string debug() const;
};

// The library defaults with our three choices: 5 s per query, no retries,
// positive answers kept at least 1800 s.
ResolverOptions configured_options();

struct StaticEntry {
  std::string host;
  std::vector<IpAddress> addrs;
};
using StaticTable = std::vector<StaticEntry>;

// The deployment's built-in table: the directory API host, the operator's
// second web host, the CDN front doors and cover names, the statistics API and
// the chain RPC host, in that order. This build ships none.
StaticTable default_static_addrs();

struct Settings {
  std::vector<Provider> providers = default_providers();
  // PEM file of the certification authorities to trust; none: the system's.
  std::optional<std::string> trust_store;
  StaticTable static_addrs = default_static_addrs();
  ResolverOptions options = configured_options();
  runtime::Duration overall_timeout = 10s;
  runtime::Clock* clock = &runtime::Clock::system();
};

// Settings that the process-wide shared resolver is built from; takes effect
// only before its first use.
void set_process_settings(Settings settings);

// A name under the top-level domain "invalid" (RFC 6761), which never
// resolves; letters in any case, a final dot allowed.
bool never_resolves(std::string_view host);

// The built-in table and the 1800 s cache of answers taken from it. Copies
// share both.
class StaticResolver {
 public:
  static constexpr runtime::Duration kTtl = 1800s;

  explicit StaticResolver(runtime::Clock& clock = runtime::Clock::system());
  StaticResolver with_fallback(const StaticTable& table) &&;

  // A fresh cached answer, in table order.
  std::optional<std::vector<IpAddress>> pre_resolve(std::string_view name) const;
  // The table's answer, recorded in the cache; kStaticLookupMiss otherwise.
  std::expected<std::vector<IpAddress>, ResolveError> resolve(std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace internal {
class Engine;
struct Slots;
}  // namespace internal

// Cheap to make and to copy; copies share their built resolvers.
class DnsResolver {
 public:
  // Overall limit 10 s, empty slots, borrowing the process-wide shared
  // resolver's encrypted DNS and static table.
  DnsResolver();
  // Builds resolvers of its own from `settings`.
  static DnsResolver with_settings(Settings settings);
  // A fresh record that borrows from `shared` as DnsResolver() does from the
  // process-wide one.
  static DnsResolver borrowing(const DnsResolver& shared);

  // IP addresses of `hostname`: shuffled when DNS answered, in table order
  // when the table did.
  boost::asio::awaitable<std::expected<std::vector<IpAddress>, ResolveError>> resolve_str(
      std::string hostname) const;
  // The HTTP client's resolver hook: the same chain, as socket addresses.
  boost::asio::awaitable<std::expected<std::vector<SocketAddress>, ResolveError>> resolve(
      std::string name) const;

  runtime::Duration overall_timeout() const;

 private:
  friend const DnsResolver& shared_resolver();
  DnsResolver(runtime::Duration overall_timeout,
              std::shared_ptr<internal::Slots> slots,
              bool use_shared,
              std::shared_ptr<internal::Slots> root);

  // The chain runs on a copy, so a temporary record may start a lookup.
  static boost::asio::awaitable<std::expected<std::vector<IpAddress>, ResolveError>> chain(
      DnsResolver self,
      std::string hostname);
  const Settings& settings() const;
  boost::asio::awaitable<std::expected<std::shared_ptr<internal::Engine>, ResolveError>> primary()
      const;
  StaticResolver static_fallback() const;

  runtime::Duration overall_timeout_;
  std::shared_ptr<internal::Slots> slots_;
  bool use_shared_;
  // Where a shared-mode record borrows from; empty: the process-wide resolver.
  std::shared_ptr<internal::Slots> root_;
};

// SHARED_RESOLVER: made on first use from the process settings, lives until
// the process ends.
const DnsResolver& shared_resolver();

}  // namespace tolvenmark::mixnet::directory_api::dns
