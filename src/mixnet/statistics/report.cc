/*
 * Assembles the client statistics report and serialises it as a JSON object. Each part writes its
 * own fragment, and to_json joins them by hand in a fixed order; into_bytes copies that text into
 * a byte buffer for sending.
 */
#include "mixnet/statistics/report.h"

#include <fmt/core.h>

#include <chrono>

namespace tolvenmark::mixnet::statistics {

ClientStatsReport ClientStatsReport::make_default(const runtime::Clock& clock) {
  ClientStatsReport r;
  r.last_update_time = clock.utc_now();
  r.os_information = OsInformation::read_system();
  return r;
}

std::string utc_time_json(runtime::UtcTime t) {
  using namespace std::chrono;
  // floor rounds down even for times before the epoch, so the time within the day is never
  // negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  // The difference counts from zero, hence the + 1: 1 January is 1 and 1 February is 31 + 1 = 32.
  const auto ordinal = (day - sys_days{ymd.year() / January / 1}).count() + 1;
  const auto in_day = duration_cast<nanoseconds>(t - day);
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  // The nanoseconds left after whole seconds, thus below 1,000,000,000.
  const auto ns = in_day - h - m - s;
  return fmt::format("[{},{},{},{},{},{},0,0,0]", static_cast<int>(ymd.year()), ordinal, h.count(),
                     m.count(), s.count(), ns.count());
}

std::string ClientStatsReport::to_json() const {
  std::string out;
  out.reserve(1024);
  out += "{\"kind\":" + json_string(kind);
  out += ",\"api_version\":" + json_string(api_version);
  out += ",\"last_update_time\":" + utc_time_json(last_update_time);
  out += ",\"client_id\":" + json_string(client_id);
  out += ",\"client_type\":" + json_string(client_type);
  out += ",\"os_information\":" + os_information.to_json();
  out += ",\"packet_stats\":" + packet_stats.to_json();
  out += ",\"gateway_conn_stats\":" + gateway_conn_stats.to_json();
  out += ",\"zel_api_stats\":" + zel_api_stats.to_json();
  out += ",\"connection_stats\":" + connection_stats.to_json();
  out += '}';
  return out;
}

common::Bytes ClientStatsReport::into_bytes() && {
  const std::string json = to_json();
  return common::Bytes(json.begin(), json.end());
}

}  // namespace tolvenmark::mixnet::statistics
