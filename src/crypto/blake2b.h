// BLAKE2b (RFC 7693), plain or keyed, with the output length set in the
// parameter block (so a 32-byte output is not a cut 64-byte one).
#pragma once

#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto {

inline constexpr std::size_t kBlake2bMaxOutput = 64;
inline constexpr std::size_t kBlake2bMaxKey = 64;

// out.size() in 1 … 64, key.size() in 0 … 64; other lengths fail with
// kInvalidOutputLength / kInvalidKeyLength and write nothing.
std::expected<void, CryptoError> blake2b(common::MutableByteSpan out,
                                         common::ByteSpan data,
                                         common::ByteSpan key = {});

// Keys of at most 64 bytes; a longer one aborts.
Array<32> blake2b_256(common::ByteSpan data, common::ByteSpan key = {});
Array<64> blake2b_512(common::ByteSpan data, common::ByteSpan key = {});

}  // namespace tolvenmark::crypto
