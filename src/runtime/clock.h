// Clocks: the monotonic and UTC time every kit timer reads, with a real
// implementation and a virtual one that tests advance by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/waker.h"

namespace tolvenmark::runtime {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

namespace detail {
class TimerQueue;
}

// Keeps a deadline registered with its clock; dropping it cancels the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(std::weak_ptr<detail::TimerQueue> queue, std::uint64_t key)
      : queue_(std::move(queue)), key_(key) {}
  TimerHandle(TimerHandle&& other) noexcept { *this = std::move(other); }
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  ~TimerHandle() { reset(); }

  void reset();
  bool armed() const { return key_ != 0; }

 private:
  std::weak_ptr<detail::TimerQueue> queue_;
  std::uint64_t key_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual UtcTime utc_now() const = 0;
  // Wakes `waker` once the monotonic time reaches `deadline` (at once when it
  // already has; the handle is then unarmed).
  virtual TimerHandle schedule(Instant deadline, WakerPtr waker) = 0;

  // The process's real clock.
  static Clock& system();
};

namespace detail {

// Deadlines in order of (deadline, registration order).
class TimerQueue {
 public:
  std::uint64_t add(Instant deadline, WakerPtr waker);
  void remove(std::uint64_t key);
  std::optional<Instant> earliest();
  // Removes and returns the wakers of every timer due at `now`.
  std::vector<WakerPtr> take_due(Instant now);

  std::mutex mutex;
  std::condition_variable changed;

 private:
  struct Key {
    Instant deadline;
    std::uint64_t seq;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, WakerPtr> timers_;
  std::map<std::uint64_t, Instant> by_seq_;
  std::uint64_t next_seq_ = 1;
};

// An event loop's thread that can sleep until a deadline itself. While one is
// set for the calling thread, the real clock's timers scheduled there are kept
// by it, so such a deadline wakes the thread that waits for it without a hop
// through the clock's thread.
class ThreadTimers {
 public:
  virtual ~ThreadTimers() = default;
  virtual TimerHandle schedule(Instant deadline, WakerPtr waker) = 0;
};

// For the calling thread; null clears it.
void set_thread_timers(ThreadTimers* timers);

}  // namespace detail

// std::chrono::steady_clock and system_clock; timers fire from one helper
// thread, or from the scheduling thread when it keeps its own.
class SteadyClock final : public Clock {
 public:
  SteadyClock();
  ~SteadyClock() override;
  Instant now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
  TimerHandle schedule(Instant deadline, WakerPtr waker) override;

 private:
  void run();

  std::shared_ptr<detail::TimerQueue> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Time moves only when a test says so. Timers fire in deadline order; between
// two deadlines `settle` lets the woken coroutines run (e.g. io_context::poll).
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(UtcTime utc_start = UtcTime(std::chrono::seconds(1'700'000'000)));
  Instant now() const override;
  UtcTime utc_now() const override;
  TimerHandle schedule(Instant deadline, WakerPtr waker) override;

  void advance(Duration by, const std::function<void()>& settle = {});
  std::optional<Instant> next_deadline() const;

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
  mutable std::mutex mutex_;
  Instant now_;
  Instant start_;
  UtcTime utc_start_;
};

}  // namespace tolvenmark::runtime
