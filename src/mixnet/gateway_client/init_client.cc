/*
 * Builds a cut-down gateway client for registration and later turns it into a working one. create
 * gives GatewayClient channels whose receiving ends are already destroyed, so it has all its parts
 * but nothing behind them. The caller works on the public inner client until it is authenticated.
 * upgrade then moves that client out and swaps the placeholders for real handles, keeping the
 * connection and key it has gained.
 */
#include "mixnet/gateway_client/init_client.h"

#include "common/log.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;

InitGatewayClient InitGatewayClient::create(
    asio::any_io_executor ex,
    GatewayListeners gateway_address,
    packets::ed25519::PublicKey gateway_identity,
    std::shared_ptr<const packets::ed25519::KeyPair> local_identity,
    ConnectionFdCallback connection_fd_callback,
    GatewayClientConfig cfg) {
  log::trace("[gateway_client] Initialising gateway client");
  // A registration client never routes packets: both receivers go at once.
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<PacketBatch>();
  // A structured binding lives until the function ends, so the next line moves both receivers into
  // locals of an inner scope, which destroys them at its closing brace.
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<PacketBatch>();
  { auto gone_acks = std::move(ack_rx); auto gone_messages = std::move(msg_rx); }
  task::ShutdownToken token;
  PacketRouter router(std::move(ack_tx), std::move(msg_tx), token);
  auto [req_tx, req_rx] = runtime::unbounded_channel<bandwidth::BandwidthControllerRequest>();
  { auto gone = std::move(req_rx); }
  auto provider = std::make_unique<bandwidth::BandwidthControllerRequestSender>(std::move(req_tx));
  statistics::ClientStatsSender stats(token);
  return InitGatewayClient(GatewayClient::create(
      std::move(ex), std::move(cfg),
      GatewayConfig{std::move(gateway_address), gateway_identity}, std::move(local_identity),
      nullptr, std::move(router), std::move(provider), std::move(stats),
      std::move(connection_fd_callback), std::move(token)));
}

GatewayClient InitGatewayClient::upgrade(
    PacketRouter packet_router,
    std::unique_ptr<bandwidth::BandwidthTicketProvider> bandwidth_ticket_provider,
    statistics::ClientStatsSender stats_reporter,
    ConnectionFdCallback connection_fd_callback,
    task::ShutdownToken shutdown_token) && {
  if (!inner.authenticated_)
    throw runtime::Panic("assertion failed: inner.authenticated");
  // Available means no listener task holds the read side. A running listener would own the router
  // it was started with, and replacing packet_router_ below would not reach it.
  if (!inner.connection_.is_available())
    throw runtime::Panic("assertion failed: inner.connection.is_available()");
  if (!inner.shared_key_)
    throw runtime::Panic("assertion failed: inner.shared_key.is_some()");
  // From here the InitGatewayClient is spent: its inner client has been moved from.
  GatewayClient out = std::move(inner);
  out.packet_router_ = std::move(packet_router);
  out.ticket_provider_ = std::move(bandwidth_ticket_provider);
  out.stats_reporter_ = std::move(stats_reporter);
  if (connection_fd_callback)
    out.connection_fd_callback_ = std::move(connection_fd_callback);
  out.shutdown_token_ = std::move(shutdown_token);
  out.authenticated_ = true;
  return out;
}

}  // namespace tolvenmark::mixnet::gateway_client
