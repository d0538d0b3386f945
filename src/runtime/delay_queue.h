// A deadline queue owned by one task: items come out once their deadline has
// passed, earliest first. It never reports an end: waiting on an empty queue
// simply waits, and an insertion wakes the waiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "runtime/clock.h"
#include "runtime/select.h"

namespace tolvenmark::runtime {

// Holds items in a map ordered by deadline, with a second map from key to deadline so that an item
// can be removed by key. The two maps change together and hold the same keys. ExpiredEvent::poll()
// hands out the first item once it is due, or else arms a clock timer for it and leaves its waker
// in the queue. insert_at() calls that waker, so the next poll sees a new earliest deadline. There
// is one waker slot and no lock.
template <typename T>
class DelayQueue {
 public:
  using Key = std::uint64_t;

  explicit DelayQueue(Clock& clock) : clock_(&clock) {}
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  Key insert_at(T item, Instant deadline) {
    const Key key = next_key_++;
    items_.emplace(Slot{deadline, key}, std::move(item));
    deadlines_.emplace(key, deadline);
    // Taken out as it is called: several insertions before the next poll wake the waiter once.
    if (auto w = std::exchange(waker_, nullptr))
      w->wake();
    return key;
  }
  Key insert(T item, Duration timeout) {
    return insert_at(std::move(item), clock_->now() + timeout);
  }

  // The item, when the key is still queued.
  std::optional<T> remove(Key key) {
    auto it = deadlines_.find(key);
    if (it == deadlines_.end())
      return std::nullopt;
    auto node = items_.extract(Slot{it->second, key});
    deadlines_.erase(it);
    return std::move(node.mapped());
  }

  bool contains(Key key) const { return deadlines_.contains(key); }
  std::size_t size() const { return deadlines_.size(); }
  bool empty() const { return deadlines_.empty(); }

  class ExpiredEvent {
   public:
    using Output = std::pair<Key, T>;
    explicit ExpiredEvent(DelayQueue* q) : queue_(q) {}
    std::optional<Output> poll(const WakerPtr& w) {
      auto& q = *queue_;
      // Stored even when the queue is empty, since only an insertion can then end the wait.
      q.waker_ = w;
      if (q.items_.empty()) {
        timer_.reset();
        return std::nullopt;
      }
      auto first = q.items_.begin();
      const Instant due = first->first.deadline;
      if (q.clock_->now() >= due) {
        timer_.reset();
        q.waker_.reset();
        Output out{first->first.key, std::move(first->second)};
        // Reads the key through `first`, so it must come before that entry is erased.
        q.deadlines_.erase(first->first.key);
        q.items_.erase(first);
        return out;
      }
      // Re-arm only if the earliest deadline or the waker changed; repeated polls otherwise keep
      // the same timer.
      if (!timer_.armed() || armed_deadline_ != due || armed_for_ != w) {
        armed_deadline_ = due;
        armed_for_ = w;
        // Should the deadline pass just before this call, the clock wakes `w` at once and the
        // handle stays unarmed.
        timer_ = q.clock_->schedule(due, w);
      }
      return std::nullopt;
    }

   private:
    DelayQueue* queue_;
    TimerHandle timer_;
    Instant armed_deadline_{};
    WakerPtr armed_for_;
  };

  // The event borrows the queue.
  ExpiredEvent expired_event() { return ExpiredEvent(this); }
  asio::awaitable<std::pair<Key, T>> next_expired() { return wait(expired_event()); }

 private:
  struct Slot {
    Instant deadline;
    Key key;
    // Compares deadline first, then key, so items with equal deadlines come out in insertion
    // order.
    auto operator<=>(const Slot&) const = default;
  };

  Clock* clock_;
  Key next_key_ = 1;
  std::map<Slot, T> items_;
  std::unordered_map<Key, Instant> deadlines_;
  WakerPtr waker_;
};

}  // namespace tolvenmark::runtime
