// Date-time and date parsing for the directory records.
#include "mixnet/directory_api/models/time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tolvenmark::mixnet::directory_api::models {
namespace {

// Parses the date-time and date texts of the directory records and turns the results into day
// counts, Unix seconds and text. A Scanner walks the text once from left to right while the
// parsers ask it for one piece after another and check ranges through check_date and check_time.
// Thin wrappers then apply the parsers to JSON values and binary strings. The strict wrappers pass
// the parser's message on as an error, while the lenient pair tries two date-time forms and falls
// back to the Unix epoch. The strings here say what was expected when a JSON value is not a
// string.
constexpr std::string_view kLenientExpecting = "an rfc3339 or human-readable `OffsetDateTime`";
constexpr std::string_view kStrictExpecting = "an rfc3339 `OffsetDateTime`";
constexpr std::string_view kDateExpecting = "a `Date` written [year]-[month]-[day]";

// Gregorian rule: 2000 and 2024 are leap years, 2100 is not. Remainders are only compared with
// zero, so their sign for negative years does not matter.
bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `m` must be 1 to 12, as it indexes the table with m - 1.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads the whole text left to right; every step either consumes or fails.
class Scanner {
 public:
  // Keeps a view and no copy, so the text has to outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

  // Looks at the next character without consuming it; empty at the end of the text.
  std::optional<char> peek() const {
    if (done())
      return std::nullopt;
    return text_[pos_];
  }
  bool literal(char c) {
    if (done() || text_[pos_] != c)
      return false;
    ++pos_;
    return true;
  }
  // Consumes one character out of `chars` but does not tell which; a caller that needs to know
  // takes peek() first.
  bool one_of(std::string_view chars) {
    if (done() || chars.find(text_[pos_]) == std::string_view::npos)
      return false;
    ++pos_;
    return true;
  }
  // Exactly `n` ASCII digits.
  std::optional<std::uint32_t> digits(std::size_t n) {
    // pos_ never passes the end of the text, so this subtraction can't wrap around.
    if (text_.size() - pos_ < n)
      return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9')
        return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The position moves only once all `n` characters have proved to be digits, so after a failed
    // read at() still names the start of the field.
    pos_ += n;
    return v;
  }
  // Between `min` and `max` digits; extra digits past nine are read but dropped
  // from the returned nanoseconds.
  std::optional<std::uint32_t> fraction(std::size_t min, std::size_t max) {
    std::size_t start = pos_;
    std::uint32_t v = 0;
    std::size_t n = 0;
    while (pos_ < text_.size() && n < max && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Nine digits fit in 32 bits. Later ones are consumed but not added, so "1234567891" gives
      // 123456789, cut and not rounded.
      if (n < 9)
        v = v * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n < min) {
      pos_ = start;
      return std::nullopt;
    }
    // Scales a short fraction to nanoseconds: "5" is multiplied by ten eight times and gives
    // 500000000.
    for (std::size_t i = n; i < 9; ++i)
      v *= 10;
    return v;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::expected<void, std::string> check_date(std::int64_t year,
                                            std::uint32_t month,
                                            std::uint32_t day) {
  // Must come before the day test, because days_in_month() would index outside its table for month
  // 0 or 13.
  if (month < 1 || month > 12)
    return std::unexpected(fmt::format("the 'month' component could not be parsed: {}", month));
  if (day < 1 || day > days_in_month(year, month))
    return std::unexpected(fmt::format(
        "the 'day' component could not be parsed: {} is not a day of {}-{:02}", day, year, month));
  return {};
}

// The values are unsigned, so only upper bounds are needed. "24:00:00" is refused.
std::expected<void, std::string> check_time(std::uint32_t h, std::uint32_t m, std::uint32_t s) {
  if (h > 23)
    return std::unexpected("the 'hour' component could not be parsed");
  if (m > 59)
    return std::unexpected("the 'minute' component could not be parsed");
  // A leap second has no instant of its own here.
  if (s > 59)
    return std::unexpected("the 'second' component could not be parsed");
  return {};
}

// Reports the scanner's current byte. When a number was read but its separator is missing, that is
// the byte where the separator should have stood.
std::unexpected<std::string> at(const Scanner& s, std::string_view what) {
  return std::unexpected(fmt::format("{} at byte {}", what, s.pos()));
}

struct ClockTime {
  std::uint32_t hour, minute, second;
};

// "HH:MM:SS", checked as a time of day.
std::expected<ClockTime, std::string> clock_time(Scanner& s) {
  auto hour = s.digits(2);
  if (!hour || !s.literal(':'))
    return at(s, "the 'hour' component could not be parsed");
  auto minute = s.digits(2);
  if (!minute || !s.literal(':'))
    return at(s, "the 'minute' component could not be parsed");
  auto second = s.digits(2);
  if (!second)
    return at(s, "the 'second' component could not be parsed");
  // Ranges are tested only after the whole pattern has matched, so "25:0x:00" is reported for its
  // minute and not for its hour.
  if (auto ok = check_time(*hour, *minute, *second); !ok)
    return std::unexpected(ok.error());
  return ClockTime{*hour, *minute, *second};
}

// T stands only in the return type, so callers have to name it.
template <typename T>
std::expected<T, common::JsonError> json_custom(common::JsonView v, std::string text) {
  return std::unexpected(v.custom(std::move(text)));
}

}  // namespace

// Counts days from 1970-01-01, negative before it. For that very date: y = 1969, era = 4, yoe =
// 369, mp = 10, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t CalendarDate::days_since_epoch() const {
  // Howard Hinnant's days_from_civil.
  std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Months are counted from March = 0, which puts the leap day at the end of the shifted year;
  // this is why January and February were moved to the year before.
  std::int64_t mp = (month + 9) % 12;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string CalendarDate::to_string() const {
  // The minus is written apart because a width of four would count it: -44 gives "-0044". Widening
  // before the negation keeps the smallest 32-bit year from overflowing.
  if (year < 0)
    return fmt::format("-{:04}-{:02}-{:02}", -static_cast<std::int64_t>(year), month, day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The fields hold local time, so the offset is subtracted: 1970-01-01T01:00:00+01:00 gives 3600 -
// 3600 = 0. Nanoseconds are left out.
std::int64_t OffsetDateTime::unix_seconds() const {
  return date.days_since_epoch() * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

std::string OffsetDateTime::to_string() const {
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", date.to_string(), hour, minute, second);
  if (nanosecond != 0) {
    std::string frac = fmt::format("{:09}", nanosecond);
    // Drops trailing zeros, so 5000000 ns becomes ".005". The test for zero above guarantees a
    // digit at which the loop stops.
    while (frac.back() == '0')
      frac.pop_back();
    out += "." + frac;
  }
  if (offset_seconds == 0)
    return out + "Z";
  // The sign is printed separately, so the parts come from the absolute value: -5400 gives 1 and
  // 90 % 60 = 30, thus "-01:30".
  std::int32_t abs = std::abs(offset_seconds);
  out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  if (abs % 60 != 0)
    out += fmt::format(":{:02}", abs % 60);
  return out;
}

// Takes a four-digit year, 'T' or 't', an optional fraction, and an offset that is 'Z', 'z' or a
// signed HH:MM.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  auto year = s.digits(4);
  if (!year)
    return at(s, "the 'year' component could not be parsed");
  if (!s.literal('-'))
    return at(s, "a '-' was expected after the year");
  auto month = s.digits(2);
  if (!month)
    return at(s, "the 'month' component could not be parsed");
  if (!s.literal('-'))
    return at(s, "a '-' was expected after the month");
  auto day = s.digits(2);
  if (!day)
    return at(s, "the 'day' component could not be parsed");
  // Comes before the time is scanned, so an impossible date is reported even if the rest of the
  // text is malformed too.
  if (auto ok = check_date(*year, *month, *day); !ok)
    return std::unexpected(ok.error());
  if (!s.one_of("Tt"))
    return at(s, "a 'T' was expected between date and time");
  auto clock = clock_time(s);
  if (!clock)
    return std::unexpected(std::move(clock.error()));
  std::uint32_t nanos = 0;
  if (s.literal('.')) {
    auto frac = s.fraction(1, std::string_view::npos);
    if (!frac)
      return at(s, "the 'subsecond' component could not be parsed");
    nanos = *frac;
  }
  std::int32_t offset = 0;
  if (!s.one_of("Zz")) {
    // The sign has to be fetched before one_of() consumes it. At the end of the text `sign` is
    // empty, but one_of() then fails and it is never dereferenced.
    auto sign = s.peek();
    if (!s.one_of("+-"))
      return at(s, "the 'offset hour' component could not be parsed");
    auto oh = s.digits(2);
    if (!oh || *oh > 23 || !s.literal(':'))
      return at(s, "the 'offset hour' component could not be parsed");
    auto om = s.digits(2);
    if (!om || *om > 59)
      return at(s, "the 'offset minute' component could not be parsed");
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, negated to -19800.
    offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60) * (*sign == '-' ? -1 : 1);
  }
  if (!s.done())
    return at(s, "unexpected trailing characters");
  return OffsetDateTime{
      .date = {static_cast<std::int32_t>(*year), static_cast<std::uint8_t>(*month),
               static_cast<std::uint8_t>(*day)},
      .hour = static_cast<std::uint8_t>(clock->hour),
      .minute = static_cast<std::uint8_t>(clock->minute),
      .second = static_cast<std::uint8_t>(clock->second),
      .nanosecond = nanos,
      .offset_seconds = offset,
  };
}

// Takes texts such as "2024-01-02 03:04:05.5 +01:30:15": a space in place of the 'T', a fraction
// that must be present, and a signed offset, never 'Z'.
std::expected<OffsetDateTime, std::string> parse_human_readable(std::string_view text) {
  Scanner s(text);
  std::int64_t year = 0;
  if (auto sign = s.peek(); sign && (*sign == '+' || *sign == '-')) {
    s.one_of("+-");
    // Four to six digits after a sign.
    std::size_t start = s.pos();
    auto head = s.digits(4);
    if (!head)
      return at(s, "the 'year' component could not be parsed");
    std::int64_t v = *head;
    // Takes up to two digits beyond the first four. `start` lies behind the sign, so the sign does
    // not count: "+12345-" stops after five digits, at the '-'.
    while (s.pos() - start < 6) {
      auto d = s.digits(1);
      if (!d)
        break;
      v = v * 10 + *d;
    }
    year = *sign == '-' ? -v : v;
  } else {
    auto y = s.digits(4);
    if (!y)
      return at(s, "the 'year' component could not be parsed");
    year = *y;
  }
  if (!s.literal('-'))
    return at(s, "a '-' was expected after the year");
  auto month = s.digits(2);
  if (!month || !s.literal('-'))
    return at(s, "the 'month' component could not be parsed");
  auto day = s.digits(2);
  if (!day)
    return at(s, "the 'day' component could not be parsed");
  if (auto ok = check_date(year, *month, *day); !ok)
    return std::unexpected(ok.error());
  if (!s.literal(' '))
    return at(s, "a space was expected between date and time");
  auto clock = clock_time(s);
  if (!clock)
    return std::unexpected(std::move(clock.error()));
  // Unlike in the RFC 3339 form, the point and at least one digit are mandatory.
  if (!s.literal('.'))
    return at(s, "a '.' and the fractional second were expected");
  auto nanos = s.fraction(1, std::string_view::npos);
  if (!nanos)
    return at(s, "the 'subsecond' component could not be parsed");
  if (!s.literal(' '))
    return at(s, "a space was expected before the offset");
  auto sign = s.peek();
  if (!s.one_of("+-"))
    return at(s, "the 'offset hour' component could not be parsed");
  auto oh = s.digits(2);
  // The bound is 25 here, against 23 in parse_rfc3339.
  if (!oh || *oh > 25)
    return at(s, "the 'offset hour' component could not be parsed");
  std::uint32_t om = 0;
  std::uint32_t os = 0;
  // Minutes are optional, and seconds are looked for only after minutes, so "+01", "+01:30" and
  // "+01:30:15" are accepted.
  if (s.literal(':')) {
    auto m = s.digits(2);
    if (!m || *m > 59)
      return at(s, "the 'offset minute' component could not be parsed");
    om = *m;
    if (s.literal(':')) {
      auto sec = s.digits(2);
      if (!sec || *sec > 59)
        return at(s, "the 'offset second' component could not be parsed");
      os = *sec;
    }
  }
  if (!s.done())
    return at(s, "unexpected trailing characters");
  if (year < -999999 || year > 999999)
    return std::unexpected("the 'year' component could not be parsed");
  // "+01:30:15" gives 3600 + 1800 + 15 = 5415; the sign is applied when the result is built.
  std::int32_t offset = static_cast<std::int32_t>(*oh * 3600 + om * 60 + os);
  return OffsetDateTime{
      .date = {static_cast<std::int32_t>(year), static_cast<std::uint8_t>(*month),
               static_cast<std::uint8_t>(*day)},
      .hour = static_cast<std::uint8_t>(clock->hour),
      .minute = static_cast<std::uint8_t>(clock->minute),
      .second = static_cast<std::uint8_t>(clock->second),
      .nanosecond = *nanos,
      .offset_seconds = *sign == '-' ? -offset : offset,
  };
}

std::expected<CalendarDate, std::string> parse_calendar_date(std::string_view text) {
  Scanner s(text);
  auto year = s.digits(4);
  if (!year)
    return at(s, "the 'year' component could not be parsed");
  if (!s.literal('-'))
    return at(s, "a '-' was expected after the year");
  auto month = s.digits(2);
  if (!month || !s.literal('-'))
    return at(s, "the 'month' component could not be parsed");
  auto day = s.digits(2);
  if (!day)
    return at(s, "the 'day' component could not be parsed");
  // Tested before the calendar check, so "2024-02-30x" is reported for its trailing character and
  // not for its day.
  if (!s.done())
    return at(s, "unexpected trailing characters");
  if (auto ok = check_date(*year, *month, *day); !ok)
    return std::unexpected(ok.error());
  return CalendarDate{static_cast<std::int32_t>(*year), static_cast<std::uint8_t>(*month),
                      static_cast<std::uint8_t>(*day)};
}

namespace {

// No text fits both forms, since one needs a 'T' and the other a space after the date, so the
// order of the attempts does not affect the result. If both fail, the parsers' messages are
// dropped and the epoch is returned.
OffsetDateTime lenient(std::string_view text) {
  if (auto v = parse_rfc3339(text))
    return *v;
  if (auto v = parse_human_readable(text))
    return *v;
  return OffsetDateTime::unix_epoch();
}

}  // namespace

// Only a value that is not a string is an error here; the content of a string can't make the call
// fail.
std::expected<OffsetDateTime, common::JsonError> lenient_datetime_from_json(common::JsonView v) {
  if (!v.is_string())
    return std::unexpected(v.invalid_type(kLenientExpecting));
  return lenient(*v.as_string());
}

// Fails only when the string itself can't be read from the buffer; its content is handled as in
// the JSON reader.
common::CodecResult<OffsetDateTime> read_lenient_datetime(common::CodecReader& r) {
  auto text = r.read_string();
  if (!text)
    return std::unexpected(std::move(text.error()));
  return lenient(*text);
}

namespace {

// A strictly parsed text value: JSON must give a string, both forms report
// the parser's own text.
template <typename T>
std::expected<T, common::JsonError> strict_from_json(
    common::JsonView v,
    std::string_view expecting,
    std::expected<T, std::string> (*parse)(std::string_view)) {
  // Must precede as_string(), whose result is dereferenced without a check of its own.
  if (!v.is_string())
    return std::unexpected(v.invalid_type(expecting));
  auto parsed = parse(*v.as_string());
  if (!parsed)
    return json_custom<T>(v, std::move(parsed.error()));
  return *parsed;
}

template <typename T>
common::CodecResult<T> strict_from_codec(common::CodecReader& r,
                                         std::expected<T, std::string> (*parse)(std::string_view)) {
  // The string is consumed before it is parsed, so after a parse error the reader already stands
  // behind it.
  auto text = r.read_string();
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto parsed = parse(*text);
  if (!parsed)
    return std::unexpected(common::CodecError::custom(std::move(parsed.error())));
  return *parsed;
}

}  // namespace

// The template argument fixes T, and with it the parser signature that the function pointer has to
// match.
std::expected<OffsetDateTime, common::JsonError> rfc3339_from_json(common::JsonView v) {
  return strict_from_json<OffsetDateTime>(v, kStrictExpecting, &parse_rfc3339);
}

common::CodecResult<OffsetDateTime> read_rfc3339(common::CodecReader& r) {
  return strict_from_codec<OffsetDateTime>(r, &parse_rfc3339);
}

std::expected<CalendarDate, common::JsonError> calendar_date_from_json(common::JsonView v) {
  return strict_from_json<CalendarDate>(v, kDateExpecting, &parse_calendar_date);
}

// Parses the same text form as the JSON reader, so both accept exactly the same dates.
common::CodecResult<CalendarDate> read_calendar_date(common::CodecReader& r) {
  return strict_from_codec<CalendarDate>(r, &parse_calendar_date);
}

}  // namespace tolvenmark::mixnet::directory_api::models
