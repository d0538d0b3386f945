// Reading the launchers' numeric options.
#pragma once

#include <string_view>

namespace tolvenmark::localnet {

// A whole decimal number in [min, max], digits only.
inline bool parse_count(std::string_view text, long min, long max, long& out) {
  if (text.empty() || text.size() > 9)
    return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max)
    return false;
  out = v;
  return true;
}

}  // namespace tolvenmark::localnet
