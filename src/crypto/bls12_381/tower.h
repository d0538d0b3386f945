// The extension tower Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - (u + 1)),
// Fp12 = Fp6[w]/(w^2 - v) used by G2 and the pairing.
#pragma once

#include "crypto/bls12_381/field.h"

namespace tolvenmark::crypto::bls12_381::internal {

// Builds field arithmetic level by level, with the operations of each struct written in terms of
// the coefficients one level down, constant term first. At run time, Fp2 and Fp6 products are
// formed as Fp2Wide values, combined while still double-width, and only then passed to
// Fp2::reduce, so reductions are paid per output coefficient and not per product. Constant
// evaluation takes a second path through reduced Fp operations that yields the same field element.
// Fp12 works through Fp6, and mul_by_line hands its sparse operand to mul_by_01 and mul_by_1 to
// skip products with zero coefficients.
struct Fp2;

// An unreduced Fp2 product, each coefficient double-width.
struct Fp2Wide {
  FpWide c0, c1;
};

BLS12_381_INLINE Fp2Wide operator+(const Fp2Wide& a, const Fp2Wide& b) {
  return {fp_wide_add(a.c0, b.c0), fp_wide_add(a.c1, b.c1)};
}
BLS12_381_INLINE Fp2Wide operator-(const Fp2Wide& a, const Fp2Wide& b) {
  return {fp_wide_sub(a.c0, b.c0), fp_wide_sub(a.c1, b.c1)};
}
// Multiplication by u + 1.
BLS12_381_INLINE Fp2Wide wide_mul_by_nonresidue(const Fp2Wide& a) {
  // With u^2 = -1, (c0 + c1 u)(1 + u) = (c0 - c1) + (c0 + c1) u, so no product is needed.
  return {fp_wide_sub(a.c0, a.c1), fp_wide_add(a.c0, a.c1)};
}

struct Fp2 {
  Fp c0, c1;

  static constexpr Fp2 zero() { return {}; }
  static constexpr Fp2 one() { return {Fp::one(), Fp::zero()}; }
  static constexpr Fp2 from_hex(std::string_view a, std::string_view b) {
    return {Fp::from_hex(a), Fp::from_hex(b)};
  }

  constexpr bool is_zero() const { return c0.is_zero() & c1.is_zero(); }
  // The single & evaluates both coefficient comparisons even when the first one fails; && would
  // stop early.
  constexpr bool operator==(const Fp2& o) const { return c0.ct_eq(o.c0) & c1.ct_eq(o.c1); }
  static constexpr Fp2 select(const Fp2& a, const Fp2& b, bool c) {
    return {Fp::select(a.c0, b.c0, c), Fp::select(a.c1, b.c1, c)};
  }

  BLS12_381_INLINE constexpr Fp2 operator+(const Fp2& o) const { return {c0 + o.c0, c1 + o.c1}; }
  BLS12_381_INLINE constexpr Fp2 operator-(const Fp2& o) const { return {c0 - o.c0, c1 - o.c1}; }
  BLS12_381_INLINE constexpr Fp2 operator-() const { return {-c0, -c1}; }
  BLS12_381_INLINE constexpr Fp2 dbl() const { return {c0.dbl(), c1.dbl()}; }
  BLS12_381_INLINE constexpr Fp2 operator*(const Fp2& o) const {
    if
      !consteval {
        return reduce(mul_wide(o));
      }
    const Fp t0 = c0 * o.c0;
    const Fp t1 = c1 * o.c1;
    // Karatsuba: the cross term c0 o1 + c1 o0 comes from one product instead of two. For (1 +
    // 2u)(3 + 4u), t0 = 3 and t1 = 8, giving 3 - 8 = -5 and 3 * 7 - 3 - 8 = 10.
    return {t0 - t1, (c0 + c1) * (o.c0 + o.c1) - t0 - t1};
  }
  BLS12_381_INLINE static Fp2 reduce(const Fp2Wide& w) { return {fp_redc(w.c0), fp_redc(w.c1)}; }
  // Karatsuba on double-width products: three products, no reduction.
  BLS12_381_INLINE Fp2Wide mul_wide(const Fp2& o) const {
    const FpWide t0 = fp_mul_wide(c0, o.c0);
    const FpWide t1 = fp_mul_wide(c1, o.c1);
    // p has 381 bits, so the sum of two reduced values stays below 2^382 and can be multiplied
    // without reducing it first.
    const FpWide s = fp_mul_wide(fp_add_unreduced(c0, c1), fp_add_unreduced(o.c0, o.c1));
    // (c0 + c1)(o0 + o1) - t0 - t1 = c0 o1 + c1 o0 >= 0, below 2p^2.
    return {fp_wide_sub(t0, t1), fp_wide_sub_exact(fp_wide_sub_exact(s, t0), t1)};
  }
  BLS12_381_INLINE constexpr Fp2 operator*(const Fp& s) const { return {c0 * s, c1 * s}; }
  BLS12_381_INLINE constexpr Fp2 square() const {
    const Fp t = c0 * c1;
    // c0^2 - c1^2 is factored, so squaring costs two products instead of three. For 2 + 3u this
    // gives 5 * (-1) = -5 and 2 * 6 = 12.
    return {(c0 + c1) * (c0 - c1), t.dbl()};
  }
  // Multiplication by the non-residue u + 1.
  BLS12_381_INLINE constexpr Fp2 mul_by_nonresidue() const { return {c0 - c1, c0 + c1}; }
  BLS12_381_INLINE constexpr Fp2 conjugate() const { return {c0, -c1}; }
  Fp2& operator+=(const Fp2& o) { return *this = *this + o; }
  Fp2& operator-=(const Fp2& o) { return *this = *this - o; }
  // The whole product is computed before the assignment, so x *= x is well defined.
  Fp2& operator*=(const Fp2& o) { return *this = *this * o; }

  Fp2 invert() const {
    // 1 / (c0 + c1 u) = (c0 - c1 u) / (c0^2 + c1^2), which leaves a single inversion in Fp. The
    // norm is zero only for the zero element, because -1 is not a square modulo p.
    const Fp n = (c0.square() + c1.square()).invert();
    return {c0 * n, -(c1 * n)};
  }
  // Compares c1 first, then c0, as the point encoding does.
  bool is_lexicographically_largest() const {
    return c1.is_lexicographically_largest() | (c1.is_zero() & c0.is_lexicographically_largest());
  }
  // sgn0 of RFC 9380 for m = 2.
  bool sgn0() const { return c0.is_odd() | (c0.is_zero() & c1.is_odd()); }
};

// False when a is not a square.
bool fp2_sqrt(const Fp2& a, Fp2& out);

struct Fp6 {
  Fp2 c0, c1, c2;

  static constexpr Fp6 zero() { return {}; }
  static constexpr Fp6 one() { return {Fp2::one(), Fp2::zero(), Fp2::zero()}; }
  constexpr bool is_zero() const { return c0.is_zero() & c1.is_zero() & c2.is_zero(); }
  constexpr bool operator==(const Fp6& o) const {
    return (c0 == o.c0) & (c1 == o.c1) & (c2 == o.c2);
  }
  constexpr Fp6 operator+(const Fp6& o) const { return {c0 + o.c0, c1 + o.c1, c2 + o.c2}; }
  constexpr Fp6 operator-(const Fp6& o) const { return {c0 - o.c0, c1 - o.c1, c2 - o.c2}; }
  constexpr Fp6 operator-() const { return {-c0, -c1, -c2}; }
  // Six Fp2 products replace nine. Each cross term, such as c1 o2 + c2 o1, is a product of sums
  // minus two of t0, t1 and t2; terms reaching v^3 or v^4 wrap round with a factor u + 1.
  constexpr Fp6 operator*(const Fp6& o) const {
    if
      !consteval {
        // Karatsuba over double-width Fp2 products, one reduction per coefficient.
        const Fp2Wide t0 = c0.mul_wide(o.c0), t1 = c1.mul_wide(o.c1), t2 = c2.mul_wide(o.c2);
        const Fp2Wide x = wide_mul_by_nonresidue((c1 + c2).mul_wide(o.c1 + o.c2) - t1 - t2) + t0;
        const Fp2Wide y = (c0 + c1).mul_wide(o.c0 + o.c1) - t0 - t1 + wide_mul_by_nonresidue(t2);
        const Fp2Wide z = (c0 + c2).mul_wide(o.c0 + o.c2) - t0 - t2 + t1;
        return {Fp2::reduce(x), Fp2::reduce(y), Fp2::reduce(z)};
      }
    const Fp2 t0 = c0 * o.c0, t1 = c1 * o.c1, t2 = c2 * o.c2;
    return {t0 + ((c1 + c2) * (o.c1 + o.c2) - t1 - t2).mul_by_nonresidue(),
            (c0 + c1) * (o.c0 + o.c1) - t0 - t1 + t2.mul_by_nonresidue(),
            (c0 + c2) * (o.c0 + o.c2) - t0 - t2 + t1};
  }
  constexpr Fp6 square() const {
    // Chung-Hasan SQR2.
    const Fp2 s0 = c0.square();
    const Fp2 s1 = (c0 * c1).dbl();
    const Fp2 s2 = (c0 - c1 + c2).square();
    const Fp2 s3 = (c1 * c2).dbl();
    const Fp2 s4 = c2.square();
    // The last coefficient must equal c1^2 + 2 c0 c2, and the other terms of s2 cancel. With
    // coefficients 1, 2, 3: s0 = 1, s1 = 4, s2 = 4, s3 = 12, s4 = 9, and 4 + 4 + 12 - 1 - 9 = 10 =
    // 2^2 + 2 * 1 * 3.
    return {s0 + s3.mul_by_nonresidue(), s1 + s4.mul_by_nonresidue(), s1 + s2 + s3 - s0 - s4};
  }
  // Multiplication by v.
  constexpr Fp6 mul_by_nonresidue() const { return {c2.mul_by_nonresidue(), c0, c1}; }
  // By b0 + b1 v.
  constexpr Fp6 mul_by_01(const Fp2& b0, const Fp2& b1) const {
    const Fp2 t0 = c0 * b0, t1 = c1 * b1;
    return {t0 + ((c1 + c2) * b1 - t1).mul_by_nonresidue(), (c0 + c1) * (b0 + b1) - t0 - t1,
            (c0 + c2) * b0 - t0 + t1};
  }
  // By b1 v.
  constexpr Fp6 mul_by_1(const Fp2& b1) const {
    return {(c2 * b1).mul_by_nonresidue(), c0 * b1, c1 * b1};
  }
  Fp6 invert() const;
  Fp6 frobenius() const;
};

struct Fp12 {
  Fp6 c0, c1;

  static constexpr Fp12 one() { return {Fp6::one(), Fp6::zero()}; }
  constexpr bool operator==(const Fp12& o) const { return (c0 == o.c0) & (c1 == o.c1); }
  constexpr Fp12 operator*(const Fp12& o) const {
    const Fp6 t0 = c0 * o.c0, t1 = c1 * o.c1;
    // Karatsuba again, with w^2 = v: the c1 o1 part folds into the constant term after
    // multiplication by v.
    return {t0 + t1.mul_by_nonresidue(), (c0 + c1) * (o.c0 + o.c1) - t0 - t1};
  }
  constexpr Fp12 square() const {
    const Fp6 t = c0 * c1;
    // The product expands to c0^2 + v c1^2 + t + v t, so subtracting t and v t leaves the constant
    // term. Only two Fp6 products are used.
    return {(c0 + c1) * (c0 + c1.mul_by_nonresidue()) - t - t.mul_by_nonresidue(), t + t};
  }
  // Negates the w part. For an element with c0^2 - v c1^2 = 1, as in the cyclotomic subgroup, this
  // is the inverse at almost no cost.
  constexpr Fp12 conjugate() const { return {c0, -c1}; }
  // By the sparse line (a + b v) + (c v) w.
  constexpr Fp12 mul_by_line(const Fp2& a, const Fp2& b, const Fp2& c) const {
    const Fp6 t0 = c0.mul_by_01(a, b);
    const Fp6 t1 = c1.mul_by_1(c);
    // The two halves of the line add up to a + (b + c) v, which is still sparse, so the Karatsuba
    // middle product can use mul_by_01 too. The total is 5 + 3 + 5 = 13 Fp2 products instead of
    // 18.
    return {t0 + t1.mul_by_nonresidue(), (c0 + c1).mul_by_01(a, b + c) - t0 - t1};
  }
  Fp12& operator*=(const Fp12& o) { return *this = *this * o; }

  Fp12 invert() const;
  Fp12 frobenius() const;   // ^p
  Fp12 frobenius2() const;  // ^(p^2)
  // Squaring valid only in the cyclotomic subgroup (Granger-Scott).
  Fp12 cyclotomic_square() const;
};

}  // namespace tolvenmark::crypto::bls12_381::internal
