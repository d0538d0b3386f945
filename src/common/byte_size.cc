/*
 * Formats a byte count by deriving the power of 1024 from its base-2 logarithm and dividing by it.
 */
#include "common/byte_size.h"

#include <fmt/core.h>

#include <cmath>

namespace tolvenmark::common {

std::string format_byte_size(double amount) {
  static constexpr const char* kPrefixes[] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
  int k = 0;
  if (amount != 0 && std::isfinite(amount)) {
    double exponent = std::floor(std::log2(std::fabs(amount)) / 10);
    // Clamped to the prefix table: 0.5 stays in plain bytes, and huge amounts stop at Y.
    k = exponent < 0 ? 0 : exponent > 8 ? 8 : static_cast<int>(exponent);
  }
  double scaled = amount / std::pow(1024.0, k);
  if (k == 0)
    return fmt::format("{:.2f} B", scaled);
  return fmt::format("{:.2f} {}iB", scaled, kPrefixes[k]);
}

}  // namespace tolvenmark::common
