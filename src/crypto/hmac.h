// HMAC (RFC 2104) over SHA-256, SHA-512 and BLAKE3 (64-byte block, 32-byte
// output for BLAKE3). Truncated tags are the caller's prefix of these.
#pragma once

#include "common/bytes.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto {

Array<32> hmac_sha256(common::ByteSpan key, common::ByteSpan data);
Array<64> hmac_sha512(common::ByteSpan key, common::ByteSpan data);
Array<32> hmac_blake3(common::ByteSpan key, common::ByteSpan data);

// Constant-time check of a possibly truncated tag (1 … 32 bytes).
bool hmac_sha256_verify(common::ByteSpan key, common::ByteSpan data, common::ByteSpan tag);

}  // namespace tolvenmark::crypto
