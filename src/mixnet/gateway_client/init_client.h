// The registration client: a gateway client with placeholder handles, used by
// gateway setup to connect and register, then upgraded into the full client.
#pragma once

#include <memory>

#include "mixnet/gateway_client/client.h"

namespace tolvenmark::mixnet::gateway_client {

class InitGatewayClient {
 public:
  // InitGatewayClient::new. The defaults of new_default, dead packet channels,
  // a ticket provider whose controller is gone, statistics that go nowhere
  // and a shutdown token of its own. `cfg` is for tests' seams only.
  static InitGatewayClient create(asio::any_io_executor ex,
                                  GatewayListeners gateway_address,
                                  packets::ed25519::PublicKey gateway_identity,
                                  std::shared_ptr<const packets::ed25519::KeyPair> local_identity,
                                  ConnectionFdCallback connection_fd_callback,
                                  GatewayClientConfig cfg = GatewayClientConfig::new_default());

  // Needs an authenticated, Available client with a key; anything else is the
  // caller's bug and panics. A given descriptor callback replaces the
  // registration's for the reconnections to come; none keeps it.
  GatewayClient upgrade(PacketRouter packet_router,
                        std::unique_ptr<bandwidth::BandwidthTicketProvider> bandwidth_ticket_provider,
                        statistics::ClientStatsSender stats_reporter,
                        ConnectionFdCallback connection_fd_callback,
                        task::ShutdownToken shutdown_token) &&;

  GatewayClient inner;

 private:
  explicit InitGatewayClient(GatewayClient c) : inner(std::move(c)) {}
};

}  // namespace tolvenmark::mixnet::gateway_client
