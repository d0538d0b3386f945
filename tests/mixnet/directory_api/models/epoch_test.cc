// Interval, key-rotation schedule, durations and performance values.
#include "mixnet/directory_api/models/epoch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/codec.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::JsonError;
using Kind = JsonError::Kind;
using ::testing::HasSubstr;

// Parses the text and hands the root to a from_json style reader. Duplicate keys are recorded
// instead of ending the parse, so a repeated field reaches the record's own reader and comes back
// as its kDuplicateField error. The check is an EXPECT because gtest's ASSERT macros need a void
// function. The document dies on return, so a reader's result must not point into it.
template <typename F>
auto read(std::string_view json, F&& reader) {
  auto doc = common::JsonDocument::parse(
      json, common::JsonReadOptions{.duplicate_keys = common::DuplicateKeys::kRecord});
  EXPECT_TRUE(doc.has_value()) << json;
  return reader(doc->root());
}

// The numbers agree with each other: 3 intervals of 720 epochs plus epoch 120 make 2280. The
// one-hour offset and the 5 nanoseconds are non-zero so that a reader dropping either one fails
// the comparisons.
constexpr std::string_view kInterval =
    R"({"id": 3, "epochs_in_interval": 720, "current_epoch_start": "2024-05-01T09:00:00+01:00",
        "current_epoch_id": 120, "epoch_length": {"secs": 3600, "nanos": 5},
        "total_elapsed_epochs": 2280})";

// The object form is checked field by field first and then serves as the reference for the other
// two forms.
TEST(Interval, ObjectPositionalAndBinaryFormsAgree) {
  auto object = read(kInterval, Interval::from_json);
  ASSERT_TRUE(object.has_value()) << object.error().message();
  EXPECT_EQ(object->id, 3u);
  // The written offset is kept with the time: +01:00 is 3600 seconds.
  EXPECT_EQ(object->current_epoch_start.offset_seconds, 3600);
  EXPECT_EQ(object->epoch_length, (Duration{3600, 5}));
  EXPECT_EQ(object->total_elapsed_epochs, 2280u);

  // Position alone names the fields here, and the nested duration is an array too, seconds before
  // nanoseconds.
  auto positional =
      read(R"([3, 720, "2024-05-01T09:00:00+01:00", 120, [3600, 5], 2280])", Interval::from_json);
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(*positional, *object);

  // The binary form carries no field names, so the order and width of these writes are the layout.
  // The start travels as RFC 3339 text, and the duration as 64-bit seconds followed by 32-bit
  // nanoseconds.
  common::Bytes bytes;
  common::CodecWriter w(common::ByteOrder::kLittle, bytes);
  w.write_u32(3);
  w.write_u32(720);
  w.write_string("2024-05-01T09:00:00+01:00");
  w.write_u32(120);
  w.write_u64(3600);
  w.write_u32(5);
  w.write_u32(2280);
  // Leftover bytes are refused, so success also shows that the reader consumed exactly what was
  // written.
  auto binary = common::decode(bytes, common::ByteOrder::kLittle, common::Leftover::kRefuse,
                               Interval::from_codec);
  ASSERT_TRUE(binary.has_value()) << binary.error().message();
  EXPECT_EQ(*binary, *object);
}

TEST(Interval, Faults) {
  struct Case {
    std::string_view json;
    std::string error;
  };
  // Each body breaks one thing, and the error is matched as a piece of the message, so the
  // surrounding wording may change.
  const Case cases[] = {
      // The start has no human-readable fallback.
      {R"({"id": 3, "epochs_in_interval": 720, "current_epoch_start": "2024-05-01 09:00:00.0 +00",
           "current_epoch_id": 120, "epoch_length": {"secs": 1, "nanos": 0},
           "total_elapsed_epochs": 1})",
       "at byte"},
      {R"({"id": 3, "epochs_in_interval": 720, "current_epoch_start": 5,
           "current_epoch_id": 120, "epoch_length": {"secs": 1, "nanos": 0},
           "total_elapsed_epochs": 1})",
       "expected an rfc3339 `OffsetDateTime`"},
      {R"({"id": 3, "epochs_in_interval": 720, "current_epoch_start": "2024-05-01T09:00:00Z",
           "current_epoch_id": 120, "epoch_length": {"secs": 1, "nanos": 0}})",
       "missing field `total_elapsed_epochs`"},
      {R"("interval")", "expected struct Interval"},
      {R"([3, 720])", "invalid length 2, expected struct Interval with 6 elements"},
  };
  for (const auto& c : cases) {
    auto got = read(c.json, Interval::from_json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.json;
  }
}

// Whole seconds inside the nanoseconds move into the seconds: 2500000000 ns is 2 s and 500000000
// ns, so 1 s becomes 3 s. When secs already holds the largest 64-bit value, a carry of one second
// must fail instead of wrapping to zero.
TEST(Duration, CarriesNanosecondsAndRefusesOverflow) {
  EXPECT_EQ(*read(R"({"secs": 1, "nanos": 2500000000})", Duration::from_json),
            (Duration{3, 500000000}));
  EXPECT_THAT(read(R"({"secs": 18446744073709551615, "nanos": 1000000000})", Duration::from_json)
                  .error()
                  .message(),
              HasSubstr("overflow"));
  EXPECT_EQ(read("60", Duration::from_json).error().kind, Kind::kInvalidType);
}

TEST(KeyRotationState, Forms) {
  const KeyRotationState want{24, 100};
  // Keys may come in either order and an unknown key is skipped along with its nested content. The
  // array form has a fixed order, validity first.
  for (std::string_view json : {R"({"validity_epochs": 24, "initial_epoch_id": 100})",
                                R"({"initial_epoch_id": 100, "validity_epochs": 24})",
                                R"({"x": [1, {"y": null}], "initial_epoch_id": 100,
                                    "validity_epochs": 24})",
                                R"([24, 100])"}) {
    auto got = read(json, KeyRotationState::from_json);
    ASSERT_TRUE(got.has_value()) << json << ": " << got.error().message();
    EXPECT_EQ(*got, want) << json;
  }
  struct Case {
    std::string_view json;
    Kind kind;
  };
  // A number of the wrong range is an invalid value, not an invalid type: -1 and 4294967296 both
  // fall just outside 32 unsigned bits. An array is refused both when too short and when too long.
  const Case refused[] = {
      {"[24]", Kind::kInvalidLength},
      {"[24, 100, 1]", Kind::kInvalidLength},
      {R"({"validity_epochs": 24})", Kind::kMissingField},
      {R"({"validity_epochs": 24, "validity_epochs": 25, "initial_epoch_id": 1})",
       Kind::kDuplicateField},
      {R"({"validity_epochs": -1, "initial_epoch_id": 1})", Kind::kInvalidValue},
      {R"({"validity_epochs": 4294967296, "initial_epoch_id": 1})", Kind::kInvalidValue},
      {R"("24/100")", Kind::kInvalidType},
  };
  for (const auto& c : refused) {
    auto got = read(c.json, KeyRotationState::from_json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().kind, c.kind) << c.json << ": " << got.error().message();
  }
  EXPECT_THAT(read("[24]", KeyRotationState::from_json).error().message(),
              HasSubstr("struct KeyRotationState with 2 elements"));
}

// The id is (epoch - 100) / 24 in whole numbers, and epochs before the initial one give 0. Epoch
// 123 is 23 / 24 = 0, 124 starts rotation 1, 147 is 47 / 24 = 1 and 148 starts rotation 2. The
// largest epoch shows that the arithmetic does not wrap.
TEST(KeyRotationState, RotationIds) {
  const KeyRotationState s{24, 100};
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0},
                                                           {99, 0},
                                                           {123, 0},
                                                           {124, 1},
                                                           {147, 1},
                                                           {148, 2},
                                                           {0xFFFFFFFF, (0xFFFFFFFF - 100) / 24}};
  for (auto [epoch, rotation] : cases)
    EXPECT_EQ(s.key_rotation_id(epoch), rotation) << epoch;
  // A schedule without validity has no rotation ids rather than a division by zero.
  EXPECT_EQ((KeyRotationState{0, 100}).key_rotation_id(500), std::nullopt);
}

TEST(Percent, Values) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> whole;  // none: refused
    std::string error = {};
  };
  // Rounding goes down, so 0.4999 gives 49 and a value just below one gives 99. The upper limit is
  // exact: a single step of the eighteenth digit above 1 is refused, and a number too big for 128
  // bits gets the same message. Digits are required on both sides of a point.
  const Case cases[] = {
      {"0", 0},
      {"0.5", 50},
      {"0.499", 49},
      {"0.4999", 49},
      {"0.999999999999999999", 99},
      {"1", 100},
      {"1.0", 100},
      {"1.000000000000000000", 100},
      {"001", 100},
      {"1.000000000000000001", std::nullopt, "provided decimal percent is larger than 100%"},
      {"1.5", std::nullopt, "provided decimal percent is larger than 100%"},
      {"2", std::nullopt, "provided decimal percent is larger than 100%"},
      {"10", std::nullopt, "provided decimal percent is larger than 100%"},
      {"340282366920938463463374607431768211456", std::nullopt,
       "provided decimal percent is larger than 100%"},
      {"0.0000000000000000001", std::nullopt, "more than 18 fractional digits"},
      {"", std::nullopt, "invalid decimal"},
      {".5", std::nullopt, "invalid decimal"},
      {"1.", std::nullopt, "invalid decimal"},
      {"0.5.1", std::nullopt, "invalid decimal"},
      {"-0.5", std::nullopt, "invalid decimal"},
      {"0,5", std::nullopt, "invalid decimal"},
      {"1e-1", std::nullopt, "invalid decimal"},
  };
  for (const auto& c : cases) {
    auto got = Percent::parse(c.text);
    if (c.whole) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(got->round_to_integer(), *c.whole) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_THAT(got.error(), HasSubstr(c.error)) << c.text;
    }
  }
  // One atomic unit is the eighteenth decimal place.
  EXPECT_EQ(Percent::parse("0.000000000000000001")->atomics(), 1u);
  EXPECT_EQ(Percent::parse("0.25")->to_string(), "0.25");
  // In JSON a percent must be a string; the bare number 0.5 is a type error.
  EXPECT_EQ(read("0.5", Percent::from_json).error().kind, Kind::kInvalidType);
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
