// Where received packets leave the gateway client: payloads sorted by length
// into the acknowledgement channel and the message channel.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "common/bytes.h"
#include "mixnet/gateway_client/error.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::gateway_client {

using PacketBatch = std::vector<common::Bytes>;
using PacketSender = runtime::Sender<PacketBatch>;

class GatewayPacketRouter {
 public:
  virtual ~GatewayPacketRouter() = default;
  virtual std::expected<void, GatewayClientError> route_mixnet_messages(PacketBatch batch) = 0;
  virtual std::expected<void, GatewayClientError> route_acks(PacketBatch batch) = 0;
  // Messages first, then acknowledgements; other lengths are dropped.
  std::expected<void, GatewayClientError> route_received(std::vector<common::Bytes> plaintexts);
};

class PacketRouter final : public GatewayPacketRouter {
 public:
  PacketRouter(PacketSender ack_sender,
               PacketSender mixnet_message_sender,
               task::ShutdownToken shutdown_token)
      : ack_sender_(std::move(ack_sender)),
        mixnet_message_sender_(std::move(mixnet_message_sender)),
        shutdown_token_(std::move(shutdown_token)) {}

  std::expected<void, GatewayClientError> route_mixnet_messages(PacketBatch batch) override;
  std::expected<void, GatewayClientError> route_acks(PacketBatch batch) override;

  const task::ShutdownToken& shutdown_token() const { return shutdown_token_; }

 private:
  PacketSender ack_sender_;
  PacketSender mixnet_message_sender_;
  task::ShutdownToken shutdown_token_;
};

// The payload lengths the router recognises, from the packet size classes.
struct PayloadLengths {
  std::size_t sphinx_ack;
  std::size_t outfox_ack;
  std::size_t regular_sphinx;
  std::size_t regular_outfox;
  std::size_t extended8;
  std::size_t extended16;
  std::size_t extended32;
};
const PayloadLengths& payload_lengths();

}  // namespace tolvenmark::mixnet::gateway_client
