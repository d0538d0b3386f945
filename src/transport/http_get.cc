// The directory's HTTP GET over libcurl's easy interface. Each request runs
// on a short-lived thread so no runtime worker blocks on the network.
#include "transport/http_get.h"

#include <curl/curl.h>

#include "mixnet/directory_api/dns/dns.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace tolvenmark::transport {
namespace {

namespace asio = boost::asio;
using Result = std::expected<HttpAnswer, std::string>;

// A directory answer is a few megabytes at most; anything far larger is not one.
constexpr std::size_t kMaxBody = 64u << 20;

// Shared by the curl thread and the cancellation handler. Only `abort` crosses threads, which is
// why it is atomic; `body` and `too_large` belong to the thread that runs `perform`.
struct Transfer {
  std::atomic<bool> abort{false};
  std::string body;
  bool too_large = false;
};

// Checks the size before appending, so `body` never exceeds kMaxBody, 67108864 bytes. With
// 67108000 bytes held, a chunk of 16384 would make 67124384 and is refused. Returning fewer bytes
// than were offered makes libcurl fail the transfer, and `too_large` tells `perform` why.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > kMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// A non-zero return makes libcurl abort the transfer. A cancel therefore takes effect at the next
// progress call, not at the moment `abort` is set.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort.load() ? 1 : 0;
}

// The URL's host when no lookup should be asked for it.
std::optional<std::string> unresolvable_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr)
    return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  // A URL that does not parse leaves `out` empty, so `perform` goes on and libcurl reports the bad
  // URL itself. The host is copied into `out` before `curl_free` releases it.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && mixnet::directory_api::dns::never_resolves(host))
    out = host;
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

Result perform(const std::string& url, std::chrono::milliseconds limit, Transfer& t) {
  static std::once_flag once;
  // Requests run on threads of their own, so two first requests may arrive together; `call_once`
  // makes one initialise libcurl while the other waits.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto host = unresolvable_host(url))
    return std::unexpected("no such name: " + *host + " (" + url + ")");
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    return std::unexpected(std::string("cannot create an HTTP client"));
  // Zeroed so that an empty buffer after a failure means libcurl had no detail to add.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for time-outs, which would be unsound in a process with many
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default; without this line `on_progress` would not run and a
  // cancel could not stop the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // An HTTP status such as 404 still counts as CURLE_OK and is returned as an answer. For real
  // failures the two flags are looked at first, because libcurl's own code would only speak of a
  // write error or a callback abort.
  if (rc != CURLE_OK) {
    if (t.too_large)
      return std::unexpected(std::string("response body too large"));
    if (t.abort.load())
      return std::unexpected(std::string("request cancelled"));
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0')
      text += std::string(": ") + errbuf;
    return std::unexpected(text + " (" + url + ")");
  }
  return HttpAnswer{static_cast<std::uint16_t>(status), std::move(t.body)};
}

class CurlGetter final : public HttpGetter {
 public:
  asio::awaitable<Result> get(std::string url, std::chrono::milliseconds limit) override {
    auto transfer = std::make_shared<Transfer>();
    // A named initiation: GCC 12 mishandles capturing lambdas inside co_await.
    auto initiate = [transfer, url = std::move(url), limit](auto handler) mutable {
      // The slot and the executor must be read from the handler before it is moved into the thread
      // below.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([transfer](asio::cancellation_type) { transfer->abort.store(true); });
      }
      // While curl runs, no Asio operation is pending for this request; the guard counts as
      // outstanding work so that the executor's context does not run dry before the result is
      // posted.
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      std::thread([transfer, url = std::move(url), limit, h = std::move(handler),
                   work = std::move(work)]() mutable {
        Result r = perform(url, limit, *transfer);
        auto ex = work.get_executor();
        // Posting hands the result back to the handler's executor, so the coroutine does not
        // resume on the curl thread.
        asio::post(ex,
                   [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      }).detach();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        std::move(initiate), asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<HttpGetter> make_curl_getter() {
  return std::make_shared<CurlGetter>();
}

}  // namespace tolvenmark::transport
