// The statistics state of one client: applies events, takes snapshots,
// writes local summaries, builds the report and starts reporting periods.
#pragma once

#include <string>

#include "mixnet/statistics/connection_statistics.h"
#include "mixnet/statistics/events.h"
#include "mixnet/statistics/gateway_statistics.h"
#include "mixnet/statistics/os_information.h"
#include "mixnet/statistics/packet_statistics.h"
#include "mixnet/statistics/report.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::statistics {

class ClientStatsController {
 public:
  // Reads the operating-system texts now.
  static ClientStatsController create(std::string stats_id,
                                      std::string client_type,
                                      const runtime::Clock& clock);
  ClientStatsController(std::string stats_id,
                        std::string client_type,
                        OsInformation os_information,
                        const runtime::Clock& clock);

  void handle_event(const ClientStatsEvents& event);
  void snapshot() { packet_stats_.snapshot(); }
  void local_report() const;
  ClientStatsReport build_report() const;
  // Zeroes the directory-API, gateway and connection statistics, then starts
  // the period; the packet counters run from the start.
  void reset();

  // The clock's UTC time rounded down to the minute.
  static runtime::UtcTime get_update_time(const runtime::Clock& clock);

  const std::string& stats_id() const { return stats_id_; }
  const std::string& client_type() const { return client_type_; }
  const PacketStatisticsControl& packet_stats() const { return packet_stats_; }
  const GatewayStatsControl& gateway_conn_stats() const { return gateway_conn_stats_; }
  const ZelApiStatsControl& zel_api_stats() const { return zel_api_stats_; }
  const ConnectionStatsControl& connection_stats() const { return connection_stats_; }
  runtime::UtcTime last_update_time() const { return last_update_time_; }

 private:
  std::string stats_id_;
  std::string client_type_;
  OsInformation os_information_;
  PacketStatisticsControl packet_stats_;
  GatewayStatsControl gateway_conn_stats_;
  ZelApiStatsControl zel_api_stats_;
  ConnectionStatsControl connection_stats_;
  runtime::UtcTime last_update_time_;
  const runtime::Clock* clock_;
};

}  // namespace tolvenmark::mixnet::statistics
