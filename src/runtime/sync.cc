// Semaphore, notifications and the random start of select_random.
#include "runtime/sync.h"

#include <random>

namespace tolvenmark::runtime {

namespace detail {

// Each thread seeds its own engine on its first call, so no lock is needed. n must be at least 1,
// since n - 1 is the inclusive upper bound: n = 3 gives 0, 1 or 2.
std::size_t random_start(std::size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Grants are settled under the lock and the wakers called after it, since a woken waiter polls
// with the same mutex. Only the head is tested: with 0 permits and waiters wanting 3 and 1,
// release(2) grants nobody, and a second release(2) makes 4 and grants both. release(0) just tests
// the head again.
void SemaphoreState::release(std::size_t n) {
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(mutex);
    permits += n;
    while (!queue.empty() && queue.front()->want <= permits) {
      auto w = queue.front();
      queue.pop_front();
      permits -= w->want;
      // The pop invalidated pos; with queued cleared, ~AcquireEvent() does not erase by it.
      w->queued = false;
      w->granted = true;
      if (w->waker)
        wake.push_back(w->waker);
    }
  }
  for (auto& w : wake)
    w->wake();
}

// Waiters are only woken here and stay in the queue; each takes itself out in poll() or in its
// destructor.
void SemaphoreState::close() {
  std::vector<WakerPtr> wake;
  {
    std::lock_guard lock(mutex);
    closed = true;
    for (auto& w : queue)
      if (w->waker)
        wake.push_back(w->waker);
  }
  for (auto& w : wake)
    w->wake();
}

}  // namespace detail

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  // A non-empty queue refuses even when enough permits are free, or this call would overtake the
  // waiters.
  if (state_->closed || !state_->queue.empty() || state_->permits < n)
    return std::nullopt;
  state_->permits -= n;
  return SemaphorePermit(state_, n);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// release() takes the same mutex, so the give-back is noted under the lock and done after it. A
// granted but uncollected request returns want_. A departing head returns 0: with 2 permits free
// and wants of 3 and 1, the 1 is granted once the 3 leaves.
Semaphore::AcquireEvent::~AcquireEvent() {
  if (!waiter_ || !state_)
    return;
  bool give_back = false;
  {
    std::lock_guard lock(state_->mutex);
    if (waiter_->queued) {
      bool was_front = state_->queue.begin() == waiter_->pos;
      state_->queue.erase(waiter_->pos);
      waiter_->queued = false;
      // Leaving the head may unblock the waiters behind it.
      give_back = was_front;
    } else if (waiter_->granted) {
      give_back = true;
    }
  }
  if (give_back)
    state_->release(waiter_->granted ? want_ : 0);
}

// An outer nullopt means not ready; a ready result with an empty inner optional means closed. The
// grant is looked at before closed, so permits handed over before close() still arrive.
std::optional<Semaphore::AcquireEvent::Output> Semaphore::AcquireEvent::poll(const WakerPtr& w) {
  std::lock_guard lock(state_->mutex);
  if (waiter_) {
    if (waiter_->granted) {
      // The SemaphorePermit owns the permits from here; a waiter left in place would make the
      // destructor return them a second time.
      waiter_.reset();
      return Output(SemaphorePermit(state_, want_));
    }
    if (state_->closed) {
      state_->queue.erase(waiter_->pos);
      waiter_.reset();
      return std::optional<Output>(std::in_place);
    }
    waiter_->waker = w;
    return std::nullopt;
  }
  if (state_->closed)
    return std::optional<Output>(std::in_place);
  if (state_->queue.empty() && state_->permits >= want_) {
    state_->permits -= want_;
    return Output(SemaphorePermit(state_, want_));
  }
  waiter_ = std::make_shared<detail::SemaphoreWaiter>();
  waiter_->want = want_;
  waiter_->waker = w;
  waiter_->queued = true;
  waiter_->pos = state_->queue.insert(state_->queue.end(), waiter_);
  return std::nullopt;
}

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

// Taking the generation now lets a notify_waiters() made before the first poll count: 4
// remembered, 5 found, ready.
Notify::Notified::Notified(std::shared_ptr<detail::NotifyState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mutex);
  generation_ = state_->generation;
}

Notify::Notified::~Notified() {
  if (!state_ || id_ == 0)
    return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.erase(id_);
}

std::optional<Notify::Notified::Output> Notify::Notified::poll(const WakerPtr& w) {
  std::lock_guard lock(state_->mutex);
  if (state_->generation != generation_) {
    if (id_ != 0)
      state_->waiters.erase(id_);
    id_ = 0;
    return Output{};
  }
  if (id_ == 0)
    id_ = state_->next_id++;
  // Polling again replaces the waker under the same id, so an event holds one entry at most.
  state_->waiters[id_] = w;
  return std::nullopt;
}

void Notify::notify_waiters() const {
  std::unordered_map<std::uint64_t, WakerPtr> waiters;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    waiters.swap(state_->waiters);
  }
  for (auto& [id, w] : waiters)
    w->wake();
}

NotifyOne::NotifyOne() : state_(std::make_shared<detail::NotifyOneState>()) {}

// The permit is a flag: three calls with nobody queued leave one wake-up, not three.
void detail::NotifyOneState::notify() {
  WakerPtr wake;
  {
    std::lock_guard lock(mutex);
    if (queue.empty()) {
      permit = true;
      return;
    }
    auto w = queue.front();
    queue.pop_front();
    w->queued = false;
    w->notified = true;
    wake = w->waker;
  }
  if (wake)
    wake->wake();
}

NotifyOne::Notified::~Notified() {
  if (!waiter_ || !state_)
    return;
  // notify() locks the same mutex, so it has to wait until this block ends.
  bool pass_on = false;
  {
    std::lock_guard lock(state_->mutex);
    if (waiter_->queued)
      state_->queue.erase(waiter_->pos);
    else
      pass_on = waiter_->notified;
  }
  // A wake-up given to a waiter that left is not lost.
  if (pass_on)
    state_->notify();
}

std::optional<NotifyOne::Notified::Output> NotifyOne::Notified::poll(const WakerPtr& w) {
  std::lock_guard lock(state_->mutex);
  if (waiter_) {
    if (waiter_->notified) {
      waiter_.reset();
      return Output{};
    }
    waiter_->waker = w;
    return std::nullopt;
  }
  // A permit is stored only while the queue is empty, so taking it here passes over nobody.
  if (state_->permit) {
    state_->permit = false;
    return Output{};
  }
  waiter_ = std::make_shared<detail::NotifyOneWaiter>();
  waiter_->waker = w;
  waiter_->queued = true;
  waiter_->pos = state_->queue.insert(state_->queue.end(), waiter_);
  return std::nullopt;
}

}  // namespace tolvenmark::runtime
