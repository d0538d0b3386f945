// Square roots, inversions and Frobenius maps of the tower.
#include "crypto/bls12_381/tower.h"

namespace tolvenmark::crypto::bls12_381::internal {
namespace {

// (p + 1) / 4, since p = 3 mod 4.
constexpr std::array<u64, 6> kSqrtExp = limbs_from_hex<6>(
    "0680447a8e5ff9a692c6e9ed90d2eb35d91dd2e13ce144afd9cc34a83dac3d8907aaffffac54ffffee7fbfffffff"
    "eaab");

// Frobenius coefficients (u + 1)^(k (p - 1) / 6), k = 1..5.
constexpr Fp2 kFrob1[6] = {
    Fp2::one(),
    Fp2::from_hex(
        "1904d3bf02bb0667c231beb4202c0d1f0fd603fd3cbd5f4f7b2443d784bab9c4f67ea53d63e7813d8"
        "d0775ed92235fb8",
        "00fc3e2b36c4e03288e9e902231f9fb854a14787b6c7b36fec0c8ec971f63c5f282d5ac14d6c7ec22"
        "cf78a126ddc4af3"),
    Fp2::from_hex(
        "0",
        "1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8"
        "bfd00000000aaac"),
    Fp2::from_hex(
        "06af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c"
        "81084fbede3cc09",
        "06af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c"
        "81084fbede3cc09"),
    Fp2::from_hex(
        "1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8"
        "bfd00000000aaad",
        "0"),
    Fp2::from_hex(
        "05b2cfd9013a5fd8df47fa6b48b1e045f39816240c0b8fee8beadf4d8e9c0566c63a3e6e257f87329"
        "b18fae980078116",
        "144e4211384586c16bd3ad4afa99cc9170df3560e77982d0db45f3536814f0bd5871c1908bd478cd1"
        "ee605167ff82995"),
};

// (u + 1)^(k (p^2 - 1) / 6), all in Fp.
constexpr Fp kFrob2[6] = {
    Fp::one(),
    Fp::from_hex(
        "00000000000000005f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e"
        "01fffffffeffff"),
    Fp::from_hex(
        "00000000000000005f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e"
        "01fffffffefffe"),
    Fp::from_hex(
        "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9"
        "feffffffffaaaa"),
    Fp::from_hex(
        "1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8b"
        "fd00000000aaac"),
    Fp::from_hex(
        "1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8b"
        "fd00000000aaad"),
};

// 1/2 = (p + 1) / 2; a constant so that no static initialiser order matters.
// (p - 3) / 4; (p + 1) / 4 is odd, so no borrow.
constexpr std::array<u64, 6> kSqrtExpMinusOne = [] {
  auto e = kSqrtExp;
  e[0] -= 1;
  return e;
}();

constexpr Fp kTwoInv = Fp::from_hex(
    "0d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffff"
    "d556");

}  // namespace

bool fp_sqrt(const Fp& a, Fp& out) {
  out = a.pow(kSqrtExp);
  return out.square() == a;
}

bool fp2_sqrt(const Fp2& a, Fp2& out) {
  if (a.c1.is_zero()) {
    Fp s;
    if (fp_sqrt(a.c0, s)) {
      out = {s, Fp::zero()};
      return true;
    }
    // (s u)^2 = -s^2.
    if (fp_sqrt(-a.c0, s)) {
      out = {Fp::zero(), s};
      return true;
    }
    return false;
  }
  // Through the norm: x0^2 = (a0 + sqrt(a0^2 + a1^2)) / 2, x1 = a1 / (2 x0).
  Fp n;
  if (!fp_sqrt(a.c0.square() + a.c1.square(), n))
    return false;
  // One of t = (a0 + n) / 2 and t' = (a0 - n) / 2 is a square, and
  // t t' = -a1^2 / 4. When t is not, s = t^((p+1)/4) squares to -t, and
  // sqrt(t') = a1 / (2 s). With e = t^((p-3)/4), s = e t and s^2 = ±t, so
  // 1/s = ±e: the root brings its own inverse.
  const Fp t = (a.c0 + n) * kTwoInv;
  const Fp e = t.pow(kSqrtExpMinusOne);
  const Fp s = e * t;
  const bool t_square = s.square() == t;
  const Fp half_a1_over_s = a.c1 * kTwoInv * (t_square ? e : -e);
  out = t_square ? Fp2{s, half_a1_over_s} : Fp2{half_a1_over_s, s};
  return out.square() == a;
}

Fp6 Fp6::invert() const {
  const Fp2 t0 = c0.square() - (c1 * c2).mul_by_nonresidue();
  const Fp2 t1 = c2.square().mul_by_nonresidue() - c0 * c1;
  const Fp2 t2 = c1.square() - c0 * c2;
  const Fp2 d = (c0 * t0 + (c2 * t1 + c1 * t2).mul_by_nonresidue()).invert();
  return {t0 * d, t1 * d, t2 * d};
}

Fp6 Fp6::frobenius() const {
  return {c0.conjugate(), c1.conjugate() * kFrob1[2], c2.conjugate() * kFrob1[4]};
}

Fp12 Fp12::invert() const {
  const Fp6 d = (c0.square() - c1.square().mul_by_nonresidue()).invert();
  return {c0 * d, -(c1 * d)};
}

Fp12 Fp12::frobenius() const {
  // Coefficient of w^k picks up (u + 1)^(k (p - 1) / 6); c0 holds k = 0, 2, 4 and c1 k = 1, 3, 5.
  return {{c0.c0.conjugate(), c0.c1.conjugate() * kFrob1[2], c0.c2.conjugate() * kFrob1[4]},
          {c1.c0.conjugate() * kFrob1[1], c1.c1.conjugate() * kFrob1[3],
           c1.c2.conjugate() * kFrob1[5]}};
}

Fp12 Fp12::frobenius2() const {
  return {{c0.c0, c0.c1 * kFrob2[2], c0.c2 * kFrob2[4]},
          {c1.c0 * kFrob2[1], c1.c1 * kFrob2[3], c1.c2 * kFrob2[5]}};
}

Fp12 Fp12::cyclotomic_square() const {
  // Fp12 seen as three Fp4 = Fp2[s]/(s^2 - (u + 1)) elements.
  auto fp4_square = [](const Fp2& a, const Fp2& b, Fp2& r0, Fp2& r1) {
    const Fp2 t0 = a.square(), t1 = b.square();
    r0 = t1.mul_by_nonresidue() + t0;
    r1 = (a + b).square() - t0 - t1;
  };
  Fp2 z0 = c0.c0, z4 = c0.c1, z3 = c0.c2, z2 = c1.c0, z1 = c1.c1, z5 = c1.c2;
  Fp2 t0, t1, t2, t3;
  fp4_square(z0, z1, t0, t1);
  z0 = (t0 - z0).dbl() + t0;
  z1 = (t1 + z1).dbl() + t1;
  fp4_square(z2, z3, t0, t1);
  fp4_square(z4, z5, t2, t3);
  z4 = (t0 - z4).dbl() + t0;
  z5 = (t1 + z5).dbl() + t1;
  t0 = t3.mul_by_nonresidue();
  z2 = (t0 + z2).dbl() + t0;
  z3 = (t2 - z3).dbl() + t2;
  return {{z0, z4, z3}, {z2, z1, z5}};
}

}  // namespace tolvenmark::crypto::bls12_381::internal
