// The words each record puts into the JSON reader's type and length errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mixnet/directory_api/models/models.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::JsonError;
using Kind = JsonError::Kind;
using ::testing::HasSubstr;

using Reader = std::function<std::expected<void, JsonError>(std::string_view)>;

// Hides the record type behind one function signature, so records of different types can share a
// table. The value read is dropped and just the error survives, which is what these tests look at.
// A parse failure would come back the same way, so bodies must be well-formed JSON for the error
// to be the record's own.
template <typename T>
Reader reader() {
  return [](std::string_view body) -> std::expected<void, JsonError> {
    auto doc = common::JsonDocument::parse(
        body, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
    if (!doc)
      return std::unexpected(doc.error());
    auto got = T::from_json(doc->root());
    if (!got)
      return std::unexpected(got.error());
    return {};
  };
}

// Two bodies drive each record: a string, which no record here accepts, for the type error, and an
// empty array for the length error.
TEST(ExpectingTexts, TypeAndLengthErrorsNameTheRecord) {
  struct Case {
    const char* record;
    Reader read;
    std::string type_text;
    // The empty positional form and the length error it gives; none when the
    // record has no positional form.
    std::optional<std::string> length_error;
  };
  // The count in a length text is the number of elements in the record's positional form, so
  // adding or removing such a field means changing its row. A count of one is written as "1
  // element", without the plural.
  const Case cases[] = {
      {"PaginatedCachedNodesResponseV2", reader<PaginatedCachedNodesResponseV2>(),
       "struct PaginatedCachedNodesResponseV2",
       "invalid length 0, expected struct PaginatedCachedNodesResponseV2 with 2 elements"},
      {"PaginatedResponse", reader<PaginatedResponse>(), "struct PaginatedResponse",
       "invalid length 0, expected struct PaginatedResponse with 2 elements"},
      {"Pagination", reader<Pagination>(), "struct Pagination",
       "invalid length 0, expected struct Pagination with 3 elements"},
      {"NodesResponseMetadata", reader<NodesResponseMetadata>(), "struct NodesResponseMetadata",
       "invalid length 0, expected struct NodesResponseMetadata with 4 elements"},
      {"SkimmedNodeV1", reader<SkimmedNodeV1>(), "struct SkimmedNodeV1",
       "invalid length 0, expected struct SkimmedNodeV1 with 9 elements"},
      {"BasicEntryInformation", reader<BasicEntryInformation>(), "struct BasicEntryInformation",
       "invalid length 0, expected struct BasicEntryInformation with 3 elements"},
      {"DeclaredRolesV1", reader<DeclaredRolesV1>(), "struct DeclaredRolesV1",
       "invalid length 0, expected struct DeclaredRolesV1 with 4 elements"},
      // The epoch id has a default, so the empty array fails one element later.
      {"RewardedSetResponse", reader<RewardedSetResponse>(), "struct RewardedSetResponse",
       "invalid length 1, expected struct RewardedSetResponse with 7 elements"},
      {"KeyRotationInfoResponse", reader<KeyRotationInfoResponse>(),
       "struct KeyRotationInfoResponse", std::nullopt},
      {"KeyRotationProgressInfo", reader<KeyRotationProgressInfo>(),
       "struct KeyRotationProgressInfo",
       "invalid length 0, expected struct KeyRotationProgressInfo with 3 elements"},
      {"VerificationKeyResponse", reader<VerificationKeyResponse>(),
       "struct VerificationKeyResponse",
       "invalid length 0, expected struct VerificationKeyResponse with 1 element"},
      {"AggregatedCoinIndicesSignatureResponse", reader<AggregatedCoinIndicesSignatureResponse>(),
       "struct AggregatedCoinIndicesSignatureResponse",
       "invalid length 0, expected struct AggregatedCoinIndicesSignatureResponse with 2 elements"},
      {"AggregatedExpirationDateSignatureResponse",
       reader<AggregatedExpirationDateSignatureResponse>(),
       "struct AggregatedExpirationDateSignatureResponse",
       "invalid length 0, expected struct AggregatedExpirationDateSignatureResponse with 3 "
       "elements"},
  };
  for (const Case& c : cases) {
    // The assertions below are shared by all rows, so the trace is what names the record when one
    // fails.
    SCOPED_TRACE(c.record);
    auto typed = c.read(R"("text")");
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().kind, Kind::kInvalidType);
    EXPECT_THAT(typed.error().message(), HasSubstr("expected " + c.type_text));
    // The element count belongs to length errors alone. Without this check a type error that also
    // carried the count would pass the substring match above.
    EXPECT_THAT(typed.error().message(), ::testing::Not(HasSubstr(c.type_text + " with")));

    auto empty = c.read("[]");
    ASSERT_FALSE(empty.has_value());
    if (c.length_error) {
      EXPECT_EQ(empty.error().kind, Kind::kInvalidLength);
      EXPECT_THAT(empty.error().message(), HasSubstr(*c.length_error));
    } else {
      // A record without a positional form sees an array as the wrong type, however many elements
      // it has.
      EXPECT_EQ(empty.error().kind, Kind::kInvalidType);
    }
  }
}

// The variant's content has its own expected text, which names both the enum and the variant. It
// is reached through the object form, where the single key picks the variant and its value is the
// content.
TEST(ExpectingTexts, MixnodeVariantRecord) {
  auto role = [](std::string_view body) { return decode_json<NodeRole>(body); };
  auto typed = role(R"({"Mixnode": "text"})");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().kind, Kind::kInvalidType);
  EXPECT_THAT(typed.error().message(), HasSubstr("expected struct variant NodeRole::Mixnode"));

  auto empty = role(R"({"Mixnode": []})");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, Kind::kInvalidLength);
  EXPECT_THAT(empty.error().message(),
              HasSubstr("invalid length 0, expected struct variant NodeRole::Mixnode with 1 "
                        "element"));
  // The match above cannot tell singular from plural, since "1 element" is also the beginning of
  // "1 elements"; this line rules the plural out.
  EXPECT_THAT(empty.error().message(), ::testing::Not(HasSubstr("1 elements")));
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
