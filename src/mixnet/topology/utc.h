// UTC instants as seconds and nanoseconds, and their conversions to and from
// the directory's date-time records and the system clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "mixnet/directory_api/models/time.h"

namespace tolvenmark::mixnet::topology {

struct UtcInstant {
  std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // below 1e9
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

UtcInstant to_instant(const directory_api::models::OffsetDateTime& t);
UtcInstant to_instant(std::chrono::system_clock::time_point t);
// Written with offset 0.
directory_api::models::OffsetDateTime to_offset_date_time(UtcInstant t);
directory_api::models::OffsetDateTime to_offset_date_time(std::chrono::system_clock::time_point t);

}  // namespace tolvenmark::mixnet::topology
