// The reply controller's rules over counts and times.
#include "mixnet/client_core/replies/surb_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvenmark::mixnet::client_core::replies {

// Decides from counts and times alone when to ask for SURBs and how many, what happens to waiting
// replies, and which received SURBs stay. The free functions keep no state; keep_surb_record
// changes the record it is given, pruning its queues through surb_usable before it judges the
// record as a whole. TokenBucket does carry state, and brings its balance up to the given time
// before each read or withdrawal.
bool surb_request_due(const SurbCounts& c) {
  const std::uint64_t have = std::uint64_t{c.fresh} + c.pending_reception;
  // With a minimum of 10, 5 pending and a buffer of 2, a request is due below 17 SURBs, provided
  // the maximum is not reached first.
  const std::uint64_t want = std::uint64_t{c.min_threshold} + c.total_pending + c.threshold_buffer;
  return have < c.max_threshold && have < want;
}

std::uint32_t queue_clearing_amount(std::size_t total_pending,
                                    std::size_t threshold_buffer,
                                    std::uint32_t min_request,
                                    std::uint32_t max_request) {
  // The pending size is taken as u32; sizes beyond it saturate.
  const std::uint64_t pending = std::min<std::uint64_t>(total_pending, 0xFFFFFFFFu);
  std::uint64_t amount = pending + threshold_buffer;
  amount = std::max<std::uint64_t>(amount, min_request);
  // Applied last, so the maximum wins if the two limits ever cross.
  amount = std::min<std::uint64_t>(amount, max_request);
  return static_cast<std::uint32_t>(amount);
}

PendingVerdict pending_check_verdict(std::optional<runtime::Duration> waited,
                                     std::size_t surb_request_attempts,
                                     const PendingCheckConfig& config) {
  if (!waited)
    return PendingVerdict::kNoSurbRecord;
  // Comes before the waiting time, so a sender over the limit is dropped however recently SURBs
  // arrived. With the default of 5, the sixth attempt is the one that trips it.
  if (surb_request_attempts > config.max_surb_rerequests)
    return PendingVerdict::kTooManyRerequests;
  // With the defaults, 10 s still keeps, 11 s re-requests and 301 s drops.
  if (*waited > config.surb_rerequest_wait)
    return *waited > config.surb_drop_wait ? PendingVerdict::kDrop : PendingVerdict::kRerequest;
  return PendingVerdict::kKeep;
}

runtime::Duration key_rotation_check_period(const directory_api::models::Duration& epoch) {
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  const std::uint64_t secs = epoch.secs / 8;
  // An epoch of 3605 s gives 450 s above and a remainder of 5 s, which becomes 625,000,000 ns
  // here.
  const std::uint64_t nanos = ((epoch.secs % 8) * kNanosPerSecond + epoch.nanos) / 8;
  constexpr auto kMax = std::numeric_limits<runtime::Duration::rep>::max();
  // Tested by division, so the multiplication below cannot wrap.
  if (secs > static_cast<std::uint64_t>(kMax) / kNanosPerSecond)
    return runtime::Duration(kMax);
  const std::uint64_t total = secs * kNanosPerSecond + nanos;
  return runtime::Duration(std::max<std::uint64_t>(total, 1));
}

bool surb_usable(const storage::ReceivedReplySurb& surb, const StaleWindow& w) {
  if (surb.received_at < w.rotation_window_start)
    return false;
  switch (surb.key_rotation()) {
    case packets::SphinxKeyRotation::Unknown:
      return true;
    case packets::SphinxKeyRotation::Odd:
      // Parity repeats every second rotation, so it cannot tell rotation 5 from 7; the arrival
      // check above narrows that down.
      return w.rotation_id % 2 == 1;
    case packets::SphinxKeyRotation::Even:
      return w.rotation_id % 2 == 0;
  }
  return false;
}

namespace {

void prune(std::deque<storage::ReceivedReplySurb>& queue, const StaleWindow& w) {
  std::erase_if(queue, [&](const storage::ReceivedReplySurb& s) { return !surb_usable(s, w); });
}

}  // namespace

bool keep_surb_record(storage::ReceivedReplySurbs& record, const StaleWindow& w) {
  // While stuck, nothing is pruned: the record stays or goes whole, by the age of its last
  // delivery.
  if (w.stuck)
    return w.now - record.surbs_last_received_at < w.rotation_lifetime;
  if (record.surbs_last_received_at < w.rotation_window_start)
    return false;
  prune(record.fresh_surbs, w);
  if (w.now > w.rotation_grace_end)
    record.possibly_stale_surbs.clear();
  prune(record.possibly_stale_surbs, w);
  const bool expired = record.surbs_last_received_at + w.surb_drop_wait < w.now;
  // An empty record survives while SURBs are still in flight or the drop wait has not run out.
  return !(record.is_empty() && expired && record.pending_reception == 0);
}

void TokenBucket::refill(runtime::Instant now) {
  // Leaving `last_` alone when time stands still or runs back keeps an interval from being
  // credited twice.
  if (now <= last_)
    return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
  last_ = now;
}

double TokenBucket::available(runtime::Instant now) {
  refill(now);
  return tokens_;
}

std::uint32_t TokenBucket::take_up_to(std::uint32_t wanted, runtime::Instant now) {
  refill(now);
  const double whole = std::floor(tokens_);
  const std::uint32_t taken =
      whole >= wanted ? wanted : static_cast<std::uint32_t>(std::max(whole, 0.0));
  // The fraction stays for later: from 7.6 tokens a request for 10 takes 7 and leaves 0.6.
  tokens_ -= taken;
  return taken;
}

}  // namespace tolvenmark::mixnet::client_core::replies
