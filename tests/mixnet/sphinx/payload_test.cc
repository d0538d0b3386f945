// Payload keys, layout and the parameter checks.
#include "mixnet/sphinx/payload.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "crypto/lioness.h"
#include "crypto/sha2.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

// Used where a result is too long to spell out, such as a 192-byte key.
std::string sha_hex(common::ByteSpan b) {
  return common::hex_encode(crypto::sha256(b));
}

TEST(PayloadTest, KeyFromSeedMatchesAnIndependentHkdf) {
  crypto::Array<16> seed;
  // The seed is 16 bytes and the derived key 192. The first 32 bytes are compared in plain form
  // and the digest then covers the full length.
  for (int i = 0; i < 16; ++i)
    seed[i] = static_cast<std::uint8_t>(i);
  PayloadKey key = derive_payload_key(seed);
  // HKDF-SHA256 with the payload-key salt and info, from python3-cryptography.
  EXPECT_EQ(common::hex_encode(key.span().first(32)),
            "f459f26002b91e68ffe8cdf562e100a9a0f1a65c89025141fe1c208e05d19d31");
  EXPECT_EQ(sha_hex(key.span()),
            "ecdf6af93065690194185d6e0b37b12861849ad1da82586c2f45f00b7f234ede");
}

TEST(PayloadTest, ParameterChecksInOrder) {
  struct Case {
    std::size_t payload_size, plaintext;
    std::optional<std::string> message;
  };
  // The overhead is 17 bytes, 16 zeros and the mark, so room for plaintext is payload_size − 17:
  // 32 leaves 15, 33 leaves 16 and 2065 leaves 2048. The order of checks shows at 16, which is
  // below both the overhead and the block size but reports the overhead. 31 passes that and fails
  // on the block size.
  const Case cases[] = {
      {16, 0,
       "payload processing failure: specified payload_size is smaller than the required "
       "overhead"},
      {31, 0, "payload processing failure: specified payload_size is smaller lioness block size"},
      {32, 15, std::nullopt},
      {33, 16, std::nullopt},
      {33, 17,
       "payload processing failure: too long message provided. Message was: 17B long, "
       "maximum_plaintext_length is: 16B"},
      {2065, 2048, std::nullopt},
      {2065, 2049,
       "payload processing failure: too long message provided. Message was: 2049B "
       "long, maximum_plaintext_length is: 2048B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload_size);
    auto got = Payload::validate_parameters(c.payload_size, c.plaintext);
    // No message in the table means that the sizes must be accepted.
    if (!c.message) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidPayload);
    EXPECT_EQ(got.error().message(), *c.message);
  }
}

TEST(PayloadTest, LayoutAndLayers) {
  const std::vector<PayloadKey> no_keys;
  // With no keys no layer is added, so the plain layout can be read directly: 16 zeros, the
  // message, the mark 0x01, then zeros up to the size. For an empty message the mark therefore
  // stands at index 16.
  auto empty = Payload::encapsulate_message<PayloadKey>({}, no_keys, 40);
  ASSERT_TRUE(empty.has_value());
  common::Bytes want(40, 0);
  want[16] = 0x01;
  EXPECT_EQ(empty->as_bytes(), want);

  // A full plaintext leaves no zero after the mark.
  common::Bytes full(23, 0xAA);
  // 23 is the most that fits, 40 − 17, which puts the mark at 16 + 23 = 39, the last byte.
  auto filled = Payload::encapsulate_message<PayloadKey>(full, no_keys, 40);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(filled->as_bytes().back(), 0x01);

  // 32 bytes pass the checks but are no Lioness block.
  std::vector<PayloadKey> one_key(1);
  // The failure comes from the encryption step, so it needs at least one key.
  auto too_small = Payload::encapsulate_message<PayloadKey>({}, one_key, 32);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().message(),
            "payload processing failure: error while encrypting payload - Lioness block size "
            "must exceed 32 bytes.");

  // One layer under an independent Lioness (python3-cryptography and
  // hashlib): key bytes 0..191, block (7·i mod 256) of 100 bytes.
  PayloadKey key;
  for (int i = 0; i < 192; ++i)
    key.data()[i] = static_cast<std::uint8_t>(i);
  common::Bytes block(100);
  for (int i = 0; i < 100; ++i)
    block[i] = static_cast<std::uint8_t>((i * 7) % 256);
  auto layered = Payload::from_bytes(block);
  // The layer is added in place, and the object must be read again afterwards to see the encrypted
  // bytes.
  ASSERT_TRUE(layered.add_encryption_layer(key).has_value());
  EXPECT_EQ(sha_hex(layered.as_bytes()),
            "08064ff3a84efaf2794a24836279d0d159e993f04896252b54229207a40109e3");

  // Keys apply last hop first: the first key's layer comes off first.
  PayloadKey k1 = key, k2;
  k2.data()[0] = 1;
  std::vector<PayloadKey> keys = {k1, k2};
  common::Bytes msg = {1, 2, 3};
  auto two = Payload::encapsulate_message<PayloadKey>(msg, keys, 64);
  ASSERT_TRUE(two.has_value());
  common::Bytes bytes = two->as_bytes();
  // Decryption is also in place, so the second call works on the output of the first. The order
  // k1, k2 is that of the route: the first node removes the outermost layer. What remains must
  // equal the layout that set_final_payload gives without encryption.
  ASSERT_TRUE(crypto::lioness::decrypt(k1.span(), bytes).has_value());
  ASSERT_TRUE(crypto::lioness::decrypt(k2.span(), bytes).has_value());
  EXPECT_EQ(bytes, Payload::set_final_payload(msg, 64)->as_bytes());
}

}  // namespace
}  // namespace tolvenmark::mixnet::sphinx
