// Sleep and Interval over the Clock's timers.
#include "runtime/time.h"

namespace tolvenmark::runtime {

std::optional<SleepEvent::Output> SleepEvent::poll(const WakerPtr& w) {
  if (clock_->now() >= deadline_) {
    timer_.reset();
    return Output{};
  }
  // Polling again with the same waker keeps the running timer; a different waker needs a new one,
  // or the old waker would get the wake-up.
  if (!timer_.armed() || armed_for_ != w) {
    armed_for_ = w;
    timer_ = clock_->schedule(deadline_, w);
  }
  return std::nullopt;
}

Interval::Interval(Clock& clock, Duration period, MissedTickBehavior behavior)
    : clock_(&clock), period_(period), behavior_(behavior), next_(clock.now()) {}

void Interval::reset() {
  next_ = clock_->now() + period_;
}

std::optional<Interval::TickEvent::Output> Interval::TickEvent::poll(const WakerPtr& w) {
  Interval& iv = *interval_;
  const Instant now = iv.clock_->now();
  if (now >= iv.next_) {
    timer_.reset();
    const Instant due = iv.next_;
    // A tick only a little late is on time; otherwise kDelay would drift by
    // every bit of scheduling jitter.
    if (now <= due + Interval::kLateAfter) {
      iv.next_ = due + iv.period_;
      return due;
    }
    // With a period of 100 ms, a tick due at 1000 and taken at 1350 sets the next one to 1100
    // (kBurst), 1450 (kDelay) or 1400 (kSkip: 3 missed, plus 1). kSkip divides by the period,
    // which must therefore not be zero.
    switch (iv.behavior_) {
      case MissedTickBehavior::kBurst:
        iv.next_ = due + iv.period_;
        break;
      case MissedTickBehavior::kDelay:
        iv.next_ = now + iv.period_;
        break;
      case MissedTickBehavior::kSkip: {
        auto missed = (now - due) / iv.period_;
        iv.next_ = due + (missed + 1) * iv.period_;
        break;
      }
    }
    return due;
  }
  // reset() or another event may have moved next_ since this timer was armed, so the deadline is
  // compared as well.
  if (!timer_.armed() || armed_for_ != w || armed_deadline_ != iv.next_) {
    armed_for_ = w;
    armed_deadline_ = iv.next_;
    timer_ = iv.clock_->schedule(iv.next_, w);
  }
  return std::nullopt;
}

}  // namespace tolvenmark::runtime
