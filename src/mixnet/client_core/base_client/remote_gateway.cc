// The gateway client as the core's transceiver.
#include "mixnet/client_core/base_client/remote_gateway.h"

#include <utility>

#include "common/log.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace asio = boost::asio;

// Passes each transceiver call on to the owned gateway client and fits the outcome to the
// interface. Send failures are wrapped as ErasedGatewayError, while the result of a client request
// goes through unchanged. Setting a router is accepted without effect.
asio::awaitable<SendResult> RemoteGateway::send_mix_packet(packets::MixPacket packet) {
  auto sent = co_await gateway_client_.send_mix_packet(std::move(packet));
  if (!sent)
    co_return std::unexpected(ErasedGatewayError(std::move(sent.error())));
  co_return SendResult{};
}

asio::awaitable<SendResult> RemoteGateway::batch_send_mix_packets(
    std::vector<packets::MixPacket> packets) {
  auto sent = co_await gateway_client_.batch_send_mix_packets(std::move(packets));
  if (!sent)
    co_return std::unexpected(ErasedGatewayError(std::move(sent.error())));
  co_return SendResult{};
}

// The inner block destroys the router at once. Success is returned because a caller such as
// setup_gateway_transceiver would treat an error as a failed start.
SendResult RemoteGateway::set_packet_router(gateway_client::PacketRouter router) {
  { auto dropped = std::move(router); }
  common::log::debug("[client_core] no-op packet router setup");
  return {};
}

packets::ed25519::PublicKey RemoteGateway::gateway_identity() const {
  return gateway_client_.gateway_identity();
}

std::optional<std::int32_t> RemoteGateway::ws_fd() const {
  auto fd = gateway_client_.ws_fd();
  if (!fd)
    return std::nullopt;
  // The cast gives the interface's fixed 32-bit type; a missing descriptor stays nullopt and is
  // not turned into a marker number.
  return static_cast<std::int32_t>(*fd);
}

asio::awaitable<RemoteGateway::ClientRequestResult> RemoteGateway::send_client_request(
    ClientRequest request) {
  co_return co_await gateway_client_.send_client_request(std::move(request));
}

}  // namespace tolvenmark::mixnet::client_core::base_client
