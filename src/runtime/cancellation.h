// Hierarchical cancellation tokens and the task tracker that counts live tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/select.h"
#include "runtime/waker.h"

namespace tolvenmark::runtime {

namespace detail {
struct TokenState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, WakerPtr> waiters;
  std::vector<std::weak_ptr<TokenState>> children;
  // Keeps the chain to the root alive for descendants whose direct parent
  // has no copies left.
  std::shared_ptr<TokenState> parent;
  void cancel();
};
}  // namespace detail

class WeakCancellationToken;

// Copies share one state; cancelling any copy cancels all of them and every
// child, waking every waiter. One-way and idempotent; dropping the last copy
// cancels nothing.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const { state_->cancel(); }
  bool is_cancelled() const;
  // Cancelled with this token; cancelling it leaves this one alone. Made from a
  // cancelled token it starts cancelled.
  CancellationToken child_token() const;
  WeakCancellationToken downgrade() const;

  class CancelledEvent {
   public:
    using Output = std::monostate;
    explicit CancelledEvent(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    CancelledEvent(CancelledEvent&& o) noexcept
        : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    CancelledEvent& operator=(CancelledEvent&&) = delete;
    ~CancelledEvent();
    std::optional<Output> poll(const WakerPtr& w);

   private:
    std::shared_ptr<detail::TokenState> state_;
    std::uint64_t id_ = 0;
  };

  CancelledEvent cancelled_event() const { return CancelledEvent(state_); }
  // Completes once cancelled, at once if it already is.
  asio::awaitable<std::monostate> cancelled() const { return wait(cancelled_event()); }

  bool same_as(const CancellationToken& o) const { return state_ == o.state_; }

 private:
  friend class WeakCancellationToken;
  explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Refers to a token without keeping it alive.
class WeakCancellationToken {
 public:
  std::optional<CancellationToken> upgrade() const {
    if (auto s = state_.lock())
      return CancellationToken(std::move(s));
    return std::nullopt;
  }
  bool expired() const { return state_.expired(); }

 private:
  friend class CancellationToken;
  std::weak_ptr<detail::TokenState> state_;
};

namespace detail {
struct TrackerState {
  std::mutex mutex;
  std::size_t count = 0;
  bool closed = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, WakerPtr> waiters;
  void notify_if_done(std::unique_lock<std::mutex>& lock);
};
}  // namespace detail

// Counts live tracked tasks. Tracking never fails, closed or not; waiting
// completes once the tracker is closed and the count is zero.
class TaskTracker {
 public:
  TaskTracker();

  // Held by a task for its whole life.
  class Token {
   public:
    explicit Token(std::shared_ptr<detail::TrackerState> s) : state_(std::move(s)) {}
    Token(Token&& o) noexcept = default;
    Token& operator=(Token&&) = delete;
    ~Token();

   private:
    std::shared_ptr<detail::TrackerState> state_;
  };

  Token track() const;
  void close() const;
  void reopen() const;
  bool is_closed() const;
  std::size_t len() const;

  class WaitEvent {
   public:
    using Output = std::monostate;
    explicit WaitEvent(std::shared_ptr<detail::TrackerState> s) : state_(std::move(s)) {}
    WaitEvent(WaitEvent&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    WaitEvent& operator=(WaitEvent&&) = delete;
    ~WaitEvent();
    std::optional<Output> poll(const WakerPtr& w);

   private:
    std::shared_ptr<detail::TrackerState> state_;
    std::uint64_t id_ = 0;
  };

  WaitEvent wait_event() const { return WaitEvent(state_); }
  asio::awaitable<std::monostate> wait() const { return runtime::wait(wait_event()); }

 private:
  std::shared_ptr<detail::TrackerState> state_;
};

}  // namespace tolvenmark::runtime
