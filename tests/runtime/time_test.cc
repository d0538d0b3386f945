#include "runtime/time.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/harness.h"

namespace tolvenmark::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

TEST(Sleep, TimersFireInDeadlineOrderUnderVirtualTime) {
  Harness h;
  std::vector<int> order;
  auto sleeper = [](Clock& c, Duration d, int id,
                    std::vector<int>& order) -> asio::awaitable<void> {
    co_await sleep(c, d);
    order.push_back(id);
  };
  h.start(sleeper(h.clock, 30ms, 3, order));
  h.start(sleeper(h.clock, 10ms, 1, order));
  h.start(sleeper(h.clock, 20ms, 2, order));
  h.advance(15ms);
  EXPECT_EQ(order, std::vector<int>{1});
  h.advance(15ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Ticks taken by a task that wakes at `first` then is busy until `busy_until`.
struct IntervalCase {
  MissedTickBehavior behavior;
  std::vector<long> expected_ms;  // ticks (scheduled instants) seen by t = 1000 ms
};

class IntervalPolicy : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalPolicy, LateTicks) {
  Harness h;
  const Instant start = h.clock.now();
  Interval iv(h.clock, 100ms, GetParam().behavior);
  std::vector<long> ticks;
  auto taker = [](Interval& iv, Clock& c, Instant start,
                  std::vector<long>& ticks) -> asio::awaitable<void> {
    for (;;) {
      Instant at = co_await iv.tick();
      ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
      if (ticks.size() == 2)
        co_await sleep(c, 250ms);  // busy: misses ticks
    }
  };
  h.start(taker(iv, h.clock, start, ticks));
  h.advance(1000ms);
  EXPECT_EQ(ticks, GetParam().expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Policies,
    IntervalPolicy,
    ::testing::Values(
        // Immediate first tick; busy from 100 to 350: 200 and 300 come in a
        // burst at 350, the beat stays on multiples of 100.
        IntervalCase{MissedTickBehavior::kBurst,
                     {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
        // The late tick (due 200, taken 350) moves the schedule to 450, 550, ...
        IntervalCase{MissedTickBehavior::kDelay, {0, 100, 200, 450, 550, 650, 750, 850, 950}},
        IntervalCase{MissedTickBehavior::kSkip,
                     {0, 100, 200, 400, 500, 600, 700, 800, 900, 1000}}));

TEST(Interval, SlightlyLateTickKeepsTheBeat) {
  Harness h;
  Interval iv(h.clock, 100ms, MissedTickBehavior::kDelay);
  auto w = Waker::create();
  const Instant start = h.clock.now();
  EXPECT_TRUE(iv.tick_event().poll(w));
  h.clock.advance(103ms);  // within the lateness allowance
  EXPECT_EQ(iv.tick_event().poll(w), start + 100ms);
  EXPECT_EQ(iv.next_deadline(), start + 200ms);
}

TEST(Interval, ResetStartsAFullPeriodFromNow) {
  Harness h;
  Interval iv(h.clock, 1s, MissedTickBehavior::kDelay);
  auto w = Waker::create();
  EXPECT_TRUE(iv.tick_event().poll(w));  // immediate first tick
  h.clock.advance(300ms);
  iv.reset();
  EXPECT_EQ(iv.next_deadline(), h.clock.now() + 1s);
}

// A thread that keeps its own timers gets the real clock's future deadlines
// set on it; other threads, and a deadline already reached, do not reach it.
TEST(SteadyClock, ThreadsWithTheirOwnTimersKeepTheirDeadlines) {
  struct Recording final : detail::ThreadTimers {
    std::vector<Instant> deadlines;
    TimerHandle schedule(Instant deadline, WakerPtr) override {
      deadlines.push_back(deadline);
      return {};
    }
  } own;
  Clock& clock = Clock::system();
  const Instant later = clock.now() + 1h;
  detail::set_thread_timers(&own);
  TimerHandle here = clock.schedule(later, Waker::create());
  TimerHandle due = clock.schedule(clock.now() - 1ms, Waker::create());
  std::thread([&] { TimerHandle there = clock.schedule(later, Waker::create()); }).join();
  detail::set_thread_timers(nullptr);
  TimerHandle after = clock.schedule(later, Waker::create());
  EXPECT_EQ(own.deadlines, std::vector<Instant>{later});
  EXPECT_FALSE(due.armed());
  EXPECT_TRUE(after.armed());
}

}  // namespace
}  // namespace tolvenmark::runtime
