// The input message listener: the task through which everything the
// application sends enters the client core, one message at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "mixnet/client_core/inbound_messages.h"
#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"
#include "mixnet/task/lane.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

using InputMessageReceiver = runtime::Receiver<InputMessage>;  // capacity 1

class InputMessageListener {
 public:
  InputMessageListener(MessageHandler message_handler,
                       InputMessageReceiver input_receiver,
                       ReplyControllerSender reply_controller_sender);
  InputMessageListener(InputMessageListener&&) noexcept = default;

  // The task body; consumes the listener.
  static boost::asio::awaitable<void> run(InputMessageListener self, task::ShutdownToken shutdown);

  // Carries one message out, including any wait for room in the out-queue.
  // Nothing is reported back: failures end in a log line.
  boost::asio::awaitable<void> on_input_message(InputMessage message);

  boost::asio::awaitable<void> handle_plain_message(packets::Recipient recipient,
                                                    common::Bytes content,
                                                    task::TransmissionLane lane,
                                                    packets::PacketType packet_type,
                                                    std::optional<std::uint32_t> max_retransmissions);
  boost::asio::awaitable<void> handle_repliable_message(
      packets::Recipient recipient,
      common::Bytes content,
      std::uint32_t reply_surbs,
      task::TransmissionLane lane,
      packets::PacketType packet_type,
      std::optional<std::uint32_t> max_retransmissions);
  void handle_reply(packets::AnonymousSenderTag recipient_tag,
                    common::Bytes data,
                    task::TransmissionLane lane,
                    std::optional<std::uint32_t> max_retransmissions) const;
  boost::asio::awaitable<void> handle_premade_packets(std::vector<packets::MixPacket> packets,
                                                      task::TransmissionLane lane);

 private:
  MessageHandler message_handler_;
  InputMessageReceiver input_receiver_;
  ReplyControllerSender reply_controller_sender_;
  task::ShutdownToken shutdown_;  // the one `run` was given
};

// A failed preparation at warn; a batch the out-queue refused during shutdown
// only at trace, since then it is expected.
void log_preparation_failure(std::string_view what,
                             const PreparationError& cause,
                             const std::string& text,
                             const task::ShutdownToken& shutdown);

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
