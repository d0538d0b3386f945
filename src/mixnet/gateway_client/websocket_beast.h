// The Beast stream behind the link, as a template over the byte stream (plain
// TCP or TLS). Included only by websocket_plain.cc and websocket_tls.cc, which
// instantiate it once each.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "mixnet/gateway_client/websocket_internal.h"
#include "runtime/channel.h"
#include "runtime/race.h"

namespace tolvenmark::mixnet::gateway_client::internal {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The stream operations are defined below the class, not inside it, so a file
// can declare the instantiation extern and leave it to another file.
template <typename Next>
class BeastCore final : public Core {
 public:
  BeastCore(asio::strand<asio::any_io_executor> strand, Next next, std::shared_ptr<void> keep)
      : Core(std::move(strand)), keep_(std::move(keep)), ws(std::move(next)) {
    fd_ = beast::get_lowest_layer(ws).native_handle();
  }

  void mark_tls() { tls_ = true; }

  void close_now() override;
  void close_gracefully() override;
  asio::awaitable<std::expected<void, WsError>> write_one(WsMessage m) override;
  // Control frames reach the reader as messages, as text and binary ones do.
  void install_control_callback();

 protected:
  asio::awaitable<bool> read_one() override;

 private:
  static asio::awaitable<void> close_op(std::shared_ptr<BeastCore> self);

  std::shared_ptr<void> keep_;  // the TLS context, which must outlive the stream
  bool close_started_ = false;

 public:
  websocket::stream<Next> ws;
};

template <typename Next>
void BeastCore<Next>::close_now() {
  asio::post(strand(), [self = shared_from_this(), this] {
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  });
}

template <typename Next>
void BeastCore<Next>::close_gracefully() {
  asio::co_spawn(strand(), close_op(std::static_pointer_cast<BeastCore>(shared_from_this())),
                 asio::detached);
}

template <typename Next>
asio::awaitable<std::expected<void, WsError>> BeastCore<Next>::write_one(WsMessage m) {
  // Beast reports a write on a closed or failed stream as operation_aborted;
  // to the client it is a connection that was already closed.
  if (!ws.is_open())
    co_return std::unexpected(WsError::of(WsError::Kind::kAlreadyClosed, {}));
  error_code ec;
  switch (m.kind) {
    case WsMessageKind::kText:
      ws.text(true);
      std::tie(ec, std::ignore) =
          co_await ws.async_write(asio::buffer(m.text), asio::as_tuple(asio::use_awaitable));
      break;
    case WsMessageKind::kBinary:
      ws.binary(true);
      std::tie(ec, std::ignore) =
          co_await ws.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
      break;
    case WsMessageKind::kPing:
      std::tie(ec) = co_await ws.async_ping(
          websocket::ping_data(reinterpret_cast<const char*>(m.data.data()),
                               std::min<std::size_t>(m.data.size(), 125)),
          asio::as_tuple(asio::use_awaitable));
      break;
    case WsMessageKind::kPong:
      std::tie(ec) = co_await ws.async_pong(
          websocket::ping_data(reinterpret_cast<const char*>(m.data.data()),
                               std::min<std::size_t>(m.data.size(), 125)),
          asio::as_tuple(asio::use_awaitable));
      break;
    case WsMessageKind::kClose:
      std::tie(ec) = co_await ws.async_close(websocket::close_code::normal,
                                             asio::as_tuple(asio::use_awaitable));
      break;
  }
  if (ec)
    co_return std::unexpected(WsError::from_code(ec));
  co_return std::expected<void, WsError>{};
}

template <typename Next>
void BeastCore<Next>::install_control_callback() {
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    WsMessage m;
    m.kind = kind == websocket::frame_type::ping   ? WsMessageKind::kPing
             : kind == websocket::frame_type::pong ? WsMessageKind::kPong
                                                   : WsMessageKind::kClose;
    m.data.assign(payload.begin(), payload.end());
    push(std::move(m));
  });
}

template <typename Next>
asio::awaitable<bool> BeastCore<Next>::read_one() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // A completed close is the end of the stream, not an error.
    if (ec != websocket::error::closed)
      push(std::unexpected(WsError::from_code(ec)));
    push_end();
    co_return false;
  }
  if (ws.got_text()) {
    push(WsMessage::text_message(beast::buffers_to_string(buffer.data())));
  } else {
    auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    push(WsMessage::binary_message(common::Bytes(p, p + data.size())));
  }
  co_return true;
}

template <typename Next>
asio::awaitable<void> BeastCore<Next>::close_op(std::shared_ptr<BeastCore> self) {
  if (self->close_started_)
    co_return;
  self->close_started_ = true;
  (void)co_await self->ws.async_close(websocket::close_code::normal,
                                      asio::as_tuple(asio::use_awaitable));
}

template <typename Ws>
void no_extra_headers(Ws& ws) {
  // No header field beyond RFC 6455's own: Beast would add a User-Agent.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

inline UpgradeResponse to_response(const websocket::response_type& res) {
  UpgradeResponse out;
  out.status = res.result_int();
  for (const auto& f : res)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

using OpenResult = std::expected<Upgraded, WsError>;

// The RFC 6455 opening handshake over a connected (and for wss, secured)
// stream; on success the link's reads start.
template <typename Next>
asio::awaitable<OpenResult> upgrade_websocket(std::shared_ptr<BeastCore<Next>> core,
                                              UpgradeTarget target) {
  no_extra_headers(core->ws);
  websocket::response_type res;
  auto [ec] = co_await core->ws.async_handshake(res, target.host_header, target.target,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec)
    co_return std::unexpected(WsError::from_code(ec));
  core->install_control_callback();
  core->start_reading();
  co_return Upgraded{WsStream(std::make_shared<Link>(core)), to_response(res)};
}

// Runs `op` on the core's strand under `limit`; a time-out closes the socket
// and waits for the operation to notice.
template <typename C>
asio::awaitable<OpenResult> bounded_open(std::shared_ptr<C> core,
                                         asio::awaitable<OpenResult> op,
                                         runtime::Clock& clock,
                                         runtime::Duration limit) {
  auto [tx, rx] = runtime::oneshot<OpenResult>();
  struct Runner {
    static asio::awaitable<void> run(asio::awaitable<OpenResult> op,
                                     runtime::OneshotSender<OpenResult> tx) {
      auto r = co_await std::move(op);
      (void)std::move(tx).send(std::move(r));
    }
  };
  asio::co_spawn(core->strand(), Runner::run(std::move(op), std::move(tx)), asio::detached);
  auto r = co_await runtime::timeout(clock, limit, rx.recv());
  if (r && *r)
    co_return std::move(**r);
  core->close_now();
  if (r)  // the operation vanished with its executor
    co_return std::unexpected(WsError::of(WsError::Kind::kIo, "connection set-up abandoned"));
  auto late = co_await rx.recv();
  (void)late;
  co_return std::unexpected(WsError::timed_out("TLS and WebSocket handshake"));
}

}  // namespace tolvenmark::mixnet::gateway_client::internal
