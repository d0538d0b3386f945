// The rewarded set and the flattened key-rotation information.
#include "mixnet/directory_api/models/rewarded_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/codec.h"
#include "mixnet/directory_api/models/models.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::JsonError;
using Kind = JsonError::Kind;
using ::testing::HasSubstr;

// RewardedSetResponse reads from an object or from an array of seven values in field order. In the
// object form the six id lists are required, `epoch_id` may be left out, and unknown keys such as
// `other` are skipped.
TEST(RewardedSetResponse, JsonForms) {
  auto full = decode_json<RewardedSetResponse>(std::string_view(
      R"({"epoch_id": 7, "entry_gateways": [1, 2], "exit_gateways": [3], "layer1": [],
          "layer2": [4, 4], "layer3": [5], "standby": [6], "other": "skipped"})"));
  ASSERT_TRUE(full.has_value()) << full.error().message();
  // The lists come back as sent: the empty `layer1` stays empty and the repeated id 4 in `layer2`
  // is kept twice, so the reader neither removes duplicates nor checks that ids are distinct.
  EXPECT_EQ(*full, (RewardedSetResponse{7, {1, 2}, {3}, {}, {4, 4}, {5}, {6}}));

  // An absent `epoch_id` becomes 0, which callers cannot tell apart from a body that really says
  // 0.
  auto no_epoch = decode_json<RewardedSetResponse>(std::string_view(
      R"({"entry_gateways": [], "exit_gateways": [], "layer1": [], "layer2": [],
          "layer3": [], "standby": []})"));
  ASSERT_TRUE(no_epoch.has_value());
  EXPECT_EQ(no_epoch->epoch_id, 0u);

  struct Case {
    std::string_view json;
    std::string error;
  };
  // Each `error` is a substring of the full message. 4294967296 is 2^32, one more than a 32-bit id
  // can hold, so it is an invalid value and not an invalid type. The six-element array shows that
  // positions do not shift when the epoch is left out: its first list `[1]` is read as the epoch
  // and refused for its type.
  const Case refused[] = {
      {R"({"epoch_id": 1, "entry_gateways": [], "exit_gateways": [], "layer1": [],
           "layer2": [], "layer3": []})",
       "missing field `standby`"},
      {R"({"entry_gateways": [4294967296], "exit_gateways": [], "layer1": [], "layer2": [],
           "layer3": [], "standby": []})",
       "invalid value"},
      {R"({"entry_gateways": 1, "exit_gateways": [], "layer1": [], "layer2": [],
           "layer3": [], "standby": []})",
       "invalid type"},
      // Only an empty array reaches the default epoch, and then fails on the next field.
      {"[]", "invalid length 1, expected struct RewardedSetResponse with 7 elements"},
      {"[[1], [], [], [], [], []]", "invalid type"},
  };
  for (const auto& c : refused) {
    auto got = decode_json<RewardedSetResponse>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.json;
  }
  // A positional body needs all seven places filled: 9 is the epoch, `[1]` the entry gateways, and
  // `[2]` in the last place the standby list.
  EXPECT_TRUE(decode_json<RewardedSetResponse>(std::string_view("[9, [1], [], [], [], [], [2]]"))
                  .has_value());
}

// The binary form carries no field names, so the order of writes here is the format: the epoch,
// then six lists in the struct's field order, each with its length in front.
TEST(RewardedSetResponse, BinaryForm) {
  common::Bytes bytes;
  common::CodecWriter w(common::ByteOrder::kLittle, bytes);
  w.write_u32(300);
  // 300 does not fit in one byte and 70000 does not fit in two, so the test goes beyond the
  // smallest encodings. Empty lists still take up their place through a written length of zero.
  const std::vector<std::vector<std::uint32_t>> lists = {{1}, {70000}, {}, {2, 3}, {4}, {}};
  for (const auto& list : lists) {
    w.write_length(list.size());
    for (auto id : list)
      w.write_u32(id);
  }
  auto got = decode_binary<RewardedSetResponse>(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (RewardedSetResponse{300, {1}, {70000}, {}, {2, 3}, {4}, {}}));
  // The last list is empty, so the final byte belongs to its length. Without it the sixth list
  // cannot be read, and the whole decode fails instead of returning five lists.
  bytes.pop_back();
  EXPECT_FALSE(decode_binary<RewardedSetResponse>(bytes).has_value());
}

// These numbers agree with the state that `info` writes. From epoch 100 with 24 epochs per
// rotation, epoch 200 is 100 epochs in, and 100 / 24 gives rotation 4. It starts at 100 + 4 * 24 =
// 196 and ends at 196 + 23 = 219.
constexpr std::string_view kProgress =
    R"({"current_key_rotation_id": 4, "current_rotation_starting_epoch": 196,
        "current_rotation_ending_epoch": 219})";

// Builds a body with all four detail fields but without `progress`, so a caller must pass
// `progress` in `extra_members` to get a valid one. The extra text is pasted in unchecked, after a
// comma, which lets the tests add unknown or repeated keys; an empty argument adds no comma.
std::string info(std::string_view extra_members) {
  std::string out = R"({"key_rotation_state": {"validity_epochs": 24, "initial_epoch_id": 100},
       "current_absolute_epoch_id": 200,
       "current_epoch_start": "2024-05-01T09:00:00Z",
       "epoch_duration": {"secs": 3600, "nanos": 0})";
  if (!extra_members.empty())
    out += std::string(", ") + std::string(extra_members);
  return out + "}";
}

// The detail fields sit at the top level of the JSON, beside `progress`, yet are read into the
// nested `details` member. The unknown `extra` key must not disturb that split.
TEST(KeyRotationInfoResponse, ReadsFlattenedDetails) {
  auto got = decode_json<KeyRotationInfoResponse>(
      info(std::string(R"("progress": )") + std::string(kProgress) + R"(, "extra": [1, 2])"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->details.key_rotation_state, (KeyRotationState{24, 100}));
  EXPECT_EQ(got->details.current_absolute_epoch_id, 200u);
  EXPECT_EQ(got->details.current_epoch_start.unix_seconds(), 1714554000);
  EXPECT_EQ(got->details.epoch_duration, (Duration{3600, 0}));
  EXPECT_EQ(got->progress, (KeyRotationProgressInfo{4, 196, 219}));

  // Any key order, positional state and duration, positional progress.
  auto shuffled = decode_json<KeyRotationInfoResponse>(std::string_view(
      R"({"progress": [4, 196, 219], "epoch_duration": [3600, 0], "x": null,
          "current_epoch_start": "2024-05-01T09:00:00Z", "key_rotation_state": [24, 100],
          "current_absolute_epoch_id": 200})"));
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error().message();
  // Comparing the whole struct shows that key order and the choice between object and positional
  // form leave no trace in the result.
  EXPECT_EQ(*shuffled, *got);
}

// Covers how the flattened reader ranks its errors: which one is reported matters here as much as
// the refusal, because detail values are buffered while `progress` is read on the spot.
TEST(KeyRotationInfoResponse, Faults) {
  const std::string progress = std::string(R"("progress": )") + std::string(kProgress);
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // A `details` key counts as an unknown member, so the fields inside it are not found and the
  // first one is reported missing. Duplicates are refused for detail fields and for `progress`
  // alike. The start time takes RFC 3339 text alone, without the lenient fallback, and the
  // absolute epoch id is limited to 32 bits, so 4294967296 is one too many.
  const Case cases[] = {
      {"progress missing", info(""), "missing field `progress`"},
      // Reported even when the details are missing too.
      {"progress and state missing", R"({"current_absolute_epoch_id": 1})",
       "missing field `progress`"},
      {"details nested under a key",
       std::string(R"({"details": {"key_rotation_state": [24, 100], "current_absolute_epoch_id": 1,
                      "current_epoch_start": "2024-05-01T09:00:00Z", "epoch_duration": [1, 0]},
                      )") +
           progress + "}",
       "missing field `key_rotation_state`"},
      {"epoch id twice", info(progress + R"(, "current_absolute_epoch_id": 201)"),
       "duplicate field `current_absolute_epoch_id`"},
      {"progress twice", info(progress + ", " + progress), "duplicate field `progress`"},
      // An error inside progress surfaces at once, before a bad buffered value.
      {"bad progress before bad detail", R"({"current_epoch_start": 1, "progress": [1, 2]})",
       "invalid length 2, expected struct KeyRotationProgressInfo with 3 elements"},
      {"human-readable start",
       std::string(R"({"key_rotation_state": [24, 100], "current_absolute_epoch_id": 1,
                      "current_epoch_start": "2024-05-01 09:00:00.0 +00",
                      "epoch_duration": [1, 0], )") +
           progress + "}",
       "at byte"},
      {"duration as a number",
       std::string(R"({"key_rotation_state": [24, 100], "current_absolute_epoch_id": 1,
                      "current_epoch_start": "2024-05-01T09:00:00Z",
                      "epoch_duration": 3600, )") +
           progress + "}",
       "invalid type"},
      {"epoch id beyond 32 bits",
       std::string(R"({"key_rotation_state": [24, 100], "current_absolute_epoch_id": 4294967296,
                      "current_epoch_start": "2024-05-01T09:00:00Z",
                      "epoch_duration": [1, 0], )") +
           progress + "}",
       "invalid value"},
      {"an array", "[1, 2, 3]", "expected struct KeyRotationInfoResponse"},
  };
  for (const auto& c : cases) {
    auto got = decode_json<KeyRotationInfoResponse>(c.json);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// The flattened layout depends on named keys, which a binary body does not carry. The single byte
// 0 gets as far as the complaint about `progress`; a longer body and an empty one are refused as
// well.
TEST(KeyRotationInfoResponse, HasNoBinaryForm) {
  EXPECT_THAT(decode_binary<KeyRotationInfoResponse>(common::Bytes{0}).error().message(),
              HasSubstr("missing field `progress`"));
  EXPECT_FALSE(decode_binary<KeyRotationInfoResponse>(common::Bytes{5, 1, 2, 3}).has_value());
  EXPECT_FALSE(decode_binary<KeyRotationInfoResponse>(common::Bytes{}).has_value());
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
