// Building and connecting one mix-network client through the facade.
#include "transport/mixnet_client.h"

namespace tolvenmark::transport {

boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, std::string>> build_and_connect(
    MixnetClientFactory& factory,
    const BuildOptions& options) {
  auto disconnected = factory.build(options);
  if (!disconnected)
    co_return std::unexpected("mixnet build failed: " + disconnected.error().text);
  // The disconnected client stays in this frame while the connect runs and is destroyed on return;
  // the caller owns only the connected client. `factory` and `options` are references and must
  // outlive the wait.
  auto connected = co_await (*disconnected)->connect_to_mixnet();
  if (!connected)
    co_return std::unexpected("mixnet connect failed: " + connected.error().text);
  co_return std::move(*connected);
}

}  // namespace tolvenmark::transport
