// The acknowledgement machinery of one client: the listeners that turn
// acknowledgements into removals, act on timed-out fragments and start timers
// for sent packets, wired to the action controller and the input listener.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "mixnet/client_core/real_messages_control/action_controller.h"
#include "mixnet/client_core/real_messages_control/input_message_listener.h"
#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/real_messages_control/out_queue.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/client_core/sending_records.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

// Acknowledgement packets from the gateway, in the batches it routed them.
using AcknowledgementReceiver = runtime::Receiver<std::vector<common::Bytes>>;

// Takes batches of raw acknowledgements from its channel and turns each valid, non-cover one into
// a remove action, reporting statistics on the way. It holds no pending entries itself; the action
// controller owns that state and is reached only through the action channel.
class AcknowledgementListener {
 public:
  AcknowledgementListener(std::shared_ptr<const packets::AckKey> ack_key,
                          AcknowledgementReceiver ack_receiver,
                          ActionSender action_sender,
                          statistics::ClientStatsSender stats_tx);
  // Declaring the move constructor suppresses copying, so a listener has one owner, which run
  // takes over.
  AcknowledgementListener(AcknowledgementListener&&) noexcept = default;

  static boost::asio::awaitable<void> run(AcknowledgementListener self,
                                          task::ShutdownToken shutdown);

  // Works in the order of the batch and does not suspend.
  void handle_ack_receiver_item(std::vector<common::Bytes> acks) const;
  void on_ack(common::ByteSpan ack) const;

 private:
  // Must be the key under which the acknowledgements were made, or no identifier can be recovered
  // from them.
  std::shared_ptr<const packets::AckKey> ack_key_;
  AcknowledgementReceiver ack_receiver_;
  ActionSender action_sender_;
  statistics::ClientStatsSender stats_tx_;
};

// Handles fragments whose acknowledgement did not come in time. Requests arrive as weak pointers,
// so an acknowledgement that wins the race simply makes the request void. Results go three ways:
// actions to the action controller, new packets to the out-queue through the message handler, and
// anonymous replies to the reply controller.
class RetransmissionRequestListener {
 public:
  RetransmissionRequestListener(std::optional<std::uint32_t> maximum_retransmissions,
                                packets::PacketType packet_type,
                                MessageHandler message_handler,
                                RetransmissionRequestReceiver request_receiver,
                                ActionSender action_sender,
                                ReplyControllerSender reply_controller_sender);
  RetransmissionRequestListener(RetransmissionRequestListener&&) noexcept = default;

  static boost::asio::awaitable<void> run(RetransmissionRequestListener self,
                                          task::ShutdownToken shutdown);

  // Runs to its end; only its hand-over to the out-queue gives way to shutdown.
  boost::asio::awaitable<void> on_retransmission_request(
      std::weak_ptr<PendingAcknowledgement> timed_out_ack);

 private:
  // Needs an entry with a known recipient and must be given this listener's only strong reference,
  // because it reads the reference count to learn whether the controller has dropped the entry.
  boost::asio::awaitable<void> prepare_normal_retransmission_chunk(
      std::shared_ptr<PendingAcknowledgement> timed_out_ack,
      packets::FragmentIdentifier id);

  // Passed unchanged to the entry's own limit check on each request.
  std::optional<std::uint32_t> maximum_retransmissions_;
  packets::PacketType packet_type_;
  // Builds the new packet, hands it to the out-queue and, if the queue does not take it, removes
  // the pending entry.
  MessageHandler message_handler_;
  RetransmissionRequestReceiver request_receiver_;
  ActionSender action_sender_;
  ReplyControllerSender reply_controller_sender_;
};

// Turns each notice of a sent packet into a start-timer action. First sendings and retransmissions
// are treated alike, since only the fragment identifier arrives.
class SentNotificationListener {
 public:
  SentNotificationListener(SentPacketNotificationReceiver sent_notifier,
                           ActionSender action_sender);
  SentNotificationListener(SentNotificationListener&&) noexcept = default;

  // Holds no token: the tracker drops it at shutdown.
  static boost::asio::awaitable<void> run(SentNotificationListener self);

  // Cover packets are left out, as no retransmission may follow from them.
  void on_sent_message(packets::FragmentIdentifier id) const;

 private:
  SentPacketNotificationReceiver sent_notifier_;
  ActionSender action_sender_;
};

// The retransmission limit and the packet type go to the retransmission listener. The two time-out
// values go to the action controller, which runs the timers.
struct AcknowledgementControllerConfig {
  std::optional<std::uint32_t> maximum_retransmissions = std::nullopt;
  // Passed on together with the addition below as one ActionConfig; the listeners never read
  // either value.
  double ack_timeout_multiplier = 1.5;
  runtime::Duration ack_timeout_addition = std::chrono::milliseconds(1500);
  packets::PacketType packet_type = packets::PacketType::Mix;
};

// Channel ends that the constructor moves out of this struct, so it is used up by one controller.
struct AcknowledgementControllerConnectors {
  InputMessageReceiver input_receiver;
  AcknowledgementReceiver ack_receiver;
  SentPacketNotificationReceiver sent_notifier;
  // Must be the sending end of the channel that action_receiver reads. The three listeners that
  // send actions share it, and their removals and timer starts would otherwise not reach the
  // action controller.
  ActionSender action_sender;
  ActionReceiver action_receiver;
};

// Its five parts, each moved into its own task at start.
struct AcknowledgementController {
  // Takes the channel ends from its connectors but makes the retransmission channel itself, as
  // both of its ends stay among the five parts.
  AcknowledgementController(AcknowledgementControllerConfig config,
                            std::shared_ptr<const packets::AckKey> ack_key,
                            AcknowledgementControllerConnectors connectors,
                            MessageHandler message_handler,
                            ReplyControllerSender reply_controller_sender,
                            statistics::ClientStatsSender stats_tx,
                            runtime::Clock& clock = runtime::Clock::system());
  AcknowledgementController(AcknowledgementController&&) noexcept = default;

  // The order of these members is also their order of initialisation, and the constructor relies
  // on it when it copies shared handles first and moves them last.
  AcknowledgementListener acknowledgement_listener;
  InputMessageListener input_message_listener;
  RetransmissionRequestListener retransmission_request_listener;
  SentNotificationListener sent_notification_listener;
  ActionController action_controller;

 private:
  // Receives the finished channel pair so that each end can be moved into its member from the
  // initialiser list.
  AcknowledgementController(
      AcknowledgementControllerConfig config,
      std::shared_ptr<const packets::AckKey> ack_key,
      AcknowledgementControllerConnectors connectors,
      MessageHandler message_handler,
      ReplyControllerSender reply_controller_sender,
      statistics::ClientStatsSender stats_tx,
      runtime::Clock& clock,
      std::pair<RetransmissionRequestSender, RetransmissionRequestReceiver> retransmissions);
};

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
