// The inner HTTP client over libcurl's multi-socket interface. One engine per
// (client, io_context): its multi handle, timer and socket watches live on one
// strand; transfers are started and finished there and their results handed back
// to the awaiting coroutine's executor. Nothing blocks a worker.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/directory_api/url.h"
#include "runtime/race.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// The static local makes curl_global_init run once even when several threads build their first
// client together. InnerClient::build calls this before anything else touches libcurl.
void ensure_curl_global() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

// What one transfer (one hop of a request) produced.
struct HopOutcome {
  // Failures of the transfer itself travel in this code with errbuf as text. Only cancellation and
  // shutdown use the separate error_code of Done.
  CURLcode code = CURLE_OK;
  std::string errbuf;
  // Zero means libcurl recorded no operating-system error. io_cause then falls back to the message
  // text.
  long os_errno = 0;
  long status = 0;             // of the last status line seen
  // Separates a failed request from a broken body: map_error picks kBody over kRequest by it, and
  // execute returns a Response that carries the error instead of a plain failure.
  bool head_complete = false;  // a final (non-1xx) response head arrived
  HeaderMap headers;
  std::string redirect_url;
  common::Bytes body;
};

// Everything one hop needs, by value: execute fills a new one for each hop and moves it into
// run_hop, so nothing here points back into the coroutine frame.
struct HopSpec {
  std::string method;
  std::string url;
  HeaderMap headers;
  std::optional<common::Bytes> body;
  // CURLOPT_RESOLVE entries made by resolve_entry. When empty, libcurl looks up the name itself,
  // or needs no lookup because the host is an IP literal.
  std::vector<std::string> resolve;
  // For both time-outs zero means unset: setup then leaves libcurl's default in place. A caller
  // must not pass zero to mean that no time is left.
  long timeout_ms = 0;
  long connect_timeout_ms = 0;
  std::string accept_encoding;  // empty: none offered
  std::optional<std::string> user_agent;
  std::optional<std::string> ca_file;
};

using Done = std::move_only_function<void(error_code, HopOutcome)>;

// The state of one easy handle. libcurl keeps raw pointers to this object, its errbuf, its body
// and its two lists, so it lives behind a shared_ptr, stays at one address and must outlive the
// handle's use in the multi handle.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  std::string method;
  std::optional<common::Bytes> body;
  std::string user_agent;
  std::string ca_file;
  std::string accept_encoding;
  HopOutcome out;
  Done done;

  // The easy handle goes first because it still refers to both lists. By then it must be out of
  // the multi handle, which is why abort, collect and teardown remove it before they drop their
  // reference.
  ~Transfer() {
    if (easy)
      curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// Appends one chunk of the body, already decoded when a content coding was negotiated. Returning
// any count other than size * n would make libcurl fail the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  t->out.body.insert(t->out.body.end(), p, p + size * n);
  return size * n;
}

// Strips blanks on both sides and the line ending at the back: " text/html\r\n" gives "text/html".
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  internal::read_header_line(std::string_view(data, size * n), t->out.status,
                             t->out.head_complete, t->out.headers);
  return size * n;
}

// The reactor's view of one libcurl socket. The descriptor only borrows fd, which libcurl's close
// callback closes, so desc has to be released before it is destroyed or the number would be closed
// twice.
struct Watch {
  Watch(const Strand& strand, curl_socket_t s) : fd(s), desc(strand) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;
  // The CURL_POLL_IN and CURL_POLL_OUT bits libcurl last asked for; zero while it wants no events
  // on a socket that is still open.
  int want = 0;
  // At most one wait per direction is outstanding; without these two flags each call to arm would
  // stack another one.
  bool read_armed = false;
  bool write_armed = false;
  // Handlers hold the Watch by shared_ptr and can run after the socket was closed. This tells them
  // to stop before they use an fd number that may already belong to another connection.
  bool closed = false;
};

}  // namespace

namespace internal {

// A redirect or 1xx head is replaced by the one that follows it.
void read_header_line(std::string_view line, long& status, bool& head_complete,
                      HeaderMap& headers) {
  // A status line starts a new head, so fields of the previous one are dropped. The three
  // characters after the first space are the code: "HTTP/1.1 301 Moved" gives 301, and a line
  // without a space gives 0.
  if (line.starts_with("HTTP/")) {
    headers.clear();
    head_complete = false;
    auto space = line.find(' ');
    status = space == std::string_view::npos
                 ? 0
                 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after a 1xx head does not count: after "100 Continue" the flag stays false
    // until the final response's own blank line.
    if (status >= 200)
      head_complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are lowered here to keep HeaderMap's rule. Repeated fields stay separate entries in
    // arrival order, and a line without a colon is ignored.
    std::string name(line.substr(0, colon));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
}

}  // namespace internal

// Joins libcurl's event interface to asio. libcurl calls on_socket and on_timer to say what it
// waits for; the waits end in action, which drives libcurl and then collects finished transfers.
// libcurl handles are not thread-safe, so start, abort and the wait handlers all run on the
// strand.
class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  // libcurl gets the bare this pointer for its callbacks, so the engine must not move. If the
  // multi handle cannot be made, ok() is false and for_context discards the engine.
  explicit CurlEngine(asio::io_context& ctx)
      : context_(&ctx), strand_(asio::make_strand(ctx)), timer_(std::in_place, *strand_) {
    multi_ = curl_multi_init();
    if (multi_) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::on_socket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::on_timer);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
  }
  ~CurlEngine() { teardown(); }

  bool ok() const { return multi_ != nullptr; }
  bool dead() const { return dead_.load(); }
  asio::io_context* context() const { return context_; }
  // Only while the context lives (not dead()).
  const Strand& strand() const { return *strand_; }

  // On the strand.
  void start(std::shared_ptr<Transfer> t) {
    if (dead_ || !multi_) {
      finish(t, asio::error::operation_aborted);
      return;
    }
    // Adding a handle only makes libcurl request a timer, and that fires later on the strand. The
    // entry in transfers_ is therefore in place before collect can look for it.
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      // A refused handle is reported through the outcome with an empty error_code, so execute maps
      // it to a TransportError instead of seeing an exception.
      t->out.code = CURLE_FAILED_INIT;
      t->out.errbuf = curl_multi_strerror(rc);
      finish(t, {});
      return;
    }
    transfers_.emplace(t->easy, t);
  }

  // On the strand.
  void abort(const std::shared_ptr<Transfer>& t) {
    // A cancellation can arrive after the transfer finished. It is then no longer in the map, and
    // its handler has already been used.
    auto it = transfers_.find(t->easy);
    if (it == transfers_.end())
      return;
    curl_multi_remove_handle(multi_, t->easy);
    transfers_.erase(it);
    finish(t, asio::error::operation_aborted);
  }

  // The io_context is going away: drop every pending handler unrun and every
  // I/O object while the context's services still exist.
  void shutdown() {
    // Set before the teardown so that other threads stop choosing this engine and a late start
    // completes as aborted.
    dead_ = true;
    teardown();
    // The strand belongs to the context's services: it must not outlive them.
    strand_.reset();
  }

  // With this callback installed libcurl leaves closing to us. The descriptor is released from the
  // reactor before close, because the system may hand the same number to the next connection at
  // once, and that one needs a fresh Watch.
  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<CurlEngine*>(user);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      it->second->closed = true;
      error_code ec;
      it->second->desc.release();
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

 private:
  // Order matters: transfers leave the multi handle first, then the cleanup closes pooled
  // connections, which calls on_close_socket and erases their watches, and only then are the
  // remaining watches released. A second call finds everything empty, so the destructor may follow
  // shutdown.
  void teardown() {
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      // Destroys the completion handler without calling it, since the context will run nothing
      // more.
      t->done = nullptr;
    }
    transfers_.clear();
    if (multi_) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    for (auto& [fd, w] : sockets_) {
      w->closed = true;
      w->desc.release();
    }
    sockets_.clear();
    timer_.reset();
  }

  void finish(const std::shared_ptr<Transfer>& t, error_code ec) {
    if (t->done) {
      // Moved out and cleared before the call, so a transfer completes at most once even if finish
      // is reached again.
      Done done = std::move(t->done);
      t->done = nullptr;
      done(ec, std::move(t->out));
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    static_cast<CurlEngine*>(user)->watch(fd, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    static_cast<CurlEngine*>(user)->set_timer(timeout_ms);
    return 0;
  }

  void watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    // libcurl has lost interest, but the socket may stay open in its connection pool. The Watch is
    // kept for reuse and goes only when on_close_socket runs; a wait still armed then finds want
    // at zero and does not re-arm.
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets_.end())
        it->second->want = 0;
      return;
    }
    if (it == sockets_.end()) {
      auto w = std::make_shared<Watch>(*strand_, fd);
      error_code ec;
      w->desc.assign(fd, ec);
      if (ec) {
        common::log::warn("[directory_api] cannot watch socket {}: {}", fd, ec.message());
        return;
      }
      it = sockets_.emplace(fd, std::move(w)).first;
    }
    it->second->want = what;
    arm(it->second);
  }

  // Asio waits fire once, while libcurl expects to be told for as long as want is set, so each
  // handler ends by arming again. libcurl may also call watch from inside action; the armed flags
  // turn the second attempt into a no-op.
  void arm(const std::shared_ptr<Watch>& w) {
    if (w->closed)
      return;
    if ((w->want & CURL_POLL_IN) && !w->read_armed) {
      w->read_armed = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_executor(*strand_, [weak = weak_from_this(), w](error_code ec) {
                           auto self = weak.lock();
                           if (!self)
                             return;
                           // Cleared before action runs, so that a watch call made by libcurl
                           // during it can arm the next wait.
                           w->read_armed = false;
                           if (ec || w->closed)
                             return;
                           // want is checked again because libcurl may have changed its mind
                           // between arming and firing.
                           if (w->want & CURL_POLL_IN)
                             self->action(w->fd, CURL_CSELECT_IN);
                           self->arm(w);
                         }));
    }
    if ((w->want & CURL_POLL_OUT) && !w->write_armed) {
      w->write_armed = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         asio::bind_executor(*strand_, [weak = weak_from_this(), w](error_code ec) {
                           auto self = weak.lock();
                           if (!self)
                             return;
                           w->write_armed = false;
                           if (ec || w->closed)
                             return;
                           if (w->want & CURL_POLL_OUT)
                             self->action(w->fd, CURL_CSELECT_OUT);
                           self->arm(w);
                         }));
    }
  }

  // libcurl keeps a single timer per multi handle: a negative value cancels it, and each new value
  // replaces the old wait, which ends with an error and is ignored. Even 0 ms goes through the
  // timer, because libcurl must not be re-entered from its own callback.
  void set_timer(long timeout_ms) {
    if (!timer_)
      return;
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait(asio::bind_executor(*strand_, [weak = weak_from_this()](error_code ec) {
      if (ec)
        return;
      if (auto self = weak.lock())
        self->action(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  // The one place that drives libcurl. Transfers can finish in any such call, including ones on
  // other sockets, so collect follows each time.
  void action(curl_socket_t fd, int events) {
    if (!multi_)
      return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      // Both values are copied now because curl_multi_remove_handle invalidates the message they
      // come from.
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) {
        curl_multi_remove_handle(multi_, easy);
        continue;
      }
      // This reference keeps the transfer, and with it the easy handle, alive through the queries
      // below once the map entry is gone.
      std::shared_ptr<Transfer> t = it->second;
      transfers_.erase(it);
      t->out.code = result;
      // libcurl does not fill the buffer for every failure; the generic text for the code stands
      // in then.
      t->out.errbuf = t->errbuf[0] ? t->errbuf : curl_easy_strerror(result);
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &t->out.os_errno);
      // libcurl's own number replaces the one parsed from the status line, unless it has none and
      // reports 0.
      long status = 0;
      if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        t->out.status = status;
      char* redirect = nullptr;
      // The string belongs to the easy handle, so it is copied while the handle lives. libcurl has
      // already made a relative Location absolute against the request URL.
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        t->out.redirect_url = redirect;
      curl_multi_remove_handle(multi_, easy);
      finish(t, {});
    }
  }

  asio::io_context* context_;
  // Optional, like the timer, so that shutdown can destroy them while the context's services still
  // exist, even if a client keeps the engine longer.
  std::optional<Strand> strand_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  // Atomic because for_context, run_hop and the cancellation handler read it off the strand.
  std::atomic<bool> dead_{false};
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

namespace {

// Tells the engines of one io_context that it shuts down. Made before the
// context's first engine, after the reactor and timer services, so it shuts down
// while they still work.
class CurlEngineService : public asio::execution_context::service {
 public:
  using key_type = CurlEngineService;
  static asio::execution_context::id id;

  explicit CurlEngineService(asio::execution_context& ctx) : service(ctx) {
    // The two objects are thrown away at once; constructing them registers the timer and reactor
    // services. Asio shuts services down in reverse order of creation, so this one comes before
    // both.
    auto& io = static_cast<asio::io_context&>(ctx);
    asio::steady_timer timer(io);
    asio::posix::stream_descriptor descriptor(io);
  }

  // Only weak references are held: clients own their engines, and one whose client is gone is
  // dropped from the list at the next add.
  void add(const std::shared_ptr<CurlEngine>& engine) {
    std::lock_guard lock(mutex_);
    std::erase_if(engines_, [](const auto& w) { return w.expired(); });
    engines_.push_back(engine);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<CurlEngine>> engines;
    {
      // The list is taken out under the lock and used without it, because shutting an engine down
      // destroys pending handlers and whatever they own.
      std::lock_guard lock(mutex_);
      engines.swap(engines_);
    }
    for (auto& w : engines)
      if (auto e = w.lock())
        e->shutdown();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlEngine>> engines_;
};

asio::execution_context::id CurlEngineService::id;

// Offers a coding only if it is both configured and built into libcurl, as libcurl must decode
// what comes back. With gzip and zstd set but no zstd support the result is "gzip"; with nothing
// left it is empty and setup offers none.
std::string accept_encoding(const InnerClientConfig& c) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::vector<std::string> codings;
  if (c.gzip && (info->features & CURL_VERSION_LIBZ))
    codings.push_back("gzip");
  if (c.deflate && (info->features & CURL_VERSION_LIBZ))
    codings.push_back("deflate");
  if (c.brotli && (info->features & CURL_VERSION_BROTLI))
    codings.push_back("br");
  if (c.zstd && (info->features & CURL_VERSION_ZSTD))
    codings.push_back("zstd");
  std::string out;
  for (const auto& s : codings)
    out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Prepares the easy handle; false when libcurl refuses.
bool setup(Transfer& t, const HopSpec& hop_spec, CurlEngine* engine) {
  t.easy = curl_easy_init();
  if (!t.easy)
    return false;
  t.url = hop_spec.url;
  t.method = hop_spec.method;
  t.body = hop_spec.body;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a
  // multi-threaded process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Only the web: a base URL of another scheme fails here instead of, say,
  // reading a local file. Redirects are followed by us, never by libcurl.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Names are resolved by our resolver only, so no proxy from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (hop_spec.ca_file) {
    t.ca_file = *hop_spec.ca_file;
    curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file.c_str());
  }
  if (hop_spec.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop_spec.method == "HEAD") {
    // Without this libcurl would wait for a body that a HEAD response announces but does not
    // carry.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  if (t.body) {
    // The size is given explicitly because the body may contain zero bytes. libcurl does not copy
    // POSTFIELDS, so it points into t.body and not into hop_spec, which is gone sooner.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body->data());
  }
  for (const auto& [name, value] : hop_spec.headers) {
    // libcurl's notation for a field with an empty value is "name;". Written as "name:" it would
    // instead remove the field.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  if (t.headers)
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  for (const auto& entry : hop_spec.resolve)
    t.resolve = curl_slist_append(t.resolve, entry.c_str());
  if (t.resolve)
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
  if (!hop_spec.accept_encoding.empty()) {
    t.accept_encoding = hop_spec.accept_encoding;
    // This both sends the header and turns on decoding, so on_body receives plain bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, t.accept_encoding.c_str());
  }
  if (hop_spec.user_agent) {
    t.user_agent = *hop_spec.user_agent;
    // Only a default: a User-Agent field in the request's own header list takes its place.
    curl_easy_setopt(e, CURLOPT_USERAGENT, t.user_agent.c_str());
  }
  if (hop_spec.timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, hop_spec.timeout_ms);
  if (hop_spec.connect_timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, hop_spec.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::on_close_socket);
  // Pooled connections outlive the transfer that opened them and keep this pointer. That holds
  // because the pool belongs to the multi handle, which the engine's teardown cleans up before the
  // engine is gone.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine);
  return true;
}

// Runs one transfer and resumes the awaiting coroutine with its outcome. An ordinary failure
// arrives in HopOutcome::code; an aborted transfer has its error_code set, which use_awaitable
// throws as a system_error.
asio::awaitable<HopOutcome> run_hop(std::shared_ptr<CurlEngine> engine, HopSpec hop_spec) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code, HopOutcome)>(
      [engine = std::move(engine), hop_spec = std::move(hop_spec)](auto handler) mutable {
        // Slot and executor are read first because the handler is moved into done below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Keeps the awaiting context from running out of work while the only activity is inside
        // libcurl.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto t = std::make_shared<Transfer>();
        t->done = [h = std::move(handler), work = std::move(work)](error_code ec,
                                                                   HopOutcome out) mutable {
          auto ex = work.get_executor();
          // Posted, not called, so the coroutine resumes on its own executor and never inside the
          // engine's collect loop.
          asio::post(ex, [h = std::move(h), ec, out = std::move(out)]() mutable {
            std::move(h)(ec, std::move(out));
          });
        };
        if (!setup(*t, hop_spec, engine.get())) {
          t->out.code = CURLE_FAILED_INIT;
          t->out.errbuf = "could not make a transfer";
          Done done = std::move(t->done);
          done({}, std::move(t->out));
          return;
        }
        if (slot.is_connected()) {
          // Weak references let the slot outlast the transfer without keeping it or the engine
          // alive. The abort itself is posted because transfers_ may be touched only on the
          // strand.
          slot.assign([weak = std::weak_ptr<CurlEngine>(engine),
                       weak_t = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
            auto e = weak.lock();
            if (!e || e->dead())
              return;
            asio::post(e->strand(), [e, weak_t] {
              if (auto t = weak_t.lock())
                e->abort(t);
            });
          });
        }
        if (engine->dead()) {
          t->out.code = CURLE_ABORTED_BY_CALLBACK;
          t->out.errbuf = "the runtime is shutting down";
          Done done = std::move(t->done);
          done({}, std::move(t->out));
          return;
        }
        asio::post(engine->strand(), [engine, t]() mutable { engine->start(std::move(t)); });
      },
      asio::use_awaitable);
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Builds libcurl's "host:port:addr,addr" form, with v6 addresses in brackets: host h, port 443, a
// v4 address A and a v6 address B give "h:443:A,[B]". The resolver's order is kept.
std::string resolve_entry(const std::string& host,
                          std::uint16_t port,
                          const std::vector<IpAddress>& addrs) {
  std::string out = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i)
      out += ',';
    out += addrs[i].is_v6() ? "[" + addrs[i].to_string() + "]" : addrs[i].to_string();
  }
  return out;
}

TransportError builder_error(std::string url, std::string text) {
  TransportError e;
  e.cls = TransportError::Class::kBuilder;
  e.url = std::move(url);
  e.text = "builder error";
  e.causes.push_back(TransportCause::other(std::move(text)));
  return e;
}

bool is_tls_code(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// The I/O cause of a failed read or write: the operating system's number when
// libcurl kept one, else what its message names.
TransportCause io_cause(const HopOutcome& out) {
  if (out.os_errno != 0)
    return TransportCause::os_error(static_cast<int>(out.os_errno));
  if (out.errbuf.find("Connection reset") != std::string::npos)
    return TransportCause::os_error(ECONNRESET);
  if (out.errbuf.find("Connection refused") != std::string::npos)
    return TransportCause::os_error(ECONNREFUSED);
  return TransportCause::io_error(TransportCause::IoKind::kUncategorized, out.errbuf);
}

// Turns libcurl's code into the error model that failure_concerns_host reads. The class starts as
// kBody or kRequest, depending on whether a head arrived, and some codes override it; codes not
// listed keep that class and get no cause.
TransportError map_error(const HopOutcome& out, const std::string& url) {
  TransportError e;
  e.url = url;
  e.text = out.errbuf;
  const bool in_body = out.head_complete;
  e.cls = in_body ? TransportError::Class::kBody : TransportError::Class::kRequest;
  switch (out.code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.timeout = true;
      // libcurl uses one code for every time-out, so the message decides: "Connection timed out
      // after ..." sets connect, while "Operation timed out after ..." leaves it false.
      e.connect = !in_body && (out.errbuf.starts_with("Connection timed out") ||
                               out.errbuf.starts_with("Failed to connect"));
      e.causes.push_back(
          TransportCause::io_error(TransportCause::IoKind::kTimedOut, "operation timed out"));
      break;
    case CURLE_COULDNT_CONNECT:
      e.connect = true;
      e.causes.push_back(io_cause(out));
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      e.connect = true;
      e.causes.push_back(TransportCause::other(out.errbuf));
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      e.causes.push_back(io_cause(out));
      break;
    case CURLE_GOT_NOTHING:
      e.causes.push_back(TransportCause::other("connection closed before message completed"));
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      e.cls = TransportError::Class::kBuilder;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.cls = TransportError::Class::kDecode;
      break;
    default:
      if (is_tls_code(out.code)) {
        // A TLS failure before the head counts as a failed connection; one during the body does
        // not.
        e.connect = !in_body;
        e.causes.push_back(TransportCause::tls(out.errbuf));
      }
      break;
  }
  return e;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The runtime's executors all belong to an io_context (one per runtime).
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context*>(&asio::query(ex, asio::execution::context));
}

}  // namespace

// One client's engines, one for each io_context it has been used on. The mutex is needed because
// execute may run on several contexts at once.
struct InnerClient::Engines {
  std::mutex mutex;
  std::vector<std::shared_ptr<CurlEngine>> engines;

  std::shared_ptr<CurlEngine> for_context(asio::io_context& io) {
    std::lock_guard lock(mutex);
    // Dead engines go before the search: a new io_context can have the same address as a destroyed
    // one, and the comparison below knows only the address.
    std::erase_if(engines, [](const auto& e) { return e->dead(); });
    for (const auto& e : engines)
      if (e->context() == &io)
        return e;
    // Obtained before the engine is made, so that the shutdown order described at the service
    // holds.
    auto& service = asio::use_service<CurlEngineService>(static_cast<asio::execution_context&>(io));
    auto engine = std::make_shared<CurlEngine>(io);
    if (!engine->ok())
      return nullptr;
    service.add(engine);
    engines.push_back(engine);
    return engine;
  }
};

InnerClient::InnerClient(InnerClientConfig config)
    : config_(std::move(config)), engines_(std::make_unique<Engines>()) {}

InnerClient::~InnerClient() = default;

std::expected<std::shared_ptr<InnerClient>, TransportError> InnerClient::build(
    InnerClientConfig config) {
  ensure_curl_global();
  // Checked here so that an unreadable file fails the build once instead of surfacing as a TLS
  // error in each request.
  if (config.ca_file && ::access(config.ca_file->c_str(), R_OK) != 0) {
    TransportError e = builder_error({}, fmt::format("cannot read {}", *config.ca_file));
    e.url.reset();
    return std::unexpected(std::move(e));
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<InnerClient>(new InnerClient(std::move(config)));
}

asio::awaitable<std::expected<Response, TransportError>> InnerClient::execute(Request request) {
  // Holds the client, its configuration and its engines until the coroutine ends, even if the
  // caller drops its own reference meanwhile.
  auto keep_alive = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = io_context_of(ex);
  if (!io)
    co_return std::unexpected(builder_error(request.url, "requests must run on an io_context"));
  std::shared_ptr<CurlEngine> engine = engines_->for_context(*io);
  if (!engine)
    co_return std::unexpected(builder_error(request.url, "libcurl multi handle unavailable"));

  // Taken once, outside the loop, so that lookups and all redirects share a single budget.
  const auto start = std::chrono::steady_clock::now();
  // Empty means no limit; otherwise the rest of the budget, never below 0. With a total of 10 s
  // and 3 s spent it gives 7000.
  auto remaining_ms = [&]() -> std::optional<long> {
    if (!config_.total_timeout)
      return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *config_.total_timeout - (std::chrono::steady_clock::now() - start));
    return std::max<long>(static_cast<long>(left.count()), 0);
  };
  const std::string encoding = accept_encoding(config_);

  std::string url = request.url;
  std::string method = request.method;
  std::optional<common::Bytes> body = request.body;
  HeaderMap headers = request.headers;
  unsigned redirects = 0;
  // Each pass is one hop: normalise and check the URL, resolve the host, run the transfer, then
  // return or go round again with the redirect's target.
  for (;;) {
    auto normalized = normalize_url(url);
    if (!normalized)
      co_return std::unexpected(builder_error(url, normalized.error().text));
    UrlParts parts = url_parts(*normalized);
    if (parts.scheme != "http" && parts.scheme != "https")
      co_return std::unexpected(builder_error(*normalized, "URL scheme is not allowed"));
    if (!parts.has_host || parts.host.empty())
      co_return std::unexpected(builder_error(*normalized, "URL has no host"));

    HopSpec hop_spec;
    if (config_.resolver && !is_ip_literal(parts.host)) {
      auto left = remaining_ms();
      TransportError e;
      e.cls = TransportError::Class::kRequest;
      e.connect = true;
      e.url = *normalized;
      if (left && *left <= 0) {
        e.timeout = true;
        e.text = "operation timed out";
        co_return std::unexpected(std::move(e));
      }
      std::expected<std::vector<IpAddress>, dns::ResolveError> addrs;
      if (left) {
        // The lookup happens outside libcurl, whose own time-out cannot cover it, so it is bounded
        // here by what is left.
        auto bounded =
            co_await runtime::timeout(runtime::Clock::system(), std::chrono::milliseconds(*left),
                                      config_.resolver(parts.host));
        if (!bounded) {
          e.timeout = true;
          e.text = "operation timed out";
          e.causes.push_back(TransportCause::other("dns lookup timed out"));
          co_return std::unexpected(std::move(e));
        }
        addrs = std::move(*bounded);
      } else {
        addrs = co_await config_.resolver(parts.host);
      }
      if (!addrs) {
        e.text = "dns error";
        e.causes.push_back(TransportCause::resolver(std::move(addrs.error())));
        co_return std::unexpected(std::move(e));
      }
      if (addrs->empty()) {
        e.text = "dns error";
        e.causes.push_back(TransportCause::other("no addresses returned"));
        co_return std::unexpected(std::move(e));
      }
      // libcurl matches entries by host and port, so the port must be the one it will connect to,
      // including the scheme's default when the URL names none.
      hop_spec.resolve.push_back(resolve_entry(parts.host, effective_port(parts), *addrs));
    }
    // Copied rather than moved, because a redirect may need the same values for the next hop.
    hop_spec.method = method;
    hop_spec.url = *normalized;
    hop_spec.headers = headers;
    hop_spec.body = body;
    hop_spec.accept_encoding = encoding;
    hop_spec.user_agent = config_.default_user_agent;
    hop_spec.ca_file = config_.ca_file;
    if (config_.connect_timeout)
      hop_spec.connect_timeout_ms = std::max<long>(
          static_cast<long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(*config_.connect_timeout)
                  .count()),
          1);
    // Measured again because the lookup has used up time. An exhausted budget has to fail here, as
    // a timeout_ms of 0 would start a transfer without a limit.
    if (auto left = remaining_ms()) {
      if (*left <= 0) {
        TransportError e;
        e.timeout = true;
        e.url = *normalized;
        e.text = "operation timed out";
        co_return std::unexpected(std::move(e));
      }
      hop_spec.timeout_ms = *left;
    }

    HopOutcome out = co_await run_hop(engine, std::move(hop_spec));
    if (out.code != CURLE_OK) {
      TransportError e = map_error(out, *normalized);
      // The head was received, so the caller gets its status and fields with the partial body, and
      // the error is kept inside the Response.
      if (out.head_complete)
        co_return Response(static_cast<std::uint16_t>(out.status), std::move(out.headers),
                           *normalized, std::move(out.body), std::move(e));
      co_return std::unexpected(std::move(e));
    }
    // A redirect status without a usable target is returned to the caller as an ordinary response.
    if (is_redirect(out.status) && !out.redirect_url.empty()) {
      TransportError e;
      e.cls = TransportError::Class::kRedirect;
      e.text = "error following redirect";
      e.url = out.redirect_url;
      // With the default of 10, ten redirects are followed and the eleventh fails.
      if (++redirects > config_.max_redirects) {
        e.causes.push_back(TransportCause::other("too many redirects"));
        co_return std::unexpected(std::move(e));
      }
      auto next = normalize_url(out.redirect_url);
      if (!next || (url_parts(*next).scheme != "http" && url_parts(*next).scheme != "https")) {
        e.causes.push_back(TransportCause::other("URL scheme is not allowed"));
        co_return std::unexpected(std::move(e));
      }
      // A POST answered by 301, 302 or 303 continues as a GET without its body, while 307 and 308
      // repeat the method and body unchanged.
      if (out.status == 303 || ((out.status == 301 || out.status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      url = *next;
      continue;
    }
    co_return Response(static_cast<std::uint16_t>(out.status), std::move(out.headers), *normalized,
                       std::move(out.body));
  }
}

}  // namespace tolvenmark::mixnet::directory_api
