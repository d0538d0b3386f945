// The acknowledgement, retransmission and sent-notification listeners, and
// the wiring of the acknowledgement machinery.
#include "mixnet/client_core/real_messages_control/acknowledgement_controller.h"

#include <utility>
#include <variant>

#include "common/log.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

namespace log = common::log;
using statistics::PacketStatisticsEvent;

}  // namespace

AcknowledgementListener::AcknowledgementListener(std::shared_ptr<const packets::AckKey> ack_key,
                                                 AcknowledgementReceiver ack_receiver,
                                                 ActionSender action_sender,
                                                 statistics::ClientStatsSender stats_tx)
    : ack_key_(std::move(ack_key)),
      ack_receiver_(std::move(ack_receiver)),
      action_sender_(std::move(action_sender)),
      stats_tx_(std::move(stats_tx)) {}

// The listener is taken by value so that it lives in the coroutine frame for as long as the loop
// runs. The loop ends on shutdown or when the acknowledgement channel closes.
boost::asio::awaitable<void> AcknowledgementListener::run(AcknowledgementListener self,
                                                          task::ShutdownToken shutdown) {
  log::debug("[client_core] Started AcknowledgementListener with graceful shutdown support");
  for (;;) {
    auto cancelled = shutdown.cancelled_event();
    auto acks = self.ack_receiver_.recv_event();
    // The order of the arguments fixes the index: 0 is shutdown, 1 is a received batch.
    auto ready = co_await runtime::select_biased(std::move(cancelled), std::move(acks));
    if (ready.index() == 0) {
      log::trace("[client_core] AcknowledgementListener: Received shutdown");
      break;
    }
    auto& batch = std::get<1>(ready);
    // An empty optional means that the channel is closed. A batch with no acknowledgements is a
    // different case: it passes this test, does nothing and the loop goes on.
    if (!batch) {
      log::trace("[client_core] AcknowledgementListener: Stopping since channel closed");
      break;
    }
    // This call does not suspend, so a batch once taken is worked through to its end before
    // shutdown is looked at again.
    self.handle_ack_receiver_item(std::move(*batch));
  }
  log::debug("[client_core] AcknowledgementListener: Exiting");
}

void AcknowledgementListener::handle_ack_receiver_item(std::vector<common::Bytes> acks) const {
  // A bad acknowledgement only ends its own on_ack call; the rest of the batch is still handled.
  for (const common::Bytes& ack : acks)
    on_ack(ack);
}

// Recovers the fragment identifier with the acknowledgement key, then sorts the result three ways:
// invalid ones are logged, cover ones are only counted, and real ones lead to a remove action for
// the pending entry.
void AcknowledgementListener::on_ack(common::ByteSpan ack) const {
  log::trace("[client_core] Received an ack");
  const std::uint64_t size = ack.size();
  // Counted before any check, so invalid acknowledgements are included here. A valid one is
  // reported twice under different kinds: a real one of 21 bytes adds 21 to AckReceived here and
  // 21 to RealAckReceived below.
  stats_tx_.report(PacketStatisticsEvent{PacketStatisticsEvent::Kind::AckReceived, size});

  // Only 21 bytes (IV and the encrypted identifier) can carry one.
  auto identifier_bytes = packets::recover_identifier(*ack_key_, ack);
  if (!identifier_bytes) {
    log::warn("[client_core] Received invalid ACK!");
    return;
  }
  // Recovered bytes need not form a valid identifier, so they are checked again. Either failure
  // ends without an action, and no pending entry is touched.
  auto id = packets::FragmentIdentifier::try_from_bytes(*identifier_bytes);
  if (!id) {
    log::warn("[client_core] Received invalid ACK!");
    return;
  }
  // Cover packets share this one identifier and have no pending entry, so a remove action would
  // have nothing to act on.
  if (*id == packets::kCoverFragmentIdentifier) {
    log::trace("[client_core] Received an ack for a cover message - no need to do anything");
    stats_tx_.report(PacketStatisticsEvent{PacketStatisticsEvent::Kind::CoverAckReceived, size});
    return;
  }
  log::trace("[client_core] Received {} from the mix network", id->to_string());
  // The removal that follows is what stops further retransmission of the fragment. Its send result
  // is ignored, so a closed action channel does not stop this listener.
  stats_tx_.report(PacketStatisticsEvent{PacketStatisticsEvent::Kind::RealAckReceived, size});
  (void)action_sender_.try_send(Action::new_remove(*id));
}

RetransmissionRequestListener::RetransmissionRequestListener(
    std::optional<std::uint32_t> maximum_retransmissions,
    packets::PacketType packet_type,
    MessageHandler message_handler,
    RetransmissionRequestReceiver request_receiver,
    ActionSender action_sender,
    ReplyControllerSender reply_controller_sender)
    : maximum_retransmissions_(maximum_retransmissions),
      packet_type_(packet_type),
      message_handler_(std::move(message_handler)),
      request_receiver_(std::move(request_receiver)),
      action_sender_(std::move(action_sender)),
      reply_controller_sender_(std::move(reply_controller_sender)) {}

boost::asio::awaitable<void> RetransmissionRequestListener::run(RetransmissionRequestListener self,
                                                                task::ShutdownToken shutdown) {
  log::debug(
      "[client_core] Started RetransmissionRequestListener with graceful shutdown support");
  for (;;) {
    auto cancelled = shutdown.cancelled_event();
    auto request = self.request_receiver_.recv_event();
    auto ready = co_await runtime::select_biased(std::move(cancelled), std::move(request));
    if (ready.index() == 0) {
      log::trace("[client_core] RetransmissionRequestListener: Received shutdown");
      break;
    }
    auto& timed_out = std::get<1>(ready);
    if (!timed_out) {
      log::trace("[client_core] RetransmissionRequestListener: Stopping since channel closed");
      break;
    }
    // Requests are handled one at a time. The next time-out, and a shutdown too, are only noticed
    // once this one is finished.
    co_await self.on_retransmission_request(std::move(*timed_out));
  }
  log::debug("[client_core] RetransmissionRequestListener: Exiting");
}

// Decides the fate of a timed-out fragment. If its entry is gone, nothing happens; if the limit is
// reached, the entry is removed; if it answers an anonymous sender, it goes to the reply
// controller; otherwise a new packet is built here.
boost::asio::awaitable<void> RetransmissionRequestListener::on_retransmission_request(
    std::weak_ptr<PendingAcknowledgement> timed_out_ack) {
  // The request holds only a weak pointer, so an entry removed while the request was waiting
  // yields null here. The strong pointer keeps the entry alive during the checks below.
  std::shared_ptr<PendingAcknowledgement> strong = timed_out_ack.lock();
  if (!strong) {
    log::debug("[client_core] We received an ack JUST as we were about to retransmit [1]");
    co_return;
  }
  // Copied out now because the entry is released or moved away before the identifier is last used.
  const packets::FragmentIdentifier id = strong->inner_fragment_identifier();

  // Tested before the destination is looked at, so the same limit covers anonymous replies and
  // known recipients.
  if (strong->reached_max_retransmissions(maximum_retransmissions_)) {
    log::debug("[client_core] reached maximum number of allowed retransmissions for the packet");
    if (!action_sender_.try_send(Action::new_remove(id)))
      log::error("[client_core] Failed to send remove action to the controller: {}",
                 "channel closed");
    co_return;
  }

  if (const auto* anonymous = strong->destination.anonymous()) {
    // Tag and flag are copied because `anonymous` points into the entry, which may be destroyed
    // once the strong pointer is reset.
    const packets::AnonymousSenderTag tag = anonymous->recipient_tag;
    const bool extra_surb_request = anonymous->extra_surb_request;
    // Only the weak pointer travels on, so this listener does not keep an acknowledged entry alive
    // while the reply controller has the request.
    strong.reset();
    // With the reply controller gone there is nobody left to resend it.
    (void)reply_controller_sender_.send_retransmission_data(tag, std::move(timed_out_ack),
                                                            extra_surb_request);
    co_return;
  }
  // Moved rather than copied, since a reference left in this frame would spoil the count taken in
  // the callee: after the controller let go it would read 2 instead of 1.
  co_await prepare_normal_retransmission_chunk(std::move(strong), id);
}

// Builds a new packet for the same fragment, records its new delay with the action controller and
// then queues it. The update goes out before the packet, so the start-timer action that follows
// the sending is queued behind it and finds the new delay.
boost::asio::awaitable<void> RetransmissionRequestListener::prepare_normal_retransmission_chunk(
    std::shared_ptr<PendingAcknowledgement> timed_out_ack,
    packets::FragmentIdentifier id) {
  log::debug("[client_core] retransmitting normal packet...");
  // Preparation consumes this local fragment; the pending entry stays in place for a further
  // attempt.
  packets::Fragment chunk = timed_out_ack->fragment_data();
  // The dereference relies on the caller having already sent anonymous destinations another way;
  // only a destination with a known recipient may reach this line.
  packets::Recipient recipient = *timed_out_ack->destination.known_recipient()->recipient;

  auto prepared = co_await message_handler_.try_prepare_single_chunk_for_sending(
      recipient, std::move(chunk), packet_type_);
  if (!prepared) {
    log::warn("[client_core] Could not retransmit the packet - {}", prepared.error().message());
    // Tried again after another time-out, with the old delay.
    if (!action_sender_.try_send(Action::new_start_timer(id)))
      log::error("[client_core] Failed to send start timer action to the controller: {}",
                 "channel closed");
    co_return;
  }

  // The controller dropped its reference while the packet was built: the
  // acknowledgement came in.
  if (timed_out_ack.use_count() == 1) {
    // While the entry is still pending the count is at least 2, the controller's reference and
    // this one. A count of 1 leaves only this frame, so the new packet is dropped unsent and the
    // entry goes with it.
    log::debug("[client_core] We received an ack JUST as we were about to retransmit [2]");
    co_return;
  }
  // Released before the update, which the controller applies as sole owner.
  timed_out_ack.reset();
  (void)action_sender_.try_send(
      Action::new_update_pending_ack(id, prepared->total_delay.to_nanos()));

  std::vector<RealMessage> messages;
  // The packet keeps the fragment's old identifier, so its sent notification and its
  // acknowledgement still lead to the same pending entry.
  messages.push_back(RealMessage{std::move(prepared->mix_packet), id});
  const bool taken = co_await message_handler_.forward_messages(
      std::move(messages), task::TransmissionLane::Retransmission());
  // A packet that never leaves would never start a timer again.
  if (!taken)
    message_handler_.remove_pending_acks({id});
}

SentNotificationListener::SentNotificationListener(SentPacketNotificationReceiver sent_notifier,
                                                   ActionSender action_sender)
    : sent_notifier_(std::move(sent_notifier)), action_sender_(std::move(action_sender)) {}

boost::asio::awaitable<void> SentNotificationListener::run(SentNotificationListener self) {
  log::debug("[client_core] Started SentNotificationListener with graceful shutdown support");
  for (;;) {
    // There is no shutdown branch here: the loop itself ends only when the channel closes and an
    // empty optional arrives.
    std::optional<packets::FragmentIdentifier> id = co_await self.sent_notifier_.recv();
    if (!id)
      break;
    self.on_sent_message(*id);
  }
  log::debug("[client_core] SentNotificationListener: Exiting");
}

// The timer starts when a packet has been sent, not when it is queued, so waiting in the out-queue
// does not use up the time allowed for the acknowledgement.
void SentNotificationListener::on_sent_message(packets::FragmentIdentifier id) const {
  if (id == packets::kCoverFragmentIdentifier) {
    log::trace("[client_core] sent off a cover message - no need to start retransmission timer!");
    return;
  }
  (void)action_sender_.try_send(Action::new_start_timer(id));
}

// Creates the retransmission channel and delegates, because its two ends go to different members
// and the pair must exist before the first of them is initialised.
AcknowledgementController::AcknowledgementController(
    AcknowledgementControllerConfig config,
    std::shared_ptr<const packets::AckKey> ack_key,
    AcknowledgementControllerConnectors connectors,
    MessageHandler message_handler,
    ReplyControllerSender reply_controller_sender,
    statistics::ClientStatsSender stats_tx,
    runtime::Clock& clock)
    : AcknowledgementController(config,
                                std::move(ack_key),
                                std::move(connectors),
                                std::move(message_handler),
                                std::move(reply_controller_sender),
                                std::move(stats_tx),
                                clock,
                                retransmission_channel()) {}

// Joins the parts: the action controller gets the sending end of the retransmission channel and
// the retransmission listener the receiving end, so time-outs found by one are acted on by the
// other. Shared handles are copied for earlier members and moved into the last user; for example,
// action_sender is copied twice and then moved into the sent-notification listener. Members are
// initialised in the order of their declaration, so reordering them in the class could hand out a
// handle that was already moved from.
AcknowledgementController::AcknowledgementController(
    AcknowledgementControllerConfig config,
    std::shared_ptr<const packets::AckKey> ack_key,
    AcknowledgementControllerConnectors connectors,
    MessageHandler message_handler,
    ReplyControllerSender reply_controller_sender,
    statistics::ClientStatsSender stats_tx,
    runtime::Clock& clock,
    std::pair<RetransmissionRequestSender, RetransmissionRequestReceiver> retransmissions)
    : acknowledgement_listener(std::move(ack_key),
                               std::move(connectors.ack_receiver),
                               connectors.action_sender,
                               std::move(stats_tx)),
      input_message_listener(message_handler,
                             std::move(connectors.input_receiver),
                             reply_controller_sender),
      retransmission_request_listener(config.maximum_retransmissions,
                                      config.packet_type,
                                      std::move(message_handler),
                                      std::move(retransmissions.second),
                                      connectors.action_sender,
                                      std::move(reply_controller_sender)),
      sent_notification_listener(std::move(connectors.sent_notifier),
                                 std::move(connectors.action_sender)),
      action_controller(ActionConfig{config.ack_timeout_multiplier, config.ack_timeout_addition},
                        std::move(retransmissions.first),
                        std::move(connectors.action_receiver),
                        clock) {}

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
