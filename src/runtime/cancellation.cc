// Cancellation tokens and the task tracker.
#include "runtime/cancellation.h"

namespace tolvenmark::runtime {

// Tokens and trackers follow one scheme: copies share a mutex-guarded state, and events register
// wakers there under an id. A poll tests the condition and stores its waker under one lock, so a
// change cannot slip between the two and be missed. Wakers run after the lock is released. Parents
// hold children weakly while children hold parents strongly, which avoids an ownership cycle.
void detail::TokenState::cancel() {
  std::unordered_map<std::uint64_t, WakerPtr> wake;
  std::vector<std::weak_ptr<TokenState>> kids;
  {
    std::lock_guard lock(mutex);
    if (cancelled)
      return;
    cancelled = true;
    // Swapped out under the lock, so the wakes and child cancellations below run without holding
    // this mutex.
    wake.swap(waiters);
    kids.swap(children);
  }
  for (auto& [id, w] : wake)
    w->wake();
  for (auto& k : kids)
    if (auto child = k.lock())
      child->cancel();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  // Held through the push_back: a concurrent cancel is either seen here or finds the child in the
  // list.
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    child.state_->cancelled = true;
    return child;
  }
  auto& kids = state_->children;
  // Clears out dead children, which would otherwise pile up under a long-lived parent.
  std::erase_if(kids, [](const auto& k) { return k.expired(); });
  kids.push_back(child.state_);
  child.state_->parent = state_;
  return child;
}

WeakCancellationToken CancellationToken::downgrade() const {
  WeakCancellationToken w;
  w.state_ = state_;
  return w;
}

CancellationToken::CancelledEvent::~CancelledEvent() {
  // A moved-from event has no state, and id 0 means no waker was registered.
  if (!state_ || id_ == 0)
    return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.erase(id_);
}

std::optional<CancellationToken::CancelledEvent::Output> CancellationToken::CancelledEvent::poll(
    const WakerPtr& w) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled)
    return Output{};
  // The id is kept across polls, so polling again replaces the waker instead of adding one.
  if (id_ == 0)
    id_ = state_->next_id++;
  state_->waiters[id_] = w;
  return std::nullopt;
}

void detail::TrackerState::notify_if_done(std::unique_lock<std::mutex>& lock) {
  // Expects the lock to be held; on this early return it stays held.
  if (!closed || count != 0)
    return;
  std::unordered_map<std::uint64_t, WakerPtr> wake;
  wake.swap(waiters);
  lock.unlock();
  for (auto& [id, w] : wake)
    w->wake();
}

TaskTracker::TaskTracker() : state_(std::make_shared<detail::TrackerState>()) {}

TaskTracker::Token TaskTracker::track() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  return Token(state_);
}

TaskTracker::Token::~Token() {
  // A moved-from token is empty, so each track() is counted down once.
  if (!state_)
    return;
  std::unique_lock lock(state_->mutex);
  --state_->count;
  state_->notify_if_done(lock);
}

void TaskTracker::close() const {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->notify_if_done(lock);
}

void TaskTracker::reopen() const {
  std::lock_guard lock(state_->mutex);
  // A waiter that polls after this registers again, even if close() had already woken it.
  state_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

TaskTracker::WaitEvent::~WaitEvent() {
  if (!state_ || id_ == 0)
    return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.erase(id_);
}

std::optional<TaskTracker::WaitEvent::Output> TaskTracker::WaitEvent::poll(const WakerPtr& w) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed && state_->count == 0)
    return Output{};
  if (id_ == 0)
    id_ = state_->next_id++;
  state_->waiters[id_] = w;
  return std::nullopt;
}

}  // namespace tolvenmark::runtime
