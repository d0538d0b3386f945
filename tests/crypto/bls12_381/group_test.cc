// G1 and G2: group law, scalar multiplication, encodings and subgroup checks.
#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using testing::ScalarSource;
using testing::tohex;
using testing::unhex;

// r as raw limbs, for multiplications by the group order itself.
constexpr internal::ScalarLimbs kR = internal::FrParams::kModulus;

// Lets one typed test body draw points for either group. The branch must be chosen at compile
// time, since the two helpers return different types and the unused return would not compile. The
// tests below rely on these points being on the curve but outside the subgroup.
template <typename P>
P random_curve_point(ScalarSource& src) {
  if constexpr (std::is_same_v<P, G1>) {
    return testing::random_curve_point_g1(src);
  } else {
    return testing::random_curve_point_g2(src);
  }
}

template <typename P>
class GroupTest : public ::testing::Test {};
using Groups = ::testing::Types<G1, G2>;
// Each typed test below runs once with TypeParam = G1 and once with G2, so its body may use only
// what both classes offer.
TYPED_TEST_SUITE(GroupTest, Groups);

TYPED_TEST(GroupTest, GeneratorHasOrderR) {
  const TypeParam g = TypeParam::generator();
  EXPECT_TRUE(g.is_on_curve());
  EXPECT_TRUE(g.is_torsion_free());
  EXPECT_FALSE(g.is_identity());
  // Both routines take raw limbs, which is what makes this check possible: as a Scalar, r would
  // already be zero and the product would prove nothing.
  EXPECT_TRUE(g.mul_wnaf(kR).is_identity());
  EXPECT_TRUE(g.mul_ct(kR).is_identity());
}

// Runs of Jacobian doublings and the public 64-bit multiplier against plain
// projective doubling and adding, on subgroup points, points outside the
// subgroup and the identity.
TYPED_TEST(GroupTest, DoublingRunsAndSmallMultipliers) {
  ScalarSource src(17);
  const TypeParam points[] = {TypeParam::identity(), TypeParam::generator(),
                              random_curve_point<TypeParam>(src)};
  for (const auto& p : points) {
    TypeParam expected = p;
    // Starts at zero, where dbl_n must return the point unchanged. Because expected is doubled
    // only after the comparison, it holds 2^n * p at step n.
    for (int n = 0; n <= 66; ++n) {
      const TypeParam got = p.dbl_n(n);
      ASSERT_EQ(got, expected) << n;
      ASSERT_TRUE(got.is_on_curve()) << n;
      expected = expected.dbl();
    }
    // Zero must give the identity, the all-ones value sets each bit, and 2^63 sets only the top
    // one.
    for (const internal::u64 k :
         {internal::u64(0), internal::u64(1), internal::u64(2), internal::u64(6), internal::kAbsX,
          internal::kAbsX + 1, ~internal::u64(0), internal::u64(1) << 63}) {
      // A default-constructed point is taken to be the identity; with k = 0 it is never changed by
      // an addition. The bits are read from the top: for k = 6 (110 in binary) the last three
      // steps give p, 3p and 6p.
      TypeParam naive;
      for (int i = 63; i >= 0; --i) {
        naive = naive.dbl();
        if ((k >> i) & 1)
          naive = naive + p;
      }
      ASSERT_EQ(p.mul_u64(k), naive) << k;
    }
  }
}

TYPED_TEST(GroupTest, GroupLaw) {
  ScalarSource src(10);
  const TypeParam g = TypeParam::generator();
  const TypeParam p = g * src.next(), q = g * src.next(), r = g * src.next();
  const TypeParam o = TypeParam::identity();
  EXPECT_EQ(p + q, q + p);
  EXPECT_EQ((p + q) + r, p + (q + r));
  EXPECT_EQ(p + o, p);
  EXPECT_EQ(o + p, p);
  // Opposite and equal inputs are the cases where simple addition formulas divide by zero, so p -
  // p and p + p are checked apart from sums of unrelated points.
  EXPECT_TRUE((p - p).is_identity());
  EXPECT_EQ(p + p, p.dbl());
  EXPECT_TRUE(o.dbl().is_identity());
  EXPECT_NE(p, q);
  EXPECT_NE(p, o);
  EXPECT_TRUE((p + q).is_on_curve());
  // Equality holds across projective representatives.
  EXPECT_EQ(p.normalized(), p);
}

TYPED_TEST(GroupTest, ScalarMultiplicationPathsAgree) {
  ScalarSource src(11);
  const TypeParam g = TypeParam::generator();
  // This is r - 1, the largest scalar, and multiplying by it must act as negation.
  const Scalar minus_one = -Scalar::one();
  EXPECT_TRUE((g * Scalar::zero()).is_identity());
  EXPECT_TRUE(g.mul_vartime(Scalar::zero()).is_identity());
  EXPECT_EQ(g * Scalar::one(), g);
  EXPECT_EQ(g * Scalar::from_u64(2), g.dbl());
  EXPECT_EQ(g * minus_one, -g);
  EXPECT_EQ(g.mul_vartime(minus_one), -g);
  // Scalars at the digit boundaries of the endomorphism splits: |x| and x^2
  // (G1 splits by x^2, G2 into base-|x| digits), and 2^128.
  for (const auto& limbs : {internal::ScalarLimbs{0xd20100000000ffff, 0, 0, 0},
                            internal::ScalarLimbs{0xd201000000010000, 0, 0, 0},
                            internal::ScalarLimbs{0xffffffff, 0xac45a4010001a402, 0, 0},
                            internal::ScalarLimbs{0x100000000, 0xac45a4010001a402, 0, 0},
                            internal::ScalarLimbs{0, 0, 1, 0}}) {
    // Turns 64-bit limbs into the byte order of Scalar, lowest byte first. For x^2 the low limb is
    // 0x100000000, so i = 4 shifts it by 32 and stores 1 in b[4].
    std::array<std::uint8_t, 32> b{};
    for (int i = 0; i < 32; ++i)
      b[i] = std::uint8_t(limbs[i / 8] >> (8 * (i % 8)));
    // The result is used without a check, which holds because each listed value is well below r.
    const Scalar k = *Scalar::from_bytes(b);
    // mul_ct gets the limbs directly and serves as the reference for both operators.
    EXPECT_EQ(g * k, g.mul_ct(limbs));
    EXPECT_EQ(g.mul_vartime(k), g.mul_ct(limbs));
  }
  EXPECT_TRUE((TypeParam::identity() * src.next()).is_identity());
  for (int i = 0; i < 4; ++i) {
    const Scalar a = src.next(), b = src.next();
    const TypeParam ag = g * a;
    EXPECT_EQ(ag, g.mul_vartime(a));
    // Against the plain windows (G1's products split the scalar).
    EXPECT_EQ(ag, g.mul_ct(a.to_limbs()));
    EXPECT_EQ(ag, g.mul_wnaf(a.to_limbs()));
    // a + b wraps modulo r. The equality still holds because g has order r; it would not hold for
    // a point outside the subgroup.
    EXPECT_EQ(g * (a + b), ag + g * b);
    EXPECT_EQ((ag * b), g.mul_vartime(a * b));
  }
}

TYPED_TEST(GroupTest, FixedBaseTableAgreesWithScalarMultiplication) {
  ScalarSource src(13);
  const TypeParam p = TypeParam::generator() * src.next();
  const internal::FixedBase<typename TypeParam::Curve> table(p);
  EXPECT_EQ(table.point(), p);
  std::vector<Scalar> scalars{Scalar::zero(), Scalar::one(), -Scalar::one(), Scalar::from_u64(31),
                              Scalar::from_u64(32), Scalar::from_u64(0xd201000000010000)};
  // The top digits of each split: x^2 - 1, and 2^128 - 1 (past x^2).
  for (const auto& limbs : {internal::ScalarLimbs{0xffffffff, 0xac45a4010001a402, 0, 0},
                            internal::ScalarLimbs{~0ULL, ~0ULL, 0, 0}}) {
    std::array<std::uint8_t, 32> b{};
    for (int i = 0; i < 32; ++i)
      b[i] = std::uint8_t(limbs[i / 8] >> (8 * (i % 8)));
    scalars.push_back(*Scalar::from_bytes(b));
  }
  for (int i = 0; i < 4; ++i)
    scalars.push_back(src.next());
  for (const Scalar& k : scalars)
    EXPECT_EQ(table * k, p.mul_ct(k.to_limbs())) << tohex(k.to_bytes());
  // The identity has no affine coordinates, so a table of its multiples is a case of its own.
  const internal::FixedBase<typename TypeParam::Curve> of_identity(TypeParam::identity());
  EXPECT_TRUE((of_identity * src.next()).is_identity());
  // The affine addition behind the table, on the cases a complete formula must cover.
  const TypeParam q = p * src.next();
  typename TypeParam::F qx, qy;
  q.to_affine(qx, qy);
  // In order: identity plus q, a doubling, a sum that cancels to the identity, an unrelated point,
  // and 2q + q.
  for (const TypeParam& a : {TypeParam::identity(), q, -q, p, q * Scalar::from_u64(2)})
    EXPECT_EQ(a.add_affine(qx, qy), a + q);
}

TYPED_TEST(GroupTest, MultiScalarMultiplication) {
  ScalarSource src(12);
  const TypeParam g = TypeParam::generator();
  std::vector<TypeParam> points;
  std::vector<Scalar> scalars;
  for (int i = 0; i < 9; ++i) {
    // The special entries sit at different positions: scalar 2 is zero, point 4 is the identity
    // and scalar 6 is r - 1. The run with n = 3 covers the zero scalar, and n = 9 covers all
    // three.
    points.push_back(i == 4 ? TypeParam::identity() : g * src.next());
    scalars.push_back(i == 2 ? Scalar::zero() : i == 6 ? -Scalar::one() : src.next());
  }
  for (std::size_t n : {0u, 1u, 3u, 9u}) {
    // Starts as the identity, which is also the result required for the empty sum at n = 0.
    TypeParam expected;
    for (std::size_t i = 0; i < n; ++i)
      expected = expected + points[i] * scalars[i];
    EXPECT_EQ(msm(std::span(points).first(n), std::span(scalars).first(n)), expected) << n;
    EXPECT_EQ(msm_vartime(std::span(points).first(n), std::span(scalars).first(n)), expected) << n;
  }
  // The shorter list decides.
  EXPECT_EQ(msm(std::span(points).first(2), scalars),
            points[0] * scalars[0] + points[1] * scalars[1]);
}

TYPED_TEST(GroupTest, EncodingRoundTrip) {
  ScalarSource src(13);
  const TypeParam g = TypeParam::generator();
  for (int i = 0; i < 8; ++i) {
    const TypeParam p = i == 0 ? TypeParam::identity() : g * src.next();
    const auto bytes = p.to_compressed();
    const auto back = TypeParam::from_compressed(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
    // The sign flag is what tells P from -P.
    if (!p.is_identity()) {
      EXPECT_NE((-p).to_compressed(), bytes);
    }
  }
  auto id = TypeParam::identity().to_compressed();
  // 0xc0 is the compression flag 0x80 together with the infinity flag 0x40; all other bits must be
  // clear.
  EXPECT_EQ(id[0], 0xc0);
  EXPECT_TRUE(std::all_of(id.begin() + 1, id.end(), [](auto b) { return b == 0; }));
}

// A compressed x that has no point on the curve.
template <typename P>
typename P::Compressed off_curve_encoding(ScalarSource& src) {
  for (;;) {
    typename P::Compressed b = random_curve_point<P>(src).to_compressed();
    // Bump the last byte until x^3 + b has no square root.
    for (int k = 0; k < 64; ++k) {
      // The changes add up on the same byte: measured from the start, the first four differ by 1,
      // 3, 0 and 4. About half of all x values have no point, so a hit comes quickly; otherwise
      // the outer loop draws a new point.
      b[b.size() - 1] ^= std::uint8_t(k + 1);
      auto d = P::from_compressed_unchecked(b);
      // The kind has to be tested, because an x that is refused for another reason would not serve
      // the case that needs this encoding.
      if (!d && d.error().kind == Error::Kind::kNotOnCurve)
        return b;
    }
  }
}

TYPED_TEST(GroupTest, DecodingRefusesBadInput) {
  using Compressed = typename TypeParam::Compressed;
  ScalarSource src(14);
  const Compressed good = (TypeParam::generator() * src.next()).to_compressed();
  Compressed p_as_x{};  // x = p, the smallest non-canonical coordinate
  std::array<std::uint8_t, 48> p_bytes;
  for (int i = 0; i < 48; ++i)
    p_bytes[47 - i] = std::uint8_t(internal::FpParams::kModulus[i / 8] >> (8 * (i % 8)));
  // For G2 this fills only the first half of the encoding, which holds x.c1; x.c0 stays zero.
  std::copy(p_bytes.begin(), p_bytes.end(), p_as_x.begin());
  // p has 381 bits, so the top three bits of its first byte are free for flags: 0x1a becomes 0x9a.
  p_as_x[0] |= 0x80;

  struct Case {
    const char* name;
    Compressed bytes;
    Error::Kind kind;
  };
  std::vector<Case> cases;
  Compressed c = good;
  c[0] &= 0x7f;
  cases.push_back({"compression flag clear", c, Error::Kind::kInvalidFlags});
  c = TypeParam::identity().to_compressed();
  c[0] |= 0x20;
  cases.push_back({"infinity with sign flag", c, Error::Kind::kInvalidFlags});
  c = TypeParam::identity().to_compressed();
  c[c.size() - 1] = 1;
  cases.push_back({"infinity with x bits", c, Error::Kind::kInvalidFlags});
  c = good;
  // The x bits of the good point remain, which contradicts the infinity flag.
  c[0] |= 0x40;
  cases.push_back({"infinity flag on a point", c, Error::Kind::kInvalidFlags});
  cases.push_back({"x equal to p", p_as_x, Error::Kind::kCoordinateNotCanonical});
  if constexpr (std::is_same_v<TypeParam, G2>) {
    // The c0 half not below p either.
    c = good;
    // x.c1 is still the valid one of the good point, so the refusal can only come from this half.
    std::copy(p_bytes.begin(), p_bytes.end(), c.begin() + 48);
    cases.push_back({"x.c0 equal to p", c, Error::Kind::kCoordinateNotCanonical});
  }
  cases.push_back(
      {"x not on the curve", off_curve_encoding<TypeParam>(src), Error::Kind::kNotOnCurve});
  // The flags, range and curve equation are all in order here, which leaves the subgroup check as
  // the only reason to refuse.
  cases.push_back({"outside the subgroup", random_curve_point<TypeParam>(src).to_compressed(),
                   Error::Kind::kNotInSubgroup});
  for (const auto& tc : cases) {
    const auto r = TypeParam::from_compressed(tc.bytes);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.name;
  }
}

TYPED_TEST(GroupTest, SubgroupCheckAgreesWithOrderR) {
  ScalarSource src(15);
  for (int i = 0; i < 6; ++i) {
    const TypeParam p = random_curve_point<TypeParam>(src);
    ASSERT_TRUE(p.is_on_curve());
    // Compares the check with its definition, r * p = identity. The next line also demands the
    // answer no, since a random curve point falls in the subgroup with negligible probability.
    EXPECT_EQ(p.is_torsion_free(), p.mul_wnaf(kR).is_identity());
    EXPECT_FALSE(p.is_torsion_free());
  }
}

TEST(G1, ClearedCofactorLandsInSubgroup) {
  ScalarSource src(16);
  const G1 p = testing::random_curve_point_g1(src);
  // The input is almost surely outside the subgroup, so passing both checks below is the work of
  // clear_cofactor_g1.
  const G1 q = internal::clear_cofactor_g1(p);
  EXPECT_TRUE(q.is_torsion_free());
  EXPECT_TRUE(q.mul_wnaf(kR).is_identity());
}

TEST(Encoding, StandardGenerators) {
  // Pins the byte layout to the standard one, which a round trip cannot do. The first byte 0x97 is
  // 0x80 plus 0x17, the top of x; G2 puts x.c1 before x.c0.
  EXPECT_EQ(
      tohex(G1::generator().to_compressed()),
      "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb"
      "22c6bb");
  EXPECT_EQ(
      tohex(G2::generator().to_compressed()),
      "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d"
      "042b7e024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd480"
      "56c8c121bdb8");
}

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381
