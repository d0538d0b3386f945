// Readers of the epoch records.
#include "mixnet/directory_api/models/epoch.h"

#include <fmt/format.h>

#include <limits>

#include "mixnet/directory_api/models/internal/fields.h"

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
namespace in = internal;

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Folds whole seconds out of nanos: 5 s with 2'500'000'000 ns has a carry of 2 and becomes 7 s
// with 500'000'000 ns. Both readers go through here, so a Duration they return has nanos below one
// second and the defaulted equality compares real lengths.
std::expected<Duration, std::string> normalized(std::uint64_t secs, std::uint32_t nanos) {
  std::uint64_t carry = nanos / kNanosPerSecond;
  // The carry is subtracted from the maximum instead of added to secs, because the sum itself
  // would wrap before it could be tested. A u32 of nanoseconds carries 4 at most.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected("overflow deserializing Duration");
  return Duration{secs + carry, nanos % kNanosPerSecond};
}

}  // namespace

std::expected<Duration, common::JsonError> Duration::from_json(JsonView v) {
  auto rec =
      JsonRecord::open(v, {{"secs"}, {"nanos"}}, RecordForm::kObjectOrArray, "struct Duration");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto secs = f.required(0, in::u64);
  auto nanos = f.required(1, in::u32);
  // A failed read leaves its optional empty, so the values may be dereferenced only once finish()
  // has succeeded.
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  auto d = normalized(*secs, *nanos);
  // Overflow comes from the two fields together, so the error is raised on the whole value and not
  // on either field.
  if (!d)
    return std::unexpected(v.custom(std::move(d.error())));
  return *d;
}

// The binary form has no field names, so the read order is the format. The first failed read ends
// the decoding, since nothing after it could be located.
common::CodecResult<Duration> Duration::from_codec(common::CodecReader& r) {
  auto secs = r.read_u64();
  if (!secs)
    return std::unexpected(std::move(secs.error()));
  auto nanos = r.read_u32();
  if (!nanos)
    return std::unexpected(std::move(nanos.error()));
  auto d = normalized(*secs, *nanos);
  if (!d)
    return std::unexpected(common::CodecError::custom(std::move(d.error())));
  return *d;
}

std::expected<Interval, common::JsonError> Interval::from_json(JsonView v) {
  auto rec = JsonRecord::open(v,
                              {{"id"},
                               {"epochs_in_interval"},
                               {"current_epoch_start"},
                               {"current_epoch_id"},
                               {"epoch_length"},
                               {"total_elapsed_epochs"}},
                              RecordForm::kObjectOrArray, "struct Interval");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  // The numbers passed to required() are positions in the name list above; inserting or moving a
  // name means renumbering the reads. They are also the positions in the array form.
  in::FieldReader f(*rec);
  auto id = f.required(0, in::u32);
  auto epochs = f.required(1, in::u32);
  // The start goes through the strict RFC 3339 reader, unlike the refresh time in the node
  // metadata, which has a lenient one.
  auto start = f.required(2, rfc3339_from_json);
  auto current = f.required(3, in::u32);
  auto length = f.required(4, Duration::from_json);
  auto elapsed = f.required(5, in::u32);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return Interval{*id, *epochs, *start, *current, *length, *elapsed};
}

common::CodecResult<Interval> Interval::from_codec(common::CodecReader& r) {
  Interval out;
  auto id = r.read_u32();
  if (!id)
    return std::unexpected(std::move(id.error()));
  auto epochs = r.read_u32();
  if (!epochs)
    return std::unexpected(std::move(epochs.error()));
  auto start = read_rfc3339(r);
  if (!start)
    return std::unexpected(std::move(start.error()));
  auto current = r.read_u32();
  if (!current)
    return std::unexpected(std::move(current.error()));
  auto length = Duration::from_codec(r);
  if (!length)
    return std::unexpected(std::move(length.error()));
  auto elapsed = r.read_u32();
  if (!elapsed)
    return std::unexpected(std::move(elapsed.error()));
  return Interval{*id, *epochs, *start, *current, *length, *elapsed};
}

// Differs from operator== only in the start, which goes through same_instant() so that one moment
// written with two UTC offsets still matches. A field added to Interval has to be added here by
// hand, while the defaulted operator picks it up itself.
bool Interval::same_as(const Interval& o) const {
  return id == o.id && epochs_in_interval == o.epochs_in_interval &&
         current_epoch_start.same_instant(o.current_epoch_start) &&
         current_epoch_id == o.current_epoch_id && epoch_length == o.epoch_length &&
         total_elapsed_epochs == o.total_elapsed_epochs;
}

std::expected<KeyRotationState, common::JsonError> KeyRotationState::from_json(JsonView v) {
  auto rec = JsonRecord::open(v, {{"validity_epochs"}, {"initial_epoch_id"}},
                              RecordForm::kObjectOrArray, "struct KeyRotationState");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  in::FieldReader f(*rec);
  auto validity = f.required(0, in::u32);
  auto initial = f.required(1, in::u32);
  if (auto done = f.finish(); !done)
    return std::unexpected(std::move(done.error()));
  return KeyRotationState{*validity, *initial};
}

// With initial epoch 10 and a validity of 24, epoch 60 is 50 epochs in, and 50 / 24 gives rotation
// 2. Epochs 10 to 33 give rotation 0.
std::optional<std::uint32_t> KeyRotationState::key_rotation_id(
    std::uint32_t absolute_epoch_id) const {
  if (validity_epochs == 0)
    return std::nullopt;
  // The subtraction is unsigned, so an epoch before the initial one would wrap to a huge count; it
  // is held at 0 instead.
  std::uint32_t since =
      absolute_epoch_id < initial_epoch_id ? 0 : absolute_epoch_id - initial_epoch_id;
  return since / validity_epochs;
}

// Works on digits alone, without floating point, so the result is exact. "0.95" has no significant
// whole digit, starts at 0 units and adds 9 * 10^17 and 5 * 10^16, giving 950'000'000'000'000'000.
// Signs, spaces and exponents are refused, as are ".5" and "1.".
std::expected<Percent, std::string> Percent::parse(std::string_view text) {
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // True for an empty view as well, which is why both callers test for emptiness separately.
  auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() || !all_digits(whole))
    return std::unexpected("invalid decimal: the whole part is not a number");
  if (dot != std::string_view::npos) {
    if (frac.find('.') != std::string_view::npos)
      return std::unexpected("invalid decimal: more than one decimal point");
    if (frac.empty() || !all_digits(frac))
      return std::unexpected("invalid decimal: the fractional part is not a number");
    // The eighteenth digit is worth exactly one unit. A further digit would be multiplied by a
    // scale of 0 and silently lost, so it is refused.
    if (frac.size() > 18)
      return std::unexpected("invalid decimal: more than 18 fractional digits");
  }
  // Anything past the leading zeros that has more than one whole digit is above 1.
  std::size_t lead = whole.find_first_not_of('0');
  std::string_view significant = lead == std::string_view::npos ? "" : whole.substr(lead);
  // Judged by length, without converting, so a whole part of any length cannot overflow. "001" is
  // reduced to "1" and passes.
  if (significant.size() > 1)
    return std::unexpected("provided decimal percent is larger than 100%");
  // A single significant digit is counted as 1 for now; the check after the loop refuses the
  // others. The sum stays below 2 * kOne, which fits in 64 bits.
  std::uint64_t units = significant.empty() ? 0 : kOne;
  std::uint64_t scale = kOne / 10;
  for (char c : frac) {
    units += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  // "1.000" passes because its units are exactly kOne, while "1.01" exceeds it and "2" fails on
  // the digit.
  if (significant.size() == 1 && (significant[0] != '1' || units > kOne))
    return std::unexpected("provided decimal percent is larger than 100%");
  return Percent(units);
}

std::expected<Percent, common::JsonError> Percent::from_json(JsonView v) {
  // A JSON number such as 0.95 is refused; the value has to be a string.
  if (!v.is_string())
    return std::unexpected(v.invalid_type("string-encoded decimal"));
  auto p = parse(*v.as_string());
  if (!p)
    return std::unexpected(v.custom(std::move(p.error())));
  return *p;
}

common::CodecResult<Percent> Percent::from_codec(common::CodecReader& r) {
  auto text = r.read_string();
  if (!text)
    return std::unexpected(std::move(text.error()));
  auto p = parse(*text);
  if (!p)
    return std::unexpected(common::CodecError::custom(std::move(p.error())));
  return *p;
}

std::string Percent::to_string() const {
  std::uint64_t whole = atomics_ / kOne;
  std::uint64_t frac = atomics_ % kOne;
  if (frac == 0)
    return fmt::format("{}", whole);
  // Padding to 18 digits keeps the zeros after the point: 0.05 is 5 * 10^16 units, printed as
  // "050000000000000000" and trimmed to "05". The trimming loop stops because frac is not 0 here.
  std::string digits = fmt::format("{:018}", frac);
  while (digits.back() == '0')
    digits.pop_back();
  return fmt::format("{}.{}", whole, digits);
}

}  // namespace tolvenmark::mixnet::directory_api::models
