// The epoch and key-rotation schedule: known answers and refused schedules.
#include "mixnet/topology/key_rotation.h"

#include <gtest/gtest.h>

namespace tolvenmark::mixnet::topology {
namespace {

// S = 2024-05-01T09:00:00Z.
models::OffsetDateTime at_s() {
  return *models::parse_rfc3339("2024-05-01T09:00:00Z");
}
// `nanos` replaces the fraction of the second and is not added to it, which is exact because S
// falls on a whole second. A negative `secs` gives an instant before S.
UtcInstant s_plus(std::int64_t secs, std::uint32_t nanos = 0) {
  auto s = to_instant(at_s());
  return UtcInstant{s.secs + secs, nanos};
}

// Epochs here last one hour and epoch `current` starts at S, so every 3,600 s after S adds one to
// the epoch id.
KeyRotationConfig config(std::uint32_t current, std::uint32_t validity, std::uint32_t initial) {
  auto c = KeyRotationConfig::try_new(models::Duration{3600, 0},
                                      models::KeyRotationState{validity, initial}, at_s(), current);
  // The streamed operand is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

TEST(KeyRotationConfig, ExpectedEpoch) {
  auto c = config(1000, 24, 0);
  EXPECT_EQ(c.expected_current_epoch_id(s_plus(0)), 1000u);
  // Unfinished epochs do not count: 3,599.999 s after S is still epoch 1000, and 1001 begins at
  // exactly 3,600 s.
  EXPECT_EQ(c.expected_current_epoch_id(s_plus(3599, 999'000'000)), 1000u);
  // An instant before S is held at the starting epoch, so ten seconds early gives 1000 and not
  // 999.
  EXPECT_EQ(c.expected_current_epoch_id(s_plus(-10)), 1000u);
  EXPECT_EQ(c.expected_current_epoch_id(s_plus(3600)), 1001u);
  EXPECT_EQ(c.expected_current_epoch_id(at_s()), 1000u);
  // The count wraps at 2^32.
  auto wrap = config(4294967295u, 24, 4294967000u);
  EXPECT_EQ(wrap.expected_current_epoch_id(s_plus(3600)), 0u);
}

TEST(KeyRotationConfig, RotationAndItsStart) {
  // Epoch 130 is 30 past the initial 100, and 30 / 24 rounds down to rotation 1. That rotation
  // began at epoch 124, six hours before S, and the next begins at epoch 148, 18 hours after S.
  auto c = config(130, 24, 100);
  EXPECT_EQ(c.expected_current_key_rotation_id(s_plus(0)), 1u);
  EXPECT_EQ(c.expected_current_key_rotation_start(s_plus(0)),
            *models::parse_rfc3339("2024-05-01T03:00:00Z"));  // S − 6 h
  EXPECT_EQ(c.expected_current_epoch_id(s_plus(18 * 3600)), 148u);
  EXPECT_EQ(c.expected_current_key_rotation_id(s_plus(18 * 3600)), 2u);
  EXPECT_EQ(c.expected_current_key_rotation_start(s_plus(18 * 3600)),
            *models::parse_rfc3339("2024-05-02T03:00:00Z"));  // S + 18 h
  // A rotation's keys last one epoch longer than its validity: 24 + 1 epochs of an hour here, and
  // 6 + 1 epochs below.
  EXPECT_EQ(c.rotation_lifetime(), (models::Duration{25 * 3600, 0}));
  // A fractional epoch multiplies exactly: 7 × 1.125 s.
  auto fraction = KeyRotationConfig::try_new(models::Duration{1, 125'000'000},
                                             models::KeyRotationState{6, 0}, at_s(), 0);
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->rotation_lifetime(), (models::Duration{7, 875'000'000}));
}

TEST(KeyRotationConfig, StuckWindow) {
  auto c = config(130, 24, 100);
  auto metadata = [](std::uint32_t epoch, std::int64_t secs) {
    models::ZelTopologyMetadata m;
    m.absolute_epoch_id = epoch;
    m.refreshed_at = to_offset_date_time(s_plus(secs));
    return m;
  };
  // The window S + 3,597 … S + 3,601 reaches epoch 131.
  EXPECT_FALSE(c.epoch_stuck(metadata(131, 3599)));
  // Both epochs the window touches are accepted, since S + 3,597 s is still in epoch 130.
  EXPECT_FALSE(c.epoch_stuck(metadata(130, 3599)));
  EXPECT_TRUE(c.epoch_stuck(metadata(129, 3599)));
  // At 1,000 s the window is far from the hour boundary and holds only epoch 130, so metadata that
  // is ahead counts as stuck too.
  EXPECT_TRUE(c.epoch_stuck(metadata(131, 1000)));
}

// The initial epoch's start is found by going back (current − initial) epochs: 05:00 on 1 January
// 1970 less ten hours falls in 1969, and ten epochs of 2^62 s exceed 64 bits. The lifetime case
// uses current epoch 0, so that offset is zero and only the product of 2^40 s and 2^30 + 1 epochs
// overflows. In the accepted case at the end, 10 s less ten epochs of 1 s is exactly zero.
TEST(KeyRotationConfig, RefusesUnusableSchedules) {
  struct Case {
    const char* name;
    models::Duration epoch;
    models::KeyRotationState state;
    const char* start;
    std::uint32_t current;
  } cases[] = {
      {"zero epoch", {0, 0}, {24, 0}, "2024-05-01T09:00:00Z", 10},
      {"sub-second epoch", {0, 999'999'999}, {24, 0}, "2024-05-01T09:00:00Z", 10},
      {"zero validity", {3600, 0}, {0, 0}, "2024-05-01T09:00:00Z", 10},
      {"initial epoch before 1970", {3600, 0}, {24, 0}, "1970-01-01T05:00:00Z", 10},
      {"current epoch before 1970", {3600, 0}, {24, 0}, "1969-12-31T23:59:59Z", 0},
      {"initial offset beyond 64 bits", {1ULL << 62, 0}, {24, 0}, "2024-05-01T09:00:00Z", 10},
      {"lifetime beyond 64 bits", {1ULL << 40, 0}, {1u << 30, 0}, "2024-05-01T09:00:00Z", 0},
  };
  for (const auto& c : cases) {
    auto got =
        KeyRotationConfig::try_new(c.epoch, c.state, *models::parse_rfc3339(c.start), c.current);
    EXPECT_FALSE(got.has_value()) << c.name;
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read on a
    // schedule that was accepted.
    if (!got) {
      EXPECT_FALSE(got.error().empty());
    }
  }
  // The boundaries pass: exactly one second, an initial epoch at the Unix epoch.
  EXPECT_TRUE(KeyRotationConfig::try_new({1, 0}, {1, 0},
                                         *models::parse_rfc3339("1970-01-01T00:00:10Z"), 10));
}

}  // namespace
}  // namespace tolvenmark::mixnet::topology
