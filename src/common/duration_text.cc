// The human-readable duration text.
#include "common/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace tolvenmark::common {

std::string format_duration(std::chrono::nanoseconds d) {
  // Past this test the loop writes at least one part, since the ns unit takes whatever is left.
  if (d.count() <= 0)
    return "0s";
  struct Unit {
    std::int64_t ns;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {86'400'000'000'000, "d"},
      {3'600'000'000'000, "h"},
      {60'000'000'000, "m"},
      {1'000'000'000, "s"},
      {1'000'000, "ms"},
      {1'000, "us"},
      {1, "ns"},
  };
  std::int64_t left = d.count();
  std::string out;
  for (const auto& unit : kUnits) {
    // 12'040'000'000 ns gives 12 s and leaves 40'000'000, which gives 40 ms, hence "12s 40ms";
    // this needs the larger units first.
    std::int64_t n = left / unit.ns;
    left %= unit.ns;
    if (n == 0)
      continue;
    if (!out.empty())
      out += ' ';
    out += fmt::format("{}{}", n, unit.name);
  }
  return out;
}

}  // namespace tolvenmark::common
