/*
 * Routes each statistics event to the one component that counts it, and gathers the components'
 * current values into a report stamped with the minute the period began. Values build up until a
 * reset, which clears three of the components and takes a new stamp from the clock. Building a
 * report changes nothing, so a caller who wants a finished period's figures must build it before
 * resetting.
 */
#include "mixnet/statistics/controller.h"

#include <chrono>
#include <variant>

namespace tolvenmark::mixnet::statistics {

ClientStatsController ClientStatsController::create(std::string stats_id,
                                                    std::string client_type,
                                                    const runtime::Clock& clock) {
  return ClientStatsController(std::move(stats_id), std::move(client_type),
                               OsInformation::read_system(), clock);
}

// Keeps the clock's address for later resets, so the clock must outlive the controller.
ClientStatsController::ClientStatsController(std::string stats_id,
                                             std::string client_type,
                                             OsInformation os_information,
                                             const runtime::Clock& clock)
    : stats_id_(std::move(stats_id)),
      client_type_(std::move(client_type)),
      os_information_(std::move(os_information)),
      packet_stats_(clock),
      last_update_time_(get_update_time(clock)),
      clock_(&clock) {}

void ClientStatsController::handle_event(const ClientStatsEvents& event) {
  // One overload for each alternative of the event variant; an alternative without one fails to
  // compile. Holding a pointer lets the const call operators change the controller.
  struct Apply {
    ClientStatsController* c;
    void operator()(const PacketStatisticsEvent& e) const { c->packet_stats_.stats().handle(e); }
    void operator()(const GatewayStatsEvent& e) const { c->gateway_conn_stats_.handle_event(e); }
    void operator()(const ZelApiStatsEvent& e) const { c->zel_api_stats_.handle_event(e); }
    void operator()(const ConnectionStatsEvent& e) const { c->connection_stats_.handle_event(e); }
  };
  std::visit(Apply{this}, event.value());
}

void ClientStatsController::local_report() const {
  packet_stats_.local_report();
  gateway_conn_stats_.local_report();
  zel_api_stats_.local_report();
}

ClientStatsReport ClientStatsController::build_report() const {
  ClientStatsReport r;
  // The start of the period, not the time of this call.
  r.last_update_time = last_update_time_;
  r.client_id = stats_id_;
  r.client_type = client_type_;
  r.os_information = os_information_;
  r.packet_stats = packet_stats_.stats();
  r.gateway_conn_stats = gateway_conn_stats_.stats();
  r.zel_api_stats = zel_api_stats_.stats();
  r.connection_stats = connection_stats_.stats();
  return r;
}

void ClientStatsController::reset() {
  zel_api_stats_.reset();
  gateway_conn_stats_.reset();
  connection_stats_.reset();
  last_update_time_ = get_update_time(*clock_);
}

// 12:34:56 gives 12:34:00, so two resets within one minute leave the same stamp.
runtime::UtcTime ClientStatsController::get_update_time(const runtime::Clock& clock) {
  // floor, not a cast: a time before 1970 rounds down as well.
  return std::chrono::floor<std::chrono::minutes>(clock.utc_now());
}

}  // namespace tolvenmark::mixnet::statistics
