/*
 * Counts packet events, turns the counters into per-second rates and logs both. handle adds an
 * event to the counters and to the metrics registry; snapshot stores a timed copy of the counters,
 * compares the present ones with the oldest copy still in the window and appends the resulting
 * rates. local_report changes nothing and reads the newest rates, so it has rates to show only
 * after snapshots some time apart.
 */
#include "mixnet/statistics/packet_statistics.h"

#include <fmt/core.h>

#include "common/byte_size.h"
#include "common/log.h"
#include "mixnet/statistics/metrics/metrics.h"

namespace tolvenmark::mixnet::statistics {

namespace {

using common::format_byte_size;
constexpr std::string_view kTag = "[zel_statistics_common::clients::packet_statistics] ";

// The metric names, built once: `handle` runs for every packet.
const std::array<std::string, PacketStatistics::kCount>& metric_names() {
  // Initialised on the first call, which C++ guarantees happens once even with several threads.
  // The array is never deleted, so references to it stay valid while other statics are destroyed
  // at exit.
  static const auto* names = [] {
    auto* n = new std::array<std::string, PacketStatistics::kCount>();
    for (std::size_t i = 0; i < PacketStatistics::kCount; ++i)
      (*n)[i] = metrics::metric_name(kPacketStatisticsTarget, PacketStatistics::kKeys[i]);
    return n;
  }();
  return *names;
}

}  // namespace

void PacketStatistics::handle(const PacketStatisticsEvent& event) {
  const auto k = static_cast<std::size_t>(event.kind);
  auto& registry = metrics::REGISTRY();
  const auto& names = metric_names();
  // A kind with a size owns two neighbouring slots, the count at 2k and the bytes at 2k + 1: kind
  // 2 updates counters 4 and 5. The enum order of the kinds must therefore follow the order of the
  // pairs in kKeys.
  if (PacketStatisticsEvent::carries_size(event.kind)) {
    counters[2 * k] += 1;
    counters[2 * k + 1] += event.size;
    registry.inc_counter(names[2 * k]);
    registry.inc_counter_by(names[2 * k + 1], event.size);
  } else if (k <=
             static_cast<std::size_t>(PacketStatisticsEvent::Kind::AdditionalReplySurbsQueued)) {
    // Seven sized kinds fill slots 0 to 13, so kind 7 is the first with a single slot: 7 maps to
    // 14 and 8 to 15, kRetransmissionsQueued. Kinds above the limit in the condition are ignored.
    const std::size_t i = kRealPacketsQueued + (k - 7);
    counters[i] += 1;
    registry.inc_counter(names[i]);
  }
}

std::string PacketStatistics::to_json() const {
  std::string out = "{";
  for (std::size_t i = 0; i < kCount; ++i)
    out += fmt::format("{}\"{}\":{}", i ? "," : "", kKeys[i], counters[i]);
  out += '}';
  return out;
}

std::string PacketStatistics::debug_string() const {
  std::string out = "PacketStatistics { ";
  for (std::size_t i = 0; i < kCount; ++i)
    out += fmt::format("{}{}: {}", i ? ", " : "", kKeys[i], counters[i]);
  out += " }";
  return out;
}

std::string PacketRates::summary() const {
  using S = PacketStatistics;
  return fmt::format("down: {}/s, up: {}/s (cover down: {}/s, cover up: {}/s)",
                     format_byte_size(values[S::kRealPacketsReceivedSize]),
                     format_byte_size(values[S::kRealPacketsSentSize]),
                     format_byte_size(values[S::kCoverPacketsReceivedSize]),
                     format_byte_size(values[S::kCoverPacketsSentSize]));
}

// The test avoids an instant before the clock's origin: at 1 s the result is 1 s, at 10 s it is
// 7.7 s.
runtime::Instant PacketStatisticsControl::window_start() const {
  const auto now = clock_->now();
  // Too close to the clock's origin to go back: the window starts now.
  if (now.time_since_epoch() < kRecordingWindow)
    return now;
  return now - kRecordingWindow;
}

void PacketStatisticsControl::snapshot() {
  // The present counters go in before the old entries are dropped, so the front is the oldest copy
  // inside the window, and possibly the one just added.
  history_.emplace_back(clock_->now(), stats_);
  const auto start = window_start();
  while (!history_.empty() && history_.front().first < start)
    history_.pop_front();
  if (!history_.empty()) {
    const auto& [then, old] = history_.front();
    // Clamped so that a clock reading earlier than the entry can't yield a negative rate.
    const auto elapsed = std::max(runtime::Duration::zero(), clock_->now() - then);
    const double secs = static_cast<double>(elapsed.count()) / 1e9;
    // With no time between the two readings there is nothing to divide by, so no rate is recorded
    // for this snapshot.
    if (secs != 0.0) {
      PacketRates r;
      // Differences are taken in integers and only then converted: a counter going from 100 to 146
      // over 2 s gives 23.0 per second.
      for (std::size_t i = 0; i < PacketStatistics::kCount; ++i)
        r.values[i] = static_cast<double>(stats_.counters[i] - old.counters[i]) / secs;
      rates_.emplace_back(clock_->now(), r);
    }
  }
  // Rates age out by the same window, so local_report finds none once snapshots have stopped
  // producing them and a later snapshot has cleared the old ones.
  const auto rates_start = window_start();
  while (!rates_.empty() && rates_.front().first < rates_start)
    rates_.pop_front();
}

void PacketStatisticsControl::local_report() const {
  namespace log = common::log;
  using S = PacketStatistics;
  const auto& s = stats_.counters;
  if (!rates_.empty()) {
    const PacketRates& r = rates_.back().second;
    log::debug("{}{}", kTag, r.summary());
    log::debug(
        "{}RX: {:.1f} mixpkt/s, {}/s (real: {}/s, acks: {}/s), TX: {:.1f} mixpkt/s, {}/s (real: "
        "{}/s)",
        kTag, r[S::kRealPacketsReceived] + r[S::kCoverPacketsReceived],
        format_byte_size(r[S::kRealPacketsReceivedSize] + r[S::kCoverPacketsReceivedSize]),
        format_byte_size(r[S::kRealPacketsReceivedSize]),
        format_byte_size(r[S::kTotalAcksReceivedSize]),
        r[S::kRealPacketsSent] + r[S::kCoverPacketsSent],
        format_byte_size(r[S::kRealPacketsSentSize] + r[S::kCoverPacketsSentSize]),
        format_byte_size(r[S::kRealPacketsSentSize]));
    if (r[S::kRetransmissionsQueued] > 0) {
      log::debug("{}retransmissions: {:.2f} pkt/s", kTag, r[S::kRetransmissionsQueued]);
      if (!history_.empty()) {
        // Subtracting the oldest copy limits both numbers to the recording window, whereas the
        // totals logged further down are the full counters.
        const auto& old = history_.front().second.counters;
        log::debug("{}mix packet retransmissions/real mix packets: {}/{}", kTag,
                   s[S::kRetransmissionsQueued] - old[S::kRetransmissionsQueued],
                   s[S::kRealPacketsQueued] - old[S::kRealPacketsQueued]);
      } else {
        log::warn("{}Unable to check retransmissions during recording window", kTag);
      }
    }
  }
  // The level is tested first because debug_string formats all the counters before trace could
  // discard the text.
  if (log::enabled(log::Level::kTrace))
    log::trace("{}packet statistics: {}", kTag, stats_.debug_string());
  log::debug("{}packets sent: {} (real: {}, cover: {}, retransmissions: {})", kTag,
             s[S::kRealPacketsSent] + s[S::kCoverPacketsSent], s[S::kRealPacketsSent],
             s[S::kCoverPacketsSent], s[S::kRetransmissionsQueued]);
  log::debug("{}packets received: {}, (real: {}, cover: {}, acks: {}, acks for cover: {})", kTag,
             s[S::kRealPacketsReceived] + s[S::kCoverPacketsReceived], s[S::kRealPacketsReceived],
             s[S::kCoverPacketsReceived], s[S::kRealAcksReceived], s[S::kCoverAcksReceived]);
}

}  // namespace tolvenmark::mixnet::statistics
