// Waker: parks an Asio coroutine until another thread wakes it.
#include "runtime/waker.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>
#include <unordered_map>
#include <vector>

namespace tolvenmark::runtime {

using boost::system::error_code;

namespace {

thread_local asio::execution_context* t_holding_for = nullptr;
// Only the waker is kept: its coroutine stays parked, where a context that
// shuts down meanwhile still finds and drops it.
thread_local std::vector<std::weak_ptr<Waker>> t_held;

}  // namespace

namespace detail {

void hold_foreign_wakes(asio::execution_context* own) {
  t_holding_for = own;
}

void release_held_wakes() {
  while (!t_held.empty()) {
    auto held = std::move(t_held);
    t_held.clear();
    for (auto it = held.begin(); it != held.end(); ++it) {
      try {
        if (auto w = it->lock())
          w->wake_now();
      } catch (...) {
        // The rest stay held, ahead of any made since, for the next release.
        t_held.insert(t_held.begin(), std::next(it), held.end());
        throw;
      }
    }
  }
}

}  // namespace detail

struct Waker::Pending {
  asio::any_completion_handler<void(error_code)> handler;
  // Keeps the context's run() alive while a coroutine is parked, as a timer does.
  asio::any_io_executor work;

  // The handler travels inside a unique_ptr: any_completion_handler's
  // converting constructor would otherwise accept (and recurse on) copies.
  static void complete(std::unique_ptr<Pending> p, error_code ec) {
    auto ex = p->work;
    // Deferred: woken from one of the context's own threads, the coroutine
    // runs on that thread once its current handler returns, rather than
    // waking an idle worker for a step the running one is about to be free
    // for. From any other thread this is a plain post.
    asio::defer(ex, [p = std::move(p), ec]() mutable {
      auto h = std::move(p->handler);
      p.reset();
      std::move(h)(ec);
    });
  }
};

// Parked coroutines form a cycle (waker -> handler -> frame -> waker) that
// only a wake breaks. When the io_context shuts down, this service drops every
// parked coroutine, as Asio does with its own pending operations.
struct Waker::Registry {
  std::mutex mutex;
  bool shut_down = false;
  std::unordered_map<Waker*, std::weak_ptr<Waker>> wakers;
};

namespace {

class ParkService : public asio::execution_context::service {
 public:
  using key_type = ParkService;
  static inline asio::execution_context::id id;
  explicit ParkService(asio::execution_context& ctx)
      : service(ctx), registry(std::make_shared<Waker::Registry>()) {}

  void shutdown() override {
    std::unordered_map<Waker*, std::weak_ptr<Waker>> all;
    {
      std::lock_guard lock(registry->mutex);
      registry->shut_down = true;
      all.swap(registry->wakers);
    }
    for (auto& [raw, weak] : all)
      if (auto w = weak.lock())
        w->drop_pending();
  }

  std::shared_ptr<Waker::Registry> registry;
};

struct CancelWait {
  std::weak_ptr<Waker> waker;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    if (auto w = waker.lock())
      w->abort_wait();
  }
};

}  // namespace

Waker::Waker() = default;
Waker::~Waker() {
  if (auto r = registry_.lock()) {
    std::lock_guard lock(r->mutex);
    r->wakers.erase(this);
  }
}

void Waker::drop_pending() {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    p = std::move(pending_);
  }
}

std::shared_ptr<Waker> Waker::create() {
  return std::shared_ptr<Waker>(new Waker());
}

void Waker::wake() {
  if (t_holding_for) {
    std::lock_guard lock(mutex_);
    if (pending_ && &asio::query(pending_->work, asio::execution::context) != t_holding_for) {
      t_held.push_back(weak_from_this());
      return;
    }
  }
  wake_now();
}

void Waker::wake_now() {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) {
      woken_ = true;
      return;
    }
    p = std::move(pending_);
  }
  Pending::complete(std::move(p), {});
}

void Waker::abort_wait() {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    p = std::move(pending_);
  }
  if (p)
    Pending::complete(std::move(p), asio::error::operation_aborted);
}

void Waker::park(std::unique_ptr<Pending> pending) {
  if (!registered_) {
    registered_ = true;
    auto& ctx = asio::query(pending->work, asio::execution::context);
    auto reg = asio::use_service<ParkService>(ctx).registry;
    std::lock_guard lock(reg->mutex);
    if (reg->shut_down)
      return;  // `pending` is dropped with the context
    reg->wakers.emplace(this, weak_from_this());
    registry_ = reg;
  }
  {
    std::lock_guard lock(mutex_);
    if (!woken_) {
      pending_ = std::move(pending);
      return;
    }
    woken_ = false;
  }
  Pending::complete(std::move(pending), {});
}

// Not a coroutine itself: GCC 12 mishandles capturing lambdas that are
// temporaries inside a co_await expression.
asio::awaitable<void> Waker::wait() {
  std::weak_ptr<Waker> weak = weak_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [weak](auto handler) {
        auto self = weak.lock();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // Constructed in place: Asio 1.26's move assignment of
        // any_completion_handler recurses forever.
        auto pending = std::unique_ptr<Pending>(
            new Pending{asio::any_completion_handler<void(error_code)>(std::move(handler)),
                        asio::prefer(ex, asio::execution::outstanding_work.tracked)});
        if (slot.is_connected())
          slot.template emplace<CancelWait>(CancelWait{weak});
        self->park(std::move(pending));
      },
      asio::use_awaitable);
}

}  // namespace tolvenmark::runtime
