// Byte amounts for log lines and messages: 1024-based prefixes, two decimals.
#pragma once

#include <string>

namespace tolvenmark::common {

// 40000000 -> "38.15 MiB", 1000 -> "1000.00 B", 0.5 -> "0.50 B", -2097152 -> "-2.00 MiB".
std::string format_byte_size(double amount);

}  // namespace tolvenmark::common
