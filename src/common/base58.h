// Base58 with the Bitcoin alphabet, no checksum.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tolvenmark::common {

enum class Base58Error {
  kInvalidCharacter,  // "provided string contained invalid character"
};

std::string_view message(Base58Error e);

std::string base58_encode(ByteSpan bytes);
std::expected<Bytes, Base58Error> base58_decode(std::string_view text);

}  // namespace tolvenmark::common
