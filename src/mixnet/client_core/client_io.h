// The handles that drive a started client core from outside: ClientInput
// (requests in), ClientOutput (where finished messages go), the statuses that
// hold them until the facade takes each once, and the client-event sender.
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/log.h"
#include "mixnet/client_core/error.h"
#include "mixnet/client_core/gateway_link.h"
#include "mixnet/client_core/inbound_messages.h"
#include "mixnet/packets/receiver.h"
#include "runtime/channel.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::client_core {

using ReconstructedMessagesSender = runtime::Sender<std::vector<packets::ReconstructedMessage>>;
using ReconstructedMessagesReceiver =
    runtime::Receiver<std::vector<packets::ReconstructedMessage>>;

// A request to the received-messages buffer.
struct ReceivedBufferMessage {
  // Where the facade wants finished messages.
  struct ReceiverAnnouncement {
    ReconstructedMessagesSender sender;
  };
  struct ReceiverDisconnection {};

  std::variant<ReceiverAnnouncement, ReceiverDisconnection> value;
};

using ReceivedBufferRequestSender = runtime::Sender<ReceivedBufferMessage>;

// The one client event: sending to the gateway kept failing.
enum class MixnetClientEvent { GatewayDead };

class EventSender {
 public:
  explicit EventSender(runtime::Sender<MixnetClientEvent> tx) : tx_(std::move(tx)) {}

  // Never waits; with the reader gone the event is dropped with a warning.
  void send(MixnetClientEvent event) const {
    if (!tx_.try_send(event))
      common::log::warn(
          "[client_core] Failed to send error event. The caller event reader was closed: {}",
          "sending on a closed channel");
  }

 private:
  runtime::Sender<MixnetClientEvent> tx_;
};

template <GatewayLink L>
struct ClientInput {
  runtime::Sender<ConnectionCommand> connection_command_sender;
  runtime::Sender<InputMessage> input_sender;  // capacity 1
  runtime::Sender<typename L::ClientRequest> client_request_sender;

  // Waits for room; with the core stopped the message comes back in the error.
  boost::asio::awaitable<std::expected<void, runtime::SendError<InputMessage>>> send(
      InputMessage message) const {
    return input_sender.send(std::move(message));
  }
};

struct ClientOutput {
  ReceivedBufferRequestSender received_buffer_request_sender;

  // A fresh channel, announced to the received buffer without waiting.
  std::expected<ReconstructedMessagesReceiver, ClientCoreError> register_receiver() const {
    auto [tx, rx] = runtime::unbounded_channel<std::vector<packets::ReconstructedMessage>>();
    ReceivedBufferMessage announcement{ReceivedBufferMessage::ReceiverAnnouncement{std::move(tx)}};
    if (!received_buffer_request_sender.try_send(std::move(announcement)))
      return std::unexpected(ClientCoreError::of(ClientCoreError::Kind::ReceiverRegistrationFailure));
    return std::move(rx);
  }
};

// Holds the input until the facade takes it, once.
template <GatewayLink L>
class ClientInputStatus {
 public:
  explicit ClientInputStatus(ClientInput<L> input) : input_(std::move(input)) {}

  bool is_connected() const { return !input_; }
  ClientInput<L> register_producer() {
    if (!input_)
      throw runtime::Panic("producer was already registered before");
    ClientInput<L> taken = std::move(*input_);
    input_.reset();
    return taken;
  }

 private:
  std::optional<ClientInput<L>> input_;  // empty: Connected
};

class ClientOutputStatus {
 public:
  explicit ClientOutputStatus(ClientOutput output) : output_(std::move(output)) {}

  bool is_connected() const { return !output_; }
  ClientOutput register_consumer() {
    if (!output_)
      throw runtime::Panic("consumer was already registered before");
    ClientOutput taken = std::move(*output_);
    output_.reset();
    return taken;
  }

 private:
  std::optional<ClientOutput> output_;
};

}  // namespace tolvenmark::mixnet::client_core
