// The TLS stream's reads, writes and close, compiled apart from its set-up to
// keep each file's compile time in bounds.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "mixnet/gateway_client/websocket_beast.h"

namespace tolvenmark::mixnet::gateway_client::internal {

template class BeastCore<asio::ssl::stream<tcp::socket>>;

}  // namespace tolvenmark::mixnet::gateway_client::internal
