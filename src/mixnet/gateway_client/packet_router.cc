/*
 * Sorts decrypted payloads into acknowledgements and messages by their length alone and sends each
 * group as one batch. route_received compares lengths with the table from payload_lengths, then
 * calls the two virtual route methods. PacketRouter implements both through forward, which turns a
 * failed send into either a shutdown error or a set-up error, depending on the shutdown token.
 */
#include "mixnet/gateway_client/packet_router.h"

#include "common/log.h"
#include "mixnet/packets/packet_size.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;
using packets::PacketSize;

namespace {

// An acknowledgement SURB rides in every message packet: a 19-byte first-hop
// address and an acknowledgement packet.
constexpr std::size_t kAddressLength = 19;

// Subtraction that stops at zero. The sizes are unsigned, so 100 - 419 would wrap round to a huge
// length; here it gives 0.
std::size_t less(std::size_t a, std::size_t b) {
  return a > b ? a - b : 0;
}

}  // namespace

// The table is worked out on the first call and kept for the life of the program. Initialisation
// of a function-local static is thread-safe, so listeners on several threads may call this.
const PayloadLengths& payload_lengths() {
  static const PayloadLengths lengths = [] {
    const std::size_t sphinx_ack_packet = PacketSize(PacketSize::Ack).size();
    const std::size_t outfox_ack_packet = PacketSize(PacketSize::OutfoxAck).size();
    // A message payload reaches the router without its acknowledgement SURB, so the expected
    // length is the plaintext size less this overhead. If an acknowledgement packet took 400 bytes
    // and a message plaintext 2,000, the length to match would be 2,000 - (19 + 400) = 1,581.
    const std::size_t sphinx_overhead = kAddressLength + sphinx_ack_packet;
    const std::size_t outfox_overhead = kAddressLength + outfox_ack_packet;
    // Filled by position, and every field has the same type, so the order must match
    // PayloadLengths: a swap would compile and misroute packets. Acknowledgements carry no SURB
    // and keep their full plaintext size. The regular Outfox length uses the Outfox overhead, the
    // extended ones the Sphinx overhead.
    return PayloadLengths{
        PacketSize(PacketSize::Ack).plaintext_size(),
        PacketSize(PacketSize::OutfoxAck).plaintext_size(),
        less(PacketSize(PacketSize::Regular).plaintext_size(), sphinx_overhead),
        less(PacketSize(PacketSize::OutfoxRegular).plaintext_size(), outfox_overhead),
        less(PacketSize(PacketSize::Extended8).plaintext_size(), sphinx_overhead),
        less(PacketSize(PacketSize::Extended16).plaintext_size(), sphinx_overhead),
        less(PacketSize(PacketSize::Extended32).plaintext_size(), sphinx_overhead),
    };
  }();
  return lengths;
}

std::expected<void, GatewayClientError> GatewayPacketRouter::route_received(
    std::vector<common::Bytes> plaintexts) {
  const auto& len = payload_lengths();
  PacketBatch acks;
  PacketBatch messages;
  // Each payload is moved into its group, so arrival order is kept within a group but not between
  // the two.
  for (auto& p : plaintexts) {
    const std::size_t n = p.size();
    if (n == len.sphinx_ack) {
      log::trace("[gateway_client] received sphinx ack");
      acks.push_back(std::move(p));
    } else if (n <= len.outfox_ack) {
      log::trace("[gateway_client] received outfox ack");
      acks.push_back(std::move(p));
    } else if (n == len.regular_sphinx) {
      log::trace("[gateway_client] received regular sphinx packet");
      messages.push_back(std::move(p));
    } else if (n == len.regular_outfox) {
      log::trace("[gateway_client] received regular outfox packet");
      messages.push_back(std::move(p));
    } else if (n == len.extended8) {
      log::trace("[gateway_client] received extended8 packet");
      messages.push_back(std::move(p));
    } else if (n == len.extended16) {
      log::trace("[gateway_client] received extended16 packet");
      messages.push_back(std::move(p));
    } else if (n == len.extended32) {
      log::trace("[gateway_client] received extended32 packet");
      messages.push_back(std::move(p));
    } else {
      // An unknown length costs only that payload; the rest of the batch is still routed.
      log::warn(
          "[gateway_client] Received message of unexpected size. Probably from an outdated "
          "client... len: {}",
          n);
    }
  }
  // An empty group is not sent, so receivers get no empty batches from here. If the messages
  // cannot be sent, the function returns before trying the acknowledgements.
  if (!messages.empty()) {
    log::trace("[gateway_client] routing {} received packets", messages.size());
    if (auto r = route_mixnet_messages(std::move(messages)); !r) {
      log::error("[gateway_client] failed to route received messages: {}", r.error().message());
      return r;
    }
  }
  if (!acks.empty()) {
    log::trace("[gateway_client] routing {} received acks", acks.size());
    if (auto r = route_acks(std::move(acks)); !r) {
      log::error("[gateway_client] failed to route received acks: {}", r.error().message());
      return r;
    }
  }
  return {};
}

namespace {

std::expected<void, GatewayClientError> forward(const PacketSender& sender,
                                                PacketBatch batch,
                                                const task::ShutdownToken& token,
                                                const char* what) {
  auto r = sender.try_send(std::move(batch));
  if (r)
    return {};
  // The token is looked at only after a send has failed, to tell why. During shutdown a closed
  // channel is expected and gets a warning, while a send that still succeeds counts as a success.
  if (token.is_cancelled()) {
    log::warn("[gateway_client] Failed to send {} due to receiver task shutdown", what);
    return std::unexpected(GatewayClientError::of(GatewayClientError::Kind::ShutdownInProgress));
  }
  // The receivers live until shutdown, so this is a broken set-up.
  log::error("[gateway_client] Failed to send {}: channel closed", what);
  return std::unexpected(GatewayClientError::of(GatewayClientError::Kind::PacketRouterUnavailable));
}

}  // namespace

// Both routes differ only in the channel and the label for the log.
std::expected<void, GatewayClientError> PacketRouter::route_mixnet_messages(PacketBatch batch) {
  return forward(mixnet_message_sender_, std::move(batch), shutdown_token_, "mixnet messages");
}

std::expected<void, GatewayClientError> PacketRouter::route_acks(PacketBatch batch) {
  return forward(ack_sender_, std::move(batch), shutdown_token_, "acks");
}

}  // namespace tolvenmark::mixnet::gateway_client
