// Durations in the debug form the client core's log lines show them in:
// "4200s", "1.5ms", "830ns".
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tolvenmark::mixnet::client_core {

// The largest unit that is at least one, with the rest as exact decimals
// (trailing zeros dropped).
inline std::string duration_debug(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  struct Unit {
    std::int64_t ns;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& u : kUnits) {
    if (ns < u.ns)
      continue;
    std::string out = fmt::format("{}", ns / u.ns);
    if (const std::int64_t rest = ns % u.ns; rest != 0) {
      std::string frac = fmt::format("{:0{}}", rest, u.digits);
      frac.erase(frac.find_last_not_of('0') + 1);
      out += '.' + frac;
    }
    return out + u.name;
  }
  return fmt::format("{}ns", ns);
}

}  // namespace tolvenmark::mixnet::client_core
