// The reply controller's rules as plain functions over counts and times:
// when to ask a sender for more SURBs and how many, what the pending check
// does with a sender, which received SURBs survive a key rotation, and the
// budget that bounds what we send in answer to SURB requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mixnet/directory_api/models/epoch.h"
#include "mixnet/packets/route_provider.h"
#include "mixnet/storage/reply_storage.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::replies {

struct SurbCounts {
  std::size_t fresh = 0;
  std::uint32_t pending_reception = 0;
  std::size_t min_threshold = 0;
  std::size_t max_threshold = 0;
  std::size_t total_pending = 0;  // queued fragments plus parked retransmissions
  std::size_t threshold_buffer = 0;
};

// Fresh plus in-flight SURBs are below the maximum and below what the queue
// needs on top of the minimum.
bool surb_request_due(const SurbCounts& c);

// total + buffer, raised to the smallest and lowered to the largest request.
std::uint32_t queue_clearing_amount(std::size_t total_pending,
                                    std::size_t threshold_buffer,
                                    std::uint32_t min_request,
                                    std::uint32_t max_request);

enum class PendingVerdict {
  kKeep,
  kNoSurbRecord,       // dropped with an error line
  kTooManyRerequests,  // dropped with a debug line
  kDrop,               // silent for too long: dropped quietly
  kRerequest,
};

struct PendingCheckConfig {
  runtime::Duration surb_rerequest_wait = std::chrono::seconds(10);
  runtime::Duration surb_drop_wait = std::chrono::seconds(300);
  std::size_t max_surb_rerequests = 5;
};

// For a sender with queued replies. `waited` is now minus the time SURBs last
// arrived (negative when the clock went back); none without a SURB record.
PendingVerdict pending_check_verdict(std::optional<runtime::Duration> waited,
                                     std::size_t surb_request_attempts,
                                     const PendingCheckConfig& config);

// Epoch length / 8: whole seconds divided, the remainder carried into
// nanoseconds, nanoseconds rounded down; never below 1 ns.
runtime::Duration key_rotation_check_period(const directory_api::models::Duration& epoch);

struct StaleWindow {
  bool stuck = false;
  runtime::UtcTime now;
  runtime::UtcTime rotation_window_start;  // rotation start minus one epoch
  runtime::UtcTime rotation_grace_end;     // rotation start plus one epoch
  std::uint32_t rotation_id = 0;
  // Saturated to the largest duration when it does not fit.
  runtime::Duration rotation_lifetime{};
  runtime::Duration surb_drop_wait = std::chrono::seconds(300);
};

// Built for a rotation we still route with and received in the window.
bool surb_usable(const storage::ReceivedReplySurb& surb, const StaleWindow& w);

// Prunes one sender's SURBs; false when the whole record should go.
bool keep_surb_record(storage::ReceivedReplySurbs& record, const StaleWindow& w);

// A token bucket on a monotonic clock: `capacity` tokens, refilled at `rate`
// per second.
class TokenBucket {
 public:
  TokenBucket(double capacity, double rate_per_second, runtime::Instant now)
      : capacity_(capacity), rate_(rate_per_second), tokens_(capacity), last_(now) {}

  // Takes up to `wanted` whole tokens and returns how many it took.
  std::uint32_t take_up_to(std::uint32_t wanted, runtime::Instant now);
  double available(runtime::Instant now);

 private:
  void refill(runtime::Instant now);

  double capacity_;
  double rate_;
  double tokens_;
  runtime::Instant last_;
};

}  // namespace tolvenmark::mixnet::client_core::replies
