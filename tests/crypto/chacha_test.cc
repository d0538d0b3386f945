// ChaCha20 against RFC 8439, HChaCha20/XChaCha20 against the XChaCha
// draft, and the 64-bit-nonce form against the 96-bit one.
#include "crypto/chacha.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::hex;
using testing::hex_array;
using testing::to_hex;

// Checks the ChaCha20 family against fixed vectors and by running two entry points on equal input.
// The xor_stream functions overwrite their buffer, so a zero buffer turns into bare keystream and
// a text buffer into ciphertext, and a test that compares two forms needs one buffer for each. The
// AEAD test seals, opens and then alters a tag, carrying the ciphertext of one step into the next.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

Array<32> key_0_to_31() {
  Array<32> k;
  for (int i = 0; i < 32; ++i)
    k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(ChaCha20, Rfc8439BlockAndEncryption) {
  // 2.3.2: one block of keystream at counter 1.
  common::Bytes block(64, 0);
  chacha20::xor_stream_ietf(key_0_to_31(), hex_array<12>("000000090000004a00000000"), block, 1);
  EXPECT_EQ(to_hex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d7"
            "05d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  // 2.4.2: the sunscreen text at counter 1.
  common::Bytes text = common::to_bytes(common::as_bytes(kSunscreen));
  chacha20::xor_stream_ietf(key_0_to_31(), hex_array<12>("000000000000004a00000000"), text, 1);
  EXPECT_EQ(to_hex(text),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593d"
            "abcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16cc"
            "f806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
}

// The 64-bit form keeps its counter in state words 12 and 13, the IETF form only in word 12 with
// its nonce from word 13 on. While the counter fits in 32 bits, word 13 is zero, which the four
// leading zero bytes of nonce12 reproduce.
TEST(ChaCha20, SixtyFourBitNonceMatchesIetfFormBelowTwoToThe32Blocks) {
  auto nonce8 = hex_array<8>("0102030405060708");
  auto nonce12 = hex_array<12>("000000000102030405060708");
  // 300 bytes make four full blocks and 44 bytes of a fifth, so the counter runs from 7 to 11 and
  // the last block is cut short.
  common::Bytes a(300, 0xab), b(300, 0xab);
  chacha20::xor_stream(key_0_to_31(), nonce8, a, 7);
  chacha20::xor_stream_ietf(key_0_to_31(), nonce12, b, 7);
  EXPECT_EQ(a, b);
  // Zero nonce, counter 0: the keystream Lioness uses.
  Array<8> zero8{};
  Array<12> zero12{};
  common::Bytes c(100, 0), d(100, 0);
  chacha20::xor_stream(key_0_to_31(), zero8, c);
  chacha20::xor_stream_ietf(key_0_to_31(), zero12, d);
  EXPECT_EQ(c, d);
}

TEST(ChaCha20, SixtyFourBitCounterCarriesIntoItsHighWord) {
  // Block 2^32 of the 64-bit form is word 13 = 1: the same as the block at
  // counter 0 with the first nonce byte of the IETF form set to 1.
  Array<8> nonce8{};
  // Nonce bytes load as little-endian words, so 01 00 00 00 makes word 13 equal to 1.
  auto nonce12 = hex_array<12>("010000000000000000000000");
  common::Bytes a(64, 0), b(64, 0);
  // The low counter word is 0 and the high one 1. A counter cut to 32 bits would produce block 0
  // under a zero word 13 and the comparison would fail.
  chacha20::xor_stream(key_0_to_31(), nonce8, a, std::uint64_t{1} << 32);
  chacha20::xor_stream_ietf(key_0_to_31(), nonce12, b, 0);
  EXPECT_EQ(a, b);
}

TEST(XChaCha20, DraftVectors) {
  auto subkey =
      chacha20::hchacha20(key_0_to_31(), hex_array<16>("000000090000004a0000000031415927"));
  EXPECT_EQ(to_hex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  Array<32> key;
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(0x80 + i);
  auto nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555658");
  common::Bytes text = common::to_bytes(common::as_bytes(
      "The dhole (pronounced \"dole\") is also known as the Asiatic wild dog, red dog, and "
      "whistling dog."));
  // Taken before the call below encrypts text in place; the second path needs the same plaintext.
  common::Bytes copy = text;
  chacha20::xor_stream_x(key, nonce, text);
  // Only the first 32 bytes have a fixed answer here. The comparison with copy covers the full
  // length.
  EXPECT_EQ(to_hex(common::ByteSpan(text).first(32)),
            "4559abba4e48c16102e8bb2c05e6947f50a786de162f9b0b7e592a9b53d0d4e9");
  // XChaCha20 is ChaCha20 under the HChaCha20 subkey with the last 8 nonce bytes.
  auto sub = chacha20::hchacha20(key, std::span(nonce).first<16>());
  chacha20::xor_stream(sub, std::span(nonce).last<8>(), copy);
  EXPECT_EQ(text, copy);
}

TEST(ChaCha20Poly1305, Rfc8439Section282) {
  Array<32> key;
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(0x80 + i);
  auto nonce = hex_array<12>("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const char* ct =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
  const char* tag = "1ae10b594f09e26a7e902ecbd0600691";

  // The sealed form is the ciphertext followed by the 16-byte tag, here 114 + 16 = 130 bytes.
  auto sealed = chacha20_poly1305::seal(key, nonce, common::as_bytes(kSunscreen), aad);
  EXPECT_EQ(to_hex(sealed), std::string(ct) + tag);
  auto opened = chacha20_poly1305::open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(common::to_string(*opened), kSunscreen);

  common::Bytes in_place = common::to_bytes(common::as_bytes(kSunscreen));
  auto t = chacha20_poly1305::seal_in_place(key, nonce, in_place, aad);
  EXPECT_EQ(to_hex(in_place), ct);
  EXPECT_EQ(to_hex(t), tag);

  // Decrypt a copy, because the wrong-tag case below still needs the ciphertext in in_place.
  common::Bytes copy = in_place;
  ASSERT_TRUE(chacha20_poly1305::open_in_place(key, nonce, copy, t, aad).has_value());
  EXPECT_EQ(common::to_string(copy), kSunscreen);

  // A wrong tag fails and leaves zeros, never unauthenticated plaintext.
  auto bad_tag = t;
  bad_tag[0] ^= 1;
  auto r = chacha20_poly1305::open_in_place(key, nonce, in_place, bad_tag, aad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoError::Kind::kAeadFailure);
  EXPECT_EQ(in_place, common::Bytes(in_place.size(), 0));

  // 15 bytes cannot hold even the 16-byte tag, so open has to fail before it can split the input.
  EXPECT_FALSE(chacha20_poly1305::open(key, nonce, common::ByteSpan(sealed).first(15), aad));
}

}  // namespace
}  // namespace tolvenmark::crypto
