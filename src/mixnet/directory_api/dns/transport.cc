// The two encrypted transports: DNS over TLS on Asio and OpenSSL, DNS over
// HTTPS on a libcurl multi handle driven from the runtime.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/core.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>

#include "mixnet/directory_api/dns/framing.h"
#include "mixnet/directory_api/dns/internal.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::directory_api::dns::internal {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Carries one DNS message to a name server over an encrypted connection and returns the reply's
// bytes. The TLS path connects, shakes hands, writes a framed query and reads a framed reply in
// sequence. The HTTPS path lets curl run the protocol: curl names the sockets and deadlines it
// wants through callbacks, the coroutine waits for those, and it reports what happened back to
// curl until the transfer is done. Both share a client object that holds the trust settings, and
// failures come back as I/O errors, whereas a cancelled step on the TLS path throws.
struct TlsClient {
  asio::ssl::context context{asio::ssl::context::tls_client};
  // The configured trust store's PEM, read once so no query reads a file.
  std::optional<std::string> ca_pem;
};

namespace {

// Prefers the certificate's verification result, which names the actual cause, over the general
// handshake error.
std::string tls_failure(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return fmt::format("tls handshake failed: certificate verify failed: {}",
                       X509_verify_cert_error_string(verify));
  return fmt::format("tls handshake failed: {}", ec.message());
}

}  // namespace

std::expected<std::shared_ptr<TlsClient>, DnsError> make_tls_client(
    const std::optional<std::string>& trust_store) {
  auto client = std::make_shared<TlsClient>();
  SSL_CTX* ctx = client->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  error_code ec;
  if (trust_store) {
    std::ifstream in(*trust_store, std::ios::binary);
    if (!in) {
      ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    } else {
      // The text is kept as well as loaded, because curl builds its own TLS context and needs the
      // same authorities.
      client->ca_pem.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      client->context.add_certificate_authority(asio::buffer(*client->ca_pem), ec);
    }
  } else {
    // With no trust store configured, ca_pem stays empty and exchange_https leaves curl on its
    // default authorities.
    client->context.set_default_verify_paths(ec);
  }
  if (ec)
    return std::unexpected(DnsError::of(
        DnsError::Kind::kBuild,
        fmt::format("trust store {}: {}", trust_store.value_or("(system)"), ec.message())));
  // Streams made from this context inherit the mode, so an untrusted chain makes the handshake
  // fail.
  client->context.set_verify_mode(asio::ssl::verify_peer);
  return client;
}

// The parameters are taken by value and live in the coroutine's frame, so they outlast its
// suspensions.
asio::awaitable<std::expected<Wire, DnsError>> exchange_tls(NameServer server,
                                                            std::shared_ptr<TlsClient> tls,
                                                            Wire query) {
  auto ex = co_await asio::this_coro::executor;
  asio::ssl::stream<tcp::socket> stream(ex, tls->context);
  SSL* ssl = stream.native_handle();
  // Sends the provider's name in the handshake, since the connection itself is made to a bare
  // address.
  SSL_set_tlsext_host_name(ssl, server.tls_name.c_str());
  // The certificate must name the provider; a trusted chain alone is not enough.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, server.tls_name.c_str()) != 1)
    co_return io_error("bad tls name");

  auto [ec] = co_await stream.lowest_layer().async_connect(
      tcp::endpoint(server.address, server.port), asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec)
    co_return io_error(fmt::format("connect: {}", ec.message()));
  std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec)
    co_return io_error(tls_failure(ssl, ec));

  auto framed = frame_message(query);
  if (!framed)
    co_return std::unexpected(framed.error());
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(*framed),
                                               asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec)
    co_return io_error(fmt::format("write: {}", ec.message()));
  co_return co_await read_framed(stream);
}

// --- DNS over HTTPS ---------------------------------------------------------

namespace {

void curl_init_once() {
  // The static's initialiser runs once even when several threads start their first exchange
  // together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// One finished socket wait, queued for the coroutine. The generation tells which Watch it belongs
// to, because a closed descriptor's number can be reused.
struct Ready {
  curl_socket_t fd;
  std::uint64_t generation;
  int what;  // CURL_CSELECT_IN or _OUT
  error_code ec;
};

// The state of one curl socket. want is what curl last asked for, and reading and writing mark
// waits still outstanding so that arm does not start a second one.
struct Watch {
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  std::uint64_t generation = 0;
  int want = 0;  // CURL_POLL_*
  bool reading = false;
  bool writing = false;
};

// The sockets curl asks us to watch and the wake-ups it asks for. Used from
// the transfer's coroutine and the completion handlers on its executor.
struct CurlIo {
  explicit CurlIo(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  std::map<curl_socket_t, Watch> watches;
  std::uint64_t next_generation = 1;
  // When curl next wants to be called without socket activity; empty when it has set no timer.
  std::optional<runtime::Instant> curl_deadline;

  std::mutex mutex;  // guards `ready` and `waker`
  std::vector<Ready> ready;
  runtime::WakerPtr waker;

  // Safe to repeat for the same socket, which happens when curl first drops the watch and then
  // closes the descriptor.
  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end())
      return;
    error_code ec;
    // Cancelled waits still complete, with operation_aborted. Their handlers hold the CurlIo
    // alive, and the coroutine discards their events once the watch is gone.
    it->second.descriptor->cancel(ec);
    // curl owns the descriptor; the reactor must let go of it before curl closes it.
    it->second.descriptor->release();
    watches.erase(it);
  }

  // The waker is copied under the lock but called after it, so a wake that polls at once can take
  // the same mutex.
  void push(Ready r) {
    runtime::WakerPtr w;
    {
      std::lock_guard lock(mutex);
      ready.push_back(r);
      w = waker;
    }
    if (w)
      w->wake();
  }
};

struct IoEvent {
  using Output = std::vector<Ready>;
  CurlIo* io;
  // Takes the whole queue if it has events. Otherwise it stores the waker under the same lock that
  // push uses, so no event can slip in between the check and the registration.
  std::optional<Output> poll(const runtime::WakerPtr& w) {
    std::lock_guard lock(io->mutex);
    if (!io->ready.empty())
      return std::exchange(io->ready, {});
    io->waker = w;
    return std::nullopt;
  }
};

int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* io = static_cast<CurlIo*>(userp);
  if (what == CURL_POLL_REMOVE) {
    io->forget(fd);
    return 0;
  }
  auto it = io->watches.find(fd);
  if (it == io->watches.end()) {
    Watch w;
    try {
      // Registers curl's descriptor with the reactor. A failure must be turned into -1 here, as an
      // exception may not pass through curl's C code.
      w.descriptor = std::make_unique<asio::posix::stream_descriptor>(io->executor, fd);
    } catch (const boost::system::system_error&) {
      return -1;
    }
    w.generation = io->next_generation++;
    it = io->watches.emplace(fd, std::move(w)).first;
  }
  // Just records the wish; arm starts the actual waits before the coroutine next suspends.
  it->second.want = what;
  return 0;
}

// A negative timeout means that curl cancels its timer, and 0 makes it due at once.
int on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* io = static_cast<CurlIo*>(userp);
  // curl measures its own steps in real time, so its wake-ups do too.
  if (timeout_ms < 0)
    io->curl_deadline.reset();
  else
    io->curl_deadline = runtime::Clock::system().now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

// The reactor has to release the descriptor before the close, as its number may be handed out
// again immediately.
int on_close_socket(void* clientp, curl_socket_t fd) {
  static_cast<CurlIo*>(clientp)->forget(fd);
  return ::close(fd);
}

struct Body {
  std::string data;
  bool too_long = false;
};

std::size_t on_write(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const std::size_t n = size * nmemb;
  // With 65000 bytes stored, 535 more are accepted and 536 are refused. Returning fewer bytes than
  // offered makes curl abort the transfer, and too_long lets exchange_https report the real
  // reason.
  if (body->data.size() + n > kMaxMessage) {
    body->too_long = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

// Starts missing waits, one per direction. A wait reports once, so this runs before each
// suspension to renew those that have fired. For a socket wanted in both directions, both bits are
// set and two waits are started.
void arm(const std::shared_ptr<CurlIo>& io) {
  for (auto& [fd, w] : io->watches) {
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      // The handler owns a reference to io, as it may run after the transfer has been torn down.
      w.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               [io, fd = fd, g = w.generation](error_code ec) {
                                 io->push(Ready{fd, g, CURL_CSELECT_IN, ec});
                               });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                               [io, fd = fd, g = w.generation](error_code ec) {
                                 io->push(Ready{fd, g, CURL_CSELECT_OUT, ec});
                               });
    }
  }
}

// Owns the curl handles of one exchange; tearing down closes its sockets
// through on_close_socket.
struct Transfer {
  // Curl is given pointers to body and error, so a Transfer must stay at one address while its
  // handles exist.
  explicit Transfer(std::shared_ptr<CurlIo> i) : io(std::move(i)) {}
  // The easy handle leaves the multi handle before either is cleaned up, and the lists are freed
  // after the handle that uses them. Null checks cover an exchange that ended during
  // initialisation. It also runs when the coroutine is unwound by cancellation.
  ~Transfer() {
    if (multi != nullptr && easy != nullptr)
      curl_multi_remove_handle(multi, easy);
    if (easy != nullptr)
      curl_easy_cleanup(easy);
    if (multi != nullptr)
      curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    // Drops watches still left, which cancels their waits so that the handlers let go of io.
    while (!io->watches.empty())
      io->forget(io->watches.begin()->first);
  }
  std::shared_ptr<CurlIo> io;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  Body body;
  char error[CURL_ERROR_SIZE] = {};
};

}  // namespace

asio::awaitable<std::expected<Wire, DnsError>> exchange_https(NameServer server,
                                                              std::shared_ptr<TlsClient> tls,
                                                              Wire query) {
  curl_init_once();
  auto io = std::make_shared<CurlIo>(co_await asio::this_coro::executor);
  Transfer t(io);
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  if (t.multi == nullptr || t.easy == nullptr)
    co_return io_error("curl init failed");

  // An IPv6 address needs brackets in curl's host:port:address entry, as in "[2620:fe::fe]".
  const std::string address = server.address.is_v6()
                                  ? fmt::format("[{}]", server.address.to_string())
                                  : server.address.to_string();
  // Uses the provider's name rather than its address, so that curl checks the certificate against
  // that name.
  const std::string url =
      fmt::format("https://{}:{}{}", server.tls_name, server.port, server.http_path);
  // Pinned to the provider's address: this lookup must never go back to DNS.
  t.resolve = curl_slist_append(
      t.resolve, fmt::format("{}:{}:{}", server.tls_name, server.port, address).c_str());
  t.headers = curl_slist_append(t.headers, "Content-Type: application/dns-message");
  t.headers = curl_slist_append(t.headers, "Accept: application/dns-message");

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // Curl does not copy the body; query is a coroutine parameter and so outlives t.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(query.data()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never through a proxy from the environment
  // A redirect is not followed, so its status reaches https_reply and is rejected there.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Closes the connection after the transfer, in keeping with handles that serve a single query.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, besides the trusted chain asked
  // for above.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  if (tls->ca_pem) {
    ca.data = tls->ca_pem->data();
    ca.len = tls->ca_pem->size();
    // Curl reads the text in place, so the TlsClient must live until the transfer ends; the tls
    // parameter holds it.
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t.body);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, io.get());
  curl_multi_setopt(t.multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(t.multi, CURLMOPT_SOCKETDATA, io.get());
  curl_multi_setopt(t.multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(t.multi, CURLMOPT_TIMERDATA, io.get());
  if (curl_multi_add_handle(t.multi, e) != CURLM_OK)
    co_return io_error("curl add failed");

  int running = 0;
  // Gives curl its first turn, in which it can open sockets and set timers through the callbacks.
  curl_multi_socket_action(t.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  std::optional<CURLcode> result;
  for (;;) {
    int left = 0;
    // Messages are drained before waiting, since the preceding call may already have finished the
    // transfer and no further event would come.
    while (CURLMsg* m = curl_multi_info_read(t.multi, &left))
      if (m->msg == CURLMSG_DONE)
        result = m->data.result;
    if (result)
      break;
    arm(io);
    const bool timed = io->curl_deadline.has_value();
    auto woke = co_await runtime::select_biased(
        IoEvent{io.get()},
        runtime::when(timed,
                      runtime::sleep_until_event(runtime::Clock::system(),
                                                 io->curl_deadline.value_or(runtime::Instant{}))));
    // Index 1 is the timer, index 0 the socket events.
    if (woke.index() == 1) {
      // Cleared before the call, because curl may set a new deadline through on_timer during it,
      // and a later reset would lose that one.
      io->curl_deadline.reset();
      curl_multi_socket_action(t.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (const Ready& r : std::get<0>(woke)) {
      // Looked up afresh for each event, as the call for the previous one may have removed
      // watches. If descriptor 7 was closed under generation 1 and reopened under 2, a queued
      // event for generation 1 is dropped.
      auto it = io->watches.find(r.fd);
      if (it == io->watches.end() || it->second.generation != r.generation)
        continue;
      (r.what == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
      // A cancelled wait says nothing about the socket, so curl is not told; arm can start a new
      // one.
      if (r.ec == asio::error::operation_aborted)
        continue;
      curl_multi_socket_action(t.multi, r.fd, r.ec ? CURL_CSELECT_ERR : r.what, &running);
    }
  }

  if (*result != CURLE_OK) {
    if (t.body.too_long)
      co_return io_error("https: reply too long");
    // Curl's detailed text is preferred, with the general one for the code when the buffer is
    // empty.
    co_return io_error(
        fmt::format("https: {}", t.error[0] != '\0' ? t.error : curl_easy_strerror(*result)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The string belongs to the easy handle, which lives until this coroutine's locals are
  // destroyed. It stays null when the reply has no content type, and the empty text is then
  // rejected.
  char* type = nullptr;
  curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
  co_return https_reply(status, type != nullptr ? type : "", t.body.data);
}

// The status is checked first, so a 302 gives "https: status 302" whatever its body or type.
std::expected<Wire, DnsError> https_reply(long status,
                                          std::string_view type,
                                          std::string_view body) {
  if (status != 200)
    return io_error(fmt::format("https: status {}", status));
  std::string content_type(type);
  for (char& c : content_type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compares the lower-cased start, so "Application/DNS-Message; charset=utf-8" is accepted with
  // its parameter.
  if (content_type.rfind("application/dns-message", 0) != 0)
    return io_error(fmt::format("https: unexpected content type \"{}\"", content_type));
  return Wire(body.begin(), body.end());
}

}  // namespace tolvenmark::mixnet::directory_api::dns::internal
