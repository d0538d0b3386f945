// Dispatch of InputMessages to the message handler and the reply controller.
#include "mixnet/client_core/real_messages_control/input_message_listener.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

namespace log = common::log;

// The level depends on cause and token together: OutQueueClosed with shutdown cancelled goes to
// trace, while OutQueueClosed on a live client, or a TopologyError even during shutdown, goes to
// warn. `text` is passed apart from `cause` because a repliable message logs its wrapper's longer
// text but is judged by the inner error.
void log_preparation_failure(std::string_view what,
                             const PreparationError& cause,
                             const std::string& text,
                             const task::ShutdownToken& shutdown) {
  if (cause.kind == PreparationError::Kind::OutQueueClosed && shutdown.is_cancelled())
    log::trace("[client_core] {} - {}", what, text);
  else
    log::warn("[client_core] {} - {}", what, text);
}

InputMessageListener::InputMessageListener(MessageHandler message_handler,
                                           InputMessageReceiver input_receiver,
                                           ReplyControllerSender reply_controller_sender)
    : message_handler_(std::move(message_handler)),
      input_receiver_(std::move(input_receiver)),
      reply_controller_sender_(std::move(reply_controller_sender)) {}

// Static and taking `self` by value, so the coroutine frame owns the listener and `this` stays
// valid in the handlers awaited below.
boost::asio::awaitable<void> InputMessageListener::run(InputMessageListener self,
                                                       task::ShutdownToken shutdown) {
  log::debug("[client_core] Started InputMessageListener with graceful shutdown support");
  // Kept as a member because the handlers get no token of their own and need it to choose the log
  // level of a failure.
  self.shutdown_ = shutdown;
  for (;;) {
    // Both events are made anew each round, since the select consumes them.
    auto cancelled = shutdown.cancelled_event();
    auto input = self.input_receiver_.recv_event();
    auto ready = co_await runtime::select_biased(std::move(cancelled), std::move(input));
    if (ready.index() == 0) {
      log::trace("[client_core] InputMessageListener: Received shutdown");
      break;
    }
    auto& message = std::get<1>(ready);
    // An empty optional means the channel is closed, not that an empty message came in.
    if (!message) {
      log::trace("[client_core] InputMessageListener: Stopping since channel closed");
      break;
    }
    // Awaited in place: the next message is not received until this one is through, which keeps
    // messages in order and lets a full out-queue hold back the senders.
    co_await self.on_input_message(std::move(*message));
  }
  log::debug("[client_core] InputMessageListener: Exiting");
}

boost::asio::awaitable<void> InputMessageListener::handle_plain_message(
    packets::Recipient recipient,
    common::Bytes content,
    task::TransmissionLane lane,
    packets::PacketType packet_type,
    std::optional<std::uint32_t> max_retransmissions) {
  // The content is moved into the call, so a failed message cannot be tried again from here.
  auto sent = co_await message_handler_.try_send_plain_message(recipient, std::move(content), lane,
                                                               packet_type, max_retransmissions);
  if (!sent)
    log_preparation_failure("failed to send a plain message", sent.error(),
                            sent.error().message(), shutdown_);
}

boost::asio::awaitable<void> InputMessageListener::handle_repliable_message(
    packets::Recipient recipient,
    common::Bytes content,
    std::uint32_t reply_surbs,
    task::TransmissionLane lane,
    packets::PacketType packet_type,
    std::optional<std::uint32_t> max_retransmissions) {
  auto sent = co_await message_handler_.try_send_message_with_reply_surbs(
      recipient, std::move(content), reply_surbs, lane, packet_type, max_retransmissions);
  // The inner `source` decides the level, while the wrapper's own text also tells how many reply
  // SURBs are returned.
  if (!sent)
    log_preparation_failure("failed to send a repliable message", sent.error().source,
                            sent.error().message(), shutdown_);
}

// No coroutine, unlike its siblings: the request is only handed to the reply controller, so this
// path does not wait for room in the out-queue.
void InputMessageListener::handle_reply(packets::AnonymousSenderTag recipient_tag,
                                        common::Bytes data,
                                        task::TransmissionLane lane,
                                        std::optional<std::uint32_t> max_retransmissions) const {
  // With the reply controller gone the request comes back and is dropped.
  (void)reply_controller_sender_.send_reply(recipient_tag, std::move(data), lane,
                                            max_retransmissions);
}

// Takes no packet type, as the packets are already built, and gets no result back: a refused batch
// is logged inside the message handler.
boost::asio::awaitable<void> InputMessageListener::handle_premade_packets(
    std::vector<packets::MixPacket> packets,
    task::TransmissionLane lane) {
  co_await message_handler_.send_premade_mix_packets(std::move(packets), lane);
}

boost::asio::awaitable<void> InputMessageListener::on_input_message(InputMessage message) {
  // The wrapper's packet type applies to regular and anonymous messages only.
  std::optional<packets::PacketType> packet_type;
  if (auto* wrapper = std::get_if<InputMessage::MessageWrapper>(&message.value)) {
    // A wrapper arrives from outside (ClientInput::send), so a malformed one
    // is dropped, never trusted.
    if (!wrapper->message ||
        std::holds_alternative<InputMessage::MessageWrapper>(wrapper->message->value)) {
      log::error("[client_core] attempted to use nested MessageWrapper");
      co_return;
    }
    packet_type = wrapper->packet_type;
    // Moved out through a local because `message` owns the wrapper that holds the inner message;
    // assigning directly would destroy the source in the middle of the move.
    InputMessage inner = std::move(*wrapper->message);
    message = std::move(inner);
  }
  // A message that came without a wrapper goes out as Mix.
  const packets::PacketType type = packet_type.value_or(packets::PacketType::Mix);

  // Looked up again in `message`, since the unwrapping above may have replaced its value. Reply
  // and Premade leave `type` unused.
  if (auto* regular = std::get_if<InputMessage::Regular>(&message.value)) {
    co_await handle_plain_message(regular->recipient, std::move(regular->data), regular->lane,
                                  type, regular->max_retransmissions);
  } else if (auto* anonymous = std::get_if<InputMessage::Anonymous>(&message.value)) {
    co_await handle_repliable_message(anonymous->recipient, std::move(anonymous->data),
                                      anonymous->reply_surbs, anonymous->lane, type,
                                      anonymous->max_retransmissions);
  } else if (auto* reply = std::get_if<InputMessage::Reply>(&message.value)) {
    handle_reply(reply->recipient_tag, std::move(reply->data), reply->lane,
                 reply->max_retransmissions);
  } else if (auto* premade = std::get_if<InputMessage::Premade>(&message.value)) {
    co_await handle_premade_packets(std::move(premade->msgs), premade->lane);
  }
}

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
