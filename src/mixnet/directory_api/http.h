// The inner HTTP client: libcurl's multi interface driven from the runtime's
// io_context, with names resolved by a pluggable resolver (the layered DNS
// resolver in production) and redirects followed here so every hop is resolved
// the same way. Its error model (TransportError) is what the directory client's
// host rotation classifies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "mixnet/directory_api/dns/dns.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::directory_api {

// Header fields in arrival order; names lower-case.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string_view> header_value(const HeaderMap& headers, std::string_view name);
// Replaces every field named `name` (any case) by one with `value`.
void set_header(HeaderMap& headers, std::string_view name, std::string value);
// {"content-type": "text/html", ...}
std::string headers_debug(const HeaderMap& headers);

// "403 Forbidden"; a number without a standard reason: "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// UTF-8 with malformed sequences replaced by U+FFFD.
std::string utf8_lossy(common::ByteSpan bytes);

// Valid as an HTTP field value: no byte below 32 other than tab, and no 127.
bool is_valid_header_value(std::string_view value);

namespace internal {
// One header line as libcurl hands it to the client (status line, field or the
// blank line that ends a head): only the head of the last response is kept.
void read_header_line(std::string_view line, long& status, bool& head_complete,
                      HeaderMap& headers);
}  // namespace internal

// One cause under a transport error, direct cause first.
struct TransportCause {
  enum class Kind { kIo, kTls, kResolver, kOther };
  // Kinds of I/O errors, as far as the client tells them apart. kInvalidData and
  // kOther wrap the next cause of the chain.
  enum class IoKind {
    kConnectionRefused,
    kConnectionReset,
    kHostUnreachable,
    kPermissionDenied,
    kTimedOut,
    kInvalidData,
    kOther,
    kUncategorized,
  };
  Kind kind = Kind::kOther;
  IoKind io = IoKind::kUncategorized;
  std::optional<dns::ResolveError> resolve;
  std::string text;

  static TransportCause io_error(IoKind kind, std::string text);
  // An operating-system error number as an I/O error ("Connection refused (os error 111)").
  static TransportCause os_error(int error_number);
  static TransportCause tls(std::string text);
  static TransportCause resolver(dns::ResolveError e);
  static TransportCause other(std::string text);
};

// An error of the inner HTTP client.
struct TransportError {
  enum class Class { kBuilder, kRequest, kRedirect, kStatus, kBody, kDecode };
  Class cls = Class::kRequest;
  bool connect = false;  // no connection could be made
  bool timeout = false;
  std::optional<std::string> url = {};       // the request URL; for redirect errors where it failed
  std::optional<std::uint16_t> status = {};  // kStatus only
  std::string text = {};
  std::vector<TransportCause> causes = {};

  std::string message() const { return text; }
  std::string debug() const;
};

// Whether a failure to send concerns the host, so that the next attempt should go
// elsewhere: time-outs, and for connection and sending failures a refused, reset or
// unreachable connection, a TLS failure or NXDOMAIN within the first 4 causes.
bool failure_concerns_host(const TransportError& e);

class Response {
 public:
  Response() = default;
  Response(std::uint16_t status,
           HeaderMap headers,
           std::string url,
           common::Bytes body,
           std::optional<TransportError> body_error = std::nullopt)
      : status_(status),
        headers_(std::move(headers)),
        url_(std::move(url)),
        body_(std::move(body)),
        body_error_(std::move(body_error)) {}

  std::uint16_t status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }
  // The final URL, after redirects.
  const std::string& url() const { return url_; }
  // The declared body length, when known exactly.
  std::optional<std::uint64_t> content_length() const;
  bool body_known_empty() const;
  // The whole body, or the error that broke it off.
  std::expected<common::Bytes, TransportError> bytes() &&;
  // The body as UTF-8, malformed sequences replaced by U+FFFD.
  std::expected<std::string, TransportError> text() &&;

 private:
  std::uint16_t status_ = 0;
  HeaderMap headers_;
  std::string url_;
  common::Bytes body_;
  std::optional<TransportError> body_error_;
};

using IpAddress = boost::asio::ip::address;
// Name resolution as the inner client uses it.
using ResolveFn =
    std::function<boost::asio::awaitable<std::expected<std::vector<IpAddress>, dns::ResolveError>>(
        std::string host)>;

// A resolver over one new layered resolver record (DnsResolver()).
ResolveFn layered_resolver();
// A resolver that asks `resolver` (for a resolver built with its own settings).
ResolveFn resolver_from(dns::DnsResolver resolver);

struct InnerClientConfig {
  bool gzip = false;
  bool brotli = false;
  bool zstd = false;
  bool deflate = false;
  std::optional<runtime::Duration> total_timeout;  // the whole exchange, redirects included
  // Making each connection, within the total: an address that never answers fails
  // before the whole budget is spent.
  std::optional<runtime::Duration> connect_timeout;
  std::optional<std::string> default_user_agent;   // sent when a request has none
  ResolveFn resolver;                              // empty: libcurl resolves (only for tests)
  std::optional<std::string> ca_file;              // extra certification authorities (PEM file)
  unsigned max_redirects = 10;
};

namespace registry {

struct ConfigRecord {
  std::int32_t priority = 0;
  std::function<InnerClientConfig(InnerClientConfig)> apply;
};

// Adds a record; call at start-up, before any client is built.
void register_record(ConfigRecord record);
// The default configuration with every record applied in ascending priority.
InnerClientConfig default_builder();

}  // namespace registry

// An unsent request; copies are cheap enough to make one per attempt.
struct Request {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  std::optional<common::Bytes> body;
  bool body_is_stream = false;
  std::shared_ptr<class InnerClient> client;
};

class InnerClient : public std::enable_shared_from_this<InnerClient> {
 public:
  static std::expected<std::shared_ptr<InnerClient>, TransportError> build(
      InnerClientConfig config);
  ~InnerClient();

  const InnerClientConfig& config() const { return config_; }

  // Sends the request on the calling coroutine's io_context, follows redirects and
  // reads the whole body. A response of any status is a response; a body that
  // broke off is kept inside it. Terminal cancellation aborts the transfer.
  boost::asio::awaitable<std::expected<Response, TransportError>> execute(Request request);

  struct Engines;

 private:
  explicit InnerClient(InnerClientConfig config);
  InnerClientConfig config_;
  std::unique_ptr<Engines> engines_;
};

// SHARED_CLIENT: built on first use from registry::default_builder() with a fresh
// layered resolver, then shared by every client without one of its own. A failed
// build is reported to that use and tried again by the next.
std::expected<std::shared_ptr<InnerClient>, TransportError> shared_client();

}  // namespace tolvenmark::mixnet::directory_api
