// The standard gateway transceiver: a thin shell over the gateway client.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mixnet/client_core/gateway_transceiver.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/error.h"
#include "mixnet/gateway_client/packet_router.h"
#include "mixnet/gateway_requests/text.h"

namespace tolvenmark::mixnet::client_core::base_client {

// The gateway link's real types.
struct GatewayClientLink {
  using ClientRequest = gateway_requests::ClientRequest;
  using ClientRequestError = gateway_client::GatewayClientError;
  using PacketRouter = gateway_client::PacketRouter;
};

using ClientGatewayTransceiver = GatewayTransceiver<GatewayClientLink>;

// Adapts a gateway client to the transceiver interface, so the core can use it and a custom
// transceiver through the same base pointer.
class RemoteGateway final : public ClientGatewayTransceiver {
 public:
  // Takes over a client that is already up: nothing in this class authenticates it or starts its
  // listening. start_gateway_client does both before it wraps the client.
  explicit RemoteGateway(gateway_client::GatewayClient client) : gateway_client_(std::move(client)) {}

  // The packet is taken by value and so lives in the coroutine, but the coroutine reaches the
  // client through this object, which must outlive the awaitable.
  boost::asio::awaitable<SendResult> send_mix_packet(packets::MixPacket packet) override;
  boost::asio::awaitable<SendResult> batch_send_mix_packets(
      std::vector<packets::MixPacket> packets) override;
  // The gateway client got its router when it was built.
  SendResult set_packet_router(gateway_client::PacketRouter router) override;
  packets::ed25519::PublicKey gateway_identity() const override;
  std::optional<std::int32_t> ws_fd() const override;
  boost::asio::awaitable<ClientRequestResult> send_client_request(ClientRequest request) override;

  // The reference is valid only while this transceiver exists.
  const gateway_client::GatewayClient& gateway_client() const { return gateway_client_; }

 private:
  gateway_client::GatewayClient gateway_client_;
};

}  // namespace tolvenmark::mixnet::client_core::base_client
