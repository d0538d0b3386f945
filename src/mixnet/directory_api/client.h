// The directory API client: base URLs with one current, optional CDN fronts,
// host rotation after failures, domain fronting, and the typed GET pipeline.
// Every client without an inner client of its own sends through the shared one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "mixnet/directory_api/error.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/directory_api/response.h"
#include "mixnet/directory_api/span.h"
#include "mixnet/directory_api/url.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::directory_api {

struct UserAgent {
  std::string application;
  std::string version;
  std::string platform;
  std::string commit;
  // "application/version/platform/<first 7 characters of commit>"
  std::string to_string() const;
};

// Only Json and Binary can be chosen through the builder.
enum class SerializationFormat : std::uint8_t { kJson = 0, kBinary = 1, kYaml = 2, kText = 3 };
std::string_view content_type(SerializationFormat format);

enum class FrontPolicy : std::uint8_t { kAlways = 0, kOnRetry = 1, kOff = 2 };

// A fronting policy that several clients may share.
class FrontPolicyHandle {
 public:
  explicit FrontPolicyHandle(FrontPolicy p) : policy_(p) {}
  FrontPolicy get() const {
    std::shared_lock lock(mutex_);
    return policy_;
  }
  void set(FrontPolicy p) {
    std::unique_lock lock(mutex_);
    policy_ = p;
  }

 private:
  mutable std::shared_mutex mutex_;
  FrontPolicy policy_;
};

// SHARED_FRONTING_POLICY: made on first use holding kOff.
std::shared_ptr<FrontPolicyHandle> shared_fronting_policy();

// Fronting state of one client. A copy shares the policy and starts disabled.
class Front {
 public:
  explicit Front(std::shared_ptr<FrontPolicyHandle> policy) : policy_(std::move(policy)) {}
  Front(const Front& o) : policy_(o.policy_) {}
  Front& operator=(const Front& o) {
    policy_ = o.policy_;
    enabled_.store(false, std::memory_order_relaxed);
    return *this;
  }

  bool is_enabled() const;
  void retry_enable() const;
  const std::shared_ptr<FrontPolicyHandle>& policy() const { return policy_; }

 private:
  std::shared_ptr<FrontPolicyHandle> policy_;
  mutable std::atomic<bool> enabled_{false};
};

// An API URL entry of the network details.
struct ApiUrl {
  std::string url;
  std::optional<std::vector<std::string>> front_hosts;
};

// Where a failure that may switch fronting on happened: ("network" | "parse/read",
// the failing URL's text, the error's text).
struct FailureContext {
  std::string where;
  std::string url;
  std::string error;
  std::string debug() const;
};

// SHARED_NETWORK_RECONFIGURATION: the last time the device's network changed.
// Failures of attempts that started before it are not blamed on the host.
void record_network_reconfiguration(runtime::Instant when);
std::optional<runtime::Instant> last_network_reconfiguration();

class Client;

class ClientBuilder {
 public:
  static std::expected<ClientBuilder, HttpClientError> create(std::string_view url);
  static std::expected<ClientBuilder, HttpClientError> create(const Url& url);
  static std::expected<ClientBuilder, HttpClientError> new_with_urls(std::vector<Url> urls);
  static std::expected<ClientBuilder, HttpClientError> new_with_fronted_urls(
      const std::vector<ApiUrl>& api_urls);

  // None: share SHARED_FRONTING_POLICY.
  ClientBuilder& with_fronting(std::optional<FrontPolicy> policy);
  ClientBuilder& with_bincode();
  ClientBuilder& with_user_agent(const UserAgent& user_agent);
  ClientBuilder& with_retry_limit(std::size_t limit);
  // An inner client of this client's own instead of the shared one.
  ClientBuilder& with_inner_config(InnerClientConfig config);
  // Whether an own inner client gets the layered resolver (replacing the
  // configuration's own); on by default.
  ClientBuilder& with_secure_dns(bool on);

  std::expected<Client, HttpClientError> build();

 private:
  explicit ClientBuilder(std::vector<Url> urls)
      : base_urls_(std::move(urls)),
        front_(std::make_shared<FrontPolicyHandle>(FrontPolicy::kOff)) {}

  std::optional<InnerClientConfig> inner_builder_;
  std::vector<Url> base_urls_;
  std::optional<HttpClientError> deferred_error_;
  std::optional<std::string> user_agent_;
  Front front_;
  std::size_t retry_limit_ = 0;
  bool use_secure_dns_ = true;
  SerializationFormat serialization_ = SerializationFormat::kJson;
};

class Client {
 public:
  static std::expected<ClientBuilder, HttpClientError> builder(std::string_view url) {
    return ClientBuilder::create(url);
  }
  static std::expected<ClientBuilder, HttpClientError> builder(const Url& url) {
    return ClientBuilder::create(url);
  }

  // Copies share the current index and the fronting policy; the copy's fronting
  // flag starts off.
  Client(const Client& o);
  Client(Client&& o) noexcept;
  Client& operator=(const Client&) = delete;

  Url current_url() const;
  std::size_t current_index() const { return current_index_->load(std::memory_order_relaxed); }
  std::vector<Url> base_urls() const;
  // Resets the index to 0 and stores the list as given; an empty list is refused
  // and the client keeps its list.
  void change_base_urls(std::vector<Url> urls);
  // Same as current_url().
  Url api_url() const { return current_url(); }

  const Front& front() const { return front_; }
  std::size_t retry_limit() const { return retry_limit_; }
  SerializationFormat serialization() const { return serialization_; }
  const std::optional<std::string>& user_agent() const { return user_agent_; }

  // The request for `path` and `params` under the current base URL, pointed at
  // the host in use, with Accept, Content-Type and User-Agent. Built inside the
  // span "create_request", a child of `parent` when one is given.
  std::expected<Request, HttpClientError> create_request(
      std::string_view method,
      const RequestPath& path,
      const QueryPairs& params,
      std::optional<common::Bytes> body = std::nullopt,
      const DebugSpan* parent = nullptr) const;
  boost::asio::awaitable<std::expected<Response, HttpClientError>> send_request(
      std::string method,
      RequestPath path,
      QueryPairs params,
      std::optional<common::Bytes> body = std::nullopt,
      const DebugSpan* parent = nullptr) const;
  // Sends with the retry limit, rotating hosts after failures that concern them.
  boost::asio::awaitable<std::expected<Response, HttpClientError>> send(Request request) const;

  // Moves to the next front or base URL when `failed` names the host in use.
  void maybe_rotate_hosts(const std::optional<Url>& failed) const;
  void maybe_enable_fronting(const FailureContext& context) const;
  // Points the request at the current base URL, or at its current front with Host
  // naming the API host. Gives the base URL's text and the front host used.
  std::pair<std::string, std::optional<std::string>> apply_hosts_to_req(Request& request) const;

  // Sending, then parsing, inside the span "get_response" (a child of `parent`).
  // The parent lives in a caller that awaits this call, so it outlives it.
  template <ResponseRecord T>
  boost::asio::awaitable<std::expected<T, HttpClientError>> get_response(
      RequestPath path,
      QueryPairs params,
      const DebugSpan* parent = nullptr) const {
    const DebugSpan span(DebugSpan::kHttpTarget, "get_response", "path=" + path_debug(path),
                         parent);
    auto response = co_await send_request("GET", path, std::move(params), std::nullopt, &span);
    if (!response)
      co_return std::unexpected(std::move(response.error()));
    co_return parse_response<T>(std::move(*response), false, &span);
  }

  // get_response inside a span "get_json" of its own.
  template <ResponseRecord T>
  boost::asio::awaitable<std::expected<T, HttpClientError>> get_json(
      RequestPath path,
      QueryPairs params,
      const DebugSpan* parent = nullptr) const {
    const DebugSpan span(DebugSpan::kHttpTarget, "get_json", "path=" + path_debug(path), parent);
    co_return co_await get_response<T>(std::move(path), std::move(params), &span);
  }

  // parse_response with the host step: a success body that broke off moves the
  // client off that host.
  template <ResponseRecord T>
  std::expected<T, HttpClientError> parse_response(Response response,
                                                   bool accept_empty,
                                                   const DebugSpan* parent = nullptr) const {
    std::string url = response.url();
    auto result = directory_api::parse_response<T>(std::move(response), accept_empty, parent);
    if (!result && result.error().kind == HttpClientError::Kind::kResponseReadFailure)
      after_read_failure(url, result.error());
    return result;
  }

  static std::string path_debug(const RequestPath& path);

 private:
  friend class ClientBuilder;
  Client(std::vector<Url> urls,
         std::optional<std::string> user_agent,
         Front front,
         std::shared_ptr<InnerClient> inner,
         std::size_t retry_limit,
         SerializationFormat serialization);

  void after_read_failure(const std::string& url, const HttpClientError& error) const;
  // The host requests go to now: the current front's when fronting is on.
  std::optional<std::string> host_in_use(const Url& current) const;

  mutable std::mutex urls_mutex_;  // never held across a suspension
  std::vector<Url> base_urls_;
  std::optional<std::string> user_agent_;
  std::shared_ptr<std::atomic<std::size_t>> current_index_;
  Front front_;
  std::shared_ptr<InnerClient> inner_client_;
  std::size_t retry_limit_;
  SerializationFormat serialization_;
};

}  // namespace tolvenmark::mixnet::directory_api
