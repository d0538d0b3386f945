// spawn(), join handles and the panic hook chain.
#include "runtime/spawn.h"

#include <fmt/core.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace tolvenmark::runtime {

namespace detail {
struct JoinState {
  std::mutex mutex;
  bool finished = false;
  bool ok = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, WakerPtr> waiters;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  explicit JoinState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
};
}  // namespace detail

PanicInfo panic_info(std::exception_ptr e) {
  PanicInfo info;
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    info.location =
        fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column());
    if (p.has_fixed_text())
      info.message = p.what();
    info.payload = p.what();
  } catch (const std::exception& ex) {
    info.message = ex.what();
    info.payload = ex.what();
  } catch (...) {
    info.payload = "non-standard exception";
  }
  return info;
}

namespace {

std::mutex g_hook_mutex;

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "task panicked at %s:\n%s\n", info.location.value_or("<unknown>").c_str(),
               info.payload.c_str());
}

PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void terminate_with_report() {
  if (auto e = std::current_exception())
    report_panic(panic_info(e));
  if (g_previous_terminate)
    g_previous_terminate();
  std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard lock(g_hook_mutex);
  PanicHook h = std::move(hook_slot());
  hook_slot() = default_hook;
  return h;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mutex);
  hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook h;
  {
    std::lock_guard lock(g_hook_mutex);
    h = hook_slot();
  }
  if (h)
    h(info);
}

void install_terminate_hook() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(terminate_with_report); });
}

bool JoinHandle::is_finished() const {
  if (!state_)
    return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void JoinHandle::abort() const {
  if (!state_)
    return;
  auto s = state_;
  asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
}

JoinHandle::JoinEvent::JoinEvent(JoinEvent&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

JoinHandle::JoinEvent::~JoinEvent() {
  if (!state_ || id_ == 0)
    return;
  std::lock_guard lock(state_->mutex);
  state_->waiters.erase(id_);
}

std::optional<JoinHandle::JoinEvent::Output> JoinHandle::JoinEvent::poll(const WakerPtr& w) {
  if (!state_)
    return false;
  std::lock_guard lock(state_->mutex);
  if (state_->finished)
    return state_->ok;
  if (id_ == 0)
    id_ = state_->next_id++;
  state_->waiters[id_] = w;
  return std::nullopt;
}

JoinHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto state = std::make_shared<detail::JoinState>(asio::make_strand(ex));
  auto done = [state](std::exception_ptr e) {
    bool ok = !e;
    if (e) {
      bool aborted = false;
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& se) {
        aborted = se.code() == asio::error::operation_aborted;
      } catch (...) {
      }
      if (!aborted)
        report_panic(panic_info(e));
    }
    std::unordered_map<std::uint64_t, WakerPtr> wake;
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
      state->ok = ok;
      wake.swap(state->waiters);
    }
    for (auto& [id, w] : wake)
      w->wake();
  };
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  return JoinHandle(state);
}

asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace tolvenmark::runtime

namespace tolvenmark::runtime::detail {

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e)
    return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace tolvenmark::runtime::detail
