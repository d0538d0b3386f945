/*
 * Counts sent packets and their bytes for gateway connections and for the directory API, using the
 * same templates for both. Each event updates the owner's period totals and then the process-wide
 * metrics registry. A reset clears just the period totals, so the registry's counters keep growing
 * across periods.
 */
#include "mixnet/statistics/gateway_statistics.h"

#include <fmt/core.h>

#include "common/log.h"
#include "mixnet/statistics/metrics/metrics.h"

namespace tolvenmark::mixnet::statistics {

namespace {

// Works for both structs because their field names match. A failure has no data to show, so each
// is written as null: two give [null,null].
template <typename R>
std::string json_of(const R& r) {
  std::string out =
      fmt::format("{{\"real_packets_sent\":{},\"real_packets_sent_size\":{},\"failures\":[",
                  r.real_packets_sent, r.real_packets_sent_size);
  for (std::size_t i = 0; i < r.failures.size(); ++i)
    out += i ? ",null" : "null";
  out += "]}";
  return out;
}

template <typename R>
std::string debug_of(std::string_view name, const R& r) {
  std::string failures;
  for (std::size_t i = 0; i < r.failures.size(); ++i)
    failures += i ? ", ()" : "()";
  return fmt::format("{} {{ real_packets_sent: {}, real_packets_sent_size: {}, failures: [{}] }}",
                     name, r.real_packets_sent, r.real_packets_sent_size, failures);
}

template <typename R>
void apply(R& r, std::string_view component, std::uint64_t size) {
  r.real_packets_sent += 1;
  r.real_packets_sent_size += size;
  auto& registry = metrics::REGISTRY();
  // metric_name cuts the component at its first "::", so both targets give
  // zel_statistics_common_real_packets_sent and add to one shared counter.
  registry.inc_counter(metrics::metric_name(component, "real_packets_sent"));
  registry.inc_counter_by(metrics::metric_name(component, "real_packets_sent_size"), size);
}

template <typename R>
void report(const R& r, std::string_view component, std::string_view name) {
  namespace log = common::log;
  // Checked first so that the debug text, which grows with the failure list, is not built when
  // trace is off.
  if (log::enabled(log::Level::kTrace))
    log::trace("[{}] packet statistics: {}", component, debug_of(name, r));
  log::debug("[{}] packets sent: {}", component, r.real_packets_sent);
  log::debug("[{}] packets received: todo", component);
}

}  // namespace

std::string GatewayStats::to_json() const {
  return json_of(*this);
}
std::string GatewayStats::debug_string() const {
  return debug_of("GatewayStats", *this);
}
std::string ZelApiStats::to_json() const {
  return json_of(*this);
}
std::string ZelApiStats::debug_string() const {
  return debug_of("ZelApiStats", *this);
}

// The event's kind is not examined, since its enum has a single value.
void GatewayStatsControl::handle_event(const GatewayStatsEvent& event) {
  apply(stats_, kGatewayConnStatisticsTarget, event.size);
}
void GatewayStatsControl::local_report() const {
  report(stats_, kGatewayConnStatisticsTarget, "GatewayStats");
}
void ZelApiStatsControl::handle_event(const ZelApiStatsEvent& event) {
  apply(stats_, kZelApiStatisticsTarget, event.size);
}
void ZelApiStatsControl::local_report() const {
  report(stats_, kZelApiStatisticsTarget, "ZelApiStats");
}

}  // namespace tolvenmark::mixnet::statistics
