/*
 * Seals text with encrypt, reads the resulting JSON back through the parse helper and opens it
 * with decrypt, checking the layout, the round trip and the errors for damaged input. The envelope
 * holds base64 text for a 12-byte nonce and for the ciphertext with its 16-byte tag at the end.
 * Damage is applied to copies of one good envelope, so a refusal can be traced to a single change.
 */
#include "wallet/envelope.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "crypto/aes.h"

namespace tolvenmark::wallet {
namespace {

Key key_of(std::uint8_t b) {
  common::Bytes bytes(32, b);
  return Key(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// Syntax errors and envelope errors both come back as JsonError, so callers need not know which
// stage refused. The document ends with this function, so the envelope must own its strings.
std::expected<EncEnvelope, common::JsonError> parse(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(doc.error());
  return read_envelope(doc->root());
}

TEST(Envelope, KnownAnswerAndCompactLayout) {
  // AES-256-GCM of the NIST/McGrew–Viega test case 14: zero key, zero nonce,
  // 16 zero bytes.
  Key zero = key_of(0);
  // Sixteen 'A' characters decode to the 12 zero bytes that seal gets as its nonce, so decrypt
  // must rebuild the same nonce from the text.
  std::string text = R"({"v":1,"alg":"aes-256-gcm","nonce":"AAAAAAAAAAAAAAAA","ct":")" +
                     common::base64_encode(crypto::aes256_gcm::seal(
                         zero.span(), crypto::Array<12>{}, common::Bytes(16, 0))) +
                     R"("})";
  auto opened = decrypt(zero, *parse(text));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), std::string(16, '\0'));
  EXPECT_EQ(common::base64_encode(
                crypto::aes256_gcm::seal(zero.span(), crypto::Array<12>{}, common::Bytes(16, 0))),
            common::base64_encode(common::Bytes{0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e,
                                                0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18,
                                                0xd0, 0xd1, 0xc8, 0xa7, 0x99, 0x99, 0x6b, 0xf0,
                                                0x26, 0x5b, 0x98, 0xb5, 0xd4, 0x8a, 0xb9, 0x19}));

  Key k = key_of(7);
  auto sealed = encrypt(k, common::as_bytes("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find(' '), std::string::npos);
  EXPECT_EQ(sealed->back(), '}');
  // rfind with position 0 can match only at the start, so this pins the member order and the exact
  // prefix.
  EXPECT_EQ(sealed->rfind(R"({"v":1,"alg":"aes-256-gcm","nonce":")", 0), 0u);
  auto env = parse(*sealed);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->nonce.size(), 16u);
  EXPECT_EQ(common::base64_decode(env->ct)->size(), 5u + 16u);
  EXPECT_EQ(decrypt(k, *env)->view(), "hello");
}

TEST(Envelope, FreshNoncePerSealAndEmptyPlaintext) {
  Key k = key_of(1);
  auto a = parse(*encrypt(k, common::as_bytes("same")));
  auto b = parse(*encrypt(k, common::as_bytes("same")));
  // GCM loses its protection when a nonce repeats under one key, so sealing the same text twice
  // must give different nonces.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ct, b->ct);
  EXPECT_EQ(decrypt(k, *a)->view(), "same");
  EXPECT_EQ(decrypt(k, *b)->view(), "same");
  auto empty = parse(*encrypt(k, {}));
  // Empty text still yields the 16-byte tag, and 16 bytes take 24 base64 characters.
  EXPECT_EQ(empty->ct.size(), 24u);
  EXPECT_TRUE(decrypt(k, *empty)->empty());
}

TEST(Envelope, DamageIsRefused) {
  Key k = key_of(2);
  EncEnvelope good = *parse(*encrypt(k, common::as_bytes("secret text")));
  auto flip = [&](std::size_t byte) {
    EncEnvelope e = good;
    // The bit is flipped in the decoded bytes and the result encoded again, so the base64 stays
    // valid and the refusal comes from authentication.
    auto ct = *common::base64_decode(e.ct);
    ct[byte] ^= 0x01;
    e.ct = common::base64_encode(ct);
    return e;
  };
  EncEnvelope nonce12 = good;
  // Eight bytes encode to 12 characters; the nonce length that counts is the decoded one.
  nonce12.nonce = common::base64_encode(common::Bytes(8, 0));
  EncEnvelope spaced = good;
  spaced.nonce = " \n" + good.nonce + "\t";
  spaced.ct = good.ct + "\n";
  const std::string kTampered = "wallet decryption failed (wrong key or tampered file)";
  EXPECT_EQ(decrypt(k, flip(0)).error().message(), kTampered);        // ciphertext
  // The 11 text bytes occupy 0 to 10 and the tag 11 to 26, so this hits the last tag byte.
  EXPECT_EQ(decrypt(k, flip(11 + 15)).error().message(), kTampered);  // tag
  EXPECT_EQ(decrypt(key_of(3), good).error().message(), kTampered);
  EXPECT_EQ(decrypt(k, nonce12).error().kind, WalletError::Kind::kBadNonce);
  EXPECT_EQ(decrypt(k, spaced)->view(), "secret text");
  spaced.nonce = "\u3000" + good.nonce + "\u00a0";
  spaced.ct = "\u2028" + good.ct;
  auto unicode_spaced = decrypt(k, spaced);
  ASSERT_TRUE(unicode_spaced) << unicode_spaced.error().message();
  EXPECT_EQ(unicode_spaced->view(), "secret text");
  // Padding must be canonical: non-zero trailing bits are refused.
  EncEnvelope trailing = good;
  // 'B' has the value 1, so the four bits left over after the first byte are 0001 instead of zero.
  trailing.ct = "AB==";
  EXPECT_EQ(decrypt(k, trailing).error().kind, WalletError::Kind::kDecode);
  EncEnvelope unpadded = good;
  unpadded.nonce = good.nonce;
  // The 11 + 16 = 27 bytes encode to 36 characters without padding, so here the last symbol is
  // dropped and 35 remain.
  unpadded.ct = good.ct.substr(
      0, good.ct.find('=') == std::string::npos ? good.ct.size() - 1 : good.ct.find('='));
  EXPECT_FALSE(decrypt(k, unpadded));

  // Not UTF-8 inside.
  auto raw = *encrypt(k, common::Bytes{0xff, 0xfe});
  EXPECT_EQ(decrypt(k, *parse(raw)).error().kind, WalletError::Kind::kDecode);
}

TEST(Envelope, ReadingMembers) {
  Key k = key_of(4);
  EncEnvelope good = *parse(*encrypt(k, common::as_bytes("x")));
  // Another version, another algorithm name and an unknown member must not stop an otherwise
  // unchanged envelope from opening.
  std::string v2 = R"({"v":2,"alg":"other","nonce":")" + good.nonce + R"(","ct":")" + good.ct +
                   R"(","extra":true})";
  EXPECT_EQ(decrypt(k, *parse(v2))->view(), "x");
  auto missing = parse(R"({"v":1,"alg":"aes-256-gcm","nonce":"AAAAAAAAAAAAAAAA"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, common::JsonError::Kind::kMissingField);
  EXPECT_EQ(missing.error().field, "ct");
  // A repeated member is refused even when both values agree.
  EXPECT_FALSE(parse(R"({"v":1,"v":1,"alg":"a","nonce":"","ct":""})"));
  EXPECT_FALSE(parse(R"({"v":-1,"alg":"a","nonce":"","ct":""})"));
}

}  // namespace
}  // namespace tolvenmark::wallet
