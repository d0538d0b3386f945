// Async locks and notifications: a fair Semaphore, Mutex and RwLock built on
// it, a wake-all Notify and a single-permit NotifyOne.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/select.h"
#include "runtime/waker.h"

namespace tolvenmark::runtime {

namespace detail {

struct SemaphoreState;

struct SemaphoreWaiter {
  std::size_t want = 0;
  bool granted = false;
  bool queued = false;
  WakerPtr waker;
  std::list<std::shared_ptr<SemaphoreWaiter>>::iterator pos;
};

struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;
  bool closed = false;
  std::list<std::shared_ptr<SemaphoreWaiter>> queue;

  void release(std::size_t n);
  void close();
};

}  // namespace detail

// Returned permits go back to the semaphore when dropped.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n)
      : state_(std::move(s)), count_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    count_ = 0;
    state_.reset();
  }

 private:
  void release() {
    if (state_ && count_ > 0)
      state_->release(count_);
    count_ = 0;
    state_.reset();
  }
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

struct SemaphoreClosed {};

// Waiters are served strictly first come, first served: a large request at the
// head holds back smaller ones behind it, which is what keeps writers of the
// RwLock from starving.
class Semaphore {
 public:
  static constexpr std::size_t kMaxPermits = std::size_t{1} << 40;

  explicit Semaphore(std::size_t permits);

  class AcquireEvent {
   public:
    using Output = std::optional<SemaphorePermit>;  // empty: semaphore closed
    AcquireEvent(std::shared_ptr<detail::SemaphoreState> s, std::size_t n)
        : state_(std::move(s)), want_(n) {}
    AcquireEvent(AcquireEvent&&) noexcept = default;
    AcquireEvent& operator=(AcquireEvent&&) noexcept = default;
    ~AcquireEvent();
    std::optional<Output> poll(const WakerPtr& w);

   private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t want_;
    std::shared_ptr<detail::SemaphoreWaiter> waiter_;
  };

  AcquireEvent acquire_event(std::size_t n = 1) const { return AcquireEvent(state_, n); }
  // Empty once the semaphore is closed.
  asio::awaitable<std::optional<SemaphorePermit>> acquire(std::size_t n = 1) const {
    return wait(acquire_event(n));
  }
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;

  void add_permits(std::size_t n) const { state_->release(n); }
  std::size_t available_permits() const;
  // Fails every waiting and later acquire; permits already held stay valid.
  void close() const { state_->close(); }
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

template <typename T>
class MutexGuard {
 public:
  MutexGuard(SemaphorePermit p, T* value) : permit_(std::move(p)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  SemaphorePermit permit_;
  T* value_;
};

// Async mutex for state held across co_await. Without a type it guards nothing
// but a section (the transport's operation lock).
template <typename T = std::monostate>
class Mutex {
 public:
  Mutex() : sem_(1) {}
  explicit Mutex(T value) : sem_(1), value_(std::move(value)) {}

  asio::awaitable<MutexGuard<T>> lock() {
    auto permit = co_await sem_.acquire(1);
    co_return MutexGuard<T>(std::move(*permit), &value_);
  }
  std::optional<MutexGuard<T>> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p)
      return std::nullopt;
    return MutexGuard<T>(std::move(*p), &value_);
  }

 private:
  Semaphore sem_;
  T value_;
};

template <typename T>
class ReadGuard {
 public:
  ReadGuard(SemaphorePermit p, const T* value) : permit_(std::move(p)), value_(value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  SemaphorePermit permit_;
  const T* value_;
};

template <typename T>
using WriteGuard = MutexGuard<T>;

// Fair read-write lock: once a writer waits, later readers queue behind it.
// A ReadGuard is the read permit a caller holds across a whole operation.
template <typename T>
class RwLock {
 public:
  static constexpr std::size_t kMaxReaders = Semaphore::kMaxPermits;

  RwLock() : sem_(kMaxReaders) {}
  explicit RwLock(T value) : sem_(kMaxReaders), value_(std::move(value)) {}

  asio::awaitable<ReadGuard<T>> read() {
    auto permit = co_await sem_.acquire(1);
    co_return ReadGuard<T>(std::move(*permit), &value_);
  }
  asio::awaitable<WriteGuard<T>> write() {
    auto permit = co_await sem_.acquire(kMaxReaders);
    co_return WriteGuard<T>(std::move(*permit), &value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    auto p = sem_.try_acquire(1);
    if (!p)
      return std::nullopt;
    return ReadGuard<T>(std::move(*p), &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    auto p = sem_.try_acquire(kMaxReaders);
    if (!p)
      return std::nullopt;
    return WriteGuard<T>(std::move(*p), &value_);
  }

 private:
  Semaphore sem_;
  T value_;
};

namespace detail {
struct NotifyState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, WakerPtr> waiters;
};
}  // namespace detail

// Wakes every waiter registered at the moment of notify_waiters() and keeps no
// permit: a Notified made afterwards waits for the next call.
class Notify {
 public:
  Notify();

  class Notified {
   public:
    using Output = std::monostate;
    explicit Notified(std::shared_ptr<detail::NotifyState> s);
    Notified(Notified&& o) noexcept
        : state_(std::move(o.state_)), generation_(o.generation_), id_(std::exchange(o.id_, 0)) {}
    Notified& operator=(Notified&&) = delete;
    ~Notified();
    std::optional<Output> poll(const WakerPtr& w);

   private:
    std::shared_ptr<detail::NotifyState> state_;
    std::uint64_t generation_;
    std::uint64_t id_ = 0;
  };

  // Registers now; the returned event fires on the next notify_waiters().
  Notified notified() const { return Notified(state_); }
  void notify_waiters() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

namespace detail {
struct NotifyOneWaiter {
  bool notified = false;
  bool queued = false;
  WakerPtr waker;
  std::list<std::shared_ptr<NotifyOneWaiter>>::iterator pos;
};
struct NotifyOneState {
  std::mutex mutex;
  bool permit = false;
  std::list<std::shared_ptr<NotifyOneWaiter>> queue;
  void notify();
};
}  // namespace detail

// Wakes one waiter, or keeps a single permit for the next one.
class NotifyOne {
 public:
  NotifyOne();

  class Notified {
   public:
    using Output = std::monostate;
    explicit Notified(std::shared_ptr<detail::NotifyOneState> s) : state_(std::move(s)) {}
    Notified(Notified&&) noexcept = default;
    Notified& operator=(Notified&&) = delete;
    ~Notified();
    std::optional<Output> poll(const WakerPtr& w);

   private:
    std::shared_ptr<detail::NotifyOneState> state_;
    std::shared_ptr<detail::NotifyOneWaiter> waiter_;
  };

  Notified notified() const { return Notified(state_); }
  void notify_one() const { state_->notify(); }

 private:
  std::shared_ptr<detail::NotifyOneState> state_;
};

}  // namespace tolvenmark::runtime
