// Tickets spent and exit countries of one client, counted per reporting period.
#pragma once

#include <cstdint>
#include <string>

#include "mixnet/statistics/events.h"

namespace tolvenmark::mixnet::statistics {

struct ConnectionStats {
  std::uint32_t mixnet_entry_spent = 0;
  std::uint32_t vpn_entry_spent = 0;
  std::uint32_t mixnet_exit_spent = 0;
  std::uint32_t vpn_exit_spent = 0;
  std::string wg_exit_country_code;
  std::string mix_exit_country_code;

  // The six keys in declared order; the codes JSON-escaped.
  std::string to_json() const;
  friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

class ConnectionStatsControl {
 public:
  // Ticket counts wrap mod 2^32; a ticket code above 3 changes nothing.
  void handle_event(const ConnectionStatsEvent& event);
  const ConnectionStats& stats() const { return stats_; }
  void reset() { stats_ = ConnectionStats{}; }

 private:
  ConnectionStats stats_;
};

// A JSON string with standard escaping; invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

}  // namespace tolvenmark::mixnet::statistics
