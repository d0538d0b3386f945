// Packet counters of one client, their rates over a 2.3-second window and
// the summaries the statistics task writes to the log.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "mixnet/statistics/events.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::statistics {

// Combined with each entry of kKeys to form the metric names, so changing it renames every metric
// of this group.
inline constexpr std::string_view kPacketStatisticsTarget =
    "zel_statistics_common::clients::packet_statistics";

// One index addresses a counter, its key, its metric name and its rate. A new counter needs
// kCount, kKeys and Index changed together.
struct PacketStatistics {
  static constexpr std::size_t kCount = 18;
  // The keys in declared order, also the JSON and debug order.
  static constexpr std::array<std::string_view, kCount> kKeys = {
      "real_packets_sent",        "real_packets_sent_size",      "cover_packets_sent",
      "cover_packets_sent_size",  "real_packets_received",       "real_packets_received_size",
      "cover_packets_received",   "cover_packets_received_size", "total_acks_received",
      "total_acks_received_size", "real_acks_received",          "real_acks_received_size",
      "cover_acks_received",      "cover_acks_received_size",    "real_packets_queued",
      "retransmissions_queued",   "reply_surbs_queued",          "additional_reply_surbs_queued",
  };
  // Must list the same order as kKeys. The first 14 entries alternate count and size, and handle
  // computes slots from that layout instead of using these names.
  enum Index : std::size_t {
    kRealPacketsSent,
    kRealPacketsSentSize,
    kCoverPacketsSent,
    kCoverPacketsSentSize,
    kRealPacketsReceived,
    kRealPacketsReceivedSize,
    kCoverPacketsReceived,
    kCoverPacketsReceivedSize,
    kTotalAcksReceived,
    kTotalAcksReceivedSize,
    kRealAcksReceived,
    kRealAcksReceivedSize,
    kCoverAcksReceived,
    kCoverAcksReceivedSize,
    kRealPacketsQueued,
    kRetransmissionsQueued,
    kReplySurbsQueued,
    kAdditionalReplySurbsQueued,
  };

  std::array<std::uint64_t, kCount> counters{};

  // No range check: i must be below kCount.
  std::uint64_t operator[](std::size_t i) const { return counters[i]; }

  // Counts the event (wrapping) and mirrors it into the metrics registry.
  void handle(const PacketStatisticsEvent& event);

  // {"real_packets_sent":0,...}
  std::string to_json() const;
  // PacketStatistics { real_packets_sent: 0, ... }
  std::string debug_string() const;
  friend bool operator==(const PacketStatistics&, const PacketStatistics&) = default;
};

// Per-second values under the same indexes as PacketStatistics; the size slots hold bytes per
// second.
struct PacketRates {
  std::array<double, PacketStatistics::kCount> values{};
  double operator[](std::size_t i) const { return values[i]; }
  // "down: {}/s, up: {}/s (cover down: {}/s, cover up: {}/s)"
  std::string summary() const;
};

// The owner records events through stats(), calls snapshot() at regular intervals and
// local_report() when a summary is wanted. It has no locking of its own.
class PacketStatisticsControl {
 public:
  // With snapshots exactly 500 ms apart, one taken at 10.0 s keeps entries from 7.7 s on, so the
  // oldest is from 8.0 s and rates average over 2 s.
  static constexpr runtime::Duration kRecordingWindow =
      std::chrono::seconds(2) + std::chrono::nanoseconds(300'000'000);

  // Only the address is kept, so the clock must outlive this object.
  explicit PacketStatisticsControl(const runtime::Clock& clock) : clock_(&clock) {}

  PacketStatistics& stats() { return stats_; }
  const PacketStatistics& stats() const { return stats_; }
  const std::deque<std::pair<runtime::Instant, PacketStatistics>>& history() const {
    return history_;
  }
  const std::deque<std::pair<runtime::Instant, PacketRates>>& rates() const { return rates_; }

  void snapshot();
  void local_report() const;

 private:
  runtime::Instant window_start() const;

  const runtime::Clock* clock_;
  PacketStatistics stats_;
  // Oldest first. snapshot() appends at the back and trims from the front, which relies on the
  // times not decreasing.
  std::deque<std::pair<runtime::Instant, PacketStatistics>> history_;
  std::deque<std::pair<runtime::Instant, PacketRates>> rates_;
};

}  // namespace tolvenmark::mixnet::statistics
