// Epoch and key-rotation arithmetic; every product of a duration is exact.
#include "mixnet/topology/key_rotation.h"

#include <cmath>
#include <limits>

namespace tolvenmark::mixnet::topology {

namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

// `t` − `d`; none below the Unix epoch.
std::optional<UtcInstant> minus(UtcInstant t, const models::Duration& d) {
  // Larger values would turn negative in the signed cast below.
  if (d.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  // Cannot overflow for t.secs of zero or more, which try_new checks before calling.
  std::int64_t secs = t.secs - static_cast<std::int64_t>(d.secs);
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos) - d.nanos;
  // Borrows one second: 10 s 200 ns minus 3 s 500 ns gives 7 s and -300 ns, which becomes 6 s
  // 999,999,700 ns.
  if (nanos < 0) {
    nanos += kNanosPerSec;
    secs -= 1;
  }
  if (secs < 0)
    return std::nullopt;
  return UtcInstant{secs, static_cast<std::uint32_t>(nanos)};
}

// `t` + `d`; none past 64-bit seconds.
std::optional<UtcInstant> plus(UtcInstant t, const models::Duration& d) {
  if (d.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  std::int64_t secs = 0;
  if (__builtin_add_overflow(t.secs, static_cast<std::int64_t>(d.secs), &secs))
    return std::nullopt;
  // Two nanosecond parts below one second sum to less than 2,000,000,000, which fits 32 bits, so a
  // single carry is enough: 5.7 s plus 2.6 s gives 7 s and 1,300,000,000 ns, then 8.3 s. The carry
  // itself can still overflow the seconds, hence the second check.
  std::uint32_t nanos = t.nanos + d.nanos;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    if (__builtin_add_overflow(secs, 1, &secs))
      return std::nullopt;
  }
  return UtcInstant{secs, nanos};
}

// Saturates at the 64-bit limits instead of failing, and leaves the nanoseconds as they were.
UtcInstant shift(UtcInstant t, std::int64_t secs) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.secs, secs, &out))
    out = secs < 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  return UtcInstant{out, t.nanos};
}

}  // namespace

std::optional<models::Duration> checked_mul(const models::Duration& value, std::uint64_t factor) {
  // Both products are formed in 128 bits, so nothing is lost before the range check. For 1.5 s
  // times 3, the nanoseconds give 1,500,000,000, which carries 1 s into 3 s and leaves 4 s
  // 500,000,000 ns.
  unsigned __int128 nanos = static_cast<unsigned __int128>(value.nanos) * factor;
  unsigned __int128 secs =
      static_cast<unsigned __int128>(value.secs) * factor + nanos / kNanosPerSec;
  if (secs > std::numeric_limits<std::uint64_t>::max())
    return std::nullopt;
  return models::Duration{static_cast<std::uint64_t>(secs),
                          static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

std::expected<KeyRotationConfig, std::string> KeyRotationConfig::try_new(
    models::Duration epoch_duration,
    models::KeyRotationState key_rotation_state,
    models::OffsetDateTime current_epoch_start,
    std::uint32_t current_absolute_epoch_id) {
  // This also keeps the divisor in expected_current_epoch_id away from zero.
  if (epoch_duration.secs == 0)
    return std::unexpected("epoch duration is under one second");
  if (key_rotation_state.validity_epochs == 0)
    return std::unexpected("key rotation lasts zero epochs");
  // A current id at or below the initial one counts as zero elapsed epochs; plain unsigned
  // subtraction would wrap to a huge number. With ids 1000 and 990 and epochs of 3600 s, the
  // initial epoch lies 36,000 s before the current one.
  std::uint32_t elapsed_epochs =
      current_absolute_epoch_id > key_rotation_state.initial_epoch_id
          ? current_absolute_epoch_id - key_rotation_state.initial_epoch_id
          : 0;
  auto back = checked_mul(epoch_duration, elapsed_epochs);
  auto start = to_instant(current_epoch_start);
  if (start.secs < 0)
    return std::unexpected("current epoch starts before 1970");
  // An overflowing product and a result below zero both end in the same error, since either puts
  // the start before 1970.
  std::optional<UtcInstant> initial = back ? minus(start, *back) : std::nullopt;
  if (!initial)
    return std::unexpected("initial epoch starts before 1970");
  auto length = checked_mul(epoch_duration, key_rotation_state.validity_epochs);
  // Widened before adding 1, so the largest 32-bit validity does not wrap to zero. With 24 epochs
  // of 3600 s the length is 86,400 s and the lifetime 90,000 s.
  auto lifetime =
      checked_mul(epoch_duration, std::uint64_t{key_rotation_state.validity_epochs} + 1);
  // The lifetime is never shorter than the length, so checking its seconds against the signed
  // limit covers both.
  if (!length || !lifetime ||
      lifetime->secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected("key rotation lifetime is beyond 64-bit seconds");

  // The default constructor is private, so a config is only filled in here, after all the checks
  // have passed.
  KeyRotationConfig c;
  c.epoch_duration_ = epoch_duration;
  c.key_rotation_state_ = key_rotation_state;
  c.current_epoch_start_ = current_epoch_start;
  c.current_absolute_epoch_id_ = current_absolute_epoch_id;
  c.initial_epoch_start_ = *initial;
  c.rotation_length_ = *length;
  c.rotation_lifetime_ = *lifetime;
  return c;
}

std::expected<KeyRotationConfig, std::string> KeyRotationConfig::from_details(
    const models::KeyRotationDetails& details) {
  return try_new(details.epoch_duration, details.key_rotation_state, details.current_epoch_start,
                 details.current_absolute_epoch_id);
}

std::uint32_t KeyRotationConfig::expected_current_epoch_id(UtcInstant t) const {
  auto start = to_instant(current_epoch_start_);
  // Whole seconds are subtracted as integers before the conversion, so large Unix times do not use
  // up the precision of the double.
  double elapsed = static_cast<double>(t.secs - start.secs) +
                   (static_cast<double>(t.nanos) - static_cast<double>(start.nanos)) / 1e9;
  double epoch =
      static_cast<double>(epoch_duration_.secs) + static_cast<double>(epoch_duration_.nanos) / 1e9;
  // With 3600 s epochs, 7300 s after the fetched start gives 2.03 and so two epochs. Times before
  // that start give a negative n and count as zero, so the result never goes back before the
  // fetched epoch.
  double n = std::floor(elapsed / epoch);
  std::uint32_t count = 0;
  // Capped first, because converting a double outside the 32-bit range to an integer is undefined.
  if (n >= 4294967295.0)
    count = 4294967295u;
  else if (n > 0)
    count = static_cast<std::uint32_t>(n);
  return current_absolute_epoch_id_ + count;  // wraps modulo 2^32
}

std::uint32_t KeyRotationConfig::expected_current_key_rotation_id(UtcInstant t) const {
  // try_new refused validity_epochs 0, so the rotation id always exists.
  return key_rotation_state_.key_rotation_id(expected_current_epoch_id(t)).value_or(0);
}

models::OffsetDateTime KeyRotationConfig::expected_current_key_rotation_start(UtcInstant t) const {
  std::uint32_t r = expected_current_key_rotation_id(t);
  // Rotation r starts r whole lengths after the initial epoch: from 1,000,000 s with a length of
  // 86,400 s, rotation 2 starts at 1,172,800 s.
  auto offset = checked_mul(rotation_length_, r);
  std::optional<UtcInstant> start = offset ? plus(initial_epoch_start_, *offset) : std::nullopt;
  // Unreachable for times on the UTC clock after try_new's checks; the latest
  // representable instant keeps the answer ordered.
  if (!start)
    start = UtcInstant{std::numeric_limits<std::int64_t>::max(), 0};
  return to_offset_date_time(*start);
}

bool KeyRotationConfig::epoch_stuck(const models::ZelTopologyMetadata& metadata) const {
  auto at = to_instant(metadata.refreshed_at);
  // Sampling on both sides of the refresh tolerates clock skew near an epoch change. One second
  // before epoch 11 begins, a is 10 and b is 11, so either is accepted; five seconds after, both
  // are 11 and a snapshot still at 10 counts as stuck.
  std::uint32_t a = expected_current_epoch_id(shift(at, -2));
  std::uint32_t b = expected_current_epoch_id(shift(at, 2));
  return metadata.absolute_epoch_id != a && metadata.absolute_epoch_id != b;
}

}  // namespace tolvenmark::mixnet::topology
