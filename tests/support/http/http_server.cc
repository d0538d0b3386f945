// The loopback HTTP(S) double over Boost.Beast: one coroutine per connection.
#include "support/http/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvenmark::test::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Accepts connections on the given addresses, records the requests that parse and answers them
// from a handler, a route table or a fallback. The constructor binds the listeners, spawns one
// accept loop per address and then starts the thread; a connection does its TLS handshake if
// configured, and both kinds end in the same serve template. Routes, fallback, handler and record
// are shared with the test's threads under one mutex. The TLS context, acceptors and port are
// settled before the thread starts and are read without it.
std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string reason(unsigned status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r);
}

// Writes the head as plain text so that the length can disagree with the body or be left out. The
// caller appends the body.
std::string raw_head(const CannedResponse& r, std::optional<std::size_t> length) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [n, v] : r.headers)
    head += n + ": " + v + "\r\n";
  if (length)
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

CannedResponse CannedResponse::with_body(unsigned status,
                                         std::string content_type,
                                         std::string body) {
  CannedResponse r;
  r.status = status;
  if (!content_type.empty())
    r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

CannedResponse CannedResponse::failing(Fault fault) {
  CannedResponse r;
  r.fault = fault;
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // serve() stores names already lowered, so lowering the asked name is enough. With repeated
  // headers the first one wins.
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key)
      return v;
  return std::nullopt;
}

// Members are destroyed in reverse order, so the acceptors go before the io_context they are bound
// to; keep io first.
struct HttpServer::State {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::map<std::string, CannedResponse> routes;
  CannedResponse fallback = CannedResponse::with_body(404, "text/plain", "no such route");
  std::vector<RecordedRequest> recorded;
  HttpServer::Handler handler;
  std::thread thread;

  CannedResponse pick(const RecordedRequest& request) {
    // The handler is copied and then called without the lock, so it may call route() or requests()
    // itself. Those take the same non-recursive mutex and would deadlock otherwise.
    HttpServer::Handler h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    if (h)
      if (auto answer = h(request))
        return std::move(*answer);
    const std::string& target = request.target;
    std::lock_guard lock(mutex);
    if (auto it = routes.find(target); it != routes.end())
      return it->second;
    // "/a?x=1" without a route of its own is tried again as "/a". The returned copy is made before
    // the lock is released.
    auto path = target.substr(0, target.find('?'));
    if (auto it = routes.find(path); it != routes.end())
      return it->second;
    return fallback;
  }

  // Reads and writes go through stream, which is the socket itself or the TLS layer over it.
  // Shutdown and close act on the TCP socket, so under TLS the client sees the connection end with
  // no close_notify.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket, RecordedRequest base) {
    // Lives outside the loop because a read may already take in the start of the next request on a
    // kept-alive connection.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] =
          co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // The peer has gone or the read was cancelled, so there is no one to answer. Other errors
      // get the 400 below.
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        co_return;
      if (ec) {
        // Bytes that are no HTTP request get a reason, then the end.
        const std::string why = "malformed request: " + ec.message() + "\n";
        const std::string out =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + why;
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      // Starts from the connection's facts (address, TLS, server name), which are the same for its
      // later requests.
      RecordedRequest rec = base;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req)
        rec.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      {
        // Recorded before an answer is picked, so requests that meet a fault are in the record
        // too, and a handler that calls requests() sees the current one.
        std::lock_guard lock(mutex);
        recorded.push_back(rec);
      }
      CannedResponse r = pick(rec);
      switch (r.fault) {
        case Fault::kReset: {
          boost::system::error_code ignored;
          // Linger with a zero timeout makes close() drop the connection with an RST instead of
          // the usual FIN.
          socket.set_option(asio::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
          co_return;
        }
        case Fault::kStall: {
          // Waiting keeps this coroutine, and with it the open socket, alive while other
          // connections go on being served. After the hour the socket closes without an answer.
          asio::steady_timer timer(io, std::chrono::hours(1));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        case Fault::kClose: {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        case Fault::kTruncate: {
          // With declared_length 100 and a 10-byte body, the client waits for 90 more bytes and
          // meets the end of the connection instead.
          std::string out = raw_head(r, r.declared_length) + r.body;
          co_await asio::async_write(stream, asio::buffer(out),
                                     asio::as_tuple(asio::use_awaitable));
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        case Fault::kNone:
          break;
      }
      // The close is what marks the body's end here, so the connection cannot be reused even if
      // the client asked for keep-alive.
      if (r.close_delimited) {
        std::string out = raw_head(r, std::nullopt) + r.body;
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(r.status);
      bool has_length = false;
      for (const auto& [name, value] : r.headers) {
        // insert keeps repeated names as separate fields, such as two Set-Cookie headers, where
        // set would replace the first.
        res.insert(name, value);
        has_length |= lower(name) == "content-length";
      }
      res.body() = r.body;
      // A Content-Length among the canned headers is sent as given, even if it differs from the
      // body's size; prepare_payload would overwrite it.
      if (!has_length)
        res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] =
          co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !req.keep_alive())
        co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket, std::string local) {
    RecordedRequest base;
    base.local_address = local;
    if (!tls) {
      co_await serve(socket, socket, base);
      co_return;
    }
    // The stream holds a reference to the socket, so both must stay in this coroutine's frame
    // until serve() is done.
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    base.tls = true;
    // The name is known once the handshake has read the client's hello. It is null when the client
    // sent none, and sni then stays empty.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
      base.sni = name;
    co_await serve(stream, socket, base);
  }

  // The acceptor is taken by reference, which holds because State owns it through a unique_ptr
  // that outlives the loop. Connections run as coroutines of their own, so a stalled one does not
  // hold up the next accept.
  asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string local) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      asio::co_spawn(io, connection(std::move(socket), local), asio::detached);
    }
  }
};

HttpServer::HttpServer(ServerOptions options) : state_(std::make_shared<State>()) {
  if (options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    state_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
  }
  for (const std::string& address : options.addresses) {
    auto acceptor = std::make_unique<tcp::acceptor>(state_->io);
    // The first address binds port 0 and gets a free port; the later ones bind that same number.
    // If it is taken on one of them, bind throws and the constructor fails.
    tcp::endpoint ep(asio::ip::make_address(address), state_->port);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    if (state_->port == 0)
      state_->port = acceptor->local_endpoint().port();
    state_->acceptors.push_back(std::move(acceptor));
  }
  // Spawned after the binding loop, when the port is final. The index pairs an acceptor with the
  // address text its requests will be recorded under.
  for (std::size_t i = 0; i < state_->acceptors.size(); ++i)
    asio::co_spawn(state_->io, state_->accept(*state_->acceptors[i], options.addresses[i]),
                   asio::detached);
  // The thread holds its own reference to the state, so the io_context outlives run().
  state_->thread = std::thread([s = state_] { s->io.run(); });
}

HttpServer::~HttpServer() {
  // Pending accepts keep run() busy, so it has to be stopped before the join.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t HttpServer::port() const {
  return state_->port;
}

void HttpServer::route(std::string target, CannedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->routes[std::move(target)] = std::move(response);
}

void HttpServer::set_fallback(CannedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(response);
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->recorded.clear();
}

std::uint16_t unused_port(const std::string& address) {
  asio::io_context io;
  // Binding port 0 finds a free port, and the acceptor closes on return. The number is not
  // reserved after that.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace tolvenmark::test::http
