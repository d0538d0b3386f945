// The duration text of log lines.
#include "common/duration_text.h"

#include <gtest/gtest.h>

namespace tolvenmark::common {
namespace {

using namespace std::chrono_literals;

// 90061 seconds are 86400 + 3600 + 60 + 1, one of each unit from day to second. The unit of the
// input does not matter, so 4200s reads like 1h + 10min, and negative durations read "0s".
TEST(DurationText, LargestUnitFirstZeroUnitsLeftOut) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {12s + 40ms, "12s 40ms"},
      {1h + 10min, "1h 10m"},
      {4200s, "1h 10m"},
      {300s, "5m"},
      {0s, "0s"},
      {-5s, "0s"},
      {1ns, "1ns"},
      {std::chrono::nanoseconds(90'061'001'001'001), "1d 1h 1m 1s 1ms 1us 1ns"},
      {2 * 24h + 1us, "2d 1us"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_duration(c.d), c.text) << c.text;
}

}  // namespace
}  // namespace tolvenmark::common
