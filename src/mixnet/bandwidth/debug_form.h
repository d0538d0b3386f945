// Helpers for the debug forms of this folder's errors and records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "common/debug_text.h"

namespace tolvenmark::mixnet::bandwidth::internal {

inline std::string quoted(std::string_view s) {
  return common::debug_quoted(s);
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
