// The opening handshake over TLS, compiled apart from the TLS set-up.
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "mixnet/gateway_client/websocket_beast.h"

namespace tolvenmark::mixnet::gateway_client::internal {

using TlsStream = asio::ssl::stream<tcp::socket>;
extern template class BeastCore<TlsStream>;
template asio::awaitable<OpenResult> upgrade_websocket<TlsStream>(
    std::shared_ptr<BeastCore<TlsStream>> core,
    UpgradeTarget target);

}  // namespace tolvenmark::mixnet::gateway_client::internal
