// RFC 9380 known answers: expand_message_xmd (Appendix K.1) and the suite
// BLS12381G1_XMD:SHA-256_SSWU_RO_ (Appendix J.9.1).
#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using testing::ascii;
using testing::tohex;

// Checks hashing one stage at a time: expansion to uniform bytes, reduction to field elements, the
// map to the curve, the finished G1 point, and the scalar hash built on the same expansion.
// Published answers fix the exact output where they exist; length limits, long tags and the zero
// input of the map are tested through properties instead. Because the domain tag is part of what
// is hashed, an expected value holds only together with the tag in its own test. The repeat helper
// builds the two long messages of the point table.
std::string repeat(std::string_view prefix, char c, std::size_t n) {
  return std::string(prefix) + std::string(n, c);
}

TEST(ExpandMessageXmd, Rfc9380Vectors) {
  constexpr std::string_view kDst = "QUUX-V01-CS02-with-expander-SHA256-128";
  struct Case {
    std::string msg;
    std::size_t len;
    const char* uniform;
  };
  const Case cases[] = {
      {"", 0x20, "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235"},
      {"abc", 0x20, "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615"},
      {"abcdef0123456789", 0x20,
       "eff31487c770a893cfb36f912fbfcbff40d5661771ca4b2cb4eafe524333f5c1"},
      {"", 0x80,
       "af84c27ccfd45d41914fdff5df25293e221afc53d8ad2ac06d5e3e29485dadbee0d121587713a3e0dd4d5e69e93"
       "eb7"
       "cd4f5df4cd103e188cf60cb02edc3edf18eda8576c412b18ffb658e3dd6ec849469b979d444cf7b26911a08e63c"
       "f31"
       "f9dcc541708d3491184472c2c29bb749d4286b004ceb5ee6b9a7fa5b646c993f0ced"},
  };
  for (const auto& tc : cases) {
    const auto out = expand_message_xmd(ascii(tc.msg), ascii(kDst), tc.len);
    // Expansion can fail, so this stops the test before the value is dereferenced.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(tohex(*out), tc.uniform) << tc.msg << " " << tc.len;
  }
}

TEST(ExpandMessageXmd, Lengths) {
  const auto dst = ascii("DST");
  // Output is made in blocks of 32 bytes counted by a single byte, so 255 * 32 = 8160 bytes is the
  // longest request; one more byte would need block 256. A request for zero bytes is refused as
  // well.
  EXPECT_FALSE(expand_message_xmd({}, dst, 0).has_value());
  EXPECT_FALSE(expand_message_xmd({}, dst, 255 * 32 + 1).has_value());
  ASSERT_TRUE(expand_message_xmd({}, dst, 255 * 32).has_value());
  // Odd lengths are a prefix of the next whole block.
  const auto a = expand_message_xmd(ascii("m"), dst, 33);
  const auto b = expand_message_xmd(ascii("m"), dst, 64);
  ASSERT_TRUE(a && b);
  // 33 and 64 bytes both take two blocks, yet the first 33 bytes must differ, because the
  // requested length goes into the first hash. A caller cannot ask for more bytes and cut them
  // down to get the shorter output.
  EXPECT_NE(tohex(*a), tohex(std::span(*b).first(33)));  // the length is bound into b_0
  // A DST above 255 bytes is replaced by its hash with the oversize prefix.
  const std::string long_dst(300, 'd');
  const auto c = expand_message_xmd(ascii("m"), ascii(long_dst), 32);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 32u);
  // Compares with the same tag cut to 255 bytes. Equal results would mean that the long tag had
  // been truncated, and tags sharing a prefix would then collide.
  EXPECT_NE(tohex(*c), tohex(*expand_message_xmd(ascii("m"), ascii(long_dst.substr(0, 255)), 32)));
}

TEST(HashToG1, Rfc9380Vectors) {
  constexpr std::string_view kDst = "QUUX-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
  struct Case {
    std::string msg;
    const char* x;
    const char* y;
  };
  const Case cases[] = {
      {"",
       "052926add2207b76ca4fa57a8734416c8dc95e24501772c814278700eed6d1e4e8cf62d9c09db0fac349612b759"
       "e79a1",
       "08ba738453bfed09cb546dbb0783dbb3a5f1f566ed67bb6be0e8c67e2e81a4cc68ee29813bb7994998f3eae0c9c"
       "6a265"},
      {"abc",
       "03567bc5ef9c690c2ab2ecdf6a96ef1c139cc0b2f284dca0a9a7943388a49a3aee664ba5379a7655d3c68900be2"
       "f6903",
       "0b9c15f3fe6e5cf4211f346271d7b01c8f3b28be689c8429c85b67af215533311f0b8dfaaa154fa6b88176c229f"
       "2885d"},
      {"abcdef0123456789",
       "11e0b079dea29a68f0383ee94fed1b940995272407e3bb916bbf268c263ddd57a6a27200a784cbc248e84f357ce"
       "82d98",
       "03a87ae2caf14e8ee52e51fa2ed8eefe80f02457004ba4d486d6aa1f517c0889501dc7413753f9599b099ebcbbd"
       "2d709"},
      {repeat("q128_", 'q', 128),
       "15f68eaa693b95ccb85215dc65fa81038d69629f70aeee0d0f677cf22285e7bf58d7cb86eefe8f2e9bc3f8cb84f"
       "ac488",
       "1807a1d50c29f430b8cafc4f8638dfeeadf51211e1602a5f184443076715f91bb90a48ba1e370edce6ae1062f5e"
       "6dd38"},
      {repeat("a512_", 'a', 512),
       "082aabae8b7dedb0e78aeb619ad3bfd9277a2f77ba7fad20ef6aabdc6c31d19ba5a6d12283553294c1825c4b3ca"
       "2dcfe",
       "05b84ae5a942248eea39e1d91030458c40153f3b654ab7872d779ad1e942856a20c438e8d99bc8abfbf74729ce1"
       "f7ac8"},
  };
  for (const auto& tc : cases) {
    // Unlike the expansion, this returns a point directly, so there is no result to test before
    // use.
    const G1 p = hash_to_g1(ascii(tc.msg), ascii(kDst));
    internal::Fp x, y;
    // The published answers are affine coordinates, so the point has to leave its projective form
    // before comparison.
    p.to_affine(x, y);
    // Only the first eight characters are printed, since the longest message has 517.
    EXPECT_EQ(tohex(x.to_bytes_be()), tc.x) << tc.msg.substr(0, 8);
    EXPECT_EQ(tohex(y.to_bytes_be()), tc.y) << tc.msg.substr(0, 8);
    EXPECT_TRUE(p.is_torsion_free());
  }
}

TEST(HashToG1, Rfc9380FieldElements) {
  constexpr std::string_view kDst = "QUUX-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
  internal::Fp u0, u1;
  // The message is empty and the tag is that of the point vectors, so these are the field elements
  // behind the first point above. If that vector fails while this test passes, the error lies in
  // the map, the addition or the cofactor step.
  internal::hash_to_field_fp({}, ascii(kDst), u0, u1);
  EXPECT_EQ(tohex(u0.to_bytes_be()),
            "0ba14bd907ad64a016293ee7c2d276b8eae71f25a4b941eece7b0d89f17f75cb3ae5438a614fb61d6835ad"
            "59f29c564f");
  EXPECT_EQ(tohex(u1.to_bytes_be()),
            "019b9bd7979f12657976de2884c7cce192b82c177c80e0ec604436a7f538d231552f0d96d9f7babe5fa3b1"
            "9b3ff25ac9");
  // Each mapped point is on E before cofactor clearing; u = 0 takes the exceptional branch.
  EXPECT_TRUE(internal::map_to_curve_g1(u0).is_on_curve());
  EXPECT_TRUE(internal::map_to_curve_g1(internal::Fp::zero()).is_on_curve());
  // The identity also counts as being on the curve, so the check above alone would accept a map
  // that returned it for zero.
  EXPECT_FALSE(internal::map_to_curve_g1(internal::Fp::zero()).is_identity());
}

TEST(HashToScalar, ReducesFortyEightBigEndianBytes) {
  const auto dst = ascii("ZELECASH-V01-CS02-with-expander-SHA256");
  // 48 bytes are 384 bits, about 129 more than r has, which makes the bias left by the reduction
  // negligible.
  const auto bytes = expand_message_xmd(ascii("message"), dst, 48);
  ASSERT_TRUE(bytes.has_value());
  // Fixes hash_to_scalar as expansion to 48 bytes followed by a big-endian reduction; the same tag
  // must reach both sides.
  EXPECT_EQ(hash_to_scalar(ascii("message"), dst), Scalar::from_be_bytes_reduced(*bytes));
  EXPECT_EQ(hash_to_scalar(ascii("message"), dst), hash_to_scalar(ascii("message"), dst));
  // The messages differ only in their last letter, which must be enough to change the scalar.
  EXPECT_NE(hash_to_scalar(ascii("message"), dst), hash_to_scalar(ascii("messagf"), dst));
}

}  // namespace
}  // namespace tolvenmark::crypto::bls12_381
