// Helpers for the debug forms of this folder's errors and records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tolvenmark::mixnet::bandwidth::internal {

// A text in quotes with quotes, backslashes and control characters escaped.
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

template <typename T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v)
    return "None";
  if constexpr (std::is_convertible_v<T, std::string_view>)
    return "Some(" + quoted(*v) + ")";
  else
    return fmt::format("Some({})", *v);
}

}  // namespace tolvenmark::mixnet::bandwidth::internal
