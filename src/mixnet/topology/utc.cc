// Conversions between UTC instants and calendar date-times.
#include "mixnet/topology/utc.h"

namespace tolvenmark::mixnet::topology {

namespace models = directory_api::models;

namespace {

// Howard Hinnant's civil_from_days, over 64-bit day counts.
models::CalendarDate civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, so a leap day falls at the end of the counted year.
  // Day 0 becomes 719468, which gives era 4, yoe 369, doy 306 and mp 10, hence 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: -1 gives
  // era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return models::CalendarDate{static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m),
                              static_cast<std::uint8_t>(d)};
}

}  // namespace

UtcInstant to_instant(const models::OffsetDateTime& t) {
  return UtcInstant{t.unix_seconds(), t.nanosecond};
}

UtcInstant to_instant(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Keeps the nanoseconds non-negative for times before 1970: -1 ns becomes secs -1 and nanos
  // 999999999.
  if (rest < 0) {
    rest += 1'000'000'000;
    secs -= 1;
  }
  return UtcInstant{secs, static_cast<std::uint32_t>(rest)};
}

models::OffsetDateTime to_offset_date_time(UtcInstant t) {
  std::int64_t days = t.secs / 86400;
  std::int64_t sod = t.secs % 86400;
  // The same rounding for days: second -1 becomes day -1 with 86399 seconds, that is 1969-12-31
  // 23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  models::OffsetDateTime out;
  out.date = civil_from_days(days);
  out.hour = static_cast<std::uint8_t>(sod / 3600);
  out.minute = static_cast<std::uint8_t>(sod / 60 % 60);
  out.second = static_cast<std::uint8_t>(sod % 60);
  out.nanosecond = t.nanos;
  out.offset_seconds = 0;
  return out;
}

models::OffsetDateTime to_offset_date_time(std::chrono::system_clock::time_point t) {
  return to_offset_date_time(to_instant(t));
}

}  // namespace tolvenmark::mixnet::topology
