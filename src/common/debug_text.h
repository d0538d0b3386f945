// Texts inside error and record debug forms, quoted and escaped the one way
// every debug form here shows them, so outside input cannot forge a line.
#pragma once

#include <string>
#include <string_view>

namespace tolvenmark::common {

// In double quotes; quotes, backslashes and control characters escaped
// ("\n", "\r", "\t", "\0", others as "\u{1f}").
std::string debug_quoted(std::string_view text);

}  // namespace tolvenmark::common
