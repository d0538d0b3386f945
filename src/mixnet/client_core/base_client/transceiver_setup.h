// Turns the gateway registration prepared before start into a ready
// transceiver: the custom one, or a gateway client that is authenticated, has
// bandwidth and listens for packets.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mixnet/bandwidth/requests.h"
#include "mixnet/client_core/base_client/config.h"
#include "mixnet/client_core/base_client/remote_gateway.h"
#include "mixnet/client_core/error.h"
#include "mixnet/client_core/init/setup.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/connection.h"
#include "mixnet/gateway_client/packet_router.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::mixnet::client_core::base_client {

using TransceiverResult = std::expected<std::unique_ptr<ClientGatewayTransceiver>, ClientCoreError>;

// `client_config` is the base of a newly built gateway client's settings: its
// ticket use and response time-out are replaced from `config`. A live
// registration client keeps its own settings and connection.
boost::asio::awaitable<TransceiverResult> start_gateway_client(
    const Config& config,
    init::InitialisationResult initialisation_result,
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> bandwidth_controller,
    gateway_client::PacketRouter packet_router,
    statistics::ClientStatsSender stats_reporter,
    gateway_client::ConnectionFdCallback connection_fd_callback,
    const task::ShutdownTracker& shutdown_tracker,
    gateway_client::GatewayClientConfig client_config =
        gateway_client::GatewayClientConfig::new_default());

boost::asio::awaitable<TransceiverResult> setup_gateway_transceiver(
    std::unique_ptr<ClientGatewayTransceiver> custom_gateway_transceiver,
    const Config& config,
    init::InitialisationResult initialisation_result,
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> bandwidth_controller,
    gateway_client::PacketRouter packet_router,
    statistics::ClientStatsSender stats_reporter,
    gateway_client::ConnectionFdCallback connection_fd_callback,
    const task::ShutdownTracker& shutdown_tracker,
    gateway_client::GatewayClientConfig client_config =
        gateway_client::GatewayClientConfig::new_default());

}  // namespace tolvenmark::mixnet::client_core::base_client
