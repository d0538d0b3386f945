// Sleeps and periodic intervals on a Clock.
#pragma once

#include <optional>

#include "runtime/clock.h"
#include "runtime/select.h"

namespace tolvenmark::runtime {

class SleepEvent {
 public:
  using Output = std::monostate;
  SleepEvent(Clock& clock, Instant deadline) : clock_(&clock), deadline_(deadline) {}
  std::optional<Output> poll(const WakerPtr& w);
  Instant deadline() const { return deadline_; }

 private:
  Clock* clock_;
  Instant deadline_;
  TimerHandle timer_;
  WakerPtr armed_for_;
};

inline SleepEvent sleep_until_event(Clock& clock, Instant deadline) {
  return {clock, deadline};
}
inline SleepEvent sleep_event(Clock& clock, Duration d) {
  return {clock, clock.now() + d};
}
inline asio::awaitable<std::monostate> sleep_until(Clock& clock, Instant deadline) {
  return wait(sleep_until_event(clock, deadline));
}
inline asio::awaitable<std::monostate> sleep(Clock& clock, Duration d) {
  return wait(sleep_event(clock, d));
}

// What an interval does with ticks it could not deliver on time.
enum class MissedTickBehavior {
  kBurst,  // deliver them back to back; the schedule keeps its original beat
  kDelay,  // the next tick is a full period after the late one was taken
  kSkip,   // drop them; the next tick is the next beat after now
};

// The first tick is due at once. The missed-tick behaviour applies to a tick
// taken more than kLateAfter after it was due.
class Interval {
 public:
  static constexpr Duration kLateAfter = std::chrono::milliseconds(5);

  Interval(Clock& clock, Duration period, MissedTickBehavior behavior);
  Interval(Interval&&) = default;

  class TickEvent {
   public:
    using Output = Instant;  // the instant the tick was scheduled for
    explicit TickEvent(Interval* iv) : interval_(iv) {}
    std::optional<Output> poll(const WakerPtr& w);

   private:
    Interval* interval_;
    TimerHandle timer_;
    WakerPtr armed_for_;
    Instant armed_deadline_{};
  };

  // The event borrows the interval.
  TickEvent tick_event() { return TickEvent(this); }
  asio::awaitable<Instant> tick() { return wait(tick_event()); }

  // Starts over: the next tick is a full period from now.
  void reset();
  Duration period() const { return period_; }
  Instant next_deadline() const { return next_; }

 private:
  Clock* clock_;
  Duration period_;
  MissedTickBehavior behavior_;
  Instant next_;
};

}  // namespace tolvenmark::runtime
