// The encrypted-DNS providers, the resolver options and the built-in table.
#include <fmt/core.h>

#include "mixnet/directory_api/dns/dns.h"

namespace tolvenmark::mixnet::directory_api::dns {
namespace {

// Supplies the resolver's configuration: the built-in providers, their expansion into individual
// name servers, the option values and the static table. A provider with several addresses becomes
// one server entry per address and protocol, and the list can then be cut down to IPv4. The debug
// texts render these values for the log.
IpAddress ip(const char* text) {
  // This overload throws on malformed text, so the literals below must be valid addresses.
  return boost::asio::ip::make_address(text);
}

}  // namespace

std::vector<Provider> default_providers() {
  return {
      Provider{
          .tls_name = "dns.quad9.net",
          .addresses = {ip("9.9.9.9"), ip("149.112.112.112"), ip("2620:fe::fe"), ip("2620:fe::9")}},
      Provider{.tls_name = "cloudflare-dns.com",
               .addresses = {ip("1.1.1.1"), ip("1.0.0.1"), ip("2606:4700:4700::1111"),
                             ip("2606:4700:4700::1001")}},
  };
}

// Within a provider the TLS entries come before the HTTPS ones. The two default providers with
// four addresses each give 2 x 4 x 2 = 16 servers, of which filter_ipv4 keeps 8.
std::vector<NameServer> name_servers_for(const std::vector<Provider>& providers) {
  std::vector<NameServer> out;
  for (const Provider& p : providers) {
    for (const IpAddress& a : p.addresses)
      out.push_back(NameServer{.address = a,
                               .port = p.tls_port,
                               .protocol = Protocol::kTls,
                               .tls_name = p.tls_name,
                               .http_path = {}});
    for (const IpAddress& a : p.addresses)
      out.push_back(NameServer{.address = a,
                               .port = p.https_port,
                               .protocol = Protocol::kHttps,
                               .tls_name = p.tls_name,
                               .http_path = p.http_path});
  }
  return out;
}

// Works on its own copy and keeps the order of the remaining servers.
std::vector<NameServer> filter_ipv4(std::vector<NameServer> servers) {
  std::erase_if(servers, [](const NameServer& s) { return !s.address.is_v4(); });
  return servers;
}

std::string NameServer::debug() const {
  // The path is printed for HTTPS servers alone, since the TLS entries are built with an empty
  // one.
  return fmt::format("NameServer {{ address: {}:{}, protocol: {}, tls_name: \"{}\"{} }}",
                     address.to_string(), port, protocol == Protocol::kTls ? "tls" : "https",
                     tls_name,
                     protocol == Protocol::kHttps ? fmt::format(", path: \"{}\"", http_path) : "");
}

// Fields not set here keep the defaults of ResolverOptions.
ResolverOptions configured_options() {
  ResolverOptions o;
  o.timeout = 5s;
  o.retries = 0;
  o.positive_min_ttl = 1800s;
  return o;
}

std::string ResolverOptions::debug() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const char* strategy = ip_strategy == LookupIpStrategy::kIpv4Only   ? "Ipv4Only"
                         : ip_strategy == LookupIpStrategy::kIpv6Only ? "Ipv6Only"
                                                                      : "Ipv4AndIpv6";
  // Durations are converted to milliseconds, so 5s prints as 5000ms and 1800s as 1800000ms.
  return fmt::format(
      "ResolverOptions {{ timeout: {}ms, retries: {}, positive_min_ttl: {}ms, "
      "positive_max_ttl: {}ms, cache_size: {}, num_concurrent_reqs: {}, ip_strategy: {}, "
      "edns0: {} }}",
      duration_cast<milliseconds>(timeout).count(), retries,
      duration_cast<milliseconds>(positive_min_ttl).count(),
      duration_cast<milliseconds>(positive_max_ttl).count(), cache_size, num_concurrent_reqs,
      strategy, edns0);
}

// With no entries, a StaticResolver filled from this table misses whatever name it is asked for.
StaticTable default_static_addrs() {
  return {};
}

}  // namespace tolvenmark::mixnet::directory_api::dns
