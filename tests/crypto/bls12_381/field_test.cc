// Prime fields, scalar encodings and the extension tower.
#include <gtest/gtest.h>

#include "crypto/bls12_381/tower.h"
#include "test_util.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using internal::Fp;
using internal::Fp12;
using internal::Fp2;
using internal::Fp6;
using testing::ScalarSource;
using testing::tohex;
using testing::unhex;

// Checks the base field, its extension tower and the scalar type, mostly by comparing a fast route
// with a slower formula, an algebraic identity or a fixed value. Expected values for base-field
// elements are big-endian hex, while scalar encodings put the lowest byte first, so literals
// cannot be moved between the two. Random inputs come from a ScalarSource built inside each test
// from its own constant, so the tests share no state. The wide and unreduced helpers are tested
// directly before the extension products whose sums rely on lazy reduction.
std::string fp_hex(const Fp& a) {
  return tohex(a.to_bytes_be());
}

// Values computed independently with Python integers.
TEST(Fp, MatchesIntegerArithmetic) {
  const Fp a = Fp::from_hex(
      "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22"
      "c6bb");
  const Fp b = Fp::from_hex(
      "08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5"
      "e7e1");
  EXPECT_EQ(fp_hex(a * b),
            "1144f72e5d8a469db166f58521e70676db2c6defa37e40da314436a0645f2511037bf2f1a83aa341bafe74"
            "514c615fae");
  EXPECT_EQ(fp_hex(a.invert()),
            "1470fbf85970339ff8109b6c9e331bfb2b687fda0c89c1e1308b5faf3ddbdf9d47bd26e6e43b567c9c817c"
            "115f3c71a1");
  EXPECT_EQ(fp_hex(a - b),
            "0f3ddf254ded36a285f7329edb8c212ac672abb9c1a4ae0fa0732173eb16f86a9c1920fb56f1900bee90cc"
            "e1945cdeda");
  // Here the smaller value comes first, so the difference goes below zero and must come back with
  // p added. The two expected differences therefore sum to p: 0f3d... + 0ac3... = 1a01...
  EXPECT_EQ(fp_hex(b - a),
            "0ac332c4eb92aff7c524751767bf8bac9e049fcb31e064afc6bdb12d0b99fdb98292df035a626ff3cb6e33"
            "1e6ba2cbd1");
  EXPECT_EQ(a + (-a), Fp::zero());
  // Zero has no inverse. The rule kept here is that invert maps it to zero, as raising to p - 2
  // would.
  EXPECT_TRUE(Fp::zero().invert().is_zero());
}

// The processor-specific arithmetic against the portable loops, edge values included.
TEST(Fp, FastArithmeticMatchesPortable) {
  ScalarSource src(6);
  // Raw limbs p - 1 and p - 2 are the largest Montgomery representations.
  auto raw_minus = [](std::uint64_t k) {
    // Only the lowest limb changes. It is far larger than 2, so no borrow has to travel into the
    // next limb.
    auto l = internal::FpParams::kModulus;
    l[0] -= k;
    return Fp::from_raw(l);
  };
  // -1 and raw p - 1 are different inputs: the first is the field value p - 1 in Montgomery form,
  // the second has the largest limbs a reduced element can hold.
  std::vector<Fp> values = {Fp::zero(),       Fp::one(),    -Fp::one(),
                            -Fp::from_u64(2), raw_minus(1), raw_minus(2)};
  for (int i = 0; i < 200; ++i)
    values.push_back(src.next_fp());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Fp& a = values[i];
    // There are 206 values and 7 shares no factor with 206, so each value serves exactly once as
    // b. The index never equals i, because 6i + 3 is odd and 206 is even; equal operands therefore
    // need their own checks below.
    const Fp& b = values[(i * 7 + 3) % values.size()];
    ASSERT_EQ(a * b, a.mul_portable(b)) << i;
    ASSERT_EQ(a * a, a.mul_portable(a)) << i;
    ASSERT_EQ(a.square(), a.mul_portable(a)) << i;
    ASSERT_EQ(a + b, a.add_portable(b)) << i;
    ASSERT_EQ(a - b, a.sub_portable(b)) << i;
    ASSERT_EQ(b - a, b.sub_portable(a)) << i;
    ASSERT_EQ(a.invert(), a.invert_fermat()) << i;
    // The double-width steps of lazy reduction.
    const auto wide = internal::fp_mul_wide(a, b);
    ASSERT_EQ(wide.l, internal::fp_mul_wide_portable(a.raw(), b.raw()).l) << i;
    ASSERT_EQ(internal::fp_redc(wide), a * b) << i;
    ASSERT_EQ(internal::fp_redc(wide), internal::fp_redc_portable(wide)) << i;
    // Without reduction the sum can reach 2p - 2, which is below 2^382 and still fits six limbs.
    // Its square stays below 4p^2, under p * 2^384, so a single Montgomery reduction is enough.
    const auto sum = internal::fp_add_unreduced(a, b);
    const auto wide_sum = internal::fp_mul_wide(sum, sum);
    ASSERT_EQ(wide_sum.l, internal::fp_mul_wide_portable(sum, sum).l) << i;
    ASSERT_EQ(internal::fp_redc(wide_sum), (a + b).square()) << i;
    const auto other = internal::fp_mul_wide(b, b);
    ASSERT_EQ(internal::fp_wide_add(wide, other).l, internal::fp_wide_add_portable(wide, other).l)
        << i;
    // Both orders are run because, unless the two products are equal, one of them goes below zero
    // and takes the wrapping path.
    ASSERT_EQ(internal::fp_wide_sub(wide, other).l, internal::fp_wide_sub_portable(wide, other).l)
        << i;
    ASSERT_EQ(internal::fp_wide_sub(other, wide).l, internal::fp_wide_sub_portable(other, wide).l)
        << i;
    ASSERT_EQ(internal::fp_redc(internal::fp_wide_add(wide, other)), a * b + b * b) << i;
    // When a * b is the smaller wide value, whatever correction the subtraction applied must be a
    // multiple of p, or this reduced result would be off.
    ASSERT_EQ(internal::fp_redc(internal::fp_wide_sub(wide, other)), a * b - b * b) << i;
  }
}

// The lazily reduced tower products against schoolbook formulas over reduced
// Fp arithmetic, with coefficients at the top of the range where sums of
// unreduced products are largest.
TEST(Fp2, LazyProductsMatchSchoolbook) {
  ScalarSource src(7);
  auto limbs_minus = [](std::uint64_t k) {
    auto l = internal::FpParams::kModulus;
    l[0] -= k;
    return Fp::from_raw(l);
  };
  std::vector<Fp> edge = {Fp::zero(), Fp::one(), limbs_minus(1), limbs_minus(2), -Fp::one()};
  // The first 40 picks cycle through the five edge values, and the i / 5 term shifts the cycle so
  // that pairings vary: i = 0..4 gives entries 0, 3, 1, 4, 2 and i = 5..9 gives 1, 4, 2, 0, 3.
  // Later picks are random.
  auto pick = [&](int i) { return i < 40 ? edge[(i * 3 + i / 5) % edge.size()] : src.next_fp(); };
  auto mul2 = [](const Fp2& a, const Fp2& b) {
    // The minus sign is u^2 = -1. Each product is reduced before it is combined, so nothing here
    // depends on the bounds of lazy reduction.
    return Fp2{a.c0 * b.c0 - a.c1 * b.c1, a.c0 * b.c1 + a.c1 * b.c0};
  };
  auto mul6 = [&](const Fp6& a, const Fp6& b) {
    // Schoolbook with v^3 = u + 1.
    const Fp2 a0b0 = mul2(a.c0, b.c0), a1b1 = mul2(a.c1, b.c1), a2b2 = mul2(a.c2, b.c2);
    const Fp2 m01 = mul2(a.c0, b.c1) + mul2(a.c1, b.c0);
    const Fp2 m02 = mul2(a.c0, b.c2) + mul2(a.c2, b.c0) + a1b1;
    const Fp2 m12 = mul2(a.c1, b.c2) + mul2(a.c2, b.c1);
    // Degrees 3 and 4 fold back: m12 * v^3 becomes m12 * (u + 1) in the constant term, and a2b2 *
    // v^4 becomes a2b2 * (u + 1) in the v term.
    return Fp6{a0b0 + m12.mul_by_nonresidue(), m01 + a2b2.mul_by_nonresidue(), m02};
  };
  for (int i = 0; i < 120; i += 6) {
    const Fp2 a{pick(i), pick(i + 1)}, b{pick(i + 2), pick(i + 3)}, c{pick(i + 4), pick(i + 5)};
    ASSERT_EQ(a * b, mul2(a, b)) << i;
    ASSERT_EQ(a.square(), mul2(a, a)) << i;
    // y is x with its coefficients rotated, so the edge values meet each other in the cross terms
    // as well as in the matching ones.
    const Fp6 x{a, b, c}, y{c, a, b};
    ASSERT_EQ(x * y, mul6(x, y)) << i;
    ASSERT_EQ(x * x, mul6(x, x)) << i;
    ASSERT_EQ(x.square(), mul6(x, x)) << i;
  }
}

TEST(Fp, SquareRoots) {
  ScalarSource src(1);
  int squares = 0;
  for (int i = 0; i < 40; ++i) {
    const Fp a = src.next_fp();
    Fp s;
    Fp t;
    ASSERT_TRUE(internal::fp_sqrt(a.square(), s));
    // A square has two roots and either may be returned; no sign is promised.
    EXPECT_TRUE(s == a || s == -a);
    // -1 is not a square (p = 3 mod 4), so exactly one of a, -a is.
    if (internal::fp_sqrt(a, t))
      ++squares;
    EXPECT_NE(internal::fp_sqrt(a, t), internal::fp_sqrt(-a, t));
  }
  // About half of the 40 elements should be squares. The bounds are more than four standard
  // deviations from 20, so they catch a routine that favours one answer without failing by chance.
  EXPECT_GT(squares, 5);
  EXPECT_LT(squares, 35);
}

TEST(Fp2, SquareRootsAndInverse) {
  ScalarSource src(2);
  for (int i = 0; i < 20; ++i) {
    // Each third input has no u part. Its square then lies in Fp, a special case for a root taken
    // in Fp2.
    const Fp2 a{src.next_fp(), i % 3 == 0 ? Fp::zero() : src.next_fp()};
    Fp2 s;
    ASSERT_TRUE(internal::fp2_sqrt(a.square(), s));
    EXPECT_TRUE(s == a || s == -a);
    EXPECT_EQ(a * a.invert(), Fp2::one());
  }
  // u + 1 is the non-residue of the sextic twist: not a square.
  Fp2 s;
  // An element of Fp2 is a square exactly when its norm is a square in Fp. Here the norm is 1 + 1
  // = 2, which is not a square because p = 3 mod 8.
  EXPECT_FALSE(internal::fp2_sqrt({Fp::one(), Fp::one()}, s));
}

Fp12 random_fp12(ScalarSource& src) {
  // Braced lists are evaluated from left to right, so the draws reach the coefficients in a fixed
  // order on any compiler.
  auto f2 = [&] { return Fp2{src.next_fp(), src.next_fp()}; };
  auto f6 = [&] { return Fp6{f2(), f2(), f2()}; };
  return {f6(), f6()};
}

TEST(Fp12, TowerIdentities) {
  ScalarSource src(3);
  const Fp12 a = random_fp12(src), b = random_fp12(src);
  EXPECT_EQ(a * a.invert(), Fp12::one());
  EXPECT_EQ(a.square(), a * a);
  EXPECT_EQ((a * b) * a.invert(), b);
  EXPECT_EQ(a.c0.square(), a.c0 * a.c0);
  EXPECT_EQ(a.c0 * a.c0.invert(), Fp6::one());
  // Frobenius is a ring map with the right constants: ^p six times is conjugation
  // (w -> -w), twelve times the identity, and ^p twice equals ^(p^2).
  Fp12 f = a;
  for (int i = 0; i < 6; ++i)
    f = f.frobenius();
  EXPECT_EQ(f, a.conjugate());
  EXPECT_EQ(a.frobenius().frobenius(), a.frobenius2());
  EXPECT_EQ((a * b).frobenius(), a.frobenius() * b.frobenius());
  // On Fp6 six Frobenius steps give back the element itself, since the field has p^6 elements; the
  // sign change seen above affects only the w half.
  Fp6 g = a.c0;
  for (int i = 0; i < 6; ++i)
    g = g.frobenius();
  EXPECT_EQ(g, a.c0);
  EXPECT_EQ((a.c0 * b.c0).frobenius(), a.c0.frobenius() * b.c0.frobenius());
}

TEST(Fp12, SparseLineProductAndCyclotomicSquare) {
  ScalarSource src(4);
  const Fp12 a = random_fp12(src);
  const Fp2 x{src.next_fp(), src.next_fp()}, y{src.next_fp(), src.next_fp()},
      z{src.next_fp(), src.next_fp()};
  // Written out, the line is x + y * v + z * v * w. The three zero coefficients are what the
  // sparse product may skip, so the argument order must match these places.
  const Fp12 line{{x, y, Fp2::zero()}, {Fp2::zero(), z, Fp2::zero()}};
  EXPECT_EQ(a.mul_by_line(x, y, z), a * line);
  // Into the cyclotomic subgroup with the easy part of the final exponentiation.
  Fp12 c = a.conjugate() * a.invert();
  c = c.frobenius2() * c;
  EXPECT_EQ(c.cyclotomic_square(), c.square());
  // In this subgroup the conjugate is the inverse, which spares a field inversion.
  EXPECT_EQ(c * c.conjugate(), Fp12::one());
}

TEST(Scalar, CanonicalEncoding) {
  // r - 1 is the largest canonical value; r and 2^256 - 1 are refused.
  const auto r_minus_1 = unhex("00000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed73");
  const auto s = Scalar::from_bytes(std::span<const std::uint8_t, 32>(r_minus_1.data(), 32));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s + Scalar::one(), Scalar::zero());
  EXPECT_EQ(tohex(s->to_bytes()), tohex(r_minus_1));
  auto r = r_minus_1;
  // The lowest byte comes first, so changing it from 0 to 1 adds one and gives exactly r.
  r[0] = 1;
  const auto bad = Scalar::from_bytes(std::span<const std::uint8_t, 32>(r.data(), 32));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "scalar not below the group order");
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xff);
  EXPECT_FALSE(Scalar::from_bytes(ff).has_value());
}

TEST(Scalar, WideReductions) {
  std::array<std::uint8_t, 64> ff;
  ff.fill(0xff);
  EXPECT_EQ(tohex(Scalar::from_bytes_wide(ff).to_bytes()),
            "6c9cf2f390e999c9235c9287cbed6c2b8f3954729614d30511ff599fd9d94807");
  // Bytes that are all equal cannot show a wrong byte order; the sequence 0, 1, ..., 63 does.
  std::array<std::uint8_t, 64> seq;
  for (int i = 0; i < 64; ++i)
    seq[i] = std::uint8_t(i);
  EXPECT_EQ(tohex(Scalar::from_bytes_wide(seq).to_bytes()),
            "a6ed0de6a3c0dc72cdac8704ad0bb870bbc61ae72cb344c5bd1fcfea4367186c");
  // The first 48 bytes are read with the highest byte first, unlike the 64-byte reduction above.
  EXPECT_EQ(tohex(Scalar::from_be_bytes_reduced(std::span(seq).first(48)).to_bytes()),
            "878cb1cedc5f0d8ae9df85739af4b54ac31a848fa8daf9f614ad17dba001eb1b");
}

TEST(Scalar, Arithmetic) {
  ScalarSource src(5);
  const Scalar a = src.next(), b = src.next();
  EXPECT_EQ(a * a.invert(), Scalar::one());
  EXPECT_EQ((a + b) - b, a);
  EXPECT_EQ(a * (b + Scalar::one()), a * b + a);
  EXPECT_EQ(Scalar::from_u64(6) * Scalar::from_u64(7), Scalar::from_u64(42));
  EXPECT_TRUE(Scalar::zero().invert().is_zero());
  // A copy is wiped, and the zero it leaves is read back through the normal accessor.
  Scalar secret = a;
  secret.wipe();
  EXPECT_TRUE(secret.is_zero());
}

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381
