// X25519 (RFC 7748) and the unclamped Curve25519 arithmetic that the legacy
// packet key derivation needs.
#pragma once

#include "crypto/rng.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::x25519 {

inline constexpr std::size_t kKeyLength = 32;

// The RFC 7748 function with the scalar clamped. The all-zero result of a
// small-order point is returned as it is, not refused.
SecretArray<32> scalarmult(FixedSpan<32> scalar, FixedSpan<32> u);
// X25519(private_key, 9).
Array<32> public_key(FixedSpan<32> private_key);
// 32 bytes from `rng` (pass os_rng() for long-lived keys).
SecretArray<32> generate_private_key(Rng& rng);

}  // namespace tolvenmark::crypto::x25519

namespace tolvenmark::crypto::curve25519 {

// Scalars modulo the prime order ℓ of the base point, 32 bytes little-endian.
// The 32-byte little-endian integer reduced modulo ℓ (no clamping).
SecretArray<32> scalar_reduce(FixedSpan<32> bytes);
// The 64-byte little-endian integer reduced modulo ℓ.
SecretArray<32> scalar_reduce_wide(FixedSpan<64> bytes);
// a × b mod ℓ; the inputs need not be reduced.
SecretArray<32> scalar_mul(FixedSpan<32> a, FixedSpan<32> b);

// x-only Montgomery ladder over all 256 bits of the scalar, unclamped. The
// top bit of u is ignored as RFC 7748 decodes it; the point at infinity
// encodes as zero.
SecretArray<32> montgomery_mul(FixedSpan<32> scalar, FixedSpan<32> u);
// montgomery_mul(scalar, 9).
Array<32> montgomery_base_mul(FixedSpan<32> scalar);

}  // namespace tolvenmark::crypto::curve25519
