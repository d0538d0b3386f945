// PBKDF2 (RFC 8018) with HMAC-SHA512, as BIP-39 seeds use it.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace tolvenmark::crypto {

// Fills `out`; iterations must be at least 1.
void pbkdf2_hmac_sha512(common::MutableByteSpan out,
                        common::ByteSpan password,
                        common::ByteSpan salt,
                        std::uint32_t iterations);

}  // namespace tolvenmark::crypto
