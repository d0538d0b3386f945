// The records' JSON forms and binary readers: exact shapes, round trips and the
// malformed inputs every reader refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "ecash/ecash.h"

namespace tolvenmark::ecash {
namespace {

using common::JsonError;

// Round-trips and damages the library's records in three encodings: JSON text, the signers'
// little-endian binary form and a big-endian binary form. Small builders supply fixed signatures,
// keys and wallets; their points are arbitrary multiples rather than real signatures, which is
// enough because these readers check encoding and ranges, not whether a signature holds. The
// writer tests pin exact text and key order. The reader tests feed written output back, then
// change one thing at a time and compare the error's kind, field or expected text.
const GroupParameters& grp() {
  return ecash_group_parameters();
}

// h and s are different multiples of different points, so a writer or reader that swapped them
// would be noticed.
Signature sample_signature() {
  return Signature{grp().g1() * Scalar::from_u64(5), grp().delta() * Scalar::from_u64(6)};
}

std::string hex_g1(const G1& p) {
  return common::hex_encode(p.to_compressed());
}

VerificationKeyAuth sample_key(std::size_t n, std::size_t m) {
  VerificationKeyAuth vk{grp().g2() * Scalar::from_u64(3), {}, {}};
  for (std::size_t i = 0; i < n; ++i)
    vk.beta_g1.push_back(grp().g1() * Scalar::from_u64(i + 7));
  for (std::size_t i = 0; i < m; ++i)
    vk.beta_g2.push_back(grp().g2() * Scalar::from_u64(i + 7));
  return vk;
}

Wallet sample_wallet() {
  return Wallet{WalletSignatures(sample_signature(), Scalar::from_u64(0xabcdef), 1773100800, 1), 4};
}

TEST(JsonWriteTest, SignatureIsCompactWithHThenS) {
  const Signature sig = sample_signature();
  EXPECT_EQ(to_json_text(sig), "{\"h\":\"" + hex_g1(sig.h) + "\",\"s\":\"" + hex_g1(sig.s) + "\"}");
  EXPECT_EQ(hex_g1(sig.h).size(), 96u);
}

TEST(JsonWriteTest, NestedRecordsKeepTheirKeyOrder) {
  const Wallet wallet = sample_wallet();
  const std::string text = to_json_text(wallet);
  // 0xabcdef gives the bytes ef cd ab followed by 29 zero bytes, hence the 58 zero digits below.
  const std::string v_hex = common::hex_encode(Scalar::from_u64(0xabcdef).to_bytes());
  // A scalar's hex is its little-endian bytes.
  EXPECT_EQ(v_hex, "efcdab" + std::string(58, '0'));
  // The signature's own text is embedded unchanged, and the expiry and type are bare numbers;
  // tickets_spent stays outside signatures because it belongs to the wallet.
  EXPECT_EQ(text, "{\"signatures\":{\"sig\":" + to_json_text(wallet.signatures.sig()) +
                      ",\"v\":\"" + v_hex +
                      "\",\"expiration_date_timestamp\":1773100800,\"t_type\":1},"
                      "\"tickets_spent\":4}");

  const auto keys = generate_keypair_user();
  const Json pair = to_json(keys);
  std::vector<std::string> order;
  // Iteration follows insertion order. Sorted keys would put public_key first, so this also shows
  // that the JSON type does not sort.
  for (const auto& [k, v] : pair.items())
    order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"secret_key", "public_key"}));
}

TEST(JsonWriteTest, PaymentAndRequestKeyOrder) {
  // An otherwise default payment is enough, since names and order do not depend on the values.
  Payment payment;
  payment.omega.push_back(sample_signature());
  std::vector<std::string> keys;
  const Json json = to_json(payment);
  for (const auto& [k, v] : json.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kappa", "kappa_e", "sig", "sig_exp", "kappa_k",
                                            "omega", "ss", "tt", "aa", "spend_value", "cc",
                                            "t_type", "zk_proof"}));
  keys.clear();
  for (const auto& [k, v] : json["zk_proof"].items())
    keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"challenge", "response_r", "response_r_e", "responses_r_k",
                                      "responses_l", "responses_o_a", "response_o_c",
                                      "responses_mu", "responses_o_mu", "responses_attributes"}));
  keys.clear();
  const Json req = to_json(WithdrawalRequest{});
  for (const auto& [k, v] : req.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"joined_commitment_hash", "joined_commitment",
                                            "private_attributes_commitments", "zk_proof"}));
  EXPECT_EQ(req["zk_proof"].size(), 4u);
}

TEST(JsonReadTest, RecordsRoundTrip) {
  const auto keys = generate_keypair_user();
  const auto back_keys = from_json_text<KeyPairUser>(to_json_text(keys));
  ASSERT_TRUE(back_keys.has_value());
  EXPECT_EQ(back_keys->secret_key, keys.secret_key);
  EXPECT_EQ(back_keys->public_key, keys.public_key);

  const Wallet wallet = sample_wallet();
  const auto back_wallet = from_json_text<Wallet>(to_json_text(wallet));
  ASSERT_TRUE(back_wallet.has_value());
  // Wallets are compared through their fixed bytes, which cover the signature, v, expiry, type and
  // spent count.
  EXPECT_EQ(back_wallet->to_bytes(), wallet.to_bytes());

  const auto vk = sample_key(4, 4);
  EXPECT_EQ(*from_json_text<VerificationKeyAuth>(to_json_text(vk)), vk);
  const BlindedSignature blinded{grp().g1(), grp().delta()};
  EXPECT_EQ(*from_json_text<BlindedSignature>(to_json_text(blinded)), blinded);
  const std::vector<Signature> list{sample_signature(), Signature{grp().g1(), grp().g1()}};
  const std::string list_text = to_json_text(to_json(std::span<const Signature>(list)));
  auto doc = common::JsonDocument::parse(list_text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*list_from_json<Signature>(doc->root()), list);
  // Unequal beta lists are a valid JSON key, though not a valid byte-form key.
  EXPECT_EQ(*from_json_text<VerificationKeyAuth>(to_json_text(sample_key(2, 3))), sample_key(2, 3));
}

TEST(JsonReadTest, ObjectAndArrayForms) {
  const Signature sig = sample_signature();
  const std::string h = "\"" + hex_g1(sig.h) + "\"";
  const std::string s = "\"" + hex_g1(sig.s) + "\"";
  // An array is read by position, h before s. An object is read by name, so the order is free and
  // the unknown key note is skipped together with its nested value.
  EXPECT_EQ(*from_json_text<Signature>("[" + h + "," + s + "]"), sig);
  EXPECT_EQ(*from_json_text<Signature>("{\"s\":" + s + ",\"note\":[1,{}],\"h\":" + h + "}"), sig);

  struct Case {
    std::string text;
    JsonError::Kind kind;
    std::string expected;
  };
  // Length and type errors say what was expected; missing and repeated fields leave that text
  // empty, and the field's name tells them apart. The repeated h is refused although both copies
  // are equal.
  const Case cases[] = {
      {"[" + h + "]", JsonError::Kind::kInvalidLength, "struct Signature with 2 elements"},
      {"[" + h + "," + s + "," + s + "]", JsonError::Kind::kInvalidLength,
       "struct Signature with 2 elements"},
      {"5", JsonError::Kind::kInvalidType, "struct Signature"},
      {"{\"h\":" + h + "}", JsonError::Kind::kMissingField, ""},
      {"{\"h\":" + h + ",\"s\":" + s + ",\"h\":" + h + "}", JsonError::Kind::kDuplicateField, ""},
  };
  for (const Case& c : cases) {
    const auto e = from_json_text<Signature>(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error().kind, c.kind) << c.text;
    EXPECT_EQ(e.error().expected, c.expected) << c.text;
  }
  EXPECT_EQ(from_json_text<Signature>("{\"h\":" + h + "}").error().field, "s");
}

TEST(JsonReadTest, PurseWalletSkipsUnknownKeysAndRefusesRepeatedFields) {
  const Json wallet = to_json(sample_wallet());
  const std::string inner = to_json_text(wallet["signatures"]);
  // note appears twice with different types and is still accepted: repetition is an error for the
  // record's own fields, not for keys it skips.
  EXPECT_TRUE(from_json_text<Wallet>("{\"signatures\":" + inner +
                                     ",\"note\":\"x\",\"note\":1,\"tickets_spent\":4}")
                  .has_value());
  const auto dup = from_json_text<Wallet>("{\"signatures\":" + inner +
                                          ",\"tickets_spent\":4,\"tickets_spent\":5}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, JsonError::Kind::kDuplicateField);
  EXPECT_EQ(dup.error().field, "tickets_spent");
  const auto short_array = from_json_text<Wallet>("[" + inner + "]");
  EXPECT_EQ(short_array.error().expected, "struct Wallet with 2 elements");
}

TEST(JsonReadTest, HexGroupValues) {
  const std::string good = hex_g1(sample_signature().h);
  std::string upper = good;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(c));
  const auto pk = [](const std::string& value) {
    return from_json_text<PublicKeyUser>("{\"pk\":" + value + "}");
  };
  EXPECT_EQ(pk("\"" + upper + "\"")->pk, sample_signature().h);

  struct Case {
    std::string value;
    JsonError::Kind kind;
    std::string expected;
  };
  // 95 digits are odd, and 94 are even but one byte short of the 48 a G1 point needs; both give
  // the same expectation. The zz case keeps all 96 characters, so it is the character check that
  // refuses it.
  const Case cases[] = {
      {"\"" + good.substr(0, 95) + "\"", JsonError::Kind::kInvalidLength,
       "an even number of hex digits"},
      {"\"" + good.substr(0, 94) + "\"", JsonError::Kind::kInvalidLength,
       "an even number of hex digits"},
      {"\"zz" + good.substr(2) + "\"", JsonError::Kind::kInvalidValue,
       "a sequence of hex digits (0-9,a-f,A-F)"},
      {"12", JsonError::Kind::kInvalidType, "a string of length 96"},
  };
  for (const Case& c : cases) {
    const auto e = pk(c.value);
    ASSERT_FALSE(e.has_value()) << c.value;
    EXPECT_EQ(e.error().kind, c.kind) << c.value;
    EXPECT_EQ(e.error().expected, c.expected) << c.value;
  }
  // The same hex form carries secret keys, so the message shows a placeholder and must not repeat
  // the input.
  const std::string bad_char_text = pk("\"zz" + good.substr(2) + "\"").error().message();
  EXPECT_NE(bad_char_text.find("<potentially secret hex string>"), std::string::npos);
  EXPECT_EQ(bad_char_text.find("zz"), std::string::npos);

  // Right length, not a point; right length, not a canonical scalar.
  EXPECT_EQ(pk("\"" + std::string(96, '0') + "\"").error().text, kBadGroupElement);
  // 64 f digits make 2^256 - 1, a complete 32-byte value that is above the group order.
  const auto sk = from_json_text<SecretKeyUser>("{\"sk\":\"" + std::string(64, 'f') + "\"}");
  EXPECT_EQ(sk.error().text, kBadScalar);
  EXPECT_EQ(from_json_text<SecretKeyUser>("{\"sk\":5}").error().expected, "a string of length 64");
  // alpha is a 96-byte G2 point, hence 192 digits; its bad type is reported before the absent beta
  // lists.
  EXPECT_EQ(from_json_text<VerificationKeyAuth>("{\"alpha\":5}").error().expected,
            "a string of length 192");
}

TEST(JsonReadTest, IntegerRanges) {
  const std::string sig = to_json_text(sample_signature());
  const std::string v = "\"" + std::string(64, '0') + "\"";
  const auto sigs = [&](const std::string& exp, const std::string& type) {
    return from_json_text<WalletSignatures>("{\"sig\":" + sig + ",\"v\":" + v +
                                            ",\"expiration_date_timestamp\":" + exp +
                                            ",\"t_type\":" + type + "}");
  };
  // 4294967295 and 255 are the largest 32-bit and 8-bit values. One above either is refused rather
  // than wrapped, so 256 does not become type 0.
  EXPECT_TRUE(sigs("4294967295", "255").has_value());
  EXPECT_FALSE(sigs("4294967296", "1").has_value());
  EXPECT_FALSE(sigs("-1", "1").has_value());
  EXPECT_FALSE(sigs("1", "256").has_value());
  EXPECT_FALSE(sigs("1.5", "1").has_value());
  // 2^64 - 1 has no exact double, so this also shows that the number is read as an integer.
  const auto coin = from_json_text<AnnotatedCoinIndexSignature>("{\"signature\":" + sig +
                                                                ",\"index\":18446744073709551615}");
  ASSERT_TRUE(coin.has_value());
  EXPECT_EQ(coin->index, UINT64_MAX);
  const auto date = from_json_text<AnnotatedExpirationDateSignature>("[" + sig + ",7,8]");
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(date->spending_timestamp, 8u);
  EXPECT_EQ(from_json_text<AnnotatedExpirationDateSignature>("[" + sig + ",7]").error().expected,
            "struct AnnotatedExpirationDateSignature with 3 elements");
}

TEST(BinaryReadTest, SignerRecordsInLittleEndian) {
  using common::ByteOrder;
  const auto vk = sample_key(2, 3);
  const auto vk_bytes = common::encode(
      ByteOrder::kLittle, [&](common::CodecWriter& w) { write_verification_key(w, vk); });
  // alpha takes 1 + 96 bytes, and each list has its own count byte before entries of 49 or 97
  // bytes. That is why 2 and 3 entries can be read back here, unlike in the key's own byte form.
  EXPECT_EQ(vk_bytes.size(), 97u + 1 + 49 * 2 + 1 + 97 * 3);
  EXPECT_EQ(*verification_key_from_binary_le(vk_bytes), vk);

  // 65536 does not fit 16 bits and takes the marker 252 plus four bytes; 7 fits in a single byte,
  // which gives the 5 + 1 after the 98-byte signature.
  const AnnotatedExpirationDateSignature date{sample_signature(), 65536, 7};
  const auto date_bytes = common::encode(ByteOrder::kLittle, [&](common::CodecWriter& w) {
    write_annotated_expiration_date_signature(w, date);
  });
  ASSERT_EQ(date_bytes.size(), 98u + 5 + 1);
  const std::uint8_t le_65536[] = {252, 0x00, 0x00, 0x01, 0x00};
  EXPECT_TRUE(std::equal(le_65536, le_65536 + 5, date_bytes.begin() + 98));
  EXPECT_EQ(*annotated_expiration_date_signature_from_binary_le(date_bytes), date);

  const AnnotatedCoinIndexSignature coin{sample_signature(), 300};
  const auto coin_bytes = common::encode(ByteOrder::kLittle, [&](common::CodecWriter& w) {
    write_annotated_coin_index_signature(w, coin);
  });
  EXPECT_EQ(coin_bytes.size(), 98u + 3);
  EXPECT_EQ(*annotated_coin_index_signature_from_binary_le(coin_bytes), coin);
  EXPECT_EQ(*signature_from_binary_le(sample_signature().to_bytes()), sample_signature());

  // Truncated, trailing, and a u32 field above its range.
  auto truncated = coin_bytes;
  // Cutting one byte ends the input inside the index. The extra zero further down must also fail:
  // the reader has to use up the whole input.
  truncated.pop_back();
  EXPECT_EQ(annotated_coin_index_signature_from_binary_le(truncated).error().kind,
            CompactEcashError::Kind::BinaryDeserialisationFailure);
  auto trailing = coin_bytes;
  trailing.push_back(0);
  EXPECT_FALSE(annotated_coin_index_signature_from_binary_le(trailing).has_value());
  auto wide = common::encode(ByteOrder::kLittle, [&](common::CodecWriter& w) {
    write_signature(w, sample_signature());
    // 2^32 is one above the largest 32-bit timestamp, and the reader refuses it rather than
    // keeping its low 32 bits, which would be 0.
    w.write_u64(std::uint64_t(1) << 32);
    w.write_u32(1);
  });
  EXPECT_FALSE(annotated_expiration_date_signature_from_binary_le(wide).has_value());
  auto marker = coin_bytes;
  // Byte 98 is the first after the signature and announces the width of the index; 254 is not a
  // width this field accepts.
  marker[98] = 254;
  EXPECT_FALSE(annotated_coin_index_signature_from_binary_le(marker).has_value());
}

TEST(BinaryReadTest, SecretKeyUserOfTicketBooks) {
  const auto keys = generate_keypair_user();
  const auto bytes = common::encode(common::ByteOrder::kBig, [&](common::CodecWriter& w) {
    write_secret_key_user(w, keys.secret_key);
  });
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], 32);
  common::CodecReader reader(common::ByteOrder::kBig, bytes);
  EXPECT_EQ(*read_secret_key_user(reader), keys.secret_key);
}

TEST(BinaryReadTest, WalletSignaturesInBigEndian) {
  const WalletSignatures sigs(sample_signature(), Scalar::from_u64(77), 65536, 2);
  const auto bytes = sigs.to_bytes();
  ASSERT_EQ(bytes.size(), 98u + 33 + 5 + 1);
  const std::uint8_t be_65536[] = {252, 0x00, 0x01, 0x00, 0x00};
  // The expiry follows 98 bytes of signature and 33 of v, so its marker is at 131; the four bytes
  // after 252 are the reverse of the little-endian form.
  EXPECT_TRUE(std::equal(be_65536, be_65536 + 5, bytes.begin() + 131));
  const auto back = WalletSignatures::try_from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_fixed_bytes(), sigs.to_fixed_bytes());
  // 100 bytes hold the signature, the length byte of v and one byte of v, so the input ends inside
  // the scalar.
  const auto e = WalletSignatures::try_from_bytes(common::ByteSpan(bytes).first(100)).error();
  EXPECT_EQ(e.message(), "failed to deserialise WalletSignatures: unexpected end of input");
  EXPECT_TRUE(e.source.has_value());
}

}  // namespace
}  // namespace tolvenmark::ecash
