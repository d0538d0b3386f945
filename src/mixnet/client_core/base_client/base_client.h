// Assembly and start of one mix-network client core: the builder with its
// options, and what a started core hands back to the facade.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crypto/rng.h"
#include "mixnet/bandwidth/orud.h"
#include "mixnet/bandwidth/requests.h"
#include "mixnet/client_core/base_client/config.h"
#include "mixnet/client_core/base_client/ephemeral.h"
#include "mixnet/client_core/base_client/remote_gateway.h"
#include "mixnet/client_core/client_io.h"
#include "mixnet/client_core/error.h"
#include "mixnet/client_core/init/setup.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/client_core/topology_control/provider.h"
#include "mixnet/directory_api/client.h"
#include "mixnet/directory_api/url.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/connection.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/lane.h"
#include "mixnet/task/shutdown.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::base_client {

struct ClientState {
  task::LaneQueueLengths shared_lane_queue_lengths;
  ReplyControllerSender reply_controller_sender;
  topology_control::TopologyAccessor topology_accessor;
  std::optional<std::int32_t> gateway_ws_fd;
};

struct BaseClient {
  packets::Recipient address;
  std::shared_ptr<const packets::ed25519::KeyPair> identity_keys;
  ClientInputStatus<GatewayClientLink> client_input;
  ClientOutputStatus client_output;
  ClientState client_state;
  statistics::ClientStatsSender stats_reporter;
  task::ShutdownTracker shutdown_tracker;
  sdk::ForgetMe forget_me;
  sdk::RememberMe remember_me;
};

// Every option takes the builder by value, replaces any earlier value of
// that option and returns the builder.
class BaseClientBuilder {
 public:
  // With a chain query client (credentials mode) the bandwidth controller
  // reads signer data through it.
  BaseClientBuilder(
      Config config,
      Ephemeral client_store,
      std::shared_ptr<const bandwidth::orud::OrudClient> chain_query_client = nullptr);

  BaseClientBuilder(BaseClientBuilder&&) noexcept = default;
  BaseClientBuilder& operator=(BaseClientBuilder&&) noexcept = default;

  // By default `MustLoad` of the active gateway.
  BaseClientBuilder with_gateway_setup(init::GatewaySetup setup) &&;
  BaseClientBuilder with_event_tx(EventSender event_tx) &&;
  BaseClientBuilder with_topology_provider(
      std::unique_ptr<topology_control::TopologyProvider> provider) &&;
  BaseClientBuilder with_gateway_transceiver(
      std::unique_ptr<ClientGatewayTransceiver> transceiver) &&;
  BaseClientBuilder with_custom_bandwidth_provider(
      std::shared_ptr<const bandwidth::BandwidthTicketProvider> provider) &&;
  BaseClientBuilder with_shutdown(task::ShutdownTracker shutdown_tracker) &&;
  BaseClientBuilder with_connection_fd_callback(gateway_client::ConnectionFdCallback callback) &&;
  BaseClientBuilder with_derivation_material(packets::DerivationMaterial material) &&;
  BaseClientBuilder with_user_agent(directory_api::UserAgent user_agent) &&;
  BaseClientBuilder with_zel_api_urls(std::vector<directory_api::ApiUrl> urls) &&;
  BaseClientBuilder with_wait_for_gateway(bool enabled) &&;
  BaseClientBuilder with_wait_for_network(bool enabled) &&;

  // Seams for tests: the clock and random source every task of the core
  // uses, and the base of the gateway client's settings (resolver, trust
  // anchors, time-outs); the process's clock, OS randomness and the gateway
  // client's defaults otherwise.
  BaseClientBuilder with_clock(runtime::Clock& clock) &&;
  BaseClientBuilder with_rng(crypto::Rng& rng) &&;
  BaseClientBuilder with_gateway_client_config(gateway_client::GatewayClientConfig config) &&;

  // Consumes the builder. A failure after the first task was spawned cancels
  // the client's token and waits (bounded) for its tasks before returning.
  boost::asio::awaitable<std::expected<BaseClient, ClientCoreError>> start_base() &&;

  const Config& config() const { return config_; }

 private:
  // The start itself; the tracker it spawned on, once there is one, goes out
  // through `spawned_on` so a failure can stop what already runs.
  boost::asio::awaitable<std::expected<BaseClient, ClientCoreError>> start_tasks(
      std::optional<task::ShutdownTracker>& spawned_on);

  Config config_;
  Ephemeral client_store_;
  std::shared_ptr<const bandwidth::orud::OrudClient> chain_query_client_;
  init::GatewaySetup gateway_setup_{init::GatewaySetup::MustLoad{}};
  std::optional<EventSender> event_tx_;
  std::unique_ptr<topology_control::TopologyProvider> custom_topology_provider_;
  std::unique_ptr<ClientGatewayTransceiver> custom_gateway_transceiver_;
  std::shared_ptr<const bandwidth::BandwidthTicketProvider> custom_bandwidth_provider_;
  std::optional<task::ShutdownTracker> shutdown_tracker_;
  gateway_client::ConnectionFdCallback connection_fd_callback_;
  std::optional<packets::DerivationMaterial> derivation_material_;
  std::optional<directory_api::UserAgent> user_agent_;
  std::optional<std::vector<directory_api::ApiUrl>> zel_api_urls_;
  bool gateway_wait_enabled_ = false;
  bool network_wait_enabled_ = false;
  runtime::Clock* clock_ = &runtime::Clock::system();
  crypto::Rng* rng_ = &crypto::os_rng();
  gateway_client::GatewayClientConfig gateway_client_config_ =
      gateway_client::GatewayClientConfig::new_default();
};

}  // namespace tolvenmark::mixnet::client_core::base_client
