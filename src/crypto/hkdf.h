// HKDF (RFC 5869) over HMAC-SHA256, HMAC-SHA512 and HMAC-BLAKE3. An empty
// salt is the empty string, which HMAC treats as a key of zeros.
#pragma once

#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::hkdf {

// Outputs longer than 255 hash lengths fail with kInvalidOutputLength and
// write nothing.
std::expected<void, CryptoError> sha256_into(common::MutableByteSpan out,
                                             common::ByteSpan salt,
                                             common::ByteSpan ikm,
                                             common::ByteSpan info);
// The output fills out completely, so its size sets how many bytes are derived. Up to 16320 bytes
// are allowed, twice the limit of the other two hashes.
std::expected<void, CryptoError> sha512_into(common::MutableByteSpan out,
                                             common::ByteSpan salt,
                                             common::ByteSpan ikm,
                                             common::ByteSpan info);
std::expected<void, CryptoError> blake3_into(common::MutableByteSpan out,
                                             common::ByteSpan salt,
                                             common::ByteSpan ikm,
                                             common::ByteSpan info);

// Allocating forms: the result holds exactly length bytes, or the error kInvalidOutputLength when
// length is over the maximum for the hash. The arguments go salt, ikm, info, as in the _into
// forms.
std::expected<SecretBytes, CryptoError> sha256(common::ByteSpan salt,
                                               common::ByteSpan ikm,
                                               common::ByteSpan info,
                                               std::size_t length);
std::expected<SecretBytes, CryptoError> sha512(common::ByteSpan salt,
                                               common::ByteSpan ikm,
                                               common::ByteSpan info,
                                               std::size_t length);
std::expected<SecretBytes, CryptoError> blake3(common::ByteSpan salt,
                                               common::ByteSpan ikm,
                                               common::ByteSpan info,
                                               std::size_t length);

// HKDF numbers its output blocks with a single byte starting at 1, so at most 255 blocks of one
// hash length exist. Here that is 255 * 32 = 8160 bytes.
inline constexpr std::size_t kSha256MaxOutput = 255 * 32;
// 255 blocks of 64 bytes, 16320 in all.
inline constexpr std::size_t kSha512MaxOutput = 255 * 64;
// HMAC-BLAKE3 yields 32 bytes per block, hence the same 8160.
inline constexpr std::size_t kBlake3MaxOutput = 255 * 32;

}  // namespace tolvenmark::crypto::hkdf
