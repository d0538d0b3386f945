// The WebSocket stream over plain TCP, and how Beast's and Asio's error codes
// sort into the layer's error kinds.
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "mixnet/gateway_client/websocket_beast.h"

namespace tolvenmark::mixnet::gateway_client {

// The order of the tests matters. closed and upgrade_declined belong to the WebSocket category,
// and stream_truncated to the TLS stream category, so each must be picked out before the category
// tests would claim it.
WsError WsError::from_code(const boost::system::error_code& ec) {
  namespace ws = boost::beast::websocket;
  WsError e;
  e.code = ec;
  if (ec == ws::error::closed) {
    e.kind = Kind::kConnectionClosed;
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    e.kind = Kind::kProtocol;
    // message() prints this in place of the code's own text, so plain TCP and TLS report a cut
    // connection alike.
    e.detail = "Connection reset without closing handshake";
  } else if (ec == ws::error::upgrade_declined) {
    e.kind = Kind::kHttp;
    e.detail = ec.message();
  } else if (ec.category() == ws::make_error_code(ws::error::closed).category()) {
    e.kind = Kind::kProtocol;
  } else if (ec.category() == asio::error::get_ssl_category() ||
             ec.category() == asio::ssl::error::get_stream_category()) {
    e.kind = Kind::kTls;
  } else {
    // Operating-system codes end up here, including the operation_aborted that close_now() causes,
    // which is_closed_connection() does not count as a close.
    e.kind = Kind::kIo;
  }
  return e;
}

namespace internal {

using PlainCore = BeastCore<tcp::socket>;

namespace {

asio::awaitable<OpenResult> upgrade_plain(std::shared_ptr<PlainCore> core, UpgradeTarget target) {
  co_return co_await upgrade_websocket(std::move(core), std::move(target));
}

}  // namespace

asio::awaitable<std::expected<Upgraded, WsError>> open_plain(tcp::socket socket,
                                                             UpgradeTarget target,
                                                             runtime::Clock& clock,
                                                             runtime::Duration limit) {
  // The strand is made before the next line moves the socket away.
  auto strand = asio::make_strand(socket.get_executor());
  auto core = std::make_shared<PlainCore>(strand, std::move(socket), nullptr);
  // The core goes in twice: bounded_open needs it to close the socket on a time-out, the upgrade
  // to run on it.
  co_return co_await bounded_open(core, upgrade_plain(core, std::move(target)), clock, limit);
}

}  // namespace internal
}  // namespace tolvenmark::mixnet::gateway_client
