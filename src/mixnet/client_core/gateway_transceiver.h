// The client core's abstract link to its entry gateway: packet sends, client
// requests, the router for received packets, the gateway's identity and the
// connection's socket. The mix traffic controller owns the one transceiver of
// a client and is the only code that sends through it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mixnet/client_core/boxed_error.h"
#include "mixnet/client_core/gateway_link.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/mix_packet.h"

namespace tolvenmark::mixnet::client_core {

using SendResult = std::expected<void, ErasedGatewayError>;

class GatewaySender {
 public:
  virtual ~GatewaySender() = default;
  // Slot 1.
  virtual boost::asio::awaitable<SendResult> send_mix_packet(packets::MixPacket packet) = 0;
  // Slot 2; the packets in sending order.
  virtual boost::asio::awaitable<SendResult> batch_send_mix_packets(
      std::vector<packets::MixPacket> packets) = 0;
};

template <GatewayLink L>
class GatewayReceiver {
 public:
  virtual ~GatewayReceiver() = default;
  // Slot 3.
  virtual SendResult set_packet_router(typename L::PacketRouter router) = 0;
};

// Used by one task at a time; the sends and the router need it exclusively,
// the identity and the descriptor only read.
template <GatewayLink L>
class GatewayTransceiver : public GatewaySender, public GatewayReceiver<L> {
 public:
  using ClientRequest = typename L::ClientRequest;
  using ClientRequestResult = std::expected<void, typename L::ClientRequestError>;

  // Slot 4.
  virtual packets::ed25519::PublicKey gateway_identity() const = 0;
  // Slot 5.
  virtual std::optional<std::int32_t> ws_fd() const = 0;
  // Slot 6. Client-request errors keep their own type.
  virtual boost::asio::awaitable<ClientRequestResult> send_client_request(
      ClientRequest request) = 0;
};

// A boxed transceiver is a transceiver too; every operation forwards.
template <GatewayLink L>
class BoxedGatewayTransceiver final : public GatewayTransceiver<L> {
 public:
  using typename GatewayTransceiver<L>::ClientRequest;
  using typename GatewayTransceiver<L>::ClientRequestResult;

  explicit BoxedGatewayTransceiver(std::unique_ptr<GatewayTransceiver<L>> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<SendResult> send_mix_packet(packets::MixPacket packet) override {
    return inner_->send_mix_packet(std::move(packet));
  }
  boost::asio::awaitable<SendResult> batch_send_mix_packets(
      std::vector<packets::MixPacket> packets) override {
    return inner_->batch_send_mix_packets(std::move(packets));
  }
  SendResult set_packet_router(typename L::PacketRouter router) override {
    return inner_->set_packet_router(std::move(router));
  }
  packets::ed25519::PublicKey gateway_identity() const override {
    return inner_->gateway_identity();
  }
  std::optional<std::int32_t> ws_fd() const override { return inner_->ws_fd(); }
  boost::asio::awaitable<ClientRequestResult> send_client_request(ClientRequest request) override {
    return inner_->send_client_request(std::move(request));
  }

  GatewayTransceiver<L>& inner() { return *inner_; }

 private:
  std::unique_ptr<GatewayTransceiver<L>> inner_;
};

}  // namespace tolvenmark::mixnet::client_core
