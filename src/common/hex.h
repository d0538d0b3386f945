// Hex text: written lower-case, read in either case.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tolvenmark::common {

enum class HexError {
  kOddLength,    // "Odd number of digits"
  kInvalidChar,  // "Invalid character" (the character is never echoed: hex may hold a secret)
  kWrongLength,  // "Invalid string length" (decode into a fixed-size buffer)
};

std::string_view message(HexError e);

std::string hex_encode(ByteSpan bytes);
std::expected<Bytes, HexError> hex_decode(std::string_view text);
// Decodes exactly out.size() bytes.
std::expected<void, HexError> hex_decode_into(std::string_view text, MutableByteSpan out);

}  // namespace tolvenmark::common
