// X25519 through libsodium; the unclamped ladder and scalar arithmetic that
// libsodium does not offer are here.
#include "crypto/x25519.h"

#include <sodium.h>

#include <cstring>

#include "crypto/internal/field25519.h"
#include "crypto/internal/sodium.h"

namespace tolvenmark::crypto::x25519 {

// Provides two kinds of Curve25519 multiplication: the clamped one, handed to libsodium, and an
// unclamped Montgomery ladder computed here on field elements. Scalars can also be reduced and
// multiplied modulo the group order, with the narrow reduction and the product both passing
// through the 64-byte reduction. Secret results travel in containers that wipe themselves.
SecretArray<32> scalarmult(FixedSpan<32> scalar, FixedSpan<32> u) {
  internal::ensure_sodium();
  SecretArray<32> out;
  // libsodium refuses small-order points (and an all-zero result) with -1;
  // the function's value there is zero, which is what `out` already holds.
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), u.data()) != 0)
    out.wipe();
  return out;
}

Array<32> public_key(FixedSpan<32> private_key) {
  internal::ensure_sodium();
  Array<32> out;
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
  return out;
}

// The bytes are kept unclamped; libsodium clamps its own copy when the key is used.
SecretArray<32> generate_private_key(Rng& rng) {
  return random_secret<32>(rng);
}

}  // namespace tolvenmark::crypto::x25519

namespace tolvenmark::crypto::curve25519 {

using internal::Fe;

SecretArray<32> scalar_reduce(FixedSpan<32> bytes) {
  SecretArray<64> wide;
  // The upper 32 bytes stay zero from the constructor, so the little-endian value is unchanged.
  std::memcpy(wide.data(), bytes.data(), 32);
  return scalar_reduce_wide(wide.span());
}

SecretArray<32> scalar_reduce_wide(FixedSpan<64> bytes) {
  SecretArray<64> copy(bytes);  // libsodium's reduce works on a writable copy
  SecretArray<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), copy.data());
  return out;
}

SecretArray<32> scalar_mul(FixedSpan<32> a, FixedSpan<32> b) {
  SecretArray<32> ra = scalar_reduce(a);
  SecretArray<32> rb = scalar_reduce(b);
  SecretArray<32> out;
  crypto_core_ed25519_scalar_mul(out.data(), ra.data(), rb.data());
  return out;
}

SecretArray<32> montgomery_mul(FixedSpan<32> scalar, FixedSpan<32> u) {
  using namespace internal;
  const Fe x1 = fe_from_bytes(u.data());
  // The ladder starts from infinity (1:0) and the input point (u:1).
  Fe x2 = fe_one(), z2 = fe_zero(), x3 = x1, z3 = fe_one();
  std::uint64_t swap = 0;
  for (int t = 255; t >= 0; --t) {
    std::uint64_t bit = (scalar[t >> 3] >> (t & 7)) & 1;
    // A swap is due only when neighbouring bits differ: for bits 1, 1 the first round gives 0^1 =
    // 1 and swaps, the second 1^1 = 0 and does not.
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;
    Fe a = fe_add(x2, z2);
    Fe aa = fe_sq(a);
    Fe b = fe_sub(x2, z2);
    Fe bb = fe_sq(b);
    Fe e = fe_sub(aa, bb);
    Fe c = fe_add(x3, z3);
    Fe d = fe_sub(x3, z3);
    Fe da = fe_mul(d, a);
    Fe cb = fe_mul(c, b);
    x3 = fe_sq(fe_add(da, cb));
    z3 = fe_mul(x1, fe_sq(fe_sub(da, cb)));
    x2 = fe_mul(aa, bb);
    // 121665 is (486662 - 2) / 4, from the curve's coefficient.
    z2 = fe_mul(e, fe_add(aa, fe_mul_small(e, 121665)));
  }
  // Settles the swap still pending from bit 0.
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  SecretArray<32> out;
  fe_to_bytes(out.data(), fe_mul(x2, fe_invert(z2)));
  common::secure_wipe(&x2, sizeof x2);
  common::secure_wipe(&z2, sizeof z2);
  common::secure_wipe(&x3, sizeof x3);
  common::secure_wipe(&z3, sizeof z3);
  return out;
}

Array<32> montgomery_base_mul(FixedSpan<32> scalar) {
  Array<32> nine{};
  nine[0] = 9;
  SecretArray<32> r = montgomery_mul(scalar, nine);
  Array<32> out;
  // The result is a public value, so it leaves the wiping container.
  std::memcpy(out.data(), r.data(), 32);
  return out;
}

}  // namespace tolvenmark::crypto::curve25519
