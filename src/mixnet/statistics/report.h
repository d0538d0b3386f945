// The client statistics report: ten keys in a fixed order, sent as the data of
// a mix-network message to a configured recipient.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"
#include "mixnet/statistics/connection_statistics.h"
#include "mixnet/statistics/gateway_statistics.h"
#include "mixnet/statistics/os_information.h"
#include "mixnet/statistics/packet_statistics.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::statistics {

struct ClientStatsReport {
  static constexpr std::string_view kKind = "client_stats_report";
  static constexpr std::string_view kApiVersion = "v1";

  std::string kind{kKind};
  std::string api_version{kApiVersion};
  runtime::UtcTime last_update_time{};
  std::string client_id;
  std::string client_type;
  OsInformation os_information;
  PacketStatistics packet_stats;
  GatewayStats gateway_conn_stats;
  ZelApiStats zel_api_stats;
  ConnectionStats connection_stats;

  // The default report: the clock's UTC time unrounded, the system's OS texts.
  static ClientStatsReport make_default(const runtime::Clock& clock);

  std::string to_json() const;
  common::Bytes into_bytes() &&;
};

// [year, day of year, hour, minute, second, nanosecond, 0, 0, 0]: UTC, offset zero.
std::string utc_time_json(runtime::UtcTime t);

}  // namespace tolvenmark::mixnet::statistics
