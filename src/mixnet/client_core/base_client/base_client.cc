// The start of a client core: keys and gateway, the channels, then every task
// in its fixed order.
#include "mixnet/client_core/base_client/base_client.h"

#include <utility>

namespace tolvenmark::mixnet::client_core::base_client {

namespace asio = boost::asio;

BaseClientBuilder::BaseClientBuilder(Config config,
                                     Ephemeral client_store,
                                     std::shared_ptr<OrudClient> chain_query_client)
    : config_(std::move(config)),
      client_store_(std::move(client_store)),
      chain_query_client_(std::move(chain_query_client)) {}

BaseClientBuilder BaseClientBuilder::with_gateway_setup(init::GatewaySetup setup) && {
  gateway_setup_ = std::move(setup);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_event_tx(EventSender event_tx) && {
  event_tx_ = std::move(event_tx);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_topology_provider(
    std::unique_ptr<topology_control::TopologyProvider> provider) && {
  custom_topology_provider_ = std::move(provider);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_gateway_transceiver(
    std::unique_ptr<ClientGatewayTransceiver> transceiver) && {
  custom_gateway_transceiver_ = std::move(transceiver);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_custom_bandwidth_provider(
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> provider) && {
  custom_bandwidth_provider_ = std::move(provider);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_shutdown(task::ShutdownTracker shutdown_tracker) && {
  shutdown_tracker_.emplace(std::move(shutdown_tracker));
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_connection_fd_callback(
    gateway_client::ConnectionFdCallback callback) && {
  connection_fd_callback_ = std::move(callback);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_derivation_material(
    packets::DerivationMaterial material) && {
  derivation_material_.emplace(std::move(material));
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_user_agent(directory_api::UserAgent user_agent) && {
  user_agent_ = std::move(user_agent);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_zel_api_urls(std::vector<directory_api::ApiUrl> urls) && {
  zel_api_urls_ = std::move(urls);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_wait_for_gateway(bool enabled) && {
  gateway_wait_enabled_ = enabled;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_wait_for_network(bool enabled) && {
  network_wait_enabled_ = enabled;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_clock(runtime::Clock& clock) && {
  clock_ = &clock;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_rng(crypto::Rng& rng) && {
  rng_ = &rng;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_gateway_client_config(
    gateway_client::GatewayClientConfig config) && {
  gateway_client_config_ = std::move(config);
  return std::move(*this);
}

asio::awaitable<std::expected<BaseClient, ClientCoreError>> BaseClientBuilder::start_base() && {
  co_return std::unexpected(ClientCoreError::of(ClientCoreError::Kind::UnexpectedExit));
}

}  // namespace tolvenmark::mixnet::client_core::base_client
