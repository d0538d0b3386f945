// The client's copy of the bandwidth the gateway reports, its rate-limited
// log line, and the guard that lets one bandwidth claim run at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace tolvenmark::mixnet::gateway_requests {

// "true", "false", or "unknown" when the gateway sent no flag.
struct UpgradeModeEnabledWrapper {
  std::optional<bool> value;
  std::string to_string() const;
};

class BandwidthClaimGuard;

// Cheap to copy; every copy sees the same figure.
class ClientBandwidth {
 public:
  // The clock outlives every copy (the system clock unless a test passes its own).
  explicit ClientBandwidth(const runtime::Clock& clock = runtime::Clock::system());

  std::int64_t remaining() const;
  // Whole seconds.
  runtime::UtcTime last_logged() const;
  runtime::UtcTime last_updated() const;

  // Sets the figure and stamps it with the current time, which it returns.
  runtime::UtcTime update(std::int64_t value);
  void update_and_log(std::int64_t value, bool upgrade_mode);
  void update_and_maybe_log(std::int64_t value, bool upgrade_mode);
  // Logs only when more than 10 s have passed since the last line.
  void maybe_log_bandwidth(std::optional<runtime::UtcTime> time, bool upgrade_mode);
  void log_bandwidth(std::optional<runtime::UtcTime> time, std::optional<bool> upgrade_mode);

  // None while another claim holds its guard.
  std::optional<BandwidthClaimGuard> begin_bandwidth_claim() const;

 private:
  friend class BandwidthClaimGuard;
  struct Inner {
    std::atomic<std::int64_t> available{0};
    std::atomic<std::int64_t> last_logged{0};
    std::atomic<std::int64_t> last_updated{0};
    std::atomic<bool> claiming{false};
  };

  runtime::UtcTime now() const { return clock_->utc_now(); }

  const runtime::Clock* clock_;
  std::shared_ptr<Inner> inner_;
};

// While it lives no other claim can start; releasing it ends the claim.
class BandwidthClaimGuard {
 public:
  BandwidthClaimGuard(BandwidthClaimGuard&& other) noexcept
      : bandwidth_(std::move(other.bandwidth_)) {
    other.bandwidth_.reset();
  }
  BandwidthClaimGuard& operator=(BandwidthClaimGuard&&) = delete;
  BandwidthClaimGuard(const BandwidthClaimGuard&) = delete;
  ~BandwidthClaimGuard();

 private:
  friend class ClientBandwidth;
  explicit BandwidthClaimGuard(ClientBandwidth bandwidth) : bandwidth_(std::move(bandwidth)) {}
  std::optional<ClientBandwidth> bandwidth_;
};

}  // namespace tolvenmark::mixnet::gateway_requests
