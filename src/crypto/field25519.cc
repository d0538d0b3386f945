// Field arithmetic modulo 2^255 - 19 (radix 2^51).
#include "crypto/internal/field25519.h"

#include <cstring>

namespace tolvenmark::crypto::internal {
namespace {

using u128 = unsigned __int128;
// Holds a field element as five limbs, where limb i has weight 2^(51 i), leaving spare bits in
// each 64-bit word for sums to build up before a carry. Since 2^255 = 19 modulo p, whatever leaves
// the top limb returns to limb 0 multiplied by 19. A value can have several limb patterns, so zero
// and equality tests go through fe_to_bytes, which yields the one reduced form. Inversion and the
// square-root power share a single chain of squarings.
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t r = 0;
  for (int i = 7; i >= 0; --i)
    r = (r << 8) | p[i];
  return r;
}

// One pass up the limbs, then the fold by 19 and one more step from limb 0. That last step can
// leave limb 1 at exactly 2^51, so the result is small but not necessarily reduced below p.
Fe carry(Fe f) {
  std::uint64_t c;
  c = f.v[0] >> 51;
  f.v[0] &= kMask51;
  f.v[1] += c;
  c = f.v[1] >> 51;
  f.v[1] &= kMask51;
  f.v[2] += c;
  c = f.v[2] >> 51;
  f.v[2] &= kMask51;
  f.v[3] += c;
  c = f.v[3] >> 51;
  f.v[3] &= kMask51;
  f.v[4] += c;
  c = f.v[4] >> 51;
  f.v[4] &= kMask51;
  f.v[0] += c * 19;
  c = f.v[0] >> 51;
  f.v[0] &= kMask51;
  f.v[1] += c;
  return f;
}

}  // namespace

Fe fe_zero() {
  return Fe{{0, 0, 0, 0, 0}};
}
Fe fe_one() {
  return Fe{{1, 0, 0, 0, 0}};
}
Fe fe_from_u64(std::uint64_t x) {
  return carry(Fe{{x & kMask51, x >> 51, 0, 0, 0}});
}

Fe fe_from_bytes(const std::uint8_t in[32]) {
  Fe f;
  f.v[0] = load64(in) & kMask51;
  // Limb 1 starts at bit 51, which is bit 3 of byte 6; the other offsets follow the same way.
  f.v[1] = (load64(in + 6) >> 3) & kMask51;
  f.v[2] = (load64(in + 12) >> 6) & kMask51;
  f.v[3] = (load64(in + 19) >> 1) & kMask51;
  // Bit 204 is reached from byte 24 with a shift of 12, because a load from byte 25 would run past
  // the 32 bytes. The mask drops bit 255, so a sign bit stored there is ignored.
  f.v[4] = (load64(in + 24) >> 12) & kMask51;
  return f;
}

void fe_to_bytes(std::uint8_t out[32], const Fe& in) {
  Fe f = carry(carry(in));
  // Now f < 2^255 + small; subtract p when f >= p.
  std::uint64_t q = (f.v[0] + 19) >> 51;
  // q ends as the carry out of f + 19, which is 1 exactly when f >= p. Adding 19 q and discarding
  // bit 255 then subtracts p; f = p comes out as 0.
  q = (f.v[1] + q) >> 51;
  q = (f.v[2] + q) >> 51;
  q = (f.v[3] + q) >> 51;
  q = (f.v[4] + q) >> 51;
  f.v[0] += 19 * q;
  std::uint64_t c;
  c = f.v[0] >> 51;
  f.v[0] &= kMask51;
  f.v[1] += c;
  c = f.v[1] >> 51;
  f.v[1] &= kMask51;
  f.v[2] += c;
  c = f.v[2] >> 51;
  f.v[2] &= kMask51;
  f.v[3] += c;
  c = f.v[3] >> 51;
  f.v[3] &= kMask51;
  f.v[4] += c;
  // Here the carry is dropped and not folded back, which removes the 2^255.
  f.v[4] &= kMask51;
  std::uint64_t w[4];
  w[0] = f.v[0] | (f.v[1] << 51);
  w[1] = (f.v[1] >> 13) | (f.v[2] << 38);
  w[2] = (f.v[2] >> 26) | (f.v[3] << 25);
  w[3] = (f.v[3] >> 39) | (f.v[4] << 12);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j)
      out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i)
    r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Add 4p first so no limb goes negative.
  Fe r;
  // The constants are 4 (2^51 - 19) and 4 (2^51 - 1), the limbs of 4p. Limbs of b must not exceed
  // them, which holds for the output of carry.
  r.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4 - b.v[0];
  for (int i = 1; i < 5; ++i)
    r.v[i] = a.v[i] + 0x1FFFFFFFFFFFFC - b.v[i];
  return carry(r);
}

Fe fe_neg(const Fe& a) {
  return fe_sub(fe_zero(), a);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  // Limb products with i + j >= 5 have weight 2^255 or more and wrap round with a factor 19.
  // Applying it to y beforehand still fits 64 bits, since 19 * 2^51 < 2^56.
  std::uint64_t y1_19 = y[1] * 19, y2_19 = y[2] * 19, y3_19 = y[3] * 19, y4_19 = y[4] * 19;
  u128 t0 = (u128)x[0] * y[0] + (u128)x[1] * y4_19 + (u128)x[2] * y3_19 + (u128)x[3] * y2_19 +
            (u128)x[4] * y1_19;
  u128 t1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4_19 + (u128)x[3] * y3_19 +
            (u128)x[4] * y2_19;
  u128 t2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4_19 +
            (u128)x[4] * y3_19;
  u128 t3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)x[4] * y4_19;
  u128 t4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  Fe r;
  t1 += (std::uint64_t)(t0 >> 51);
  r.v[0] = (std::uint64_t)t0 & kMask51;
  t2 += (std::uint64_t)(t1 >> 51);
  r.v[1] = (std::uint64_t)t1 & kMask51;
  t3 += (std::uint64_t)(t2 >> 51);
  r.v[2] = (std::uint64_t)t2 & kMask51;
  t4 += (std::uint64_t)(t3 >> 51);
  r.v[3] = (std::uint64_t)t3 & kMask51;
  std::uint64_t c = (std::uint64_t)(t4 >> 51);
  r.v[4] = (std::uint64_t)t4 & kMask51;
  r.v[0] += c * 19;
  c = r.v[0] >> 51;
  r.v[0] &= kMask51;
  r.v[1] += c;
  return r;
}

Fe fe_sq(const Fe& a) {
  return fe_mul(a, a);
}

Fe fe_mul_small(const Fe& a, std::uint32_t b) {
  Fe r;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    u128 t = (u128)a.v[i] * b + c;
    r.v[i] = (std::uint64_t)t & kMask51;
    c = t >> 51;
  }
  r.v[0] += (std::uint64_t)c * 19;
  return carry(r);
}

namespace {
// Raises a to the power 2^n.
Fe sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i)
    a = fe_sq(a);
  return a;
}
// Returns z^(2^250 - 1) and z^11 through `z11`.
Fe pow_2_250_1(const Fe& z, Fe& z11) {
  Fe z2 = fe_sq(z);
  Fe z9 = fe_mul(sq_n(z2, 2), z);
  z11 = fe_mul(z9, z2);
  // The exponent is 2 * 11 + 9 = 31. Later steps shift a run of one bits and fill the gap: (2^5 -
  // 1) 2^5 + (2^5 - 1) = 2^10 - 1.
  Fe z_5_0 = fe_mul(fe_sq(z11), z9);                 // 2^5 - 1
  Fe z_10_0 = fe_mul(sq_n(z_5_0, 5), z_5_0);         // 2^10 - 1
  Fe z_20_0 = fe_mul(sq_n(z_10_0, 10), z_10_0);      // 2^20 - 1
  Fe z_40_0 = fe_mul(sq_n(z_20_0, 20), z_20_0);      // 2^40 - 1
  Fe z_50_0 = fe_mul(sq_n(z_40_0, 10), z_10_0);      // 2^50 - 1
  Fe z_100_0 = fe_mul(sq_n(z_50_0, 50), z_50_0);     // 2^100 - 1
  Fe z_200_0 = fe_mul(sq_n(z_100_0, 100), z_100_0);  // 2^200 - 1
  return fe_mul(sq_n(z_200_0, 50), z_50_0);          // 2^250 - 1
}
}  // namespace

// Computes z^(p - 2), the inverse by Fermat: (2^250 - 1) * 32 + 11 = 2^255 - 21. Zero maps to zero
// and raises no error.
Fe fe_invert(const Fe& z) {
  Fe z11;
  Fe t = pow_2_250_1(z, z11);
  return fe_mul(sq_n(t, 5), z11);  // 2^255 - 21
}

// The exponent is (p - 5) / 8, reached as (2^250 - 1) * 4 + 1.
Fe fe_pow22523(const Fe& z) {
  Fe z11;
  Fe t = pow_2_250_1(z, z11);
  return fe_mul(sq_n(t, 2), z);  // 2^252 - 3
}

// Works on the reduced bytes because p itself, as limbs, also stands for zero. All bytes are ORed
// together with no early exit.
bool fe_is_zero(const Fe& a) {
  std::uint8_t s[32];
  fe_to_bytes(s, a);
  std::uint8_t acc = 0;
  for (std::uint8_t b : s)
    acc |= b;
  return acc == 0;
}

bool fe_equal(const Fe& a, const Fe& b) {
  return fe_is_zero(fe_sub(a, b));
}

// swap must be 0 or 1, giving a mask of all zeros or all ones; another value would mix bits of
// both elements. The same operations run in both cases, with no branch on swap.
void fe_cswap(Fe& a, Fe& b, std::uint64_t swap) {
  std::uint64_t mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

}  // namespace tolvenmark::crypto::internal
