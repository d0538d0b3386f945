// Date-time and calendar-date readers.
#include "mixnet/directory_api/models/time.h"

#include <gtest/gtest.h>

#include "common/bytes.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

// Fatal assertions need a function that returns void, so a parse failure is recorded here without
// stopping. Callers must therefore pass text that is valid JSON, including the quotes around a
// string.
std::expected<OffsetDateTime, common::JsonError> lenient_json(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  EXPECT_TRUE(doc.has_value());
  return lenient_datetime_from_json(doc->root());
}

// `offset` is in seconds east of UTC, so +02:00 is 7200. The month, day and clock values are
// narrowed to one byte each and must fit in it.
OffsetDateTime
at(std::int32_t y, int mo, int d, int h, int mi, int s, std::uint32_t ns, std::int32_t offset) {
  return OffsetDateTime{{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                        static_cast<std::uint8_t>(h),
                        static_cast<std::uint8_t>(mi),
                        static_cast<std::uint8_t>(s),
                        ns,
                        offset};
}

// Text is tried as RFC 3339 and as the human-readable form. When neither fits, the result is the
// Unix epoch as an ordinary value, so a caller cannot tell bad text from a real 1970 timestamp.
TEST(LenientDateTime, ReadsEitherFormOrFallsBackToTheEpoch) {
  struct Case {
    const char* json;
    OffsetDateTime want;
  };
  // Fractions are scaled to nanoseconds, so .25 is 250,000,000 and .5 is 500,000,000. The sign of
  // an offset covers all its parts: -03:30:15 is -(10800 + 1800 + 15) = -12615 seconds. Years may
  // carry a sign, which allows 12024 and -44. The human-readable form needs a fraction, and both
  // forms need an offset.
  const Case cases[] = {
      {R"("2024-05-01T09:30:00Z")", at(2024, 5, 1, 9, 30, 0, 0, 0)},
      {R"("2024-05-01t09:30:00.25+02:00")", at(2024, 5, 1, 9, 30, 0, 250'000'000, 7200)},
      // Human-readable: one fractional digit, offset as sign and hours only.
      {R"("2024-05-01 09:30:00.5 +02")", at(2024, 5, 1, 9, 30, 0, 500'000'000, 7200)},
      {R"("2024-05-01 09:30:00.123456789 -03:30:15")",
       at(2024, 5, 1, 9, 30, 0, 123'456'789, -(3 * 3600 + 30 * 60 + 15))},
      // More than nine fraction digits are accepted; the extra ones are dropped.
      {R"("2024-05-01 09:30:00.1234567891 +00")", at(2024, 5, 1, 9, 30, 0, 123'456'789, 0)},
      {R"("+012024-05-01 09:30:00.0 +00")", at(12024, 5, 1, 9, 30, 0, 0, 0)},
      {R"("-0044-03-15 12:00:00.0 +00")", at(-44, 3, 15, 12, 0, 0, 0, 0)},
      // Neither form: the Unix epoch, without an error.
      {R"("yesterday")", OffsetDateTime::unix_epoch()},
      {R"("2024-13-01T09:30:00Z")", OffsetDateTime::unix_epoch()},
      {R"("2024-05-01 09:30:00 +02")", OffsetDateTime::unix_epoch()},  // no fraction
      {R"("2024-02-30T00:00:00Z")", OffsetDateTime::unix_epoch()},
      {R"("2024-05-01T09:30:00")", OffsetDateTime::unix_epoch()},  // no offset
      {R"("")", OffsetDateTime::unix_epoch()},
  };
  for (const auto& c : cases) {
    auto got = lenient_json(c.json);
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json << " read as " << got->to_string();
  }
}

// The fallback covers unreadable text, not values of another type. A number, even a plausible Unix
// timestamp, is an error, and so is null.
TEST(LenientDateTime, RefusesValuesThatAreNotText) {
  for (const char* json : {"1714555800", "null", "{}"}) {
    auto got = lenient_json(json);
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_EQ(got.error().kind, common::JsonError::Kind::kInvalidType);
    EXPECT_NE(got.error().message().find("an rfc3339 or human-readable `OffsetDateTime`"),
              std::string::npos);
  }
}

TEST(LenientDateTime, BinaryTextFollowsTheSameRules) {
  // Writes the text with its length in front and requires the reader to use up the whole body.
  auto read = [](std::string_view text) {
    common::Bytes body;
    common::CodecWriter w(common::ByteOrder::kLittle, body);
    w.write_string(text);
    return common::decode(body, common::ByteOrder::kLittle, common::Leftover::kRefuse,
                          read_lenient_datetime);
  };
  EXPECT_EQ(*read("2024-05-01T09:30:00Z"), at(2024, 5, 1, 9, 30, 0, 0, 0));
  EXPECT_EQ(*read("garbage"), OffsetDateTime::unix_epoch());
  // The 2 is the length. 0xC3 opens a two-byte UTF-8 character, but 0x28 cannot continue one, so
  // the bytes are not text and the error comes before any fallback to the epoch.
  common::Bytes bad_utf8 = {2, 0xC3, 0x28};
  EXPECT_FALSE(common::decode(bad_utf8, common::ByteOrder::kLittle, common::Leftover::kRefuse,
                              read_lenient_datetime)
                   .has_value());
}

TEST(StrictDateTime, HasNoFallback) {
  EXPECT_TRUE(parse_rfc3339("2024-05-01T09:30:00+01:00").has_value());
  // In order: the human-readable form, hour 24, second 60, an offset of 24 hours, a decimal point
  // without digits, and text after the end. Leap seconds are thus refused, not rounded.
  for (const char* text :
       {"2024-05-01 09:30:00.5 +02", "2024-05-01T24:00:00Z", "2024-05-01T09:30:60Z",
        "2024-05-01T09:30:00+24:00", "2024-05-01T09:30:00.Z", "2024-05-01T09:30:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
  // The lenient reader accepts this same text. Here the JSON type is right and the content is not,
  // so the error kind is `kCustom` and not `kInvalidType`.
  auto doc = common::JsonDocument::parse(R"("2024-05-01 09:30:00.5 +02")");
  auto strict = rfc3339_from_json(doc->root());
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, common::JsonError::Kind::kCustom);
}

// Equality compares the stored fields, offset included, whereas `same_instant` compares the
// moment: 11:30 at +02:00 is 09:30 UTC. Use the latter when only the point in time matters.
TEST(OffsetDateTime, ComparesInstantsAcrossOffsets) {
  auto utc = *parse_rfc3339("2024-05-01T09:30:00Z");
  auto plus2 = *parse_rfc3339("2024-05-01T11:30:00+02:00");
  EXPECT_TRUE(utc.same_instant(plus2));
  EXPECT_NE(utc, plus2);
  EXPECT_EQ(utc.unix_seconds(), 1714555800);
  EXPECT_EQ(OffsetDateTime::unix_epoch().unix_seconds(), 0);
  // Times before 1970 count downwards from zero, so the last second of 1969 is -1.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z")->unix_seconds(), -1);
}

TEST(CalendarDate, ReadsOnlyZeroPaddedRealDates) {
  EXPECT_EQ(*parse_calendar_date("2025-02-28"), (CalendarDate{2025, 2, 28}));
  EXPECT_EQ(*parse_calendar_date("2024-02-29"), (CalendarDate{2024, 2, 29}));
  // 2100 is divisible by 100 but not by 400, so it has no 29 February, unlike 2024 above. A
  // leading space or a two-digit year is refused too, because the text must match the pattern from
  // end to end.
  for (const char* text : {"2025-02-30", "2025-2-28", "2025-02-28T00:00:00Z", "25-02-28",
                           "2025-13-01", "2100-02-29", " 2025-02-28", ""}) {
    EXPECT_FALSE(parse_calendar_date(text).has_value()) << text;
  }
  EXPECT_EQ((CalendarDate{2025, 1, 7}).to_string(), "2025-01-07");
  // The year is padded to four digits, so 987 prints as 0987, in the same fixed-width pattern the
  // parser requires.
  EXPECT_EQ((CalendarDate{987, 12, 31}).to_string(), "0987-12-31");
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
