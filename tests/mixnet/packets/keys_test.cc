// Key byte and text forms, the identity seed, and the symmetric helpers.
#include "mixnet/packets/keys.h"

#include <gtest/gtest.h>

#include "common/base58.h"
#include "common/hex.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::mixnode::TestRng;

// Gives simple, repeatable key material, so a test needs no random source for it.
crypto::Array<32> filled(std::uint8_t b) {
  crypto::Array<32> out;
  out.fill(b);
  return out;
}

// The byte fills the private key, not the public one, so the result is a real curve point.
ed25519::PublicKey ed_key(std::uint8_t seed_byte) {
  return ed25519::PrivateKey(filled(seed_byte)).public_key();
}

std::string hex(common::ByteSpan b) {
  return common::hex_encode(b);
}

// y = 2 has no x on the curve.
crypto::Array<32> off_curve() {
  crypto::Array<32> out{};
  out[0] = 2;
  return out;
}

// Base58 writes each leading zero byte as '1'. If that were lost, a 32-byte key would come back as
// 31 bytes and be refused for its length.
TEST(KeysTest, TextFormsRoundTripAndKeepLeadingZeros) {
  ed25519::PublicKey ed = ed_key(7);
  auto ed_back = ed25519::PublicKey::from_base58_string(ed.to_base58_string());
  ASSERT_TRUE(ed_back.has_value());
  EXPECT_EQ(*ed_back, ed);
  const std::string quoted = ed.debug_string();
  EXPECT_EQ(quoted.front(), '"');
  EXPECT_EQ(quoted.back(), '"');
  EXPECT_EQ(quoted.substr(1, quoted.size() - 2), ed.to_base58_string());

  // An X25519 public key takes these 32 bytes as they are, so a leading zero can simply be set. An
  // Ed25519 key must be a curve point, hence the search further down.
  crypto::Array<32> raw = filled(0xAB);
  raw[0] = 0;
  x25519::PublicKey x(raw);
  EXPECT_EQ(x.to_base58_string().front(), '1');
  auto x_back = x25519::PublicKey::from_base58_string(x.to_base58_string());
  ASSERT_TRUE(x_back.has_value());
  EXPECT_EQ(*x_back, x);

  // An Ed25519 key that starts with a zero byte, found by search.
  for (int seed = 0; seed < 4096; ++seed) {
    crypto::Array<32> s{};
    s[0] = static_cast<std::uint8_t>(seed);
    s[1] = static_cast<std::uint8_t>(seed >> 8);
    ed25519::PublicKey k = ed25519::PrivateKey(s).public_key();
    if (k.to_bytes()[0] != 0)
      continue;
    EXPECT_EQ(k.to_base58_string().front(), '1');
    EXPECT_EQ(*ed25519::PublicKey::from_base58_string(k.to_base58_string()), k);
    break;
  }
}

// Reading checks the alphabet first, then the length, and for Ed25519 also that the bytes are a
// curve point. A bad character in front of 31 valid bytes is therefore reported as malformed text,
// not as a wrong length.
TEST(KeysTest, TextReadingRefusals) {
  const std::string b31 = common::base58_encode(common::Bytes(31, 5));
  const std::string b33 = common::base58_encode(common::Bytes(33, 5));
  const std::string off = common::base58_encode(off_curve());

  struct Case {
    std::string text;
    Ed25519RecoveryError::Kind ed_kind;
    std::optional<KeyRecoveryError::Kind> x_kind;  // none: X25519 accepts it
    std::string x_message_prefix;
  };
  const std::string malformed = "the base58 representation of the public key was malformed - ";
  const Case cases[] = {
      {b31, Ed25519RecoveryError::Kind::BytesLengthError,
       KeyRecoveryError::Kind::InvalidSizePublicKey,
       "received public key of invalid size. Got: 31, expected: 32"},
      {b33, Ed25519RecoveryError::Kind::BytesLengthError,
       KeyRecoveryError::Kind::InvalidSizePublicKey,
       "received public key of invalid size. Got: 33, expected: 32"},
      {"", Ed25519RecoveryError::Kind::BytesLengthError,
       KeyRecoveryError::Kind::InvalidSizePublicKey,
       "received public key of invalid size. Got: 0, expected: 32"},
      {"0" + b31, Ed25519RecoveryError::Kind::MalformedPublicKeyString,
       KeyRecoveryError::Kind::MalformedPublicKeyString, malformed},
      {"O" + b31, Ed25519RecoveryError::Kind::MalformedPublicKeyString,
       KeyRecoveryError::Kind::MalformedPublicKeyString, malformed},
      {"I" + b31, Ed25519RecoveryError::Kind::MalformedPublicKeyString,
       KeyRecoveryError::Kind::MalformedPublicKeyString, malformed},
      {"l" + b31, Ed25519RecoveryError::Kind::MalformedPublicKeyString,
       KeyRecoveryError::Kind::MalformedPublicKeyString, malformed},
      {" " + off, Ed25519RecoveryError::Kind::MalformedPublicKeyString,
       KeyRecoveryError::Kind::MalformedPublicKeyString, malformed},
      {off, Ed25519RecoveryError::Kind::MalformedBytes, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ed = ed25519::PublicKey::from_base58_string(c.text);
    ASSERT_FALSE(ed.has_value());
    EXPECT_EQ(ed.error().kind, c.ed_kind);
    if (c.ed_kind == Ed25519RecoveryError::Kind::BytesLengthError) {
      EXPECT_EQ(ed.error().message(), "could not convert slice to array");
    }
    if (c.ed_kind == Ed25519RecoveryError::Kind::MalformedPublicKeyString) {
      // Only the beginning is compared, because the rest comes from the decoder and depends on the
      // character it met.
      EXPECT_TRUE(ed.error().message().starts_with(malformed)) << ed.error().message();
      EXPECT_TRUE(ed.error().source.has_value());
    }
    auto x = x25519::PublicKey::from_base58_string(c.text);
    // X25519 does no curve check, so it accepts the off-curve bytes. The loop must move on here,
    // as there is no error to read below.
    if (!c.x_kind) {
      EXPECT_TRUE(x.has_value());
      continue;
    }
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().kind, *c.x_kind);
    EXPECT_TRUE(x.error().message().starts_with(c.x_message_prefix)) << x.error().message();
  }
}

// Signing uses no randomness, so equal keys and messages give equal signatures, while one changed
// letter makes verification fail.
TEST(KeysTest, SignaturesSignVerifyAndNeedSixtyFourBytes) {
  ed25519::KeyPair pair = ed25519::KeyPair::from_secret(ed25519::PrivateKey(filled(3)), 9);
  EXPECT_EQ(pair.index(), 9u);
  EXPECT_EQ(pair.public_key(), pair.private_key().public_key());
  const auto message = common::as_bytes("handshake");
  ed25519::Signature sig = pair.private_key().sign(message);
  EXPECT_EQ(sig, pair.private_key().sign(message));  // deterministic
  EXPECT_TRUE(pair.public_key().verify(message, sig).has_value());
  EXPECT_FALSE(pair.public_key().verify(common::as_bytes("handshakE"), sig).has_value());

  auto back = ed25519::Signature::from_bytes(sig.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sig);
  // One byte less, one byte more, and none at all are refused by length, whatever the content.
  for (std::size_t len : {63u, 65u, 0u}) {
    auto bad = ed25519::Signature::from_bytes(common::Bytes(len, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Ed25519RecoveryError::Kind::BytesLengthError);
  }

  // RFC 8032 test 1: the seed's public key.
  crypto::Array<32> seed;
  ASSERT_TRUE(common::hex_decode_into(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed));
  EXPECT_EQ(hex(ed25519::PrivateKey(seed).public_key().to_bytes()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The destination address is the public key's bytes, unchanged.
  EXPECT_EQ(ed25519::PrivateKey(seed).public_key().derive_destination_address(),
            ed25519::PrivateKey(seed).public_key().to_bytes());
}

TEST(KeysTest, IdentitySeedDerivation) {
  crypto::Array<32> master;
  for (int i = 0; i < 32; ++i)
    master[i] = static_cast<std::uint8_t>(i);
  // Each call builds new material from the same master key and salt, so the index is the only
  // thing that varies.
  auto derive = [&](std::uint32_t index) {
    DerivationMaterial m(crypto::SecretArray<32>(master), index,
                         crypto::SecretBytes(common::as_bytes("salt")));
    auto seed = m.derive_secret();
    // ASSERT cannot be used here, because it returns without a value and this lambda returns a
    // string.
    EXPECT_TRUE(seed.has_value());
    return hex(seed->span());
  };
  // HKDF-SHA512 computed with python3-cryptography.
  EXPECT_EQ(derive(0), "5d8e89fe1d67977729813923ff1cfa5a99df641e0c6a01b4f0286b622e0534ee");
  EXPECT_EQ(derive(1), "b5e958994aab93505cea6d4fa26149eb589bf926063e4ce4946cf5e1c64501e3");
  // Repeating index 0 after index 1 shows that no state carries over between derivations.
  EXPECT_EQ(derive(0), derive(0));
}

// The sender combines its ephemeral private key with the recipient's public key, and the recipient
// does the reverse. X25519 gives both the same result, so the ephemeral public key is all that has
// to travel with the packet.
TEST(KeysTest, SharedPacketKeyAgreesOnBothSides) {
  TestRng rng(1);
  x25519::KeyPair recipient = x25519::KeyPair::generate(rng);
  auto [ephemeral, key] = new_ephemeral_shared_key(rng, recipient.public_key());
  EXPECT_EQ(recompute_shared_key(ephemeral.public_key(), recipient.private_key()), key);
  // HKDF-BLAKE3 of the X25519 result, no salt or info, 16 bytes.
  auto dh = recipient.private_key().diffie_hellman(ephemeral.public_key());
  auto expected = hkdf::extract_then_expand(std::nullopt, dh.span(), std::nullopt, 16);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(hex(expected->span()), hex(key.span()));
  // HKDF can expand to at most 255 hash outputs. With BLAKE3's 32 bytes that is 8160, so 8161 is
  // refused and 8160 is still accepted.
  EXPECT_FALSE(hkdf::extract_then_expand(std::nullopt, dh.span(), std::nullopt, 8161).has_value());
  EXPECT_TRUE(hkdf::extract_then_expand(std::nullopt, dh.span(), std::nullopt, 8160).has_value());
}

TEST(KeysTest, StreamCipherIsCounterModeFromTheZeroBlock) {
  stream_cipher::Key zero_key;
  // Encrypting zeros exposes the key stream itself, and 32 bytes cover two blocks, so the step of
  // the counter is seen too.
  common::Bytes data(32, 0);
  stream_cipher::encrypt_in_place(zero_key, stream_cipher::zero_iv(), data);
  // AES-128 under the zero key of the blocks 0 and 1.
  EXPECT_EQ(hex(data), "66e94bd4ef8a2c3b884cfa59ca342b2e58e2fccefa7e3061367f1d57a4e7455a");
  // The counter starts again from the same IV, so the same key stream cancels itself out.
  stream_cipher::encrypt_in_place(zero_key, stream_cipher::zero_iv(), data);
  EXPECT_EQ(data, common::Bytes(32, 0));
  // Empty input must be accepted as well.
  common::Bytes empty;
  stream_cipher::encrypt_in_place(zero_key, stream_cipher::zero_iv(), empty);

  TestRng rng(2);
  EXPECT_FALSE(stream_cipher::generate_key(rng) == stream_cipher::generate_key(rng));
  // No generator is passed in, so the nonces do not depend on the seed of the test.
  EXPECT_NE(aead::random_nonce(), aead::random_nonce());
  // BLAKE3 of the empty input.
  EXPECT_EQ(hex(crypto_hash::compute_digest({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Answers from a second, separate reading (tests/mixnet/sphinx/second_reading.py:
// its own base58, X25519 and HMAC-BLAKE3 over b3sum).
TEST(KeysTest, SecondReadingKnownAnswers) {
  // RFC 8032 test 1's public key in the Bitcoin alphabet.
  crypto::Array<32> seed;
  ASSERT_TRUE(common::hex_decode_into(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed));
  ed25519::PublicKey rfc = ed25519::PrivateKey(seed).public_key();
  EXPECT_EQ(rfc.to_base58_string(), "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z");
  EXPECT_EQ(rfc.debug_string(), "\"FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z\"");
  EXPECT_EQ(*ed25519::PublicKey::from_base58_string("FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z"),
            rfc);

  // The shared packet key: the recipient's key pair and then the ephemeral
  // one drawn from TestRng(1), X25519, HKDF-BLAKE3 without salt or info.
  TestRng rng(1);
  // The order of draws is part of the answer: the recipient's pair must come first. An extra draw
  // before either pair, or a change in how TestRng produces bytes, would change both literals
  // below.
  x25519::KeyPair recipient = x25519::KeyPair::generate(rng);
  auto [ephemeral, key] = new_ephemeral_shared_key(rng, recipient.public_key());
  EXPECT_EQ(hex(ephemeral.public_key().to_bytes()),
            "29755c3f48600c015871fbe0db51ea58a2e7bad260d56239375c901551886675");
  EXPECT_EQ(hex(key.span()), "e5f40f02603db5fc4a98e27c21e41280");

  // The counter wraps within the last 8 bytes; the first 8 stay as they are.
  stream_cipher::Key zero_key;
  // The first block uses this IV as it is. For the second, the low half goes from all FF to zero
  // and the carry is dropped. A counter over all 16 bytes would instead turn the last AB into AC
  // and give a different second block.
  stream_cipher::Iv iv;
  std::fill_n(iv.begin(), 8, 0xAB);
  std::fill_n(iv.begin() + 8, 8, 0xFF);
  // Two blocks are needed, since the wrap first shows in the second one.
  common::Bytes data(32, 0);
  stream_cipher::encrypt_in_place(zero_key, iv, data);
  EXPECT_EQ(hex(data), "417a16f8987f2960f67f1382203d383d8af732b175fe3651794e0321ef9efc67");
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
