// The signer-data envelopes around the e-cash records.
#include "mixnet/directory_api/models/signer_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "ecash/records.h"
#include "mixnet/directory_api/models/models.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::JsonError;
using Json = nlohmann::ordered_json;
using Kind = JsonError::Kind;
using ::testing::HasSubstr;

// Uses the generators and a doubling so that the points are real group elements the decoders
// accept. The two G1 entries differ, so swapping them would break an equality check.
ecash::VerificationKeyAuth key() {
  auto g1 = ecash::G1::generator();
  auto g2 = ecash::G2::generator();
  return ecash::VerificationKeyAuth{g2, {g1, g1.dbl()}, {g2}};
}

// The two points differ on purpose: a reader that swapped them would produce a signature unequal
// to this one.
ecash::Signature signature() {
  auto g1 = ecash::G1::generator();
  return ecash::Signature{g1, g1.dbl()};
}

Json coin_signature_json(std::uint64_t index) {
  return Json{{"signature", ecash::to_json(signature())}, {"index", index}};
}

// The timestamps are midnight UTC on 2025-02-28 and on 2025-02-13, fifteen days earlier. As they
// are unequal, mixing up the two fields would show.
Json date_signature_json() {
  return Json{{"signature", ecash::to_json(signature())},
              {"expiration_timestamp", 1740700800},
              {"spending_timestamp", 1739404800}};
}

// In JSON the key is wrapped in an envelope with one named field, while the binary form has no
// envelope bytes at all.
TEST(VerificationKeyResponse, JsonAndBinary) {
  // The unknown member comes before `key`, so the reader has to step over it and go on, not stop
  // at the first name it does not know.
  Json j = {{"unknown", true}, {"key", ecash::to_json(key())}};
  auto got = decode_json<VerificationKeyResponse>(j.dump());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->key, key());

  EXPECT_THAT(
      decode_json<VerificationKeyResponse>(std::string_view(R"({"other": 1})")).error().message(),
      HasSubstr("missing field `key`"));
  // An array selects the positional form, so the message speaks of a missing element and not of a
  // missing field.
  EXPECT_THAT(decode_json<VerificationKeyResponse>(std::string_view("[]")).error().message(),
              HasSubstr("struct VerificationKeyResponse with 1 element"));

  // The binary body is exactly the key's own binary form.
  common::Bytes bytes;
  common::CodecWriter w(common::ByteOrder::kLittle, bytes);
  ecash::write_verification_key(w, key());
  EXPECT_EQ(decode_binary<VerificationKeyResponse>(bytes)->key, key());
  // One byte beyond the key is enough for a refusal: the decoder has to use up the whole body.
  bytes.push_back(0);
  EXPECT_FALSE(decode_binary<VerificationKeyResponse>(bytes).has_value());
}

// The epoch here is a 64-bit number. 4294967296 is 2^32, which would come out as 0 if either
// reader cut it to 32 bits.
TEST(AggregatedCoinIndicesSignatureResponse, JsonAndBinary) {
  // The inner braces become a JSON array because their elements are objects; the library builds an
  // object from braces only when each element is a pair that starts with a string.
  Json j = {{"epoch_id", 4294967296ULL},
            {"signatures", {coin_signature_json(0), coin_signature_json(1)}}};
  auto got = decode_json<AggregatedCoinIndicesSignatureResponse>(j.dump());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->epoch_id, 4294967296ULL);
  ASSERT_EQ(got->signatures.size(), 2u);
  EXPECT_EQ(got->signatures[1].index, 1u);
  EXPECT_EQ(got->signatures[0].signature, signature());

  // The 5 is accepted as the epoch, then the array ends before the signatures, so the error
  // records a length of 1.
  auto short_form = decode_json<AggregatedCoinIndicesSignatureResponse>(std::string_view("[5]"));
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error().kind, Kind::kInvalidLength);
  EXPECT_EQ(short_form.error().length, 1u);

  Json bad_signature = j;
  // An unreadable signature inside one list entry makes the whole response fail; the entry is not
  // dropped while the other is kept.
  bad_signature["signatures"][0]["signature"] = "zz";
  EXPECT_FALSE(
      decode_json<AggregatedCoinIndicesSignatureResponse>(bad_signature.dump()).has_value());

  common::Bytes bytes;
  common::CodecWriter w(common::ByteOrder::kLittle, bytes);
  // The write order is the binary layout: 64-bit epoch, number of signatures, then each signature
  // together with its index.
  w.write_u64(4294967296ULL);
  w.write_length(1);
  ecash::write_annotated_coin_index_signature(w, {signature(), 9});
  auto binary = decode_binary<AggregatedCoinIndicesSignatureResponse>(bytes);
  ASSERT_TRUE(binary.has_value()) << binary.error().message();
  EXPECT_EQ(binary->epoch_id, 4294967296ULL);
  EXPECT_EQ(binary->signatures[0].index, 9u);
}

TEST(AggregatedExpirationDateSignatureResponse, DatesAndSignatures) {
  struct Case {
    Json date;
    bool ok;
  };
  // The refused dates are a day February does not have, a month without its leading zero, a date
  // with a time attached, and a JSON number where text is required.
  const Case cases[] = {
      {"2025-02-28", true}, {"2025-02-30", false},
      {"2025-2-28", false}, {"2025-02-28T00:00:00Z", false},
      {20250228, false},
  };
  for (const auto& c : cases) {
    // The signature list is empty in each of these bodies, so the date alone decides the outcome,
    // and an empty list proves acceptable.
    Json j = {{"epoch_id", 3}, {"expiration_date", c.date}, {"signatures", Json::array()}};
    auto got = decode_json<AggregatedExpirationDateSignatureResponse>(j.dump());
    EXPECT_EQ(got.has_value(), c.ok) << c.date.dump();
    if (got) {
      EXPECT_EQ(got->expiration_date, (CalendarDate{2025, 2, 28}));
      EXPECT_TRUE(got->signatures.empty());
    }
  }

  Json j = {{"epoch_id", 4294967296ULL},
            {"expiration_date", "2025-02-28"},
            {"signatures", {date_signature_json()}}};
  auto got = decode_json<AggregatedExpirationDateSignatureResponse>(j.dump());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->signatures[0].expiration_timestamp, 1740700800u);

  common::Bytes bytes;
  common::CodecWriter w(common::ByteOrder::kLittle, bytes);
  w.write_u64(7);
  // The date travels as text with its length in front, between the epoch and the signature count.
  // 1741305600 below is midnight UTC on that same day, and 1740096000 is fourteen days earlier.
  w.write_string("2025-03-07");
  w.write_length(1);
  ecash::write_annotated_expiration_date_signature(w, {signature(), 1741305600, 1740096000});
  auto binary = decode_binary<AggregatedExpirationDateSignatureResponse>(bytes);
  ASSERT_TRUE(binary.has_value()) << binary.error().message();
  EXPECT_EQ(binary->expiration_date, (CalendarDate{2025, 3, 7}));
  EXPECT_EQ(binary->signatures[0].spending_timestamp, 1740096000u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
