// Answers to SURB requests and the purge of unused reply keys.
#include "mixnet/client_core/replies/sender_controller.h"

#include <algorithm>

#include "common/duration_text.h"
#include "common/log.h"

namespace tolvenmark::mixnet::client_core::replies {

namespace log = common::log;

// Turns a recipient's request for more of our SURBs into batches for the message handler, after
// checking that we wrote to that recipient, capping the amount and charging the recipient's token
// bucket. The purge drops reply keys past their maximum age and buckets that have filled up again.
// Key ages are measured against the UTC time passed in, while buckets run on the monotonic clock,
// so a wall clock change does not alter a budget.
SenderReplyController::SenderReplyController(ReplyControllerConfig config,
                                             real_messages_control::MessageHandler message_handler,
                                             storage::UsedSenderTags tag_storage,
                                             storage::SentReplyKeys reply_key_storage,
                                             const runtime::Clock& clock)
    : config_(std::move(config)),
      message_handler_(std::move(message_handler)),
      tag_storage_(std::move(tag_storage)),
      reply_key_storage_(std::move(reply_key_storage)),
      clock_(&clock) {}

boost::asio::awaitable<void> SenderReplyController::handle_surb_request(
    packets::Recipient recipient,
    std::uint32_t amount) {
  const std::string who = recipient.to_string();
  if (!tag_storage_.exists(recipient)) {
    log::warn(
        "[client_core] {} asked us for reply SURBs even though we never sent them any anonymous "
        "messages before!",
        who);
    co_return;
  }
  const std::uint32_t max = config_.reply_surbs.max_allowed_surb_request_size;
  if (amount > max) {
    log::warn(
        "[client_core] The requested reply surb amount is larger than our maximum allowed ({} > "
        "{}). Lowering it to a more sane value...",
        amount, max);
    // Capped before the bucket is charged, so an oversized request costs no more tokens than the
    // largest one allowed.
    amount = max;
  }
  // Leaves before a bucket is created, and before a zero result could be logged as an exhausted
  // budget.
  if (amount == 0)
    co_return;

  const runtime::Instant now = clock_->now();
  // An existing bucket is left as it is, so repeated requests draw on what earlier ones left; a
  // new entry starts full.
  auto [bucket, created] = budgets_.try_emplace(
      RecipientKey{recipient.to_bytes()}, kSurbRequestBudget, kSurbRequestRefillPerSecond, now);
  (void)created;
  // The last use of the bucket: nothing refers into `budgets_` across the co_await below, so
  // erasing entries during a suspension cannot leave a dangling iterator.
  const std::uint32_t allowed = bucket->second.take_up_to(amount, now);
  if (allowed == 0) {
    log::warn("[client_core] reply surb request from {} ignored: budget exhausted", who);
    co_return;
  }
  if (allowed < amount) {
    log::warn("[client_core] reply surb request from {} exceeds its budget: lowered from {} to {}",
              who, amount, allowed);
    amount = allowed;
  }

  std::uint32_t remaining = amount;
  while (remaining > 0) {
    // An amount of 250 goes out as 100, 100 and 50.
    const std::uint32_t batch = std::min(remaining, kSurbBatchSize);
    auto sent = co_await message_handler_.try_send_additional_reply_surbs(
        recipient, batch, packets::PacketType::Mix);
    if (sent)
      log::trace("[client_core] sent {} reply SURBs to {}", batch, who);
    else
      log::warn("[client_core] failed to send additional surbs to {} - {}", who,
                sent.error().message());
    // Counts down after a failure too, so a failed batch is skipped rather than retried and the
    // loop always ends.
    remaining -= batch;
  }
}

void SenderReplyController::inspect_and_clear_stale_data(runtime::UtcTime now) {
  const runtime::Duration max_age = config_.reply_surbs.reply_key_max_age;
  reply_key_storage_.retain([&](const storage::KeyDigest&, storage::UsedReplyKey& key) {
    const auto age = std::chrono::duration_cast<runtime::Duration>(now - key.sent_at);
    // A key exactly at the maximum age stays, as does one whose age is negative because the clock
    // went back.
    if (age <= max_age)
      return true;
    log::debug(
        "[client_core] it's been {} since we created this reply key. it's probably never going "
        "to get used, so we're going to purge it...",
        common::format_duration(age));
    return false;
  });
  // A full bucket holds nothing worth keeping.
  const runtime::Instant mono = clock_->now();
  for (auto it = budgets_.begin(); it != budgets_.end();) {
    // The refill clamps to exactly the capacity, so this comparison is reliable for doubles. An
    // emptied bucket gets there after 2000 / 20 = 100 seconds.
    if (it->second.available(mono) >= kSurbRequestBudget)
      it = budgets_.erase(it);
    else
      ++it;
  }
}

}  // namespace tolvenmark::mixnet::client_core::replies
