// Ed25519 against RFC 8032 section 7.1, and the decompression check.
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::hex;
using testing::hex_array;
using testing::to_hex;

struct SignCase {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

constexpr SignCase kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032SignAndVerify) {
  for (const auto& c : kRfc8032) {
    auto key = ed25519::SigningKey::from_seed(hex_array<32>(c.seed));
    EXPECT_EQ(to_hex(key.public_key()), c.public_key);
    EXPECT_EQ(to_hex(ed25519::public_key_from_seed(hex_array<32>(c.seed))), c.public_key);
    EXPECT_EQ(to_hex(key.seed()), c.seed);
    auto msg = hex(c.message);
    auto sig = key.sign(msg);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(ed25519::verify(key.public_key(), msg, sig).has_value());
  }
}

TEST(Ed25519, VerifyRejectsAlteredInputs) {
  const auto& c = kRfc8032[2];
  auto pk = hex_array<32>(c.public_key);
  auto msg = hex(c.message);
  auto sig = hex_array<64>(c.signature);

  auto bad_msg = msg;
  bad_msg[0] ^= 1;
  auto bad_sig = sig;
  bad_sig[40] ^= 1;
  auto other_pk = hex_array<32>(kRfc8032[0].public_key);
  for (auto r : {ed25519::verify(pk, bad_msg, sig), ed25519::verify(pk, msg, bad_sig),
                 ed25519::verify(other_pk, msg, sig)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::kSignatureInvalid);
    EXPECT_EQ(r.error().message(), "signature error");
  }
}

TEST(Ed25519, VerifyRefusesSmallOrderKeysThatTheLooseEquationAccepts) {
  // A = R = the neutral element and S = 0 satisfy [S]B = R + [k]A for every
  // message; such a "signature" proves nothing, so it is refused although the
  // key itself decompresses.
  auto identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Array<64> sig{};
  sig[0] = 1;
  EXPECT_TRUE(ed25519::is_on_curve(identity));
  EXPECT_FALSE(ed25519::verify(identity, common::as_bytes("any message"), sig).has_value());
}

TEST(Ed25519, IsOnCurveAcceptsExactlyDecompressibleEncodings) {
  struct Case {
    const char* bytes;
    bool on_curve;
  } cases[] = {
      {kRfc8032[0].public_key, true},
      // y = 1, the neutral element (small order, still a point).
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      // y = 0: x^2 = -1 has a root.
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      // y = 1 with the sign bit set: x = 0 either way.
      {"0100000000000000000000000000000000000000000000000000000000000080", true},
      // y = 2 and y = 7: (y^2 - 1)/(d y^2 + 1) is not a square.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"0700000000000000000000000000000000000000000000000000000000000000", false},
      // y = p + 1, a non-canonical form of y = 1.
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ed25519::is_on_curve(hex_array<32>(c.bytes)), c.on_curve) << c.bytes;
}

}  // namespace
}  // namespace tolvenmark::crypto
