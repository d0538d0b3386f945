// The client core's clock and its periodic tick stream.
#pragma once

#include "runtime/clock.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::client_core {

inline runtime::Instant get_time_now(const runtime::Clock& clock = runtime::Clock::system()) {
  return clock.now();
}

// Ticks every `period`, the first at once; late ticks come back to back.
inline runtime::Interval new_interval_stream(runtime::Duration period,
                                             runtime::Clock& clock = runtime::Clock::system()) {
  return runtime::Interval(clock, period, runtime::MissedTickBehavior::kBurst);
}

}  // namespace tolvenmark::mixnet::client_core
