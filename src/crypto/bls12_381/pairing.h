// The optimal ate pairing e: G1 x G2 -> GT, with the G2 argument prepared
// once (its Miller-loop line coefficients cached) and products of pairings
// sharing one loop and one final exponentiation.
#pragma once

#include <span>
#include <vector>

#include "crypto/bls12_381/curve.h"

namespace tolvenmark::crypto::bls12_381 {

// A G2 point with the line coefficients of every Miller-loop step.
class G2Prepared {
 public:
  explicit G2Prepared(const G2& q);
  bool is_identity() const { return coeffs_.empty(); }

  struct Line {
    internal::Fp2 a, b, c;  // a + (b xP) v + (c yP) v w
  };
  const std::vector<Line>& lines() const { return coeffs_; }

 private:
  std::vector<Line> coeffs_;
};

// An element of the target group. Values are the exact power (p^12 - 1) / r of
// the Miller loop; some libraries return its cube, which agrees on every
// product check but not on the GT value itself.
class Gt {
 public:
  Gt() : v_(internal::Fp12::one()) {}
  explicit Gt(const internal::Fp12& v) : v_(v) {}
  static Gt identity() { return Gt(); }
  bool is_identity() const { return v_ == internal::Fp12::one(); }
  bool operator==(const Gt& o) const { return v_ == o.v_; }
  Gt operator*(const Gt& o) const { return Gt(v_ * o.v_); }
  // Inverse in GT (conjugation in the cyclotomic subgroup).
  Gt inverse() const { return Gt(v_.conjugate()); }
  const internal::Fp12& value() const { return v_; }

 private:
  internal::Fp12 v_;
};

struct MillerTerm {
  G1 p;
  const G2Prepared* q;
};

// Product of the Miller loops of all terms; terms with an identity point add nothing.
internal::Fp12 multi_miller_loop(std::span<const MillerTerm> terms);
Gt final_exponentiation(const internal::Fp12& f);

Gt pairing(const G1& p, const G2& q);
// True when the product of e(p_i, q_i) is the identity of GT.
bool pairing_product_is_one(std::span<const MillerTerm> terms);
// e(a, b) == e(c, d), as one two-term loop over (a, b) and (-c, d).
bool pairings_equal(const G1& a, const G2Prepared& b, const G1& c, const G2Prepared& d);

}  // namespace tolvenmark::crypto::bls12_381
