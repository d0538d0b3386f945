// Bech32 of BIP-173 (chain account addresses).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace tolvenmark::common {

enum class Bech32Error {
  kInvalidLength,     // "invalid length"
  kMixedCase,         // "mixed case"
  kInvalidCharacter,  // "invalid character"
  kMissingSeparator,  // "missing separator"
  kInvalidChecksum,   // "invalid checksum"
  kInvalidPadding,    // "invalid padding"
};

std::string_view message(Bech32Error e);

struct Bech32Data {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // 5-bit groups, checksum removed
};

// `data` holds 5-bit groups; the result is lower case.
std::expected<std::string, Bech32Error> bech32_encode(std::string_view hrp,
                                                      std::span<const std::uint8_t> data);
std::expected<Bech32Data, Bech32Error> bech32_decode(std::string_view text);

// Regroups bits, e.g. 8 → 5 (pad = true) for encoding and 5 → 8 (pad = false) for decoding.
std::expected<std::vector<std::uint8_t>, Bech32Error> convert_bits(std::span<const std::uint8_t> in,
                                                                   int from_bits,
                                                                   int to_bits,
                                                                   bool pad);

}  // namespace tolvenmark::common
