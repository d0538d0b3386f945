// X25519 against RFC 7748, and the unclamped ladder and scalar arithmetic
// against the clamped function and the group law.
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::hex_array;
using testing::to_hex;

struct ScalarMultCase {
  const char* scalar;
  const char* u;
  const char* out;
};

// RFC 7748 section 5.2.
constexpr ScalarMultCase kRfc7748[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

// Makes the scalar a multiple of 8, clears bit 255 and sets bit 254. For the first vector, byte 0
// goes from a5 to a0 and byte 31 from c4 to 44. The key is taken by value, so the caller's copy
// stays unclamped.
Array<32> clamp(Array<32> k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

TEST(X25519, Rfc7748Vectors) {
  for (const auto& c : kRfc7748) {
    auto k = hex_array<32>(c.scalar);
    // The second vector's u ends in 93, so its top bit is set. X25519 ignores that bit, and both
    // calls below must do so to match.
    auto u = hex_array<32>(c.u);
    EXPECT_EQ(to_hex(x25519::scalarmult(k, u)), c.out);
    // The unclamped ladder agrees once the scalar is clamped by hand.
    EXPECT_EQ(to_hex(curve25519::montgomery_mul(clamp(k), u)), c.out);
  }
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
  Array<32> k{}, u{};
  // 9 is the u-coordinate of the base point, in little-endian order, and RFC 7748 starts both
  // scalar and point from it.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    SecretArray<32> r = x25519::scalarmult(k, u);
    // The old scalar becomes the next point, so u has to take k before k is overwritten with the
    // result.
    u = k;
    std::copy_n(r.data(), 32, k.begin());
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519::public_key(alice);
  auto bob_pub = x25519::public_key(bob);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(to_hex(x25519::scalarmult(alice, bob_pub)), shared);
  EXPECT_EQ(to_hex(x25519::scalarmult(bob, alice_pub)), shared);
}

// The order of these points divides 8 and a clamped scalar is a multiple of 8, so the product is
// the point at infinity, written as 32 zero bytes. The values include u = 0, u = 1 and, as the
// last one, p - 1. Callers get zeros and no error, so a caller that must refuse such a peer has to
// compare the result itself.
TEST(X25519, SmallOrderPointsGiveZeroInsteadOfFailing) {
  auto k = hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* u : small_order) {
    EXPECT_EQ(to_hex(x25519::scalarmult(k, hex_array<32>(u))), std::string(64, '0')) << u;
  }
}

TEST(Curve25519, ScalarReduceAndMultiply) {
  // ℓ itself reduces to zero, ℓ + 1 to one.
  auto ell = hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_EQ(to_hex(curve25519::scalar_reduce(ell)), std::string(64, '0'));
  // The lowest byte goes from ed to ee, so no carry into the next byte is needed.
  ell[0] += 1;
  EXPECT_EQ(to_hex(curve25519::scalar_reduce(ell)),
            "0100000000000000000000000000000000000000000000000000000000000000");
  // (2^256 - 1) mod ℓ and (2^256 - 1)^2 mod ℓ, computed with Python integers.
  Array<32> ones;
  // With every bit set the value is far above ℓ, so this also shows that scalar_mul accepts
  // operands that have not been reduced.
  ones.fill(0xff);
  EXPECT_EQ(to_hex(curve25519::scalar_reduce(ones)),
            "1c95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f");
  EXPECT_EQ(to_hex(curve25519::scalar_mul(ones, ones)),
            "a28c56e32e7552a6122e79c77b57ed6b68bef517d273ecce3d9a307c1b419903");
}

TEST(Curve25519, LadderFollowsTheGroupLaw) {
  // On the prime-order subgroup, (a·b mod ℓ)·B = a·(b·B) and the scalar only
  // matters modulo ℓ: the two facts the legacy key chain relies on.
  auto a = hex_array<32>("3f1c2a9b7e6d5c4b3a29180f0e1d2c3b4a5968778695a4b3c2d1e0f10f1e2d0c");
  // The top byte 20 puts b above ℓ, whose top byte is 10. scalar_mul has to reduce the product
  // while montgomery_base_mul is handed b as it stands, and the two routes must still meet.
  auto b = hex_array<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  auto ab = curve25519::scalar_mul(a, b);
  auto b_point = curve25519::montgomery_base_mul(b);
  EXPECT_EQ(to_hex(curve25519::montgomery_mul(a, b_point)),
            to_hex(curve25519::montgomery_base_mul(ab)));
  EXPECT_EQ(to_hex(curve25519::montgomery_base_mul(a)),
            to_hex(curve25519::montgomery_base_mul(curve25519::scalar_reduce(a))));
  // Unclamped differs from clamped for a scalar that clamping changes.
  EXPECT_NE(to_hex(curve25519::montgomery_base_mul(a)), to_hex(x25519::public_key(a)));
}

TEST(Curve25519, ZeroScalarGivesPointAtInfinityAsZero) {
  // Clamping would set bit 254 and make this scalar nonzero, so the case can only be reached
  // through the unclamped ladder.
  Array<32> zero{};
  auto u = hex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  EXPECT_EQ(to_hex(curve25519::montgomery_mul(zero, u)), std::string(64, '0'));
}

}  // namespace
}  // namespace tolvenmark::crypto
