// Worker threads, the blocking pool and threads with a chosen stack size.
#include "runtime/runtime.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "runtime/clock.h"
#include "runtime/post_gate.h"
#include "runtime/spawn.h"
#include "runtime/waker.h"

namespace tolvenmark::runtime {

namespace {
void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

std::mutex g_start_check_mutex;
std::function<int()> g_start_check;

int checked_create(pthread_t* handle, const pthread_attr_t* attr, void* arg) {
  {
    std::lock_guard lock(g_start_check_mutex);
    if (g_start_check)
      if (int failed = g_start_check())
        return failed;
  }
  return pthread_create(handle, attr, thread_main, arg);
}
}  // namespace

namespace detail {
void set_thread_start_check(std::function<int()> check) {
  std::lock_guard lock(g_start_check_mutex);
  g_start_check = std::move(check);
}
}  // namespace detail

Thread::Thread(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* arg = new std::function<void()>(std::move(body));
  if (checked_create(&handle_, &attr, arg) != 0) {
    delete arg;
    pthread_attr_destroy(&attr);
    throw std::runtime_error("unable to create thread");
  }
  pthread_attr_destroy(&attr);
  started_ = true;
}

void Thread::join() {
  if (!started_)
    return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

BlockingPool::BlockingPool(std::size_t threads, std::size_t stack_size) {
  threads_.reserve(threads);
  try {
    start(threads, stack_size);
  } catch (...) {
    // The threads already started would wait for jobs for ever.
    stop();
    throw;
  }
}

void BlockingPool::start(std::size_t threads, std::size_t stack_size) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back(stack_size, [this] {
      pthread_setname_np(pthread_self(), "tm-blocking");
      request_batch_scheduling();
      for (;;) {
        std::move_only_function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
          if (jobs_.empty())
            return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  threads_.clear();
}

void BlockingPool::post_job(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

namespace {

// Runs the context until it stops. A handler outside any tracked task that
// throws is reported and the thread goes on serving.
void serve(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      report_panic(panic_info(std::current_exception()));
    }
  }
}

// The link thread's loop: it runs everything ready, then lets go the wakes
// those handlers made of other threads' tasks, then waits. A worker woken in
// the middle of a tick would queue beside the link thread on its core, and
// the scheduler counts that against the link thread's next turn: woken again
// within the worker's step (about a millisecond to build a packet), it would
// wait for that step to end instead of taking the core back.
void serve_holding_wakes(asio::io_context& context) {
  // Bounded, so a link thread that never runs dry still hands work out.
  constexpr int kHandlersPerTurn = 64;
  detail::hold_foreign_wakes(&context);
  for (;;) {
    try {
      // Those a handler made before it threw, or the panic hook since.
      detail::release_held_wakes();
      while (context.run_one() != 0) {
        for (int i = 0; i < kHandlersPerTurn && context.poll_one() != 0; ++i) {
        }
        detail::release_held_wakes();
      }
      detail::release_held_wakes();
      return;
    } catch (...) {
      report_panic(panic_info(std::current_exception()));
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : gate_(std::make_unique<detail::PostGate>()),
      guard_(context_.get_executor()),
      pool_(blocking_threads) {
  if (workers == 0)
    workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  try {
    start_workers(workers);
  } catch (...) {
    // The workers already started would serve the context for ever.
    stop();
    throw;
  }
}

void Runtime::start_workers(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back(kThreadStackSize, [this] {
      // Named, so that per-thread figures (top -H, /proc) tell them apart.
      pthread_setname_np(pthread_self(), "tm-worker");
      request_batch_scheduling();
      gate_->serve_on_this_thread();
      serve(context_);
    });
  }
}

Runtime::~Runtime() {
  stop();
}

asio::any_io_executor Runtime::executor() {
  return detail::gated(context_, *gate_);
}

void Runtime::stop() {
  guard_.reset();
  context_.stop();
  workers_.clear();
  // A job's result is posted to its caller; those of the workers' commands
  // then wait in the queue, to be dropped with it.
  pool_.stop();
  gate_->close();
  context_.shutdown();
  gate_->drop_refused();
}

namespace {

// The scheduler's per-thread attributes (sched_setattr(2)), for a fair-class
// thread: a shorter slice lets a woken thread run ahead of busier ones.
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

}  // namespace

// 1 ms, a third of the default slice on a machine of eight cores. With the
// shortest Linux takes (0.1 ms) the link thread lost its core for about a
// millisecond in one tick of ten, when it woke a worker before the write.
// Kernels before 6.12 ignore it; nothing else changes.
void request_short_slice() {
  SchedAttributes a{};
  a.size = sizeof a;
  a.policy = SCHED_OTHER;
  a.runtime = 1'000'000;
  (void)::syscall(SYS_sched_setattr, 0, &a, 0);
}

void request_batch_scheduling() {
  sched_param param{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
}

namespace {

// The link thread's timers, served by its own event loop: a tick's deadline
// then wakes the thread that sends it, not the clock's thread that would have
// to wake it in turn. Scheduled and fired on that thread only; a handle may
// cancel from anywhere, through the queue's lock.
class LoopTimers final : public detail::ThreadTimers {
 public:
  explicit LoopTimers(asio::io_context& context)
      : timer_(context), queue_(std::make_shared<detail::TimerQueue>()) {}

  TimerHandle schedule(Instant deadline, WakerPtr waker) override {
    std::uint64_t key;
    {
      std::lock_guard lock(queue_->mutex);
      key = queue_->add(deadline, std::move(waker));
    }
    // A later deadline waits for the wake-up already set.
    if (!armed_ || deadline < armed_at_)
      arm(deadline);
    return TimerHandle(queue_, key);
  }

 private:
  void arm(Instant at) {
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, generation](const boost::system::error_code&) {
      // A wait that a sooner deadline replaced.
      if (generation == generation_)
        fire();
    });
  }

  void fire() {
    armed_ = false;
    std::vector<WakerPtr> due;
    std::optional<Instant> next;
    {
      std::lock_guard lock(queue_->mutex);
      due = queue_->take_due(std::chrono::steady_clock::now());
      next = queue_->earliest();
    }
    for (auto& w : due)
      w->wake();
    if (next && (!armed_ || *next < armed_at_))
      arm(*next);
  }

  asio::steady_timer timer_;
  std::shared_ptr<detail::TimerQueue> queue_;
  bool armed_ = false;
  Instant armed_at_{};
  std::uint64_t generation_ = 0;
};

struct LinkLoop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  LoopTimers timers{context};
  std::unique_ptr<Thread> thread;
};

std::mutex g_link_mutex;
LinkLoop* g_link = nullptr;

}  // namespace

asio::any_io_executor link_executor() {
  // Leaked: sockets and tasks on it may outlive any static's destructor.
  static LinkLoop* loop = [] {
    auto* l = new LinkLoop;
    l->thread = std::make_unique<Thread>(kThreadStackSize, [l] {
      pthread_setname_np(pthread_self(), "tm-link");
      // A tick that falls due while the workers keep every core busy then
      // starts at once instead of after their turns.
      request_short_slice();
      detail::set_thread_timers(&l->timers);
      serve_holding_wakes(l->context);
    });
    std::lock_guard lock(g_link_mutex);
    g_link = l;
    return l;
  }();
  return loop->context.get_executor();
}

void stop_link_thread() {
  LinkLoop* loop;
  {
    std::lock_guard lock(g_link_mutex);
    loop = std::exchange(g_link, nullptr);
  }
  if (!loop)
    return;
  loop->context.stop();
  loop->thread->join();
}

void stop_for_exit(Runtime& rt) {
  stop_link_thread();
  rt.stop();
}

}  // namespace tolvenmark::runtime
