// The process's async runtime: one io_context run by worker threads, and the
// blocking pool for work that must not hold a worker (vault, pending list,
// documents).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace tolvenmark::runtime {

namespace asio = boost::asio;

inline constexpr std::size_t kThreadStackSize = 16 * 1024 * 1024;

// A joinable thread with a chosen stack size.
class Thread {
 public:
  Thread(std::size_t stack_size, std::function<void()> body);
  Thread(Thread&& o) noexcept : handle_(o.handle_), started_(std::exchange(o.started_, false)) {}
  Thread& operator=(Thread&&) = delete;
  ~Thread() { join(); }
  void join();

 private:
  pthread_t handle_{};
  bool started_ = false;
};

template <typename R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads, std::size_t stack_size = kThreadStackSize);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f() on a pool thread and resumes the caller on its own executor with
  // the result; an exception from f is rethrown in the caller. Not cancellable:
  // the work runs to its end.
  template <typename F, typename R = std::invoke_result_t<F&>>
  asio::awaitable<R> run(F f) {
    using Sig = typename BlockingSignature<R>::type;
    return asio::async_initiate<decltype(asio::use_awaitable), Sig>(
        [this, f = std::move(f)](auto handler) mutable {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          post_job([f = std::move(f), h = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr e;
            if constexpr (std::is_void_v<R>) {
              try {
                f();
              } catch (...) {
                e = std::current_exception();
              }
              auto ex = work.get_executor();
              asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
            } else {
              std::optional<R> r;
              try {
                r.emplace(f());
              } catch (...) {
                e = std::current_exception();
              }
              auto ex = work.get_executor();
              asio::post(ex, [h = std::move(h), e, r = std::move(r)]() mutable {
                std::move(h)(e, r ? std::move(*r) : R{});
              });
            }
          });
        },
        asio::use_awaitable);
  }

 private:
  friend class Runtime;
  void start(std::size_t threads, std::size_t stack_size);
  // Runs the jobs already queued, then joins the threads. Idempotent.
  void stop();
  void post_job(std::move_only_function<void()> job);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stop_ = false;
  std::vector<Thread> threads_;
};

namespace detail {
class PostGate;
}

class Runtime {
 public:
  // 0 workers: one per CPU core.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  ~Runtime();

  // Posts through it from any thread are safe against stop().
  asio::any_io_executor executor();
  asio::io_context& context() { return context_; }
  BlockingPool& blocking_pool() { return pool_; }
  // Ends the workers, then the blocking pool (the jobs already handed to it
  // run to their end), and drops every task still queued or parked: their
  // joins resolve as not finished. A wake or post that comes later, from any
  // thread, is dropped, not run. The context itself lives as long as the
  // runtime.
  void stop();

 private:
  // An io_context whose handlers can be dropped before it is destroyed.
  struct Context : asio::io_context {
    using asio::execution_context::shutdown;
  };
  void start_workers(std::size_t workers);

  Context context_;
  // Outlives the pool: a job left queued there posts when it is dropped.
  std::unique_ptr<detail::PostGate> gate_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool pool_;
  std::vector<Thread> workers_;
};

// Asks the scheduler to give the calling thread short turns, so that when it
// wakes while busier threads hold every core it runs at once.
void request_short_slice();

// Asks the scheduler never to let the calling thread, when it wakes, take the
// core from a thread that is running (it waits for the next turn instead), at
// the same share of the CPU. For the threads that work the link thread hands
// out: waking one must not stop a tick on its way to the socket.
void request_batch_scheduling();

// One thread of its own for a client's timed sending: the out-queue's ticks,
// the mix traffic controller and the gateway link's socket run here, so work
// that keeps every worker busy (preparing a request, handling replies) cannot
// hold a tick up and shift the link's timing. Shared by the process's
// clients; lives as long as the process.
asio::any_io_executor link_executor();

// Ends the link thread for the program's end: what is queued or parked on it
// never runs again. Before the workers and the clock go away, so that no tick
// reaches them afterwards. Idempotent; a link thread never started stays so.
void stop_link_thread();

// The program's end: the link thread first, so that none of its ticks is
// under way while the workers and the blocking pool stop, then `rt`.
void stop_for_exit(Runtime& rt);

namespace detail {
// For tests: asked before every thread start; an error number it gives fails
// that start as pthread_create(3) would. Empty: every start goes ahead.
void set_thread_start_check(std::function<int()> check);
}  // namespace detail

}  // namespace tolvenmark::runtime
