// Gateway-connection and directory-API statistics: a count, a byte sum and a
// list of failures each, counted per reporting period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "mixnet/statistics/events.h"

namespace tolvenmark::mixnet::statistics {

// Serves both as the prefix of log lines and as the metric component; changing the part before the
// first "::" renames the registry counters.
inline constexpr std::string_view kGatewayConnStatisticsTarget =
    "zel_statistics_common::clients::gateway_conn_statistics";
inline constexpr std::string_view kZelApiStatisticsTarget =
    "zel_statistics_common::clients::zel_api_statistics";

// A failure entry carries no data.
struct StatsFailure {
  // With no fields, any two entries are equal, so comparing two failure lists comes down to their
  // lengths.
  friend bool operator==(const StatsFailure&, const StatsFailure&) = default;
};

struct GatewayStats {
  std::uint64_t real_packets_sent = 0;
  std::uint64_t real_packets_sent_size = 0;
  std::deque<StatsFailure> failures;

  // {"real_packets_sent":0,"real_packets_sent_size":0,"failures":[]}
  std::string to_json() const;
  // GatewayStats { real_packets_sent: 0, real_packets_sent_size: 0, failures: [] }
  std::string debug_string() const;
  friend bool operator==(const GatewayStats&, const GatewayStats&) = default;
};

// Has the same fields as GatewayStats, and the shared templates read them by name, so a rename
// must be made in both structs.
struct ZelApiStats {
  std::uint64_t real_packets_sent = 0;
  std::uint64_t real_packets_sent_size = 0;
  std::deque<StatsFailure> failures;

  std::string to_json() const;
  std::string debug_string() const;
  friend bool operator==(const ZelApiStats&, const ZelApiStats&) = default;
};

// Takes no lock, so handle_event and reset must not overlap another call on the same object.
class GatewayStatsControl {
 public:
  void handle_event(const GatewayStatsEvent& event);
  void local_report() const;
  // Refers to the live totals, which later events and resets change; copy them to keep a period's
  // figures.
  const GatewayStats& stats() const { return stats_; }
  void reset() { stats_ = GatewayStats{}; }

 private:
  GatewayStats stats_;
};

class ZelApiStatsControl {
 public:
  void handle_event(const ZelApiStatsEvent& event);
  void local_report() const;
  const ZelApiStats& stats() const { return stats_; }
  void reset() { stats_ = ZelApiStats{}; }

 private:
  ZelApiStats stats_;
};

}  // namespace tolvenmark::mixnet::statistics
