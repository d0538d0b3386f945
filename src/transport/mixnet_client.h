// The mix-network client as the transport sees it: build with an entry
// gateway and traffic overrides, connect, send, receive, disconnect. The real
// client facade implements these interfaces; tests use doubles.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "mixnet/packets/recipient.h"

namespace tolvenmark::transport {

// The facade's error, carried as its display text.
struct MixnetError {
  std::string text;
  std::string message() const { return text; }
};

// The four tuning values the application overrides on the client's defaults.
struct TrafficOverrides {
  std::uint64_t average_packet_delay_ms = 15;
  std::uint64_t message_sending_average_delay_ms = 20;
  std::uint64_t average_loop_cover_traffic_delay_ms = 200;
  bool disable_loop_cover_traffic_stream = false;
};

struct BuildOptions {
  std::optional<std::string> entry_gateway;  // base58 identity; none lets the client choose
  TrafficOverrides traffic;
};

// One whole received message; only its content is read.
struct ReconstructedMessage {
  common::Bytes message;
};

class MixnetMessageSender {
 public:
  virtual ~MixnetMessageSender() = default;
  // Completes once the client has taken the message.
  // Sends an anonymous message carrying `surbs` reply SURBs.
  virtual boost::asio::awaitable<std::expected<void, MixnetError>> send_message(
      const mixnet::packets::Recipient& recipient,
      common::Bytes message,
      std::uint32_t surbs) = 0;
};

class MixnetClientSender : public MixnetMessageSender {};

class MixnetClient : public MixnetMessageSender {
 public:
  // The client's own address; its gateway part names the entry gateway.
  virtual const mixnet::packets::Recipient& own_address() const = 0;
  virtual std::unique_ptr<MixnetClientSender> split_sender() = 0;
  // The next batch, or none once the stream of received messages has ended.
  virtual boost::asio::awaitable<std::optional<std::vector<ReconstructedMessage>>>
  wait_for_messages() = 0;
  // Orderly shutdown; returns when the client's tasks have stopped.
  virtual boost::asio::awaitable<void> disconnect() = 0;
};

class DisconnectedMixnetClient {
 public:
  virtual ~DisconnectedMixnetClient() = default;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, MixnetError>>
  connect_to_mixnet() = 0;
};

// Stands for `MixnetClientBuilder::new_ephemeral()` + settings + `build()`.
class MixnetClientFactory {
 public:
  virtual ~MixnetClientFactory() = default;
  virtual std::expected<std::unique_ptr<DisconnectedMixnetClient>, MixnetError> build(
      const BuildOptions& options) = 0;
};

// Builds and connects one client; failures keep the two stages apart:
// "mixnet build failed: {}" and "mixnet connect failed: {}".
boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, std::string>> build_and_connect(
    MixnetClientFactory& factory,
    const BuildOptions& options);

}  // namespace tolvenmark::transport
