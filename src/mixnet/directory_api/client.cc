// The builder, host rotation, domain fronting, request construction and sending.
#include "mixnet/directory_api/client.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::directory_api {
namespace {

constexpr std::string_view kOuterSniHeader = "ZEL-ORIGINAL-OUTER-SNI";

// The debug format adds the quotes and escapes control characters, so a value cannot break up a
// log line.
std::string quoted(std::string_view s) {
  return fmt::format("{:?}", s);
}

// The first `n` UTF-8 scalars of `s`.
std::string first_scalars(std::string_view s, std::size_t n) {
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so no scalar is cut
  // in half. For "aéz" with n = 2, `i` goes from 0 to 1 to 3 and the result is "aé". Shorter input
  // comes back whole.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
      ++i;
  }
  return std::string(s.substr(0, i));
}

// The mutex and the instant are function-local statics, built on first use.
// reconfiguration_instant hands out a bare reference, so callers must hold this mutex while they
// touch it.
std::mutex& reconfiguration_mutex() {
  static std::mutex m;
  return m;
}
std::optional<runtime::Instant>& reconfiguration_instant() {
  static std::optional<runtime::Instant> instant;
  return instant;
}

}  // namespace

std::string UserAgent::to_string() const {
  return fmt::format("{}/{}/{}/{}", application, version, platform, first_scalars(commit, 7));
}

std::string_view content_type(SerializationFormat format) {
  switch (format) {
    case SerializationFormat::kJson:
      return "application/json";
    case SerializationFormat::kBinary:
      return "application/bincode";
    case SerializationFormat::kYaml:
      return "application/yaml";
    case SerializationFormat::kText:
      return "text/plain";
  }
  return "application/json";
}

// One handle for the whole process, starting at kOff. Changing the policy through it affects every
// client whose Front was built on it, including clients that already exist.
std::shared_ptr<FrontPolicyHandle> shared_fronting_policy() {
  static const auto policy = std::make_shared<FrontPolicyHandle>(FrontPolicy::kOff);
  return policy;
}

// Under kOnRetry the answer depends on a flag that retry_enable sets after a failure. Under the
// other two policies the flag is ignored.
bool Front::is_enabled() const {
  switch (policy_->get()) {
    case FrontPolicy::kAlways:
      return true;
    case FrontPolicy::kOnRetry:
      return enabled_.load(std::memory_order_relaxed);
    case FrontPolicy::kOff:
      return false;
  }
  return false;
}

// Sets the flag only under kOnRetry, so a failure seen under kOff does not switch fronting on if
// the policy changes later.
void Front::retry_enable() const {
  if (is_enabled())
    return;
  if (policy_->get() == FrontPolicy::kOnRetry)
    enabled_.store(true, std::memory_order_relaxed);
}

std::string FailureContext::debug() const {
  return fmt::format("({}, {}, {})", quoted(where), quoted(url), quoted(error));
}

// send compares this instant with the start of an attempt to decide whether a failure says
// anything about the host.
void record_network_reconfiguration(runtime::Instant when) {
  std::lock_guard lock(reconfiguration_mutex());
  reconfiguration_instant() = when;
}

std::optional<runtime::Instant> last_network_reconfiguration() {
  std::lock_guard lock(reconfiguration_mutex());
  return reconfiguration_instant();
}

// ---- builder ----

std::expected<ClientBuilder, HttpClientError> ClientBuilder::create(std::string_view url) {
  std::string text(url);
  if (!text.starts_with("http")) {
    std::string with_scheme = "http://" + text;
    common::log::warn(
        "[directory_api] the provided url ('{}') does not contain scheme information. "
        "Changing it to '{}' ...",
        text, with_scheme);
    text = std::move(with_scheme);
  }
  auto parsed = Url::parse(text);
  if (!parsed)
    return std::unexpected(HttpClientError::url_parse_failure(parsed.error()));
  return new_with_urls({std::move(*parsed)});
}

std::expected<ClientBuilder, HttpClientError> ClientBuilder::create(const Url& url) {
  // A parsed URL of another scheme gets the same prefix as a text would.
  if (!url.as_str().starts_with("http"))
    return create(std::string_view(url.as_str()));
  return new_with_urls({url});
}

std::expected<ClientBuilder, HttpClientError> ClientBuilder::new_with_urls(std::vector<Url> urls) {
  if (urls.empty())
    return std::unexpected(HttpClientError::no_urls_provided());
  // Keeps the first of equal URLs and their given order, which is also the order of rotation. The
  // search runs before the move, so `u` is still intact when it is compared.
  std::vector<Url> distinct;
  for (Url& u : urls)
    if (std::find(distinct.begin(), distinct.end(), u) == distinct.end())
      distinct.push_back(std::move(u));
  for (const Url& u : distinct)
    if (u.to_string().find("http") == std::string::npos)
      common::log::warn("[directory_api] the provided url ('{}') does not use HTTP / HTTPS scheme",
                        u.to_string());
  return ClientBuilder(std::move(distinct));
}

// One bad entry fails the whole call instead of being dropped. Entries without front hosts stay in
// the list as plain URLs, and rotation passes over them while fronting is on.
std::expected<ClientBuilder, HttpClientError> ClientBuilder::new_with_fronted_urls(
    const std::vector<ApiUrl>& api_urls) {
  std::vector<Url> urls;
  for (const ApiUrl& entry : api_urls) {
    auto parsed = Url::parse(entry.url);
    if (!parsed)
      return std::unexpected(HttpClientError::url_parse_failure(parsed.error()));
    if (!entry.front_hosts) {
      urls.push_back(std::move(*parsed));
      continue;
    }
    std::vector<std::string> fronts;
    for (const std::string& host : *entry.front_hosts)
      fronts.push_back("https://" + host);
    auto fronted = Url::make(entry.url, std::move(fronts));
    if (!fronted) {
      TransportError e;
      e.cls = TransportError::Class::kBuilder;
      e.text = "builder error";
      e.causes.push_back(TransportCause::other(fronted.error().text));
      return std::unexpected(HttpClientError::malformed_url(entry.url, std::move(e)));
    }
    urls.push_back(std::move(*fronted));
  }
  auto builder = new_with_urls(std::move(urls));
  if (!builder)
    return builder;
  // No policy is given, so the builder follows the process-wide one and fronting stays off until
  // that policy allows it.
  builder->with_fronting(std::nullopt);
  return builder;
}

// An explicit policy gets a handle of its own, apart from the shared one. Missing front hosts
// cause only a warning, and requests then go to the base host.
ClientBuilder& ClientBuilder::with_fronting(std::optional<FrontPolicy> policy) {
  front_ = Front(policy ? std::make_shared<FrontPolicyHandle>(*policy) : shared_fronting_policy());
  const bool any_fronts = std::any_of(base_urls_.begin(), base_urls_.end(),
                                      [](const Url& u) { return u.has_fronts(); });
  if (!any_fronts)
    common::log::warn(
        "[directory_api] fronting is enabled, but none of the supplied urls have configured "
        "fronting domains: {}",
        debug_list(base_urls_));
  return *this;
}

ClientBuilder& ClientBuilder::with_bincode() {
  serialization_ = SerializationFormat::kBinary;
  return *this;
}

ClientBuilder& ClientBuilder::with_user_agent(const UserAgent& user_agent) {
  std::string text = user_agent.to_string();
  if (is_valid_header_value(text))
    user_agent_ = std::move(text);
  else
    deferred_error_ = HttpClientError::invalid_header_value();
  return *this;
}

ClientBuilder& ClientBuilder::with_retry_limit(std::size_t limit) {
  retry_limit_ = limit;
  return *this;
}

ClientBuilder& ClientBuilder::with_inner_config(InnerClientConfig config) {
  inner_builder_ = std::move(config);
  return *this;
}

ClientBuilder& ClientBuilder::with_secure_dns(bool on) {
  use_secure_dns_ = on;
  return *this;
}

std::expected<Client, HttpClientError> ClientBuilder::build() {
  if (deferred_error_)
    return std::unexpected(*deferred_error_);
  std::shared_ptr<InnerClient> inner;
  if (inner_builder_) {
    // Works on a copy, so the builder keeps its own config unchanged and build can be called
    // again.
    InnerClientConfig config = *inner_builder_;
    if (use_secure_dns_)
      config.resolver = layered_resolver();
    auto built = InnerClient::build(std::move(config));
    if (!built)
      return std::unexpected(HttpClientError::inner_client_build_error(std::move(built.error())));
    inner = std::move(*built);
  }
  // Without an inner config `inner` is null here, and create_request then falls back to
  // shared_client.
  return Client(base_urls_, user_agent_, front_, std::move(inner), retry_limit_, serialization_);
}

// ---- client ----

Client::Client(std::vector<Url> urls,
               std::optional<std::string> user_agent,
               Front front,
               std::shared_ptr<InnerClient> inner,
               std::size_t retry_limit,
               SerializationFormat serialization)
    : base_urls_(std::move(urls)),
      user_agent_(std::move(user_agent)),
      current_index_(std::make_shared<std::atomic<std::size_t>>(0)),
      front_(std::move(front)),
      inner_client_(std::move(inner)),
      retry_limit_(retry_limit),
      serialization_(serialization) {}

// The copy has its own URL list but shares the index, so a rotation in one client moves its copies
// as well. The list is read through base_urls() because that takes the source's lock; the mutex
// itself is not copied.
Client::Client(const Client& o)
    : base_urls_(o.base_urls()),
      user_agent_(o.user_agent_),
      current_index_(o.current_index_),
      front_(o.front_),
      inner_client_(o.inner_client_),
      retry_limit_(o.retry_limit_),
      serialization_(o.serialization_) {}

// Reads the source without its lock, so no other thread may be using it. The source loses its
// index pointer and must not send requests or change its URLs afterwards.
Client::Client(Client&& o) noexcept
    : base_urls_(std::move(o.base_urls_)),
      user_agent_(std::move(o.user_agent_)),
      current_index_(std::move(o.current_index_)),
      front_(o.front_),
      inner_client_(std::move(o.inner_client_)),
      retry_limit_(o.retry_limit_),
      serialization_(o.serialization_) {}

// Returns a copy, so the caller can use the URL without holding the lock. The shared index can
// exceed this client's list after change_base_urls on one copy: index 2 with a list of two URLs
// falls back to entry 0.
Url Client::current_url() const {
  std::lock_guard lock(urls_mutex_);
  std::size_t i = current_index();
  return base_urls_[i < base_urls_.size() ? i : 0];
}

std::vector<Url> Client::base_urls() const {
  std::lock_guard lock(urls_mutex_);
  return base_urls_;
}

void Client::change_base_urls(std::vector<Url> urls) {
  // Every request reads a current URL, so the list never becomes empty.
  if (urls.empty()) {
    common::log::warn("[directory_api] refusing an empty list of base URLs");
    return;
  }
  std::lock_guard lock(urls_mutex_);
  // The old index may not fit the new list, so selection restarts at the first URL. Copies of this
  // client share the index and go back to their own first URL too.
  current_index_->store(0, std::memory_order_relaxed);
  base_urls_ = std::move(urls);
}

std::string Client::path_debug(const RequestPath& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i)
    out += (i ? ", " : "") + quoted(path[i]);
  return out + "]";
}

// Gives the host that a fronted attempt really connects to, so that it can be compared with the
// host of a failed request's URL. It is empty when fronting is on and the URL has no front.
std::optional<std::string> Client::host_in_use(const Url& current) const {
  if (front_.is_enabled())
    return current.current_front_host();
  return current.host();
}

// Moves through the fronts of the current URL first and on to another base URL once they have all
// had a turn. Passing no failed URL skips the host comparison.
void Client::maybe_rotate_hosts(const std::optional<Url>& failed) const {
  std::lock_guard lock(urls_mutex_);
  if (base_urls_.empty())
    return;
  const std::size_t previous = current_index() % base_urls_.size();
  const Url& current = base_urls_[previous];
  // When several requests fail on the same host at once, the first moves the selection on and the
  // others no longer match, so they do not skip past a host that was never tried.
  if (failed && failed->host() != host_in_use(current))
    return;
  const bool fronting = front_.is_enabled();
  if (fronting && current.fronts() && current.fronts()->size() >= 2) {
    std::size_t next_front = (current.current_front() + 1) % current.fronts()->size();
    current.set_current_front(next_front);
    // With two fronts, the first failure moves from front 0 to 1 and stops here. The second wraps
    // round to 0 and goes on to the next base URL, leaving this one ready to start again at its
    // first front.
    if (next_front != 0)
      return;
  }
  if (base_urls_.size() < 2)
    return;
  std::size_t next = (previous + 1) % base_urls_.size();
  if (fronting) {
    // Only URLs with fronts are useful while fronting is on. With fronts on entries 0 and 2 but
    // not 1, rotation from 0 lands on 2. If no other entry has any, the loop comes back to
    // `previous` and stops.
    while (next != previous && !base_urls_[next].has_fronts())
      next = (next + 1) % base_urls_.size();
  }
  current_index_->store(next, std::memory_order_relaxed);
  common::log::debug("[directory_api] http client rotating host {} -> {}", current.to_string(),
                     base_urls_[next].to_string());
}

void Client::maybe_enable_fronting(const FailureContext& context) const {
  const bool before = front_.is_enabled();
  front_.retry_enable();
  // Logs only the change from off to on, so repeated failures do not repeat the message.
  if (before || !front_.is_enabled())
    return;
  common::log::debug("[directory_api] Domain fronting activated after failure: {}",
                     context.debug());
}

// Points the request at the hosts selected now and returns the current URL with the front host, if
// one was used. create_request calls it once and send calls it again for each attempt, which is
// how a rotation between attempts takes effect.
std::pair<std::string, std::optional<std::string>> Client::apply_hosts_to_req(
    Request& request) const {
  const Url current = current_url();
  const std::optional<std::string> base_host = current.host();
  // Set before fronting is considered, so each early return below leaves the request addressed to
  // the base host.
  if (base_host)
    request.url = url_with_host(request.url, *base_host);
  if (!front_.is_enabled())
    return {current.as_str(), std::nullopt};
  const std::optional<std::string> front_host = current.current_front_host();
  if (!front_host) {
    common::log::debug(
        "[directory_api] Domain fronting is enabled, but current URL has no front_hosts "
        "configured");
    return {current.as_str(), std::nullopt};
  }
  if (!base_host) {
    common::log::debug(
        "[directory_api] Domain fronting is enabled, but no host_url is defined for current URL");
    return {current.as_str(), std::nullopt};
  }
  common::log::debug(
      "[directory_api] Domain fronting enabled: routing via CDN {} to actual host {}", *front_host,
      *base_host);
  // The connection goes to the front host, while the Host header names the base host so that the
  // front can pass the request on. Both parts are needed: the URL alone would reach only the
  // front's own site.
  request.url = url_with_host(request.url, *front_host);
  set_header(request.headers, "host", is_valid_header_value(*base_host) ? *base_host : "");
  set_header(request.headers, kOuterSniHeader,
             is_valid_header_value(*front_host) ? *front_host : "");
  return {current.as_str(), front_host};
}

std::expected<Request, HttpClientError> Client::create_request(
    std::string_view method,
    const RequestPath& path,
    const QueryPairs& params,
    std::optional<common::Bytes> body,
    const DebugSpan* parent) const {
  const DebugSpan span(DebugSpan::kHttpTarget, "create_request", "path=" + path_debug(path),
                       parent);
  Request request;
  request.method = std::string(method);
  request.url = sanitize_url(current_url(), path, params).as_str();
  apply_hosts_to_req(request);
  if (inner_client_) {
    // An own client wins over the shared one. Either is stored in the request, so send uses the
    // same client for all attempts.
    request.client = inner_client_;
  } else {
    auto shared = shared_client();
    if (!shared)
      return std::unexpected(HttpClientError::inner_client_build_error(std::move(shared.error())));
    request.client = std::move(*shared);
  }
  // Both headers follow the client's format, and content-type is set even when there is no body.
  set_header(request.headers, "accept", std::string(content_type(serialization_)));
  set_header(request.headers, "content-type", std::string(content_type(serialization_)));
  if (user_agent_)
    set_header(request.headers, "user-agent", *user_agent_);
  // Bodies are already in the client's format: JSON text or compact binary bytes.
  request.body = std::move(body);
  return request;
}

// The arguments are taken by value because the coroutine may start after the caller's temporaries
// are gone. `parent` is a plain pointer and must stay valid until the request has been created,
// and the client itself must outlive the whole call.
boost::asio::awaitable<std::expected<Response, HttpClientError>> Client::send_request(
    std::string method,
    RequestPath path,
    QueryPairs params,
    std::optional<common::Bytes> body,
    const DebugSpan* parent) const {
  auto request = create_request(method, path, params, std::move(body), parent);
  if (!request)
    co_return std::unexpected(std::move(request.error()));
  co_return co_await send(std::move(*request));
}

boost::asio::awaitable<std::expected<Response, HttpClientError>> Client::send(
    Request request) const {
  // Counts retries, not sends: a retry limit of 2 allows up to three attempts, and a limit of 0
  // allows one.
  std::size_t attempts = 0;
  for (;;) {
    // Each attempt sends a copy of the request, and a stream can be read only once, so such a body
    // is refused even before the first attempt.
    if (request.body_is_stream)
      co_return std::unexpected(HttpClientError::attempted_to_clone_stream_request());
    Request attempt = request;
    if (!attempt.client)
      co_return std::unexpected(HttpClientError::inner_client_build_error(TransportError{
          .cls = TransportError::Class::kBuilder, .text = "request has no HTTP client"}));
    apply_hosts_to_req(attempt);
    // Parsed before sending because `attempt` is moved into execute, while the URL is still needed
    // for rotation and error reports.
    auto attempt_url = Url::parse(attempt.url);
    if (!attempt_url) {
      TransportError e;
      e.cls = TransportError::Class::kBuilder;
      e.text = "builder error";
      e.causes.push_back(TransportCause::other(attempt_url.error().text));
      co_return std::unexpected(HttpClientError::inner_client_build_error(std::move(e)));
    }
    const runtime::Instant started = std::chrono::steady_clock::now();
    // Keeps the client alive across the co_await, since the request that held the pointer is moved
    // away in the call.
    std::shared_ptr<InnerClient> inner = attempt.client;
    auto result = co_await inner->execute(std::move(attempt));
    if (result) {
      if (is_http_rate_limit_err(*result)) {
        common::log::warn("[directory_api] encountered vercel rate limit error for {}",
                          attempt_url->as_str());
        // A rate-limited response still goes back to the caller without a retry; the rotation only
        // helps later requests.
        maybe_rotate_hosts(*attempt_url);
      }
      co_return std::move(*result);
    }
    TransportError& error = result.error();
    const auto reconfigured = last_network_reconfiguration();
    // If the network was reconfigured after this attempt began, the failure may come from that
    // change and not from the host. Rotation and fronting are then left alone, but the request is
    // still retried.
    const bool fresh = !reconfigured || *reconfigured <= started;
    if (fresh && failure_concerns_host(error)) {
      // Rotation has to come before fronting is enabled. Enabling it first would make host_in_use
      // return the front host, which would not match the base host this attempt used, and the
      // rotation would be skipped.
      maybe_rotate_hosts(*attempt_url);
      maybe_enable_fronting({"network", attempt_url->as_str(), request_error_text(error)});
    }
    if (attempts >= retry_limit_)
      co_return std::unexpected(
          HttpClientError::request_send_error(*attempt_url, std::move(error)));
    // The loop goes round at once, with no delay. The next copy of the request picks up the hosts
    // chosen above.
    ++attempts;
    common::log::warn("[directory_api] Retrying request due to http error on attempt ({}/{}): {}",
                      attempts, retry_limit_, error.text);
  }
}

// Covers failures that appear after send has already returned a response, while its body is read
// or parsed. It does not resend anything; it rotates and then enables fronting, in the same order
// as send, for the requests that follow. A URL that does not parse is ignored.
void Client::after_read_failure(const std::string& url, const HttpClientError& error) const {
  auto failed = Url::parse(url);
  if (!failed)
    return;
  maybe_rotate_hosts(*failed);
  maybe_enable_fronting({"parse/read", failed->as_str(), error.message()});
}

}  // namespace tolvenmark::mixnet::directory_api
