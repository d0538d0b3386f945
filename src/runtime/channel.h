// Multi-producer channels (bounded and unbounded) and a one-shot channel.
//
// A channel closes when its last Sender is gone or its Receiver calls close();
// the receiver still drains what was queued and then sees "closed" (nullopt).
// Every failed send hands its item back.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/select.h"
#include "runtime/sync.h"
#include "runtime/waker.h"

namespace tolvenmark::runtime {

enum class TrySendErrorKind { kFull, kClosed };

template <typename T>
struct TrySendError {
  TrySendErrorKind kind;
  T item;
};

// The receiver is gone or closed; the item comes back.
template <typename T>
struct SendError {
  T item;
};

enum class TryRecvError { kEmpty, kClosed };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver
  WakerPtr rx_waker;
  std::optional<Semaphore> slots;  // bounded only
  std::size_t capacity = 0;

  void push(T item) {
    WakerPtr w;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
      w = std::move(rx_waker);
    }
    if (w)
      w->wake();
  }
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class Sender;

// Room in a bounded channel, reserved ahead of the item: send() cannot fail,
// and dropping the permit unsent gives the room back. A caller that must give
// way to shutdown reserves first and so never loses its item to the race.
template <typename T>
class Permit {
 public:
  Permit(std::shared_ptr<detail::ChannelState<T>> s, SemaphorePermit p)
      : state_(std::move(s)), slot_(std::move(p)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept = default;

  void send(T item) && {
    slot_.forget();  // the receiver returns the slot when it takes the item
    state_->push(std::move(item));
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
  SemaphorePermit slot_;
};

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_)
      return;
    WakerPtr w;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0)
        w = std::move(state_->rx_waker);
    }
    if (w)
      w->wake();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  bool is_bounded() const { return state_->slots.has_value(); }
  // Bounded: the fixed capacity and the room left now.
  std::size_t max_capacity() const { return state_->capacity; }
  std::size_t capacity() const { return state_->slots ? state_->slots->available_permits() : 0; }

  std::expected<void, TrySendError<T>> try_send(T item) const {
    if (is_closed())
      return std::unexpected(TrySendError<T>{TrySendErrorKind::kClosed, std::move(item)});
    if (!state_->slots) {
      state_->push(std::move(item));
      return {};
    }
    auto slot = state_->slots->try_acquire(1);
    if (!slot) {
      auto kind = state_->slots->is_closed() ? TrySendErrorKind::kClosed : TrySendErrorKind::kFull;
      return std::unexpected(TrySendError<T>{kind, std::move(item)});
    }
    Permit<T>(state_, std::move(*slot)).send(std::move(item));
    return {};
  }

  // Unbounded channels never wait; bounded ones wait for room.
  asio::awaitable<std::expected<void, SendError<T>>> send(T item) const {
    return send_on(state_, std::move(item));
  }

  class ReserveEvent {
   public:
    using Output = std::optional<Permit<T>>;  // empty: closed
    explicit ReserveEvent(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
      if (state_->slots)
        acquire_.emplace(state_->slots->acquire_event(1));
    }
    std::optional<Output> poll(const WakerPtr& w) {
      if (!acquire_) {  // unbounded: room is never short
        {
          std::lock_guard lock(state_->mutex);
          if (state_->closed)
            return std::optional<Output>(std::in_place);
        }
        return Output(Permit<T>(state_, SemaphorePermit()));
      }
      auto r = acquire_->poll(w);
      if (!r)
        return std::nullopt;
      if (!*r)
        return std::optional<Output>(std::in_place);
      return Output(Permit<T>(state_, std::move(**r)));
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    std::optional<Semaphore::AcquireEvent> acquire_;
  };

  ReserveEvent reserve_event() const { return ReserveEvent(state_); }
  asio::awaitable<std::optional<Permit<T>>> reserve() const { return wait(reserve_event()); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  // Holds its own reference, so the Sender may go before the send completes.
  static asio::awaitable<std::expected<void, SendError<T>>> send_on(
      std::shared_ptr<detail::ChannelState<T>> state,
      T item) {
    std::optional<Permit<T>> permit = co_await wait(ReserveEvent(state));
    if (!permit)
      co_return std::unexpected(SendError<T>{std::move(item)});
    std::move(*permit).send(std::move(item));
    co_return std::expected<void, SendError<T>>{};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_)
      return;
    close();
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->queue);
  }

  // Refuses further sends; queued items can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    if (state_->slots)
      state_->slots->close();
  }

  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty())
        return std::unexpected(state_->senders == 0 || state_->closed ? TryRecvError::kClosed
                                                                      : TryRecvError::kEmpty);
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (state_->slots)
      state_->slots->add_permits(1);
    return std::move(*item);
  }

  class RecvEvent {
   public:
    using Output = std::optional<T>;  // empty: closed and drained
    explicit RecvEvent(Receiver* rx) : rx_(rx) {}
    std::optional<Output> poll(const WakerPtr& w) {
      auto r = rx_->try_recv();
      if (r)
        return Output(std::move(*r));
      if (r.error() == TryRecvError::kClosed)
        return std::optional<Output>(std::in_place);
      std::lock_guard lock(rx_->state_->mutex);
      // Re-check under the lock so a push between try_recv and here is seen.
      if (!rx_->state_->queue.empty() || rx_->state_->senders == 0) {
        w->wake();
        return std::nullopt;
      }
      rx_->state_->rx_waker = w;
      return std::nullopt;
    }

   private:
    Receiver* rx_;
  };

  // The event borrows the receiver, which must outlive it.
  RecvEvent recv_event() { return RecvEvent(this); }
  asio::awaitable<std::optional<T>> recv() { return wait(recv_event()); }

  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity must be at least 1.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->slots.emplace(capacity);
  s->capacity = capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- one-shot ----

struct OneshotClosed {};

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakerPtr waker;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Hands the value back when the receiver is gone.
  std::expected<void, T> send(T value) && {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone)
        return std::unexpected(std::move(value));
      state_->value.emplace(std::move(value));
    }
    finish();
    return {};
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void finish() {
    if (!state_)
      return;
    WakerPtr w;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      w = std::move(state_->waker);
    }
    if (w)
      w->wake();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_)
      return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  class RecvEvent {
   public:
    using Output = std::expected<T, OneshotClosed>;
    explicit RecvEvent(OneshotReceiver* rx) : rx_(rx) {}
    std::optional<Output> poll(const WakerPtr& w) {
      auto& s = *rx_->state_;
      std::lock_guard lock(s.mutex);
      if (s.value) {
        Output out(std::move(*s.value));
        s.value.reset();
        s.sender_gone = true;
        return out;
      }
      if (s.sender_gone)
        return Output(std::unexpected(OneshotClosed{}));
      s.waker = w;
      return std::nullopt;
    }

   private:
    OneshotReceiver* rx_;
  };

  RecvEvent recv_event() { return RecvEvent(this); }
  asio::awaitable<std::expected<T, OneshotClosed>> recv() { return wait(recv_event()); }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace tolvenmark::runtime
