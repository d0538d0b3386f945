// The gateway link's types as the client core handles them, without their
// definitions: the core only queues client requests, logs their errors and
// hands the packet router on. The gateway protocol and client areas provide
// the real set, e.g.
//   struct GatewayClientLink {
//     using ClientRequest = gateway_requests::ClientRequest;
//     using ClientRequestError = gateway_client::GatewayClientError;
//     using PacketRouter = gateway_client::PacketRouter;
//   };
// and tests provide their own.
#pragma once

#include <concepts>
#include <string>

namespace tolvenmark::mixnet::client_core {

template <typename L>
concept GatewayLink = requires(const typename L::ClientRequestError& e) {
  typename L::ClientRequest;  // a control request for the gateway (forget me, remember me)
  typename L::PacketRouter;   // where the link puts received packets
  { e.message() } -> std::convertible_to<std::string>;
};

}  // namespace tolvenmark::mixnet::client_core
