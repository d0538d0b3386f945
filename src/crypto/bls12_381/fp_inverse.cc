// Constant-time inversion in Fp by Bernstein-Yang divsteps ("safegcd"), in
// batches of 62 over signed 62-bit limbs, after libsecp256k1's modinv64 design.
#include "crypto/bls12_381/field.h"

namespace tolvenmark::crypto::bls12_381::internal {
namespace {

using i64 = std::int64_t;
using i128 = __int128;

constexpr u64 kM62 = u64(-1) >> 2;
constexpr int kLimbs = 7;  // 7 x 62 bits hold 381-bit values and their signs.
// Divsteps enough for any 381-bit input: floor((45907 * 381 + 26313) / 19929) = 878.
constexpr int kBatches = 15;

struct Signed62 {
  i64 v[kLimbs];
};

constexpr Signed62 to_signed62(const std::array<u64, 6>& l) {
  return {{i64(l[0] & kM62), i64((l[0] >> 62 | l[1] << 2) & kM62),
           i64((l[1] >> 60 | l[2] << 4) & kM62), i64((l[2] >> 58 | l[3] << 6) & kM62),
           i64((l[3] >> 56 | l[4] << 8) & kM62), i64((l[4] >> 54 | l[5] << 10) & kM62),
           i64(l[5] >> 52)}};
}

// For a value in [0, p) with every limb normalised to [0, 2^62).
std::array<u64, 6> from_signed62(const Signed62& s) {
  const u64* v = reinterpret_cast<const u64*>(s.v);
  return {v[0] | v[1] << 62,      v[1] >> 2 | v[2] << 60, v[2] >> 4 | v[3] << 58,
          v[3] >> 6 | v[4] << 56, v[4] >> 8 | v[5] << 54, v[5] >> 10 | v[6] << 52};
}

constexpr Signed62 kP = to_signed62(FpParams::kModulus);
// p^-1 mod 2^62; kInv is -p^-1 mod 2^64.
constexpr u64 kPInv62 = (0 - FpParams::kInv) & kM62;
// R^3 mod p: turns the plain inverse of a Montgomery value back into Montgomery form.
constexpr Fp kR3 = Fp::from_raw(FpParams::kR2) * Fp::from_raw(FpParams::kR2);

struct Trans {
  i64 u, v, q, r;
};

// 62 divsteps on the low bits of f (odd) and g, without branches. The matrix
// maps (f, g) to 2^62 times the new pair.
i64 divsteps_62(i64 delta, u64 f, u64 g, Trans& t) {
  u64 u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 62; ++i) {
    const u64 c1 = u64((-delta) >> 63);  // delta > 0
    const u64 c2 = 0 - (g & 1);          // g odd
    const u64 x = (f ^ c1) - c1;
    const u64 y = (u ^ c1) - c1;
    const u64 z = (v ^ c1) - c1;
    g += x & c2;
    q += y & c2;
    r += z & c2;
    const u64 swap = c1 & c2;
    delta = i64((u64(delta) ^ swap) - swap) + 1;
    f += g & swap;
    u += q & swap;
    v += r & swap;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t = {i64(u), i64(v), i64(q), i64(r)};
  return delta;
}

// (f, g) = (u f + v g, q f + r g) / 2^62, exactly.
void update_fg(Signed62& f, Signed62& g, const Trans& t) {
  i128 cf = i128(t.u) * f.v[0] + i128(t.v) * g.v[0];
  i128 cg = i128(t.q) * f.v[0] + i128(t.r) * g.v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < kLimbs; ++i) {
    cf += i128(t.u) * f.v[i] + i128(t.v) * g.v[i];
    cg += i128(t.q) * f.v[i] + i128(t.r) * g.v[i];
    f.v[i - 1] = i64(u64(cf) & kM62);
    g.v[i - 1] = i64(u64(cg) & kM62);
    cf >>= 62;
    cg >>= 62;
  }
  f.v[kLimbs - 1] = i64(cf);
  g.v[kLimbs - 1] = i64(cg);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod p, keeping both in (-2p, p).
void update_de(Signed62& d, Signed62& e, const Trans& t) {
  const i64 sd = d.v[kLimbs - 1] >> 63, se = e.v[kLimbs - 1] >> 63;
  // Multiples of p that make the results' low 62 bits vanish, starting from
  // the corrections that bring negative inputs back into range.
  i64 md = (t.u & sd) + (t.v & se);
  i64 me = (t.q & sd) + (t.r & se);
  i128 cd = i128(t.u) * d.v[0] + i128(t.v) * e.v[0];
  i128 ce = i128(t.q) * d.v[0] + i128(t.r) * e.v[0];
  md -= i64((kPInv62 * u64(cd) + u64(md)) & kM62);
  me -= i64((kPInv62 * u64(ce) + u64(me)) & kM62);
  cd += i128(kP.v[0]) * md;
  ce += i128(kP.v[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < kLimbs; ++i) {
    cd += i128(t.u) * d.v[i] + i128(t.v) * e.v[i] + i128(kP.v[i]) * md;
    ce += i128(t.q) * d.v[i] + i128(t.r) * e.v[i] + i128(kP.v[i]) * me;
    d.v[i - 1] = i64(u64(cd) & kM62);
    e.v[i - 1] = i64(u64(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
  }
  d.v[kLimbs - 1] = i64(cd);
  e.v[kLimbs - 1] = i64(ce);
}

// a + (p & mask), limbs renormalised; a in (-2p, p).
void add_p_masked(Signed62& a, i64 mask) {
  i64 carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const i64 t = a.v[i] + (kP.v[i] & mask) + carry;
    if (i + 1 < kLimbs) {
      a.v[i] = t & i64(kM62);
      carry = t >> 62;
    } else {
      a.v[i] = t;
    }
  }
}

void negate_masked(Signed62& a, i64 mask) {
  i64 carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const i64 t = ((a.v[i] ^ mask) - mask) + carry;
    if (i + 1 < kLimbs) {
      a.v[i] = t & i64(kM62);
      carry = t >> 62;
    } else {
      a.v[i] = t;
    }
  }
}

}  // namespace

void fp_inverse_safegcd(const u64* in, u64* out) {
  const Fp x = Fp::from_raw({in[0], in[1], in[2], in[3], in[4], in[5]});
  Signed62 f = kP, g = to_signed62(x.raw());
  Signed62 d{}, e{};
  e.v[0] = 1;
  i64 delta = 1;
  for (int i = 0; i < kBatches; ++i) {
    Trans t;
    delta = divsteps_62(delta, u64(f.v[0]), u64(g.v[0]), t);
    update_de(d, e, t);
    update_fg(f, g, t);
  }
  // Now f = +-1 (or g was zero and d is zero) and d x = f mod p.
  add_p_masked(d, d.v[kLimbs - 1] >> 63);
  negate_masked(d, f.v[kLimbs - 1] >> 63);
  add_p_masked(d, d.v[kLimbs - 1] >> 63);
  // d = (x R)^-1; one Montgomery product with R^3 gives x^-1 R.
  const Fp r = Fp::from_raw(from_signed62(d)) * kR3;
  for (int i = 0; i < 6; ++i)
    out[i] = r.raw()[i];
}

}  // namespace tolvenmark::crypto::bls12_381::internal
