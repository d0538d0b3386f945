// Miller loop over |x| with projective line functions for the M-type twist
// y^2 = x^3 + 4(u + 1), and the final exponentiation to the power (p^12 - 1) / r.
#include "crypto/bls12_381/pairing.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using internal::Fp;
using internal::Fp12;
using internal::Fp2;
using internal::kAbsX;
using internal::u64;

// Line coefficients are scaled by elements of Fp2, which the final
// exponentiation removes.
// The tangent line at T, (Y^2 - 3b'Z^2) + (-3X^2 xP) v + (2YZ yP) v w, and 2T by
// the complete doubling formula, sharing Y^2, YZ and 3b'Z^2.
G2Prepared::Line double_step(G2& t) {
  const Fp2 &x = t.x(), &y = t.y(), &z = t.z();
  const Fp2 x2 = x.square();
  Fp2 t0 = y.square();
  Fp2 t1 = y * z;
  Fp2 t2 = internal::G2Curve::mul_by_3b(z.square());
  const G2Prepared::Line line{t0 - t2, -(x2.dbl() + x2), t1.dbl()};
  Fp2 z3 = t0.dbl().dbl().dbl();
  Fp2 x3 = t2 * z3;
  Fp2 y3 = t0 + t2;
  z3 = t1 * z3;
  t1 = t2.dbl();
  t2 = t1 + t2;
  t0 = t0 - t2;
  y3 = t0 * y3 + x3;
  x3 = (t0 * (x * y)).dbl();
  t = G2(x3, y3, z3);
  return line;
}

G2Prepared::Line addition_line(const G2& t, const Fp2& qx, const Fp2& qy) {
  const Fp2 theta = t.y() - qy * t.z();
  const Fp2 lambda = t.x() - qx * t.z();
  return {theta * qx - lambda * qy, -theta, lambda};
}

Fp12 cyclotomic_pow(const Fp12& f, const u64* limbs, int count) {
  Fp12 r = Fp12::one();
  bool started = false;
  for (int i = count; i-- > 0;) {
    for (int b = 63; b >= 0; --b) {
      if (started)
        r = r.cyclotomic_square();
      if ((limbs[i] >> b) & 1) {
        r = started ? r * f : f;
        started = true;
      }
    }
  }
  return r;
}

// Sliding windows of up to four bits with the odd powers f, f^3, ..., f^15:
// for the dense exponent of the hard part.
Fp12 cyclotomic_pow_window(const Fp12& f, const u64* limbs, int count) {
  Fp12 odd[8];
  odd[0] = f;
  const Fp12 f2 = f.cyclotomic_square();
  for (int i = 1; i < 8; ++i)
    odd[i] = odd[i - 1] * f2;
  auto bit = [&](int i) { return int((limbs[i / 64] >> (i % 64)) & 1); };
  int i = count * 64 - 1;
  while (i >= 0 && !bit(i))
    --i;
  Fp12 r = Fp12::one();
  bool started = false;
  while (i >= 0) {
    if (!bit(i)) {
      r = r.cyclotomic_square();
      --i;
      continue;
    }
    int j = i >= 3 ? i - 3 : 0;
    while (!bit(j))
      ++j;
    int value = 0;
    for (int k = i; k >= j; --k) {
      value = (value << 1) | bit(k);
      if (started)
        r = r.cyclotomic_square();
    }
    r = started ? r * odd[value >> 1] : odd[value >> 1];
    started = true;
    i = j - 1;
  }
  return r;
}

// f^x for the negative curve parameter, f in the cyclotomic subgroup.
Fp12 pow_x(const Fp12& f) {
  return cyclotomic_pow(f, &kAbsX, 1).conjugate();
}

}  // namespace

G2Prepared::G2Prepared(const G2& q) {
  if (q.is_identity())
    return;
  const G2 qa = q.normalized();
  const Fp2 qx = qa.x(), qy = qa.y();
  coeffs_.reserve(68);
  G2 t = qa;
  for (int i = 62; i >= 0; --i) {
    coeffs_.push_back(double_step(t));
    if ((kAbsX >> i) & 1) {
      coeffs_.push_back(addition_line(t, qx, qy));
      t = t + qa;
    }
  }
}

Fp12 multi_miller_loop(std::span<const MillerTerm> terms) {
  struct Active {
    Fp px, py;
    const std::vector<G2Prepared::Line>* lines;
  };
  std::vector<Active> active;
  active.reserve(terms.size());
  for (const auto& term : terms) {
    if (term.p.is_identity() || term.q->is_identity())
      continue;
    Fp px, py;
    term.p.to_affine(px, py);
    active.push_back({px, py, &term.q->lines()});
  }
  Fp12 f = Fp12::one();
  std::size_t step = 0;
  auto apply = [&](std::size_t idx) {
    for (const auto& a : active) {
      const auto& l = (*a.lines)[idx];
      f = f.mul_by_line(l.a, l.b * a.px, l.c * a.py);
    }
  };
  for (int i = 62; i >= 0; --i) {
    if (i != 62)
      f = f.square();
    apply(step++);
    if ((kAbsX >> i) & 1)
      apply(step++);
  }
  // The loop ran over |x|; x < 0 conjugates.
  return f.conjugate();
}

Gt final_exponentiation(const Fp12& f) {
  // Easy part: ^(p^6 - 1)(p^2 + 1), landing in the cyclotomic subgroup.
  Fp12 t = f.conjugate() * f.invert();
  t = t.frobenius2() * t;
  // Hard part: (p^4 - p^2 + 1) / r = (x - 1)^2 / 3 * (x + p)(x^2 + p^2 - 1) + 1.
  static constexpr u64 kE0[2] = {0x8c00aaab0000aaabULL, 0x396c8c005555e156ULL};
  const Fp12 a = cyclotomic_pow_window(t, kE0, 2);
  const Fp12 b = pow_x(a) * a.frobenius();
  const Fp12 c = pow_x(pow_x(b)) * b.frobenius2() * b.conjugate();
  return Gt(c * t);
}

Gt pairing(const G1& p, const G2& q) {
  const G2Prepared prepared(q);
  const MillerTerm term{p, &prepared};
  return final_exponentiation(multi_miller_loop(std::span(&term, 1)));
}

bool pairing_product_is_one(std::span<const MillerTerm> terms) {
  return final_exponentiation(multi_miller_loop(terms)).is_identity();
}

bool pairings_equal(const G1& a, const G2Prepared& b, const G1& c, const G2Prepared& d) {
  const MillerTerm terms[2] = {{a, &b}, {-c, &d}};
  return pairing_product_is_one(terms);
}

}  // namespace tolvenmark::crypto::bls12_381
