// Replies to anonymous senders, their backlogs, and the SURB supply.
#include "mixnet/client_core/replies/receiver_controller.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/duration_text.h"
#include "common/log.h"
#include "mixnet/client_core/replies/surb_rules.h"
#include "mixnet/topology/utc.h"

namespace tolvenmark::mixnet::client_core::replies {

namespace log = common::log;
using packets::AnonymousSenderTag;
using real_messages_control::SurbWrappedPreparationError;

namespace {

// Replies to senders known only by a tag are split into fragments, and each fragment costs one
// stored SURB of that sender. What the SURBs above the reserve threshold cannot cover waits in
// sender_data_, as pending replies or pending retransmissions, until handle_received_surbs brings
// new ones. After parking or draining a backlog the controller checks whether to request more
// SURBs, which itself spends one. Separate checks ask silent senders again or drop them, react to
// key rotations and discard stale SURB records. Many steps suspend, so changes are often collected
// first and applied after a loop.
constexpr runtime::Duration kFailureWarnGap = std::chrono::seconds(30);
// Age at which inspect_and_clear_stale_data forgets that a tag was warned about. Each further
// request renews the time, so a steady stream of requests is logged as a warning once and then at
// trace level.
constexpr runtime::Duration kMissingSurbsWarnAge = std::chrono::seconds(30);

std::string text(const AnonymousSenderTag& tag) {
  return tag.to_base58_string();
}

runtime::Duration saturated(const directory_api::models::Duration& d) {
  constexpr auto kMax = std::numeric_limits<runtime::Duration::rep>::max();
  constexpr std::uint64_t kNanos = 1'000'000'000;
  // The comparison includes the limit itself: with a 64-bit count of nanoseconds the quotient is
  // 9223372036, and that many seconds plus 999999999 nanoseconds would no longer fit, while
  // 9223372035 seconds with the same remainder do.
  if (d.secs >= static_cast<std::uint64_t>(kMax) / kNanos)
    return runtime::Duration(kMax);
  return runtime::Duration(static_cast<runtime::Duration::rep>(d.secs * kNanos + d.nanos));
}

runtime::UtcTime to_utc(const directory_api::models::OffsetDateTime& t) {
  const topology::UtcInstant i = topology::to_instant(t);
  return runtime::UtcTime(std::chrono::duration_cast<runtime::UtcTime::duration>(
      std::chrono::seconds(i.secs) + std::chrono::nanoseconds(i.nanos)));
}

std::vector<FragmentWithMaxRetransmissions> wrap(std::vector<packets::Fragment> fragments,
                                                 std::optional<std::uint32_t> max) {
  std::vector<FragmentWithMaxRetransmissions> out;
  out.reserve(fragments.size());
  for (auto& f : fragments)
    out.push_back(FragmentWithMaxRetransmissions{std::move(f), max});
  return out;
}

}  // namespace

// The refresh state reads the config argument, and topology_access_ reads the stored message
// handler. Members are initialised in the order of their declaration, so surb_refresh_state_ must
// be declared before config_, and message_handler_ before topology_access_. The clock is kept as a
// pointer and must outlive the controller.
ReceiverReplyController::ReceiverReplyController(
    ReplyControllerConfig config,
    storage::ReceivedReplySurbsMap received_reply_surbs,
    real_messages_control::MessageHandler message_handler,
    const runtime::Clock& clock,
    crypto::Rng* rng)
    : surb_refresh_state_(
          Waiting{config.key_rotation.expected_current_key_rotation_id(clock.utc_now())}),
      config_(std::move(config)),
      message_handler_(std::move(message_handler)),
      topology_access_(message_handler_.topology_access()),
      received_reply_surbs_(std::move(received_reply_surbs)),
      clock_(&clock),
      rng_(rng) {}

// Number of SURBs that ordinary sending may use; the minimum stays in reserve, for instance for
// the request for more SURBs. With a minimum of 10, a stock of 12 gives 2, and a stock of 8 gives
// 0 instead of wrapping around.
std::size_t ReceiverReplyController::spare_surbs(const AnonymousSenderTag& tag) const {
  const std::size_t available = received_reply_surbs_.available_surbs(tag);
  const std::size_t min = received_reply_surbs_.min_surb_threshold();
  return available > min ? available - min : 0;
}

// ---- replies ----

asio::awaitable<void> ReceiverReplyController::handle_send_reply(
    AnonymousSenderTag recipient_tag,
    common::Bytes data,
    Lane lane,
    std::optional<std::uint32_t> max_retransmissions) {
  // With no stored SURB there is not even one to ask for more with, so the reply is dropped here
  // and not buffered.
  if (!received_reply_surbs_.contains_surbs_for(recipient_tag)) {
    auto [it, first] = missing_surbs_warned_at_.insert_or_assign(recipient_tag, clock_->utc_now());
    (void)it;
    log::at(first ? log::Level::kWarn : log::Level::kTrace,
            "[client_core] received reply request for {} but we don't have any surbs stored for "
            "that recipient!",
            text(recipient_tag));
    co_return;
  }
  log::trace("[client_core] handling reply to {}", text(recipient_tag));
  std::vector<packets::Fragment> fragments = message_handler_.split_reply_message(std::move(data));
  log::trace("[client_core] This reply requires {} SURBs", fragments.size());

  // With 5 fragments and 3 spare SURBs, the first 3 are sent now and the last 2 are buffered; with
  // no spare SURB all 5 are buffered.
  const std::size_t take = std::min(spare_surbs(recipient_tag), fragments.size());
  if (take > 0) {
    auto retrieved = received_reply_surbs_.get_reply_surbs(recipient_tag, take);
    log::debug("[client_core] retrieved {} reply surbs. {} surbs remaining in storage",
               retrieved.surbs ? retrieved.surbs->size() : 0, retrieved.remaining);
    if (retrieved.surbs) {
      std::vector<packets::Fragment> head(std::make_move_iterator(fragments.begin()),
                                          std::make_move_iterator(fragments.begin() + take));
      fragments.erase(fragments.begin(), fragments.begin() + take);
      std::vector<FragmentWithMaxRetransmissions> batch = wrap(std::move(head), max_retransmissions);
      std::vector<FragmentWithMaxRetransmissions> kept = batch;
      std::vector<storage::RetrievedReplySurb> surbs = std::move(*retrieved.surbs);
      auto sent = co_await message_handler_.try_send_reply_chunks_on_lane(
          recipient_tag, std::move(batch), std::move(surbs), lane);
      if (!sent) {
        // Unused SURBs go back to the store before the fragments are queued, so the check at the
        // end of the method sees the restored stock.
        auto error = std::move(sent.error()).return_unused_surbs(received_reply_surbs_, recipient_tag);
        log::warn("[client_core] failed to send reply to {}: {}", text(recipient_tag),
                  error.message());
        log::info("[client_core] buffering {} fragments for {}", kept.size(), text(recipient_tag));
        insert_pending_replies(recipient_tag, std::move(kept), lane);
      }
    }
  }
  if (!fragments.empty()) {
    log::debug("[client_core] buffering {} fragments for {}", fragments.size(),
               text(recipient_tag));
    insert_pending_replies(recipient_tag, wrap(std::move(fragments), max_retransmissions), lane);
  }
  // Comes after the buffering, so that the fragments just queued count towards the demand.
  if (should_request_more_surbs(recipient_tag))
    co_await request_reply_surbs_for_queue_clearing(recipient_tag);
}

asio::awaitable<void> ReceiverReplyController::handle_reply_retransmission(
    AnonymousSenderTag recipient_tag,
    std::weak_ptr<PendingAcknowledgement> timed_out_ack,
    bool extra_surb_request) {
  // An expired pointer means that nobody waits for this packet any more, so no SURB is spent on
  // it.
  std::shared_ptr<PendingAcknowledgement> ack = timed_out_ack.lock();
  if (!ack) {
    log::debug(
        "[client_core] we received the ack for one of the reply packets as we were putting it in "
        "the retransmission queue");
    co_return;
  }
  // The flagged case may use the reserve below the minimum threshold, other retransmissions may
  // not. If no SURB comes back, the packet is parked just as after a failed preparation.
  auto retrieved = extra_surb_request
                       ? received_reply_surbs_.get_reply_surb_ignoring_threshold(recipient_tag)
                       : received_reply_surbs_.get_reply_surb(recipient_tag);
  bool park = !retrieved.surbs;
  if (retrieved.surbs) {
    packets::Fragment fragment = ack->fragment_data();
    storage::RetrievedReplySurb surb = std::move(*retrieved.surbs);
    auto prepared = co_await message_handler_.try_prepare_single_reply_chunk_for_sending(
        std::move(surb), std::move(fragment));
    if (prepared) {
      // The strong reference is given up before the ack delay is updated and the chunk is
      // forwarded, so this coroutine does not keep the acknowledgement alive while it sends.
      ack.reset();
      message_handler_.update_ack_delay(prepared->fragment_identifier,
                                        prepared->total_delay.to_nanos());
      std::vector<RealMessage> messages;
      messages.push_back(
          RealMessage{std::move(prepared->mix_packet), prepared->fragment_identifier});
      co_await message_handler_.forward_messages(std::move(messages), Lane::Retransmission());
      co_return;
    }
    auto error =
        std::move(prepared.error()).return_unused_surbs(received_reply_surbs_, recipient_tag);
    log::warn("[client_core] failed to prepare message for retransmission - {}", error.message());
    park = true;
  }
  if (park) {
    // The strong pointer is passed only to read the fragment id. The queue stores the weak one, so
    // an acknowledgement that is released later simply expires there.
    buffer_pending_ack(recipient_tag, std::move(ack), std::move(timed_out_ack));
    if (should_request_more_surbs(recipient_tag))
      co_await request_reply_surbs_for_queue_clearing(recipient_tag);
  }
}

asio::awaitable<void> ReceiverReplyController::handle_received_surbs(
    AnonymousSenderTag sender_tag,
    std::vector<packets::ReplySurbWithKeyRotation> surbs,
    bool from_surb_request) {
  log::trace("[client_core] handling received surbs");
  if (from_surb_request) {
    // Counted before the SURBs are moved into the store below. Only answers to requests lower the
    // expected number, since SURBs that come along with data were not counted in.
    const auto n = static_cast<std::uint32_t>(
        std::min<std::size_t>(surbs.size(), std::numeric_limits<std::uint32_t>::max()));
    received_reply_surbs_.decrement_pending_reception(sender_tag, n);
  }
  received_reply_surbs_.insert_fresh_surbs(sender_tag, std::move(surbs));
  // An arrival shows that the sender still responds, so the re-request count used by
  // inspect_stale_pending_data starts from zero. No entry is created for a sender without one.
  if (auto it = sender_data_.find(sender_tag); it != sender_data_.end())
    it->second.surb_request_attempts = 0;
  // Retransmissions draw on the spare SURBs first and waiting replies get what is left: with 4
  // spare SURBs, 3 retransmissions and 5 replies, all 3 retransmissions and 1 reply go out and 4
  // replies wait.
  co_await try_clear_pending_retransmission(sender_tag);
  co_await try_clear_pending_queue(sender_tag);
  if (should_request_more_surbs(sender_tag))
    co_await request_reply_surbs_for_queue_clearing(sender_tag);
}

asio::awaitable<void> ReceiverReplyController::try_clear_pending_retransmission(
    AnonymousSenderTag tag) {
  log::trace("[client_core] trying to clear pending retransmission queue");
  const std::size_t budget = spare_surbs(tag);
  if (budget == 0) {
    log::trace("[client_core] we don't have enough surbs for retransmission queue clearing...");
    co_return;
  }
  log::trace("[client_core] we can clear up to {} entries", budget);
  auto it = sender_data_.find(tag);
  if (it == sender_data_.end()) {
    log::trace("[client_core] no pending entry for {}!", text(tag));
    co_return;
  }
  std::vector<std::shared_ptr<PendingAcknowledgement>> collected;
  auto& pending = it->second.pending_retransmissions;
  // Entries whose acknowledgement has expired are erased without using the budget. With a budget
  // of 2 and the entries expired, live, live, live, the first three are removed, two of them are
  // collected and the last one stays.
  while (collected.size() < budget && !pending.empty()) {
    auto first = pending.begin();
    if (auto ack = first->second.lock())
      collected.push_back(std::move(ack));
    pending.erase(first);
  }
  if (collected.empty())
    co_return;

  auto retrieved = received_reply_surbs_.get_reply_surbs(tag, collected.size());
  if (!retrieved.surbs) {
    log::error(
        "[client_core] somehow different task has stolen our reply surbs! - this should have been "
        "impossible");
    re_insert_pending_retransmission(tag, std::move(collected));
    co_return;
  }
  std::vector<packets::Fragment> fragments;
  fragments.reserve(collected.size());
  for (const auto& ack : collected)
    fragments.push_back(ack->fragment_data());
  std::vector<storage::RetrievedReplySurb> surbs = std::move(*retrieved.surbs);
  auto prepared = co_await message_handler_.prepare_reply_chunks_for_sending(std::move(fragments),
                                                                             std::move(surbs));
  if (!prepared) {
    // Both halves are undone on failure: the unused SURBs return to the store, and the
    // acknowledgements still wanted return to the queue.
    auto error = std::move(prepared.error()).return_unused_surbs(received_reply_surbs_, tag);
    re_insert_pending_retransmission(tag, std::move(collected));
    log::warn("[client_core] failed to clear pending retransmission queue for {}: {}", text(tag),
              error.message());
    co_return;
  }
  // The strong references are dropped before the send suspends, so acknowledgements that are
  // settled meanwhile are not kept alive from here.
  collected.clear();
  std::vector<packets::PreparedFragment> ready = std::move(*prepared);
  co_await message_handler_.send_retransmission_reply_chunks(std::move(ready),
                                                             Lane::Retransmission());
}

asio::awaitable<void> ReceiverReplyController::try_clear_pending_queue(AnonymousSenderTag tag) {
  log::trace("[client_core] trying to clear pending queue");
  const std::size_t budget = spare_surbs(tag);
  if (budget == 0) {
    log::trace("[client_core] we don't have enough surbs for queue clearing...");
    co_return;
  }
  log::trace("[client_core] we can clear up to {} entries", budget);
  auto popped = pop_at_most_pending_replies(tag, budget);
  if (!popped || popped->empty()) {
    log::trace("[client_core] the pending queue is empty");
    co_return;
  }
  // The copy keeps each fragment together with its lane, so that a failed send can restore every
  // one to the lane it came from.
  auto kept = *popped;
  auto retrieved = received_reply_surbs_.get_reply_surbs(tag, popped->size());
  if (!retrieved.surbs) {
    log::error(
        "[client_core] somehow different task has stolen our reply surbs! - this should have been "
        "impossible");
    re_insert_pending_replies(tag, std::move(kept));
    co_return;
  }
  std::vector<storage::RetrievedReplySurb> surbs = std::move(*retrieved.surbs);
  auto sent = co_await message_handler_.try_send_reply_chunks(tag, std::move(*popped),
                                                              std::move(surbs));
  if (!sent) {
    auto error = std::move(sent.error()).return_unused_surbs(received_reply_surbs_, tag);
    re_insert_pending_replies(tag, std::move(kept));
    log::warn("[client_core] failed to clear pending queue for {}: {}", text(tag),
              error.message());
  }
}

// ---- backlog helpers ----

SenderData& ReceiverReplyController::get_or_create_surb_sender(const AnonymousSenderTag& tag) {
  auto it = sender_data_.find(tag);
  if (it == sender_data_.end())
    it = sender_data_.emplace(tag, SenderData(*clock_, rng_)).first;
  return it->second;
}

void ReceiverReplyController::insert_pending_replies(
    const AnonymousSenderTag& tag,
    std::vector<FragmentWithMaxRetransmissions> fragments,
    const Lane& lane) {
  log::trace("[client_core] buffering pending replies for {}", text(tag));
  get_or_create_surb_sender(tag).pending_replies.store(lane, std::move(fragments));
}

void ReceiverReplyController::re_insert_pending_replies(
    const AnonymousSenderTag& tag,
    std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> items) {
  log::trace("[client_core] re-inserting pending replies for {}", text(tag));
  get_or_create_surb_sender(tag).pending_replies.store_multiple(std::move(items));
}

std::optional<std::vector<std::pair<task::TransmissionLane, FragmentWithMaxRetransmissions>>>
ReceiverReplyController::pop_at_most_pending_replies(const AnonymousSenderTag& tag,
                                                     std::size_t n) {
  auto it = sender_data_.find(tag);
  if (it == sender_data_.end())
    return std::nullopt;
  const std::size_t total = it->second.pending_replies.total_size();
  log::trace("[client_core] pending queue has {} elements", total);
  if (total == 0)
    return std::nullopt;
  return it->second.pending_replies.pop_at_most_n_next_messages_at_random(n);
}

void ReceiverReplyController::buffer_pending_ack(const AnonymousSenderTag& tag,
                                                 std::shared_ptr<PendingAcknowledgement> ack,
                                                 std::weak_ptr<PendingAcknowledgement> weak_ack) {
  const packets::FragmentIdentifier id = ack->inner_fragment_identifier();
  ack.reset();
  // try_emplace keeps an entry that is already parked under this fragment id, so the same fragment
  // is not queued twice for one sender.
  auto [it, inserted] =
      get_or_create_surb_sender(tag).pending_retransmissions.try_emplace(id, std::move(weak_ack));
  (void)it;
  if (!inserted)
    log::warn("[client_core] we're already trying to retransmit {}. We must be really behind in "
              "surbs!",
              id.to_string());
}

void ReceiverReplyController::re_insert_pending_retransmission(
    const AnonymousSenderTag& tag,
    std::vector<std::shared_ptr<PendingAcknowledgement>> acks) {
  log::trace("[client_core] re-inserting pending retransmissions for {}", text(tag));
  auto& pending = get_or_create_surb_sender(tag).pending_retransmissions;
  // The list itself holds one reference to each acknowledgement, hence the comparison with 1: a
  // count of 2 goes back into the queue, a count of 1 is forgotten.
  for (auto& ack : acks) {
    // Only what the acknowledgement controller still waits for.
    if (ack.use_count() > 1)
      pending.insert_or_assign(ack->inner_fragment_identifier(),
                               std::weak_ptr<PendingAcknowledgement>(ack));
    ack.reset();
  }
}

// ---- SURB supply ----

bool ReceiverReplyController::should_request_more_surbs(const AnonymousSenderTag& tag) const {
  log::trace("[client_core] checking if we should request more surbs from {}", text(tag));
  // Only fresh SURBs count as stock here, whereas sending goes by available_surbs. A sender
  // without an entry counts as having nothing pending.
  SurbCounts counts;
  if (auto it = sender_data_.find(tag); it != sender_data_.end())
    counts.total_pending = it->second.total_pending();
  counts.fresh = received_reply_surbs_.available_fresh_surbs(tag);
  counts.pending_reception = received_reply_surbs_.pending_reception(tag);
  counts.min_threshold = received_reply_surbs_.min_surb_threshold();
  counts.max_threshold = received_reply_surbs_.max_surb_threshold();
  counts.threshold_buffer = config_.reply_surbs.surb_request_threshold_buffer;
  log::debug("[client_core] available surbs: {} pending surbs: {} threshold range: {}..+{}..{}",
             counts.fresh, counts.pending_reception, counts.min_threshold, counts.threshold_buffer,
             counts.max_threshold);
  return surb_request_due(counts);
}

asio::awaitable<std::expected<void, ReceiverReplyController::PreparationError>>
ReceiverReplyController::request_additional_reply_surbs(AnonymousSenderTag tag,
                                                        std::uint32_t amount) {
  log::debug("[client_core] requesting {} additional reply surbs for {}", amount, text(tag));
  // The request itself travels on one SURB, which may come from below the threshold; otherwise a
  // stock that has sunk to the minimum could not be refilled.
  auto retrieved = received_reply_surbs_.get_reply_surb_ignoring_threshold(tag);
  if (!retrieved.surbs) {
    PreparationError none = PreparationError::of(PreparationError::Kind::NotEnoughSurbs);
    none.available = 0;
    none.required = 1;
    co_return std::unexpected(std::move(none));
  }
  storage::RetrievedReplySurb surb = std::move(*retrieved.surbs);
  auto sent =
      co_await message_handler_.try_request_additional_reply_surbs(tag, std::move(surb), amount);
  if (sent) {
    // Raised only once the request is out, so a failed one does not make the supply check count on
    // SURBs that will not come.
    received_reply_surbs_.increment_pending_reception(tag, amount);
    co_return std::expected<void, PreparationError>{};
  }
  PreparationError error =
      std::move(sent.error()).return_unused_surbs(received_reply_surbs_, tag);
  log::warn("[client_core] failed to request additional surbs from {}: {}", text(tag),
            error.message());
  co_return std::unexpected(std::move(error));
}

asio::awaitable<void> ReceiverReplyController::request_reply_surbs_for_queue_clearing(
    AnonymousSenderTag tag) {
  log::trace("[client_core] requesting surbs for queue clearing");
  std::size_t total = 0;
  if (auto it = sender_data_.find(tag); it != sender_data_.end())
    total = it->second.total_pending();
  // Clamped because a plain cast would turn 4294967296 pending entries into 0.
  const auto pending_size =
      static_cast<std::uint32_t>(std::min<std::size_t>(total, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t amount = queue_clearing_amount(
      pending_size, config_.reply_surbs.surb_request_threshold_buffer,
      config_.reply_surbs.min_surb_request_size, config_.reply_surbs.max_surb_request_size);
  auto requested = co_await request_additional_reply_surbs(tag, amount);
  if (requested)
    co_return;
  const runtime::UtcTime now = clock_->utc_now();
  // The value returned is compared as the time of the failure before this one. Failures 12 seconds
  // apart are logged at debug level, while one that comes 31 seconds after the last is a warning,
  // which keeps a sender without SURBs from flooding the log.
  const runtime::UtcTime previous = get_or_create_surb_sender(tag).reset_last_request_failure(now);
  log::at(now - previous > kFailureWarnGap ? log::Level::kWarn : log::Level::kDebug,
          "[client_core] failed to request more surbs to clear pending queue of size {} "
          "(attempted to request: {}): {}",
          pending_size, amount, requested.error().message());
}

asio::awaitable<void> ReceiverReplyController::inspect_stale_pending_data() {
  const runtime::UtcTime now = clock_->utc_now();
  const PendingCheckConfig rules{config_.reply_surbs.surb_rerequest_wait,
                                 config_.reply_surbs.surb_drop_wait,
                                 config_.reply_surbs.max_surb_rerequests};
  // Verdicts are gathered first and acted on after the loop, because the requests suspend and can
  // insert into sender_data_, and erasing the current entry would invalidate the loop's iterator.
  std::vector<AnonymousSenderTag> to_ask;
  std::vector<AnonymousSenderTag> to_drop;
  for (auto& [tag, data] : sender_data_) {
    // Only waiting replies count here; a sender with nothing but pending retransmissions is left
    // alone.
    if (data.pending_replies.is_empty())
      continue;
    std::optional<runtime::Duration> waited;
    if (auto last = received_reply_surbs_.surbs_last_received_at(tag))
      waited = std::chrono::duration_cast<runtime::Duration>(now - *last);
    switch (pending_check_verdict(waited, data.surb_request_attempts, rules)) {
      case PendingVerdict::kKeep:
        break;
      case PendingVerdict::kNoSurbRecord:
        log::error(
            "[client_core] we have {} pending replies for {}, but we somehow never received any "
            "reply surbs from them!",
            data.pending_replies.total_size(), text(tag));
        to_drop.push_back(tag);
        break;
      case PendingVerdict::kTooManyRerequests:
        log::debug(
            "[client_core] we have reached the maximum threshold of attempting to request surbs "
            "from {}. dropping the sender",
            text(tag));
        to_drop.push_back(tag);
        break;
      case PendingVerdict::kDrop:
        to_drop.push_back(tag);
        break;
      case PendingVerdict::kRerequest:
        // The waiting time is a difference of wall clock readings and can be negative after the
        // clock was set back, so its absolute value is printed.
        log::debug(
            "[client_core] We haven't received any surbs in {} from {}. Going to explicitly ask "
            "for more",
            common::format_duration(*waited < runtime::Duration::zero() ? -*waited : *waited),
            text(tag));
        // Counted when the request is decided, whether or not it goes out; handle_received_surbs
        // sets the count back to 0.
        ++data.surb_request_attempts;
        to_ask.push_back(tag);
        break;
    }
  }
  for (const AnonymousSenderTag& tag : to_ask) {
    co_await request_reply_surbs_for_queue_clearing(tag);
    received_reply_surbs_.reset_pending_reception(tag);
  }
  for (const AnonymousSenderTag& tag : to_drop) {
    // Both the pending replies and the pending retransmissions go with the entry.
    sender_data_.erase(tag);
    received_reply_surbs_.reset_pending_reception(tag);
  }
}

asio::awaitable<void> ReceiverReplyController::check_surb_refresh() {
  const std::optional<std::uint32_t> rotation = co_await topology_access_.current_key_rotation_id();
  // An unknown rotation leaves the refresh state as it is, so the next call tries again.
  if (!rotation) {
    log::warn("[client_core] failed to retrieve current key rotation id from the network topology");
    co_return;
  }
  // A refresh takes two calls. If the last seen rotation is 7 and a call finds 8, it only sets
  // Scheduled; the next call downgrades the records, requests replacements and stores Waiting with
  // the id it sees then. Should that already be 9, one refresh covers both changes.
  if (const auto* waiting = std::get_if<Waiting>(&surb_refresh_state_)) {
    if (waiting->last_seen_rotation == *rotation)
      log::trace("[client_core] no changes in key rotation id");
    else
      surb_refresh_state_ = Scheduled{};
    co_return;
  }
  // The requests suspend and change the SURB store, so the callback only downgrades and counts,
  // and the requests follow once the iteration is over.
  std::vector<std::pair<AnonymousSenderTag, std::size_t>> downgraded;
  received_reply_surbs_.as_raw_iter_mut(
      [&](const AnonymousSenderTag& tag, storage::ReceivedReplySurbs& record) {
        const std::size_t n = record.downgrade_freshness();
        log::trace("[client_core] {}: {} downgraded", text(tag), n);
        if (n > 0)
          downgraded.emplace_back(tag, n);
      });
  for (const auto& [tag, n] : downgraded) {
    // Asks for one replacement per downgraded SURB; unlike queue clearing, this applies no minimum
    // or maximum request size from the config.
    const auto amount = static_cast<std::uint32_t>(
        std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    auto requested = co_await request_additional_reply_surbs(tag, amount);
    if (!requested)
      log::warn("[client_core] surb refresh request failed");
  }
  surb_refresh_state_ = Waiting{*rotation};
}

asio::awaitable<void> ReceiverReplyController::inspect_and_clear_stale_data(runtime::UtcTime now) {
  const std::optional<topology::ZelTopologyMetadata> metadata =
      co_await topology_access_.current_metadata();
  const auto& schedule = config_.key_rotation;
  StaleWindow window;
  window.stuck = metadata && schedule.epoch_stuck(*metadata);
  window.now = now;
  const runtime::UtcTime rotation_start = to_utc(schedule.expected_current_key_rotation_start(now));
  const auto epoch = std::chrono::duration_cast<runtime::UtcTime::duration>(
      saturated(schedule.epoch_duration()));
  // With epochs of one hour and a rotation that began at 12:00, the window starts at 11:00 and the
  // grace period ends at 13:00.
  window.rotation_window_start = rotation_start - epoch;
  window.rotation_grace_end = rotation_start + epoch;
  window.rotation_id = schedule.expected_current_key_rotation_id(now);
  window.rotation_lifetime = saturated(schedule.rotation_lifetime());
  window.surb_drop_wait = config_.reply_surbs.surb_drop_wait;
  received_reply_surbs_.retain(
      [&](const AnonymousSenderTag&, storage::ReceivedReplySurbs& record) {
        return keep_surb_record(record, window);
      });
  // An entry renewed at second 0 survives a pass at second 29 and is removed by one at second 30,
  // after which the next reply without SURBs is logged as a warning again.
  std::erase_if(missing_surbs_warned_at_,
                [&](const auto& entry) { return now - entry.second >= kMissingSurbsWarnAge; });
}

}  // namespace tolvenmark::mixnet::client_core::replies
