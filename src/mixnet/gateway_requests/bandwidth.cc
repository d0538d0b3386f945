/*
 * Keeps the latest bandwidth figure in a block of atomics that copies of ClientBandwidth share,
 * and writes it to the log. An update stores the figure and its time, then the logging variants
 * pass that same time on to the log call, which reads the figure back from the block. Claims use a
 * flag in the same block: begin_bandwidth_claim sets it and the guard's destructor clears it.
 */
#include "mixnet/gateway_requests/bandwidth.h"

#include <chrono>
#include <cstdlib>

#include "common/byte_size.h"
#include "common/log.h"

namespace tolvenmark::mixnet::gateway_requests {

namespace {

// Rounds down, so 12.9 s after the epoch is kept as 12.
std::int64_t unix_seconds(runtime::UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

runtime::UtcTime from_unix_seconds(std::int64_t s) {
  return runtime::UtcTime(std::chrono::seconds(s));
}

}  // namespace

std::string UpgradeModeEnabledWrapper::to_string() const {
  if (!value)
    return "unknown";
  return *value ? "true" : "false";
}

ClientBandwidth::ClientBandwidth(const runtime::Clock& clock)
    : clock_(&clock), inner_(std::make_shared<Inner>()) {}

std::int64_t ClientBandwidth::remaining() const {
  return inner_->available.load();
}

runtime::UtcTime ClientBandwidth::last_logged() const {
  return from_unix_seconds(inner_->last_logged.load());
}

runtime::UtcTime ClientBandwidth::last_updated() const {
  return from_unix_seconds(inner_->last_updated.load());
}

runtime::UtcTime ClientBandwidth::update(std::int64_t value) {
  const runtime::UtcTime t = now();
  inner_->available.store(value);
  inner_->last_updated.store(unix_seconds(t));
  return t;
}

void ClientBandwidth::update_and_log(std::int64_t value, bool upgrade_mode) {
  log_bandwidth(update(value), upgrade_mode);
}

void ClientBandwidth::update_and_maybe_log(std::int64_t value, bool upgrade_mode) {
  maybe_log_bandwidth(update(value), upgrade_mode);
}

void ClientBandwidth::maybe_log_bandwidth(std::optional<runtime::UtcTime> time, bool upgrade_mode) {
  const runtime::UtcTime t = time ? *time : now();
  // The stamp starts at 0, the epoch, so the first call under a present-day clock logs. Stored
  // stamps have lost their fraction: a line logged at 100.9 s counts as 100, and the next may come
  // just after 110.
  if (from_unix_seconds(inner_->last_logged.load()) + std::chrono::seconds(10) < t)
    log_bandwidth(t, upgrade_mode);
}

void ClientBandwidth::log_bandwidth(std::optional<runtime::UtcTime> time,
                                    std::optional<bool> upgrade_mode) {
  const runtime::UtcTime t = time ? *time : now();
  const std::int64_t available = inner_->available.load();
  const std::string amount = common::format_byte_size(static_cast<double>(available));
  const std::string flag = UpgradeModeEnabledWrapper{upgrade_mode}.to_string();
  using common::log::Level;
  // Zero is not yet out of bandwidth: -1 warns, 0 to 999,999 logs at info, and 1,000,000 or more
  // at trace.
  if (available < 0) {
    common::log::warn("[gateway_client] OUT OF BANDWIDTH. remaining: {}. in 'upgrade mode': {}",
                      amount, flag);
  } else {
    const Level level = available < 1'000'000 ? Level::kInfo : Level::kTrace;
    common::log::at(level, "[gateway_client] remaining bandwidth: {}. in 'upgrade mode': {}",
                    amount, flag);
  }
  inner_->last_logged.store(unix_seconds(t));
}

std::optional<BandwidthClaimGuard> ClientBandwidth::begin_bandwidth_claim() const {
  bool expected = false;
  // Only the caller that turns false into true gets a guard. The weak form could fail spuriously
  // and look like a claim already in progress.
  if (!inner_->claiming.compare_exchange_strong(expected, true))
    return std::nullopt;
  // The guard holds a copy that shares the block, so the flag outlives this object if the guard
  // does.
  return BandwidthClaimGuard(*this);
}

BandwidthClaimGuard::~BandwidthClaimGuard() {
  // A moved-from guard is empty and must leave the flag to its new owner.
  if (!bandwidth_)
    return;
  // The exchange returns the old value; false means the flag was already cleared while this guard
  // still held the claim, so the process stops.
  if (!bandwidth_->inner_->claiming.exchange(false)) {
    common::log::error(
        "[gateway_client] critical failure: there were multiple BandwidthClaimGuard existing");
    std::abort();
  }
}

}  // namespace tolvenmark::mixnet::gateway_requests
