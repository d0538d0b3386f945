// Lion wide-block transform: XChaCha20 and BLAKE3 keyed (cut to 24 bytes)
// over a 24-byte left part, with three keys from BLAKE3 derive_key under
// "LIONKEYS" followed by each label in decimal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"

namespace tolvenmark::crypto::lion {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kMinMessageLength = 48;
inline constexpr std::array<std::uint8_t, 3> kDefaultLabels = {1, 2, 3};

// kInvalidKeyLength unless the key is 32 bytes, kInvalidMessageLength for
// blocks under 48 bytes; the block is unchanged on failure.
std::expected<void, CryptoError> transform(common::MutableByteSpan block,
                                           common::ByteSpan key,
                                           std::array<std::uint8_t, 3> labels = kDefaultLabels);
// Undoes transform() with the same key and labels.
std::expected<void, CryptoError> inverse_transform(
    common::MutableByteSpan block,
    common::ByteSpan key,
    std::array<std::uint8_t, 3> labels = kDefaultLabels);

}  // namespace tolvenmark::crypto::lion
