// SHA-2, BLAKE2b, HMAC, HKDF and PBKDF2 against their standards' vectors.
#include <gtest/gtest.h>

#include "crypto/blake2b.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha2.h"
#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using common::as_bytes;
using testing::hex;
using testing::to_hex;

// Checks the hash functions and the constructions built on them, mostly by comparing hex output
// with published answers. Other checks need no fixed answer: pieces against the whole message, a
// short output against the prefix of a longer one, and an empty salt against a zero one. Limits
// are probed on both sides, with the error kind compared where a call reports one.
TEST(Sha2, FipsAbcAndIncremental) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
            "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // The list form hashes the pieces as one concatenated message, and the empty piece adds nothing.
  EXPECT_EQ(to_hex(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")})),
            to_hex(sha256(as_bytes("abc"))));
  Sha256 h;
  h.update(as_bytes("ab")).update(as_bytes("c"));
  EXPECT_EQ(to_hex(h.finalize()), to_hex(sha256(as_bytes("abc"))));
  // finalize() resets.
  EXPECT_EQ(to_hex(h.finalize()), to_hex(sha256(common::ByteSpan{})));
}

TEST(Blake2b, Rfc7693AndParameterBlockLength) {
  EXPECT_EQ(to_hex(blake2b_512(as_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5"
            "de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // Keyed, 32-byte output set in the parameter block; answers from Python's
  // hashlib.blake2b(data, key=bytes(range(64)), digest_size=32).
  common::Bytes key64(64);
  for (int i = 0; i < 64; ++i)
    key64[i] = static_cast<std::uint8_t>(i);
  common::Bytes data200(200);
  for (int i = 0; i < 200; ++i)
    data200[i] = static_cast<std::uint8_t>(i);
  // The 64-byte key is the longest allowed. It is padded to a 128-byte block ahead of the data, so
  // "abc" takes two compressions and the 200-byte input, 328 bytes in all, takes three.
  EXPECT_EQ(to_hex(blake2b_256(as_bytes("abc"), key64)),
            "dff38c978666dff5631db35ca15535520d134f5c8060ea569c6a178ad393719f");
  EXPECT_EQ(to_hex(blake2b_256(data200, key64)),
            "c4d2b178963d16d8fbf03adbcddb85e2a2d767d4fa80d396a311c6b80c9f5669");
  // Short outputs and short keys are allowed as well.
  std::uint8_t one[1];
  // The array size sets the digest length, which enters the initial state. The result is therefore
  // no prefix of the 64-byte digest: 6b here, ba there.
  ASSERT_TRUE(blake2b(one, as_bytes("abc")).has_value());
  EXPECT_EQ(to_hex(one), "6b");
  std::uint8_t twenty[20];
  // The second argument is the message, empty here, and the third is the key.
  ASSERT_TRUE(blake2b(twenty, {}, as_bytes("k")).has_value());
  EXPECT_EQ(to_hex(twenty), "5218d81675fef67dbabfd577be09b72993faa009");
}

// Output must be 1 to 64 bytes and a key at most 64, so the test uses 65 and 0 for the output and
// 65 for the key.
TEST(Blake2b, RefusesLengthsOutsideTheStandard) {
  std::uint8_t out65[65];
  EXPECT_EQ(blake2b(out65, as_bytes("x")).error().kind, CryptoError::Kind::kInvalidOutputLength);
  EXPECT_EQ(blake2b(common::MutableByteSpan{}, as_bytes("x")).error().kind,
            CryptoError::Kind::kInvalidOutputLength);
  std::uint8_t out[32];
  common::Bytes key65(65, 1);
  EXPECT_EQ(blake2b(out, as_bytes("x"), key65).error().kind, CryptoError::Kind::kInvalidKeyLength);
}

struct HmacCase {
  common::Bytes key;
  std::string data;
  const char* sha256;
  const char* sha512;
};

TEST(Hmac, Rfc4231) {
  const HmacCase cases[] = {
      {common::Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
       "a3f4e4be9d914eeb61f1702e696c203a126854"},
      {common::to_bytes(as_bytes("Jefe")), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
       "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      // Test case 6: a key longer than the block is hashed first.
      {common::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
       "6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  // The 131-byte key exceeds both the 64-byte block of SHA-256 and the 128-byte block of SHA-512,
  // so both functions have to hash it first.
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256(c.key, as_bytes(c.data))), c.sha256);
    EXPECT_EQ(to_hex(hmac_sha512(c.key, as_bytes(c.data))), c.sha512);
  }
  // Test case 5: truncation to 128 bits.
  common::Bytes key5(20, 0x0c);
  auto tag = hex("a3b6167473100ee06e0c796c2955552b");
  EXPECT_TRUE(hmac_sha256_verify(key5, as_bytes("Test With Truncation"), tag));
  // Altering the last byte shows that the comparison reaches the end of the tag.
  tag[15] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify(key5, as_bytes("Test With Truncation"), tag));
  // An empty tag must be refused explicitly: comparing zero bytes would match for any message.
  EXPECT_FALSE(hmac_sha256_verify(key5, as_bytes("Test With Truncation"), {}));
}

TEST(Hkdf, Rfc5869Sha256) {
  common::Bytes ikm(22, 0x0b);
  // The arguments are salt, input key, info and length. 42 bytes need two SHA-256 blocks, the
  // second cut to 10 bytes.
  auto okm = hkdf::sha256(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  auto okm3 = hkdf::sha256({}, ikm, {}, 42);
  ASSERT_TRUE(okm3.has_value());
  EXPECT_EQ(to_hex(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty salt is the same as a hash-length run of zeros.
  auto zero_salt = hkdf::sha256(common::Bytes(32, 0), ikm, {}, 42);
  EXPECT_EQ(*zero_salt, *okm3);
}

// HKDF numbers its blocks with a single byte starting at 1, which caps the output at 255 hashes:
// 8160 bytes for the 32-byte hashes and 16320 for SHA-512. One byte more must fail.
TEST(Hkdf, LengthLimitIs255Blocks) {
  common::Bytes ikm(32, 7);
  EXPECT_TRUE(hkdf::sha256({}, ikm, {}, 255 * 32).has_value());
  EXPECT_TRUE(hkdf::blake3({}, ikm, {}, 255 * 32).has_value());
  EXPECT_TRUE(hkdf::sha512({}, ikm, {}, 255 * 64).has_value());
  for (auto r : {hkdf::sha256({}, ikm, {}, 255 * 32 + 1), hkdf::blake3({}, ikm, {}, 255 * 32 + 1),
                 hkdf::sha512({}, ikm, {}, 255 * 64 + 1)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::kInvalidOutputLength);
  }
  // A prefix of a longer output is the shorter output.
  auto long_okm = hkdf::sha512(as_bytes("salt"), ikm, as_bytes("info"), 100);
  auto short_okm = hkdf::sha512(as_bytes("salt"), ikm, as_bytes("info"), 32);
  // The requested length does not enter the HKDF blocks, so it only decides where the output is
  // cut.
  EXPECT_EQ(to_hex(long_okm->span().first(32)), to_hex(short_okm->span()));
}

TEST(Hkdf, SaltsLongerThanTheHashBlock) {
  // The end is exclusive and both bounds are int, so 0x100 can be passed to include the byte 0xff.
  auto range = [](int from, int to) {
    common::Bytes b;
    for (int i = from; i < to; ++i)
      b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  // RFC 5869 test case 2: an 80-byte salt, hashed down as HMAC's key.
  auto okm = hkdf::sha256(range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100), 82);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(to_hex(*okm),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
            "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
  // SHA-512 with a 144-byte salt (block 128); Python's cryptography gives:
  auto okm512 = hkdf::sha512(range(0x60, 0xf0), range(0, 0x50), range(0xb0, 0x100), 100);
  ASSERT_TRUE(okm512.has_value());
  EXPECT_EQ(to_hex(*okm512),
            "5c623796c73eb4bbdd0aa064b79a1884965f64e51ef2c6ba430ef5097dae3961d8dfacfd647a81f8b4fb5f"
            "c297f33571fca99b88ac9d3af53bcb49374ac39d6e936c32d851e8a4337e30b4951856ce6217fcbf1012f3"
            "75a2301c58019af292e529e6a018");
}

TEST(Pbkdf2, Bip39SeedVector) {
  std::string phrase;
  // Each of the eleven words brings its own trailing space, so the twelfth follows without a
  // separator and the phrase ends without one.
  for (int i = 0; i < 11; ++i)
    phrase += "abandon ";
  phrase += "about";
  std::uint8_t seed[64];
  // The salt is the word mnemonic followed directly by the passphrase. The 64-byte seed is exactly
  // one SHA-512 output, so PBKDF2 computes a single block of 2048 iterations.
  pbkdf2_hmac_sha512(seed, as_bytes(phrase), as_bytes("mnemonicTREZOR"), 2048);
  EXPECT_EQ(to_hex(seed),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1"
            "c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

}  // namespace
}  // namespace tolvenmark::crypto
