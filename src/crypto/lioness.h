// Lioness wide-block cipher: ChaCha20 (64-bit zero nonce) as the stream
// cipher and keyed BLAKE2b with a 32-byte output as the hash, over a
// 32-byte left part and the rest of the block.
#pragma once

#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::lioness {

// k1 = bytes 0…31 (stream), k2 = 32…95 (hash), k3 = 96…127 (stream),
// k4 = 128…191 (hash).
inline constexpr std::size_t kKeyLength = 192;
// Blocks must be longer than this; shorter ones fail with kLionessBlockTooSmall.
inline constexpr std::size_t kMinBlockExclusive = 32;

std::expected<void, CryptoError> encrypt(FixedSpan<192> key, common::MutableByteSpan block);
std::expected<void, CryptoError> decrypt(FixedSpan<192> key, common::MutableByteSpan block);

}  // namespace tolvenmark::crypto::lioness
