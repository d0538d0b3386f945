// Durations as people read them in log lines: "12s 40ms", "1h 10m".
#pragma once

#include <chrono>
#include <string>

namespace tolvenmark::common {

// Largest unit first, units that are zero left out: d, h, m, s, ms, us, ns.
// Zero (and anything negative) is "0s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace tolvenmark::common
