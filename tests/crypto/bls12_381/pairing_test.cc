// The optimal ate pairing: bilinearity, non-degeneracy and product checks.
#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using testing::ScalarSource;

TEST(Pairing, BilinearAndNonDegenerate) {
  ScalarSource src(20);
  const G1 p = G1::generator();
  const G2 q = G2::generator();
  const Gt e = pairing(p, q);
  EXPECT_FALSE(e.is_identity());
  // e has order r: the final exponentiation lands in GT.
  EXPECT_EQ(e.value().frobenius2().frobenius2() * e.value(), e.value().frobenius2());
  const Scalar a = src.next(), b = src.next();
  const Gt eab = pairing(p * a, q * b);
  // e(P, Q)^(ab) through the bilinearity in one argument only.
  EXPECT_EQ(eab, pairing(p * (a * b), q));
  EXPECT_EQ(eab, pairing(p, q * (a * b)));
  EXPECT_EQ(pairing(p + p * a, q), e * pairing(p * a, q));
  EXPECT_EQ(pairing(p, q + q * b), e * pairing(p, q * b));
}

TEST(Pairing, IdentityArguments) {
  EXPECT_TRUE(pairing(G1::identity(), G2::generator()).is_identity());
  EXPECT_TRUE(pairing(G1::generator(), G2::identity()).is_identity());
}

TEST(Pairing, ProductChecks) {
  ScalarSource src(21);
  const G1 p = G1::generator() * src.next();
  const G2 q = G2::generator() * src.next();
  const G2Prepared qp(q), qneg(-q), g2p(G2::generator());
  // e(P, -Q) e(P, Q) = 1.
  const MillerTerm inverse_pair[2] = {{p, &qp}, {p, &qneg}};
  EXPECT_TRUE(pairing_product_is_one(inverse_pair));
  const MillerTerm one_term[1] = {{p, &qp}};
  EXPECT_FALSE(pairing_product_is_one(one_term));
  EXPECT_TRUE(pairing_product_is_one({}));

  // e(a, b) = e(c, d): true for a = c, b = d and for a = x c with d = x b.
  const Scalar x = src.next();
  const G2Prepared xq(q * x);
  EXPECT_TRUE(pairings_equal(p, qp, p, qp));
  EXPECT_TRUE(pairings_equal(p * x, qp, p, xq));
  EXPECT_FALSE(pairings_equal(p * x, qp, p, qp));
  EXPECT_FALSE(pairings_equal(p, qp, p * x, qp));
  // The identity on either side.
  EXPECT_TRUE(pairings_equal(G1::identity(), qp, G1::identity(), g2p));
  EXPECT_FALSE(pairings_equal(G1::identity(), qp, p, g2p));
  const G2Prepared id(G2::identity());
  EXPECT_TRUE(id.is_identity());
  EXPECT_TRUE(pairings_equal(p, id, G1::identity(), g2p));
}

TEST(Pairing, MultiMillerLoopEqualsProductOfPairings) {
  ScalarSource src(22);
  std::vector<G1> ps;
  std::vector<G2Prepared> qs;
  Gt expected;
  for (int i = 0; i < 3; ++i) {
    ps.push_back(G1::generator() * src.next());
    const G2 q = G2::generator() * src.next();
    qs.emplace_back(q);
    expected = expected * pairing(ps.back(), q);
  }
  std::vector<MillerTerm> terms;
  for (int i = 0; i < 3; ++i)
    terms.push_back({ps[i], &qs[i]});
  EXPECT_EQ(final_exponentiation(multi_miller_loop(terms)), expected);
}

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381
