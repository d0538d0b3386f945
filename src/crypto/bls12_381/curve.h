// The groups G1 (over Fp) and G2 (over Fp2) in homogeneous projective
// coordinates with complete addition formulas, their compressed encodings,
// subgroup checks, scalar multiplication and multi-scalar multiplication.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/bls12_381/error.h"
#include "crypto/bls12_381/scalar.h"
#include "crypto/bls12_381/tower.h"

namespace tolvenmark::crypto::bls12_381 {
namespace internal {

// |x| for the curve parameter x = -0xd201000000010000.
inline constexpr u64 kAbsX = 0xd201000000010000ULL;

struct G1Curve {
  using Field = Fp;
  static constexpr std::size_t kFieldBytes = 48;
  static constexpr Fp b() { return Fp::from_u64(4); }
  // 3b = 12.
  static constexpr Fp mul_by_3b(const Fp& a) {
    const Fp t = a.dbl() + a;
    return t.dbl().dbl();
  }
  static Fp field_from_bytes(std::span<const std::uint8_t, 48> in, bool& canonical) {
    const auto l = Fp::limbs_from_be(in);
    canonical = Fp::is_canonical(l);
    return canonical ? Fp::from_canonical(l) : Fp::zero();
  }
  static void field_to_bytes(const Fp& a, std::span<std::uint8_t, 48> out) {
    const auto b = a.to_bytes_be();
    std::copy(b.begin(), b.end(), out.begin());
  }
  static bool sqrt(const Fp& a, Fp& out) { return fp_sqrt(a, out); }
};

struct G2Curve {
  using Field = Fp2;
  static constexpr std::size_t kFieldBytes = 96;
  static constexpr Fp2 b() { return {Fp::from_u64(4), Fp::from_u64(4)}; }
  // 3b = 12 (u + 1).
  static constexpr Fp2 mul_by_3b(const Fp2& a) {
    const Fp2 m = a.mul_by_nonresidue();
    const Fp2 t = m.dbl() + m;
    return t.dbl().dbl();
  }
  // c1 then c0, each big-endian.
  static Fp2 field_from_bytes(std::span<const std::uint8_t, 96> in, bool& canonical) {
    const auto l1 = Fp::limbs_from_be(in.subspan<0, 48>());
    const auto l0 = Fp::limbs_from_be(in.subspan<48, 48>());
    canonical = Fp::is_canonical(l0) & Fp::is_canonical(l1);
    return canonical ? Fp2{Fp::from_canonical(l0), Fp::from_canonical(l1)} : Fp2::zero();
  }
  static void field_to_bytes(const Fp2& a, std::span<std::uint8_t, 96> out) {
    const auto b1 = a.c1.to_bytes_be();
    const auto b0 = a.c0.to_bytes_be();
    std::copy(b1.begin(), b1.end(), out.begin());
    std::copy(b0.begin(), b0.end(), out.begin() + 48);
  }
  static bool sqrt(const Fp2& a, Fp2& out) { return fp2_sqrt(a, out); }
};

// Digits of a scalar for the scalar-multiplication loops.
using ScalarLimbs = std::array<u64, 4>;

template <typename C>
class Point {
 public:
  using Curve = C;
  using F = typename C::Field;
  static constexpr std::size_t kCompressedSize = C::kFieldBytes;
  using Compressed = std::array<std::uint8_t, kCompressedSize>;

  constexpr Point() : x_(F::zero()), y_(F::one()), z_(F::zero()) {}
  constexpr Point(const F& x, const F& y, const F& z) : x_(x), y_(y), z_(z) {}

  static constexpr Point identity() { return Point(); }
  static Point generator();
  static constexpr Point from_affine(const F& x, const F& y) { return Point(x, y, F::one()); }

  bool is_identity() const { return z_.is_zero(); }
  const F& x() const { return x_; }
  const F& y() const { return y_; }
  const F& z() const { return z_; }

  // Affine coordinates; the identity maps to (0, 0).
  void to_affine(F& ax, F& ay) const {
    const F zi = z_.invert();
    ax = x_ * zi;
    ay = y_ * zi;
  }
  Point normalized() const {
    if (is_identity())
      return identity();
    F ax, ay;
    to_affine(ax, ay);
    return from_affine(ax, ay);
  }

  bool operator==(const Point& o) const {
    const bool a = is_identity(), b = o.is_identity();
    const bool same = (x_ * o.z_ == o.x_ * z_) & (y_ * o.z_ == o.y_ * z_);
    return (a & b) | (!a & !b & same);
  }

  Point operator-() const { return Point(x_, -y_, z_); }

  // Renes-Costello-Batina, complete for a = 0.
  Point operator+(const Point& o) const {
    F t0 = x_ * o.x_, t1 = y_ * o.y_, t2 = z_ * o.z_;
    F t3 = (x_ + y_) * (o.x_ + o.y_);
    F t4 = t0 + t1;
    t3 = t3 - t4;
    t4 = (y_ + z_) * (o.y_ + o.z_);
    F x3 = t1 + t2;
    t4 = t4 - x3;
    x3 = (x_ + z_) * (o.x_ + o.z_);
    F y3 = t0 + t2;
    y3 = x3 - y3;
    x3 = t0.dbl();
    t0 = x3 + t0;
    t2 = C::mul_by_3b(t2);
    F z3 = t1 + t2;
    t1 = t1 - t2;
    y3 = C::mul_by_3b(y3);
    if constexpr (std::is_same_v<F, Fp2>) {
      // The three sums of two products, each reduced once.
      return Point(Fp2::reduce(t3.mul_wide(t1) - t4.mul_wide(y3)),
                   Fp2::reduce(t1.mul_wide(z3) + y3.mul_wide(t0)),
                   Fp2::reduce(z3.mul_wide(t4) + t0.mul_wide(t3)));
    } else if constexpr (std::is_same_v<F, Fp>) {
      return Point(fp_redc(fp_wide_sub(fp_mul_wide(t3, t1), fp_mul_wide(t4, y3))),
                   fp_redc(fp_wide_add(fp_mul_wide(t1, z3), fp_mul_wide(y3, t0))),
                   fp_redc(fp_wide_add(fp_mul_wide(z3, t4), fp_mul_wide(t0, t3))));
    }
    x3 = t4 * y3;
    t2 = t3 * t1;
    x3 = t2 - x3;
    y3 = y3 * t0;
    t1 = t1 * z3;
    y3 = t1 + y3;
    t0 = t0 * t3;
    z3 = z3 * t4;
    z3 = z3 + t0;
    return Point(x3, y3, z3);
  }
  // The same sum for an affine (x2, y2), which must not be the identity:
  // one product fewer than the projective form.
  Point add_affine(const F& x2, const F& y2) const {
    F t0 = x_ * x2, t1 = y_ * y2;
    F t3 = (x2 + y2) * (x_ + y_);
    F t4 = t0 + t1;
    t3 = t3 - t4;
    t4 = y2 * z_ + y_;
    F y3 = x2 * z_ + x_;
    F x3 = t0.dbl();
    t0 = x3 + t0;
    const F t2 = C::mul_by_3b(z_);
    F z3 = t1 + t2;
    t1 = t1 - t2;
    y3 = C::mul_by_3b(y3);
    if constexpr (std::is_same_v<F, Fp2>) {
      return Point(Fp2::reduce(t3.mul_wide(t1) - t4.mul_wide(y3)),
                   Fp2::reduce(t1.mul_wide(z3) + y3.mul_wide(t0)),
                   Fp2::reduce(z3.mul_wide(t4) + t0.mul_wide(t3)));
    } else {
      return Point(fp_redc(fp_wide_sub(fp_mul_wide(t3, t1), fp_mul_wide(t4, y3))),
                   fp_redc(fp_wide_add(fp_mul_wide(t1, z3), fp_mul_wide(y3, t0))),
                   fp_redc(fp_wide_add(fp_mul_wide(z3, t4), fp_mul_wide(t0, t3))));
    }
  }
  Point operator-(const Point& o) const { return *this + (-o); }
  Point& operator+=(const Point& o) { return *this = *this + o; }

  Point dbl() const {
    F t0 = y_.square();
    F z3 = t0.dbl().dbl().dbl();
    F t1 = y_ * z_;
    F t2 = C::mul_by_3b(z_.square());
    F x3 = t2 * z3;
    F y3 = t0 + t2;
    z3 = t1 * z3;
    t1 = t2.dbl();
    t2 = t1 + t2;
    t0 = t0 - t2;
    y3 = t0 * y3;
    y3 = x3 + y3;
    t1 = x_ * y_;
    x3 = t0 * t1;
    x3 = x3.dbl();
    return Point(x3, y3, z3);
  }

  static Point select(const Point& a, const Point& b, bool c) {
    return Point(F::select(a.x_, b.x_, c), F::select(a.y_, b.y_, c), F::select(a.z_, b.z_, c));
  }

  bool is_on_curve() const {
    // Y^2 Z = X^3 + b Z^3; the identity (0 : 1 : 0) satisfies it too.
    const F lhs = y_.square() * z_;
    const F rhs = x_.square() * x_ + C::b() * z_.square() * z_;
    return lhs == rhs;
  }
  // Membership in the prime-order subgroup (assumes the point is on the curve).
  bool is_torsion_free() const;

  // Constant time in the scalar. The point must be in the prime-order
  // subgroup (every decoded, hashed or generated point is): G1 splits the
  // scalar along the endomorphism (x, y) -> (beta x, y).
  Point operator*(const Scalar& k) const { return mul_scalar_ct(k.to_limbs()); }
  Point mul_vartime(const Scalar& k) const { return mul_scalar_vartime(k.to_limbs()); }
  // [2^n] P. Runs of doublings go through Jacobian coordinates, where a = 0
  // doubling costs 2M + 5S and needs no exception for the identity or for
  // points of order two (their Z becomes zero).
  Point dbl_n(int n) const {
    if (n < 2)
      return n == 1 ? dbl() : *this;
    F X = x_ * z_, Y = y_ * z_.square(), Z = z_;
    for (int i = 0; i < n; ++i) {
      const F a = X.square(), b = Y.square(), c = b.square();
      const F d = ((X + b).square() - a - c).dbl();
      const F e = a.dbl() + a;
      Z = (Y * Z).dbl();
      X = e.square() - d.dbl();
      Y = e * (d - X) - c.dbl().dbl().dbl();
    }
    return select(Point(X * Z, Y, Z.square() * Z), identity(), Z.is_zero());
  }

  // Public 64-bit multiplier (cofactors, the curve parameter).
  Point mul_u64(u64 k) const {
    if (k == 0)
      return identity();
    int i = 62 - std::countl_zero(k);
    Point acc = *this;
    while (i >= 0) {
      // Double through the bits down to the next set one, then add.
      int j = i;
      while (j >= 0 && !((k >> j) & 1))
        --j;
      acc = acc.dbl_n(j >= 0 ? i - j + 1 : i + 1);
      if (j >= 0)
        acc = acc + *this;
      i = j - 1;
    }
    return acc;
  }
  // [|x|]P, along the sparse bits of |x|.
  Point mul_by_abs_x() const { return mul_u64(kAbsX); }

  Point mul_scalar_ct(const ScalarLimbs& k) const;
  Point mul_scalar_vartime(const ScalarLimbs& k) const;
  // Plain windowed forms, valid for any point of the curve and any 256-bit k.
  Point mul_ct(const ScalarLimbs& k) const;
  Point mul_wnaf(const ScalarLimbs& k) const;

  Compressed to_compressed() const;
  static std::expected<Point, Error> from_compressed(
      std::span<const std::uint8_t, kCompressedSize> in);
  // The same checks except the subgroup check; for tests and trusted sources.
  static std::expected<Point, Error> from_compressed_unchecked(
      std::span<const std::uint8_t, kCompressedSize> in);

 private:
  F x_, y_, z_;
};

template <>
Point<G1Curve> Point<G1Curve>::generator();
template <>
Point<G2Curve> Point<G2Curve>::generator();
template <>
bool Point<G1Curve>::is_torsion_free() const;
template <>
bool Point<G2Curve>::is_torsion_free() const;

extern template class Point<G1Curve>;
extern template class Point<G2Curve>;

// Multiples of one point laid out for constant-time multiplication without
// doublings: each signed 5-bit window of the split scalar reads its own row
// of 16 multiples. Pays for a point multiplied many times (the generators).
template <typename C>
class FixedBase {
 public:
  // The point must lie in the prime-order subgroup.
  explicit FixedBase(const Point<C>& p);

  const Point<C>& point() const { return point_; }
  // Constant time in k.
  Point<C> operator*(const Scalar& k) const;

  // An affine multiple; never the identity, since the point's order is prime.
  struct Entry {
    typename C::Field x, y;
  };

 private:
  Point<C> point_;
  // G1: (j + 1) 2^(5w) P in row w, the second digit reads them through the
  // endomorphism. G2: one block of rows per base-|x| digit. Empty for the identity.
  std::vector<std::array<Entry, 16>> rows_;
};

extern template class FixedBase<G1Curve>;
extern template class FixedBase<G2Curve>;

// Signed width-w NAF digits of a 256-bit number, least significant first.
int wnaf_digits(const ScalarLimbs& k, int w, std::array<std::int8_t, 257>& out);

}  // namespace internal

using G1 = internal::Point<internal::G1Curve>;
using G2 = internal::Point<internal::G2Curve>;
using G1FixedBase = internal::FixedBase<internal::G1Curve>;
using G2FixedBase = internal::FixedBase<internal::G2Curve>;

// Sum of scalars[i] * points[i]; constant time in the scalars (their count and
// the points are public). Uses the shorter of the two lengths. The points must
// lie in the prime-order subgroup, as for scalar multiplication.
G1 msm(std::span<const G1> points, std::span<const Scalar> scalars);
G2 msm(std::span<const G2> points, std::span<const Scalar> scalars);
// The same for public scalars only: faster, with timing that depends on them.
G1 msm_vartime(std::span<const G1> points, std::span<const Scalar> scalars);
G2 msm_vartime(std::span<const G2> points, std::span<const Scalar> scalars);

}  // namespace tolvenmark::crypto::bls12_381
