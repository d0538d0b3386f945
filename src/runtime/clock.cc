// Real and virtual clocks over one ordered timer queue.
#include "runtime/clock.h"

#include <pthread.h>

namespace tolvenmark::runtime {

// Keeps deadlines with their wakers in a queue and wakes each one when its clock reaches that
// time. Both clocks share TimerQueue, whose mutex guards both of its maps, and a TimerHandle
// cancels through a weak reference to it. SteadyClock sleeps on a helper thread until the earliest
// deadline, unless the scheduling thread keeps its own timers. VirtualClock has no thread:
// advance() steps the time from deadline to deadline. Wakers taken from the queue are called after
// its mutex is released, so a wake can schedule or cancel timers.
TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    // Cancels the timer held so far; overwriting the key first would leave that timer queued with
    // nothing to cancel it.
    reset();
    queue_ = std::move(other.queue_);
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

void TimerHandle::reset() {
  // Key 0 means unarmed; the queue numbers its timers from 1.
  if (key_ == 0)
    return;
  // The handle may outlive its clock, in which case there is nothing left to remove.
  if (auto q = queue_.lock())
    q->remove(key_);
  key_ = 0;
  queue_.reset();
}

namespace detail {

std::uint64_t TimerQueue::add(Instant deadline, WakerPtr waker) {
  // Caller holds `mutex`.
  std::uint64_t seq = next_seq_++;
  timers_.emplace(Key{deadline, seq}, std::move(waker));
  // Second index, so that remove() can rebuild the full map key from the number alone.
  by_seq_.emplace(seq, deadline);
  return seq;
}

void TimerQueue::remove(std::uint64_t key) {
  std::lock_guard lock(mutex);
  auto it = by_seq_.find(key);
  // take_due() has already removed a timer that fired, so cancelling it late does nothing.
  if (it == by_seq_.end())
    return;
  timers_.erase(Key{it->second, key});
  by_seq_.erase(it);
}

std::optional<Instant> TimerQueue::earliest() {
  if (timers_.empty())
    return std::nullopt;
  return timers_.begin()->first.deadline;
}

// Caller holds `mutex`. With deadlines 5, 7 and 9 and `now` 7, the wakers of 5 and 7 are returned
// and 9 stays.
std::vector<WakerPtr> TimerQueue::take_due(Instant now) {
  std::vector<WakerPtr> due;
  while (!timers_.empty() && timers_.begin()->first.deadline <= now) {
    auto node = timers_.extract(timers_.begin());
    by_seq_.erase(node.key().seq);
    due.push_back(std::move(node.mapped()));
  }
  return due;
}

namespace {
thread_local ThreadTimers* this_thread_timers = nullptr;
}  // namespace

void set_thread_timers(ThreadTimers* timers) {
  this_thread_timers = timers;
}

}  // namespace detail

Clock& Clock::system() {
  static SteadyClock clock;
  return clock;
}

namespace {

// The real clock's queue also keeps the deadline its thread sleeps until, so
// that a timer due later than that (most are: a re-armed interval, a sleep
// renewed on every poll) does not wake the thread only for it to sleep again.
struct SteadyQueue : detail::TimerQueue {
  // Instant::min() while the thread is awake: it reads the queue again before
  // it sleeps.
  Instant sleeping_until = Instant::min();
};

SteadyQueue& steady(detail::TimerQueue& q) {
  // Valid only for the queue that SteadyClock's constructor makes.
  return static_cast<SteadyQueue&>(q);
}

}  // namespace

SteadyClock::SteadyClock() : queue_(std::make_shared<SteadyQueue>()) {
  thread_ = std::thread([this] { run(); });
}

SteadyClock::~SteadyClock() {
  {
    // Setting the flag under the mutex keeps run() from testing it and then going to sleep after
    // the notification has passed.
    std::lock_guard lock(queue_->mutex);
    stop_ = true;
  }
  queue_->changed.notify_all();
  thread_.join();
}

TimerHandle SteadyClock::schedule(Instant deadline, WakerPtr waker) {
  if (deadline <= now()) {
    waker->wake();
    return {};
  }
  if (auto* own = detail::this_thread_timers)
    return own->schedule(deadline, std::move(waker));
  std::uint64_t key;
  bool sooner = false;
  {
    std::lock_guard lock(queue_->mutex);
    key = queue_->add(deadline, std::move(waker));
    // With the thread asleep until 100, a deadline of 120 needs no notification but 80 does. While
    // it is awake the value is the minimum, so nothing counts as sooner.
    sooner = deadline < steady(*queue_).sleeping_until;
  }
  if (sooner)
    queue_->changed.notify_all();
  return TimerHandle(queue_, key);
}

void SteadyClock::run() {
  pthread_setname_np(pthread_self(), "tm-clock");
  std::unique_lock lock(queue_->mutex);
  while (!stop_) {
    auto due = queue_->take_due(now());
    if (!due.empty()) {
      lock.unlock();
      for (auto& w : due)
        w->wake();
      lock.lock();
      // Time passed while waking, so look at the stop flag and the queue again before sleeping.
      continue;
    }
    Instant& sleeping_until = steady(*queue_).sleeping_until;
    if (auto next = queue_->earliest()) {
      sleeping_until = *next;
      queue_->changed.wait_until(lock, *next);
    } else {
      sleeping_until = Instant::max();
      queue_->changed.wait(lock);
    }
    sleeping_until = Instant::min();
  }
}

// start_ copies now_, which must therefore stay declared before it.
VirtualClock::VirtualClock(UtcTime utc_start)
    : queue_(std::make_shared<detail::TimerQueue>()),
      now_(Instant(std::chrono::hours(1))),
      start_(now_),
      utc_start_(utc_start) {}

Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

UtcTime VirtualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_start_ + std::chrono::duration_cast<UtcTime::duration>(now_ - start_);
}

TimerHandle VirtualClock::schedule(Instant deadline, WakerPtr waker) {
  if (deadline <= now()) {
    waker->wake();
    return {};
  }
  std::lock_guard lock(queue_->mutex);
  return TimerHandle(queue_, queue_->add(deadline, std::move(waker)));
}

std::optional<Instant> VirtualClock::next_deadline() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->earliest();
}

// Advancing by 10 with a timer at 3 whose coroutine re-arms for 6 fires both, at 3 and at 6, and
// ends at 10. That needs `settle` to run the coroutine in between.
void VirtualClock::advance(Duration by, const std::function<void()>& settle) {
  const Instant target = now() + by;
  if (settle)
    settle();
  for (;;) {
    std::vector<WakerPtr> due;
    {
      std::lock_guard lock(queue_->mutex);
      auto next = queue_->earliest();
      if (!next || *next > target)
        break;
      {
        std::lock_guard time_lock(mutex_);
        // A queued deadline may already lie behind the current time; max keeps this step from
        // turning it back.
        now_ = std::max(now_, *next);
      }
      // Takes only what is due at this deadline, not at `target`, so woken code reads the time it
      // asked for.
      due = queue_->take_due(*next);
    }
    for (auto& w : due)
      w->wake();
    if (settle)
      settle();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  if (settle)
    settle();
}

}  // namespace tolvenmark::runtime
