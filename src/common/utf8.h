// UTF-8 well-formedness, shared by every reader of outside text.
#pragma once

#include <string_view>

#include "common/bytes.h"

namespace tolvenmark::common {

// No overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(ByteSpan s);
inline bool is_utf8(std::string_view s) {
  return is_utf8(as_bytes(s));
}

}  // namespace tolvenmark::common
