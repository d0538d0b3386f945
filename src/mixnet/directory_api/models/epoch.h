// The epoch bookkeeping records that directory responses embed: the epoch
// interval, the key-rotation schedule, durations and node performance.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec.h"
#include "common/json_reader.h"
#include "mixnet/directory_api/models/time.h"

namespace tolvenmark::mixnet::directory_api::models {

// Seconds and nanoseconds; nanoseconds of a second or more carry into the seconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9 once read

  // Object {"secs", "nanos"} or the two values as an array; an overflowing carry fails.
  static std::expected<Duration, common::JsonError> from_json(common::JsonView v);
  // secs, then nanos.
  static common::CodecResult<Duration> from_codec(common::CodecReader& r);
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct Interval {
  std::uint32_t id = 0;
  std::uint32_t epochs_in_interval = 0;
  OffsetDateTime current_epoch_start;  // strictly RFC 3339
  std::uint32_t current_epoch_id = 0;
  Duration epoch_length;
  std::uint32_t total_elapsed_epochs = 0;

  static std::expected<Interval, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<Interval> from_codec(common::CodecReader& r);

  // Every field equal, the start compared as an instant.
  bool same_as(const Interval& other) const;
  friend bool operator==(const Interval&, const Interval&) = default;
};

struct KeyRotationState {
  std::uint32_t validity_epochs = 0;
  std::uint32_t initial_epoch_id = 0;

  // Object, or [validity_epochs, initial_epoch_id].
  static std::expected<KeyRotationState, common::JsonError> from_json(common::JsonView v);

  // The rotation in force at an absolute epoch (epochs before the initial one count
  // as rotation 0). None when validity_epochs is 0: such a schedule has no rotations.
  std::optional<std::uint32_t> key_rotation_id(std::uint32_t absolute_epoch_id) const;
  friend bool operator==(const KeyRotationState&, const KeyRotationState&) = default;
};

// A fraction from 0 to 1 as a count of 1e-18 units.
class Percent {
 public:
  static constexpr std::uint64_t kOne = 1'000'000'000'000'000'000ULL;

  static Percent zero() { return Percent(0); }
  static Percent hundred() { return Percent(kOne); }
  // A decimal text such as "0.95" or "1"; above 1 is refused.
  static std::expected<Percent, std::string> parse(std::string_view text);
  static std::expected<Percent, common::JsonError> from_json(common::JsonView v);
  static common::CodecResult<Percent> from_codec(common::CodecReader& r);

  std::uint64_t atomics() const { return atomics_; }
  // Whole percent rounded down: 0 to 100.
  std::uint8_t round_to_integer() const {
    return static_cast<std::uint8_t>(atomics_ / (kOne / 100));
  }
  // "0.95"
  std::string to_string() const;
  friend auto operator<=>(const Percent&, const Percent&) = default;

 private:
  explicit Percent(std::uint64_t atomics) : atomics_(atomics) {}
  std::uint64_t atomics_;
};

}  // namespace tolvenmark::mixnet::directory_api::models
