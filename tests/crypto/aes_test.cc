// AES-CTR against SP 800-38A, GCM against McGrew and Viega's test
// cases, GCM-SIV against RFC 8452.
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::hex;
using testing::hex_array;
using testing::to_hex;

// Checks AES in counter mode and two authenticated modes against published vectors, then against
// properties the vectors alone do not show. The counter tests compare keystreams started at
// different counters, which pins down how the counter advances and wraps. The authenticated modes
// share one helper that seals, opens and then tampers with each vector, so both are held to the
// same refusals. Inputs are written as hex and results are compared as hex, which keeps a failure
// readable.
TEST(Aes128Ctr, Sp80038aF51) {
  auto key = hex_array<16>("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = hex_array<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto data =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const char* expected =
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  // The 64 bytes span four blocks, and the first increment already carries: the counter's last
  // bytes go from feff to ff00.
  aes128_ctr::apply_keystream(key, iv, data);
  EXPECT_EQ(to_hex(data), expected);
  // Applying the same keystream twice cancels out, which also shows that the first call left the
  // IV unchanged.
  aes128_ctr::apply_keystream(key, iv, data);
  EXPECT_EQ(to_hex(data),
            "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
}

TEST(Aes128Ctr, ZeroIvFirstBlocksAreCountersZeroAndOne) {
  auto key = hex_array<16>("000102030405060708090a0b0c0d0e0f");
  Array<16> zero{};
  Array<16> one{};
  one[15] = 1;
  // The 40 bytes split into 16 from counter zero and 24 from counter one onward, so the last part
  // also covers a block cut short at 8 bytes.
  auto stream = aes128_ctr::keystream(key, zero, 40);
  auto block0 = aes128_ctr::keystream(key, zero, 16);
  auto block1 = aes128_ctr::keystream(key, one, 24);
  // AES-128 of the zero block under this key (FIPS-197 key, zero input).
  EXPECT_EQ(to_hex(block0), "c6a13b37878f5b826f4f8162a1c8d879");
  EXPECT_EQ(to_hex(common::ByteSpan(stream).first(16)), to_hex(block0));
  EXPECT_EQ(to_hex(common::ByteSpan(stream).subspan(16)), to_hex(block1));
}

TEST(Aes128Ctr, CounterWrapsWithinTheLastEightBytes) {
  auto key = hex_array<16>("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = hex_array<16>("0011223344556677ffffffffffffffff");
  auto wrapped = hex_array<16>("00112233445566770000000000000000");
  // The 35 bytes are one block at the all-ones counter plus 19 that must equal the stream started
  // at the wrapped IV. A carry through all 16 bytes would turn the leading half's final 77 into 78
  // and give a different second block.
  auto stream = aes128_ctr::keystream(key, iv, 35);
  auto after = aes128_ctr::keystream(key, wrapped, 19);
  // The block after the all-ones counter keeps the first half and restarts at zero.
  EXPECT_EQ(to_hex(common::ByteSpan(stream).subspan(16)), to_hex(after));
}

TEST(Aes128Ctr, EmptyDataIsFine) {
  Array<16> key{}, iv{};
  common::Bytes empty;
  // Nothing is compared here; the call only has to return normally for a zero-length buffer.
  aes128_ctr::apply_keystream(key, iv, empty);
  EXPECT_TRUE(aes128_ctr::keystream(key, iv, 0).empty());
}

// Each field is a hex string: 64 digits for the key, 24 for the nonce, any even number for the
// rest. With an empty plaintext, sealed is the 16-byte tag alone.
struct AeadCase {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* sealed;  // ciphertext then tag
};

// McGrew and Viega's GCM test cases 13, 14 and 16 (AES-256).
constexpr AeadCase kGcm[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

// RFC 8452 appendix C.2 (AEAD_AES_256_GCM_SIV).
constexpr AeadCase kGcmSiv[] = {
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "", "010000000000000000000000", "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000",
     "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
};

// Seal and open are passed in, so one body serves both modes. A failed ASSERT returns from this
// helper only, and the caller's loop goes on to the next vector.
template <typename Seal, typename Open>
void check_aead(const AeadCase& c, Seal seal, Open open) {
  auto key = hex_array<32>(c.key);
  auto nonce = hex_array<12>(c.nonce);
  auto aad = hex(c.aad);
  auto pt = hex(c.plaintext);
  auto sealed = seal(key, nonce, pt, aad);
  EXPECT_EQ(to_hex(sealed), c.sealed);
  auto opened = open(key, nonce, sealed, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(to_hex(*opened), c.plaintext);

  // Any flipped bit, a wrong associated data or a cut tag is refused.
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    // Every flip starts from a fresh copy, so exactly one bit is wrong each time. A 32-byte
    // message is hit at bytes 0, 16 and 31, which covers ciphertext and both ends of the tag; a
    // bare tag is hit at 0, 8 and 15.
    auto bad = sealed;
    bad[i] ^= 0x01;
    auto r = open(key, nonce, bad, aad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::kAeadFailure);
  }
  auto other_aad = aad;
  // Both modes pad the associated data with zeros, so this extra zero byte vanishes in the padding
  // for these vectors. Only the length that goes into the tag gives it away.
  other_aad.push_back(0);
  EXPECT_FALSE(open(key, nonce, sealed, other_aad).has_value());
  // Fifteen bytes are too few to hold even a tag, so open must refuse before splitting one off.
  EXPECT_FALSE(open(key, nonce, common::ByteSpan(sealed).first(15), aad).has_value());
}

TEST(Aes256Gcm, McGrewViegaTestCases) {
  for (const auto& c : kGcm)
    check_aead(c, aes256_gcm::seal, aes256_gcm::open);
}

// The plaintexts are 0, 8 and 12 bytes long, so partial blocks are covered. The tag here is
// computed over the plaintext, so open has to decrypt before it can verify, yet must refuse just
// as GCM does.
TEST(Aes256GcmSiv, Rfc8452Vectors) {
  for (const auto& c : kGcmSiv)
    check_aead(c, aes256_gcm_siv::seal, aes256_gcm_siv::open);
}

}  // namespace
}  // namespace tolvenmark::crypto
