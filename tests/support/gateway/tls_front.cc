/*
 * Terminates TLS on an accepted connection and relays the decrypted bytes to a plain listener at
 * hooks.inner. The server name the client asked for is registered under the relay socket's local
 * port before that socket connects, so the inner side can match the two. After that, two pumps
 * share the TLS stream and the hop, one for each direction. Two of the faults stall the connection
 * instead, before or after the TLS handshake.
 */
#include "support/gateway/tls_front.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>

namespace tolvenmark::test::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// The caller's frame keeps the socket open during the wait, so the peer sees a live connection
// that says nothing. The wait ends after an hour, and as_tuple turns a cancelled timer into a
// result instead of an exception.
asio::awaitable<void> park_forever(const asio::any_io_executor& ex) {
  asio::steady_timer timer(ex, std::chrono::hours(1));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> pump_to_hop(std::shared_ptr<TlsStream> tls, std::shared_ptr<tcp::socket> hop) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] =
        co_await tls->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      error_code ignored;
      // Closes only the sending half: the inner side reads end of stream, while its remaining
      // replies can still travel back through the other pump.
      hop->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(*hop, asio::buffer(buf.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec)
      co_return;
  }
}

asio::awaitable<void> pump_from_hop(std::shared_ptr<TlsStream> tls,
                                    std::shared_ptr<tcp::socket> hop) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] =
        co_await hop->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      error_code ignored;
      // A reset on the inside is passed on as a reset.
      if (ec == asio::error::connection_reset)
        tls->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      // Closing the TCP layer also fails the read pending in pump_to_hop, which ends that pump.
      // The zero linger has to be set before this call for the close to send a reset.
      tls->lowest_layer().close(ignored);
      co_return;
    }
    auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(buf.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec)
      co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_tls_front(tcp::socket socket, asio::ssl::context& ctx, FrontHooks hooks) {
  hooks.on_accept();
  const auto ex = socket.get_executor();
  const Fault f = hooks.fault();
  if (f == Fault::kSilentAfterAccept) {
    co_await park_forever(ex);
    co_return;
  }
  // As the plain acceptor: no frame waits for the peer's delayed ack.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto stream = std::make_shared<TlsStream>(std::move(socket), ctx);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return;
  if (f == Fault::kSilentAfterTls) {
    co_await park_forever(ex);
    co_return;
  }
  std::string sni;
  // The name is null when the client sent no server name, and sni then stays empty.
  if (const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name))
    sni = name;
  auto hop = std::make_shared<tcp::socket>(ex);
  hop->open(hooks.inner.protocol());
  // Port 0 lets the system pick a port at bind time, so local_endpoint is known before connecting.
  // Registering after the connect could let the inner listener see the connection first.
  hop->bind(tcp::endpoint(hooks.inner.address(), 0));
  hooks.register_hop(hop->local_endpoint().port(), std::move(sni));
  std::tie(ec) = co_await hop->async_connect(hooks.inner, asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return;
  hop->set_option(tcp::no_delay(true), ignored);
  // Detached, so it may outlive this coroutine; its shared pointers keep both sockets alive until
  // it returns.
  asio::co_spawn(ex, pump_to_hop(stream, hop), asio::detached);
  co_await pump_from_hop(stream, hop);
}

}  // namespace tolvenmark::test::gateway
