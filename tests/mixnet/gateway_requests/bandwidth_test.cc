/*
 * Checks when ClientBandwidth writes a log line, at which level and in what words, and that its
 * copies share one claim. A VirtualClock supplies the time, so the ten-second interval passes
 * without waiting. Log output is read back through CapturedLines, and where that object is created
 * decides which lines a test sees.
 */
#include "mixnet/gateway_requests/bandwidth.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tolvenmark::mixnet::gateway_requests {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using namespace std::chrono;

std::size_t lines_with(const CapturedLines& c, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : c.lines())
    if (l.text.find(text) != std::string::npos)
      ++n;
  return n;
}

TEST(ClientBandwidth, LogsAtMostOnceInTenWholeSeconds) {
  runtime::VirtualClock clock(runtime::UtcTime(milliseconds(100'700)));
  ClientBandwidth bandwidth(clock);
  CapturedLines captured;
  bandwidth.update_and_maybe_log(500, false);  // the first call always logs
  EXPECT_EQ(lines_with(captured, "remaining bandwidth"), 1u);
  // Both stored times are cut to whole seconds, so 100.7 s is kept as 100 s. The next interval
  // therefore counts from 100, not from the real moment of the call.
  EXPECT_EQ(bandwidth.last_logged(), runtime::UtcTime(seconds(100)));
  EXPECT_EQ(bandwidth.last_updated(), runtime::UtcTime(seconds(100)));

  struct Step {
    milliseconds at;
    std::size_t lines_after;
  };
  // At 110.0 s exactly ten seconds separate the clock from the stored 100, and nothing is logged.
  // At 110.2 s the line appears, although just 9.5 s have passed since the first call at 100.7 s.
  // The counts are running totals, since one capture spans the whole test.
  const Step steps[] = {
      {milliseconds(105'000), 1}, {milliseconds(110'000), 1}, {milliseconds(110'200), 2}};
  milliseconds now(100'700);
  for (const auto& s : steps) {
    clock.advance(s.at - now);
    now = s.at;
    bandwidth.update_and_maybe_log(600, false);
    EXPECT_EQ(lines_with(captured, "remaining bandwidth"), s.lines_after) << s.at.count();
    // The new value is stored even when its log line is held back.
    EXPECT_EQ(bandwidth.remaining(), 600);
  }
  // update_and_log ignores the interval.
  bandwidth.update_and_log(700, true);
  EXPECT_EQ(lines_with(captured, "remaining bandwidth"), 3u);
}

TEST(ClientBandwidth, LevelsAndTexts) {
  struct Case {
    std::int64_t value;
    std::optional<bool> upgrade_mode;
    Level level;
    const char* text;
  };
  // Below zero warns, 0 to 999,999 is info, and from 1,000,000 the line drops to trace. The two
  // values around that limit print the same 976.56 kiB, so the level alone tells them apart. Units
  // are powers of 1024: -2097152 / 1048576 gives -2.00 MiB.
  const Case cases[] = {
      {-1, false, Level::kWarn,
       "[gateway_client] OUT OF BANDWIDTH. remaining: -1.00 B. in 'upgrade mode': false"},
      {-2097152, std::nullopt, Level::kWarn,
       "[gateway_client] OUT OF BANDWIDTH. remaining: -2.00 MiB. in 'upgrade mode': unknown"},
      {0, true, Level::kInfo,
       "[gateway_client] remaining bandwidth: 0.00 B. in 'upgrade mode': true"},
      {999'999, false, Level::kInfo,
       "[gateway_client] remaining bandwidth: 976.56 kiB. in 'upgrade mode': false"},
      {1'000'000, false, Level::kTrace,
       "[gateway_client] remaining bandwidth: 976.56 kiB. in 'upgrade mode': false"},
      {40'000'000, false, Level::kTrace,
       "[gateway_client] remaining bandwidth: 38.15 MiB. in 'upgrade mode': false"},
  };
  runtime::VirtualClock clock;
  for (const auto& c : cases) {
    ClientBandwidth bandwidth(clock);
    // This first update logs a line of its own, so it has to come before the capture starts, or
    // the count of one below would fail.
    bandwidth.update_and_maybe_log(c.value, false);
    CapturedLines captured;
    bandwidth.log_bandwidth(std::nullopt, c.upgrade_mode);
    ASSERT_EQ(captured.lines().size(), 1u) << c.value;
    EXPECT_EQ(captured.lines()[0].level, c.level) << c.value;
    EXPECT_EQ(captured.lines()[0].text, c.text);
  }
}

// The claim belongs to the state the copies share, not to one object: while a guard from the
// original lives, the copy is refused too. Leaving the inner block destroys the moved guard, which
// frees the claim for either of them.
TEST(ClientBandwidth, OneClaimAtATimeAcrossCopies) {
  runtime::VirtualClock clock;
  ClientBandwidth bandwidth(clock);
  ClientBandwidth copy = bandwidth;
  {
    auto guard = bandwidth.begin_bandwidth_claim();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(copy.begin_bandwidth_claim());
    auto moved = std::move(*guard);
    guard.reset();  // a moved-from guard releases nothing
    EXPECT_FALSE(bandwidth.begin_bandwidth_claim());
  }
  EXPECT_TRUE(copy.begin_bandwidth_claim());
  // That guard was a temporary and is gone again.
  EXPECT_TRUE(bandwidth.begin_bandwidth_claim());
}

TEST(UpgradeModeEnabledWrapper, Texts) {
  EXPECT_EQ(UpgradeModeEnabledWrapper{true}.to_string(), "true");
  EXPECT_EQ(UpgradeModeEnabledWrapper{false}.to_string(), "false");
  EXPECT_EQ(UpgradeModeEnabledWrapper{std::nullopt}.to_string(), "unknown");
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_requests
