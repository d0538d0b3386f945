// The one suspension point of the kit: a coroutine parks on a Waker and any
// thread wakes it. Every wait in runtime/ is "poll, and if not ready, park".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace tolvenmark::runtime {

namespace asio = boost::asio;

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  struct Pending;

  static std::shared_ptr<Waker> create();
  ~Waker();

  // Thread-safe. Resumes the parked coroutine, or makes its next wait() return
  // at once when nobody is parked yet (so a wake between poll and park is kept).
  void wake();

  // Completes when woken. Honours Asio cancellation: a cancelled wait throws
  // boost::system::system_error(operation_aborted).
  asio::awaitable<void> wait();

  // Internal: called by the initiation and the cancellation handler.
  void park(std::unique_ptr<Pending> pending);
  void abort_wait();
  // Drops a parked coroutine without resuming it (its context shut down).
  void drop_pending();
  // The wake itself, never held (see detail::hold_foreign_wakes).
  void wake_now();
  struct Registry;

 private:
  Waker();

  std::mutex mutex_;
  bool woken_ = false;
  std::unique_ptr<Pending> pending_;
  std::weak_ptr<Registry> registry_;
  bool registered_ = false;
};

using WakerPtr = std::shared_ptr<Waker>;

namespace detail {

// While set on a thread, wakes it makes of coroutines on other contexts than
// `own` are kept until release_held_wakes(): a thread that hands work out and
// then has to be back on time (the link thread) releases them just before it
// sleeps, so the woken thread does not queue beside it while it still runs.
void hold_foreign_wakes(asio::execution_context* own);
void release_held_wakes();

}  // namespace detail

}  // namespace tolvenmark::runtime
