// Base64 of RFC 4648: the standard alphabet read strictly (canonical padding,
// zero trailing bits, nothing else), and the URL-safe alphabet without padding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tolvenmark::common {

enum class Base64Error {
  kInvalidLength,   // "Invalid input length"
  kInvalidSymbol,   // "Invalid symbol" (never echoed: the text may be secret)
  kInvalidPadding,  // "Invalid padding"
  kTrailingBits,    // "Invalid last symbol" (non-zero bits after the data)
};

std::string_view message(Base64Error e);

std::string base64_encode(ByteSpan bytes);
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

std::string base64url_encode(ByteSpan bytes);
std::expected<Bytes, Base64Error> base64url_decode(std::string_view text);

}  // namespace tolvenmark::common
