// Arithmetic modulo 2^255 - 19 in five 51-bit limbs, for the unclamped
// Montgomery ladder and Edwards point decompression (libsodium exposes
// neither). Constant time except where a name says otherwise.
#pragma once

#include <cstdint>

namespace tolvenmark::crypto::internal {

struct Fe {
  std::uint64_t v[5];
};

Fe fe_zero();
Fe fe_one();
Fe fe_from_u64(std::uint64_t x);
// Ignores bit 255; values up to 2^255 - 1 are accepted unreduced.
Fe fe_from_bytes(const std::uint8_t in[32]);
// Canonical little-endian encoding.
void fe_to_bytes(std::uint8_t out[32], const Fe& f);

Fe fe_add(const Fe& a, const Fe& b);
Fe fe_sub(const Fe& a, const Fe& b);
Fe fe_neg(const Fe& a);
Fe fe_mul(const Fe& a, const Fe& b);
Fe fe_sq(const Fe& a);
Fe fe_mul_small(const Fe& a, std::uint32_t b);
Fe fe_invert(const Fe& a);    // a^(p-2); zero maps to zero
Fe fe_pow22523(const Fe& a);  // a^((p-5)/8)
bool fe_is_zero(const Fe& a);
bool fe_equal(const Fe& a, const Fe& b);
void fe_cswap(Fe& a, Fe& b, std::uint64_t swap);  // swap is 0 or 1

}  // namespace tolvenmark::crypto::internal
