// The reply controller's task loop and the dispatch of its requests.
#include "mixnet/client_core/replies/reply_controller.h"

#include <utility>

#include "common/log.h"
#include "mixnet/client_core/replies/surb_rules.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::client_core::replies {

namespace log = common::log;

// The config is copied for this object and for both halves, while the storages and handlers are
// moved, each to the one half that uses it. Both halves and the loop's timers share one clock,
// which must outlive them. The rng goes to the receiver side alone.
ReplyController::ReplyController(ReplyControllerConfig config,
                                 real_messages_control::MessageHandler sender_side_handler,
                                 storage::UsedSenderTags tag_storage,
                                 storage::SentReplyKeys reply_key_storage,
                                 storage::ReceivedReplySurbsMap received_reply_surbs,
                                 real_messages_control::MessageHandler receiver_side_handler,
                                 runtime::Receiver<ReplyControllerMessage> request_receiver,
                                 runtime::Clock& clock,
                                 crypto::Rng* rng)
    : config_(config),
      receiver_controller_(config, std::move(received_reply_surbs),
                           std::move(receiver_side_handler), clock, rng),
      sender_controller_(config, std::move(sender_side_handler), std::move(tag_storage),
                         std::move(reply_key_storage), clock),
      request_receiver_(std::move(request_receiver)),
      clock_(&clock) {}

// Each get_if yields null unless the variant holds that type, so at most one branch runs, and a
// value matching none is dropped silently. The request is taken by value, which keeps the pointers
// into it valid across the awaits.
boost::asio::awaitable<void> ReplyController::handle_request(ReplyControllerMessage request) {
  if (auto* r = std::get_if<ReplyControllerMessage::RetransmissionData>(&request.value)) {
    // Moving this one field out leaves the tag and the flag in the request intact, so they can
    // still be read in the call below. The other branches do the same with their payloads.
    std::weak_ptr<PendingAcknowledgement> ack = std::move(r->timed_out_ack);
    co_await receiver_controller_.handle_reply_retransmission(r->recipient_tag, std::move(ack),
                                                              r->extra_surb_request);
  } else if (auto* s = std::get_if<ReplyControllerMessage::SendReply>(&request.value)) {
    common::Bytes message = std::move(s->message);
    co_await receiver_controller_.handle_send_reply(s->recipient_tag, std::move(message), s->lane,
                                                    s->max_retransmissions);
  } else if (auto* a = std::get_if<ReplyControllerMessage::AdditionalSurbs>(&request.value)) {
    std::vector<packets::ReplySurbWithKeyRotation> surbs = std::move(a->surbs);
    co_await receiver_controller_.handle_received_surbs(a->sender_tag, std::move(surbs),
                                                        a->from_surb_request);
  } else if (auto* q = std::get_if<ReplyControllerMessage::AdditionalSurbsRequest>(&request.value)) {
    // Without a recipient there is nobody to send SURBs to, so the request ends here; the check
    // must precede the dereference.
    if (!q->recipient)
      co_return;
    packets::Recipient recipient = *q->recipient;
    co_await sender_controller_.handle_surb_request(std::move(recipient), q->amount);
  }
}

// The clock is read once, so both halves judge age against the same instant even if the awaited
// receiver pass takes a while. The sender pass is a plain call and starts after the receiver pass
// has finished.
boost::asio::awaitable<void> ReplyController::remove_stale_storage() {
  const runtime::UtcTime now = clock_->utc_now();
  co_await receiver_controller_.inspect_and_clear_stale_data(now);
  sender_controller_.inspect_and_clear_stale_data(now);
}

// Takes the controller by value, so the coroutine frame owns it and it lives as long as the loop
// does. Requests and timer work run one at a time, which is what lets both halves go without
// locks.
boost::asio::awaitable<void> ReplyController::run(ReplyController self,
                                                  task::ShutdownToken shutdown) {
  log::debug("[client_core] Started ReplyController with graceful shutdown support");
  // Both timers are built outside the loop so that their schedules carry over from one turn to the
  // next; rebuilt each turn, a busy request channel would keep restarting them.
  runtime::Interval pending_check_interval(*self.clock_, kPendingCheckInterval,
                                           runtime::MissedTickBehavior::kBurst);
  // The period is derived from the epoch duration once, at start.
  runtime::Interval key_rotation_check_interval(
      *self.clock_, key_rotation_check_period(self.config_.key_rotation.epoch_duration()),
      runtime::MissedTickBehavior::kBurst);
  for (;;) {
    auto cancelled = shutdown.cancelled_event();
    auto request = self.request_receiver_.recv_event();
    auto pending_tick = pending_check_interval.tick_event();
    auto rotation_tick = key_rotation_check_interval.tick_event();
    // Argument order fixes both the index tested below and the priority: if shutdown and a request
    // are ready together, index 0 wins. Reordering the arguments means renumbering the branches.
    auto ready = co_await runtime::select_biased(std::move(cancelled), std::move(request),
                                                 std::move(pending_tick), std::move(rotation_tick));
    // Leaves at once; requests still in the channel are not drained.
    if (ready.index() == 0) {
      log::trace("[client_core] ReplyController: Received shutdown");
      break;
    }
    if (ready.index() == 1) {
      auto& item = std::get<1>(ready);
      // An empty item means the channel has closed and no request can follow, so this is the
      // second normal way out.
      if (!item) {
        log::trace("[client_core] ReplyController: Stopping since channel closed");
        break;
      }
      ReplyControllerMessage message = std::move(*item);
      // The next select waits until this handler is done, so a shutdown raised meanwhile is
      // noticed only afterwards.
      co_await self.handle_request(std::move(message));
    } else if (ready.index() == 2) {
      co_await self.receiver_controller_.inspect_stale_pending_data();
    } else {
      // Index 3, the rotation timer. Stale storage has no timer of its own and is cleared at this
      // period, after the refresh check has completed.
      co_await self.receiver_controller_.check_surb_refresh();
      co_await self.remove_stale_storage();
    }
  }
  log::debug("[client_core] ReplyController: Exiting");
}

}  // namespace tolvenmark::mixnet::client_core::replies
