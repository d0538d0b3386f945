// Date-times with a UTC offset and calendar dates as the directory and signer
// APIs write them, with their text readers in JSON and binary bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.h"
#include "common/json_reader.h"

namespace tolvenmark::mixnet::directory_api::models {

// A calendar date; the year may be negative or have up to six digits.
struct CalendarDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  // Days since 1970-01-01.
  std::int64_t days_since_epoch() const;
  // "2025-03-07": the year in four digits (more when it needs them), zero-padded.
  std::string to_string() const;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// A wall-clock date and time together with the UTC offset it was written in.
struct OffsetDateTime {
  CalendarDate date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;  // local = UTC + offset

  static OffsetDateTime unix_epoch() { return {}; }

  // The instant: seconds since the Unix epoch in UTC, and nanoseconds within it.
  std::int64_t unix_seconds() const;
  // Same instant, whatever the offsets.
  bool same_instant(const OffsetDateTime& other) const {
    return unix_seconds() == other.unix_seconds() && nanosecond == other.nanosecond;
  }
  // RFC 3339 text in its own offset ("2024-05-01T09:30:00.5+02:00").
  std::string to_string() const;
  // Field-wise: the same instant written in two offsets differs.
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// Whole-text parsers; the error is the parser's description.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);
// "2024-05-01 09:30:00.5 +02", "-001999-01-01 00:00:00.0 -03:30:15".
std::expected<OffsetDateTime, std::string> parse_human_readable(std::string_view text);
// "2025-03-07" exactly, and a real date.
std::expected<CalendarDate, std::string> parse_calendar_date(std::string_view text);

// Readers of text-carried values. Lenient: RFC 3339, else the human-readable form,
// else the Unix epoch (only a value that is not text fails). Strict: RFC 3339 only.
std::expected<OffsetDateTime, common::JsonError> lenient_datetime_from_json(common::JsonView v);
common::CodecResult<OffsetDateTime> read_lenient_datetime(common::CodecReader& r);
std::expected<OffsetDateTime, common::JsonError> rfc3339_from_json(common::JsonView v);
common::CodecResult<OffsetDateTime> read_rfc3339(common::CodecReader& r);
std::expected<CalendarDate, common::JsonError> calendar_date_from_json(common::JsonView v);
common::CodecResult<CalendarDate> read_calendar_date(common::CodecReader& r);

}  // namespace tolvenmark::mixnet::directory_api::models
