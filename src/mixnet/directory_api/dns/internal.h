// Pieces of the encrypted-DNS resolver shared by its .cc files: the wire
// format, the two transports, the answer cache and the lookup engine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mixnet/directory_api/dns/dns.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::directory_api::dns::internal {

using Wire = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeNxDomain = 3;

// The host as an absolute DNS name ("example.org."), or nothing when it is not
// a valid name.
std::optional<std::string> absolute_name(std::string_view host);

Wire build_query(const std::string& fqdn, std::uint16_t qtype, std::uint16_t id, bool edns0);

// A reply that answers our question: its code and the addresses of the asked
// type with the smallest TTL among them.
struct Answer {
  std::uint8_t rcode = 0;
  std::vector<IpAddress> addrs;
  std::uint32_t min_ttl = 0;
};
std::expected<Answer, DnsError> parse_answer(std::span<const std::uint8_t> wire,
                                             std::uint16_t id,
                                             const std::string& fqdn,
                                             std::uint16_t qtype);

std::string type_name(std::uint16_t qtype);

struct TlsClient;
std::expected<std::shared_ptr<TlsClient>, DnsError> make_tls_client(
    const std::optional<std::string>& trust_store);

// RFC 7858: one TLS connection per query, two-byte length framing.
boost::asio::awaitable<std::expected<Wire, DnsError>> exchange_tls(NameServer server,
                                                                   std::shared_ptr<TlsClient> tls,
                                                                   Wire query);
// RFC 8484: POST of application/dns-message on a curl handle of its own,
// pinned to the server's address and checked against its TLS name.
boost::asio::awaitable<std::expected<Wire, DnsError>> exchange_https(NameServer server,
                                                                     std::shared_ptr<TlsClient> tls,
                                                                     Wire query);
// The DNS message of a finished DNS-over-HTTPS exchange: status 200 and the
// dns-message media type, or the error.
std::expected<Wire, DnsError> https_reply(long status, std::string_view type, std::string_view body);

// Positive answers by (lower-cased name, type), least recently used out first.
class AnswerCache {
 public:
  explicit AnswerCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<std::vector<IpAddress>> get(const std::string& key, runtime::Instant now);
  void put(const std::string& key, std::vector<IpAddress> addrs, runtime::Instant expires_at);

 private:
  struct Record {
    std::string key;
    std::vector<IpAddress> addrs;
    runtime::Instant expires_at;
  };
  std::mutex mutex_;
  std::size_t capacity_;
  std::list<Record> order_;  // most recent first
  std::unordered_map<std::string, std::list<Record>::iterator> index_;
};

// The encrypted-DNS resolver. Safe for concurrent lookups; shared by handle.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::expected<std::shared_ptr<Engine>, DnsError> build(std::vector<NameServer> servers,
                                                                ResolverOptions options,
                                                                const Settings& settings);

  // Addresses of a host name (an IP literal answers itself).
  boost::asio::awaitable<std::expected<std::vector<IpAddress>, DnsError>> lookup_ip(
      std::string fqdn);

  const std::vector<NameServer>& servers() const { return servers_; }

 private:
  Engine(std::vector<NameServer> servers,
         ResolverOptions options,
         runtime::Clock& clock,
         std::shared_ptr<TlsClient> tls);

  boost::asio::awaitable<std::expected<std::vector<IpAddress>, DnsError>> query(
      std::string fqdn,
      std::uint16_t qtype);
  static boost::asio::awaitable<std::expected<Answer, DnsError>> ask(std::shared_ptr<Engine> self,
                                                                     NameServer server,
                                                                     std::string fqdn,
                                                                     std::uint16_t qtype);

  std::vector<NameServer> servers_;
  ResolverOptions options_;
  runtime::Clock* clock_;
  std::shared_ptr<TlsClient> tls_;
  AnswerCache cache_;
};

// The slots of a DnsResolver record: filled at most once each, shared by copies.
struct Slots {
  explicit Slots(std::shared_ptr<const Settings> s) : settings(std::move(s)) {}
  std::shared_ptr<const Settings> settings;
  runtime::Mutex<> build_lock;  // held across a build so concurrent callers wait for it
  std::mutex mutex;
  std::shared_ptr<Engine> engine;
  std::optional<StaticResolver> static_table;
};

}  // namespace tolvenmark::mixnet::directory_api::dns::internal
