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

#include "runtime/post_gate.h"
#include "runtime/race.h"

namespace tolvenmark::runtime {

namespace detail {
struct JoinState {
  std::mutex mutex;
  bool finished = false;
  bool ok = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, WakerPtr> waiters;
  // Both are let go when the task ends: they reach into the runtime, which a
  // handle may outlive. The strand is read under the mutex, the signal only
  // on the strand.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::unique_ptr<asio::cancellation_signal> signal = std::make_unique<asio::cancellation_signal>();
  // The runtime's, when the task runs there: an abort from another thread
  // passes it.
  PostGate* gate;
  explicit JoinState(asio::strand<asio::any_io_executor> s)
      : strand(std::move(s)), gate(gate_of(strand->get_inner_executor())) {}
};

namespace {

// Resolves the join and wakes its waiters. `ran`: from the task's completion,
// on its strand; otherwise its context dropped the task uncalled.
void finish(JoinState& state, bool ok, bool ran) {
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::unordered_map<std::uint64_t, WakerPtr> wake;
  {
    std::lock_guard lock(state.mutex);
    if (state.finished)
      return;
    state.finished = true;
    state.ok = ok;
    wake.swap(state.waiters);
    strand.swap(state.strand);
  }
  // Called from the coroutine, which still uses the signal's slot: the signal
  // goes on the strand's next turn. Dropped, the coroutine is gone already.
  if (ran)
    asio::post(*strand, [signal = std::move(state.signal)] {});
  else
    state.signal.reset();
  for (auto& [id, w] : wake)
    w->wake();
}

// The completion handler of a spawned task. Destroyed uncalled (its context
// stopped or went away first), it resolves the join as not finished.
class Completion {
 public:
  explicit Completion(std::shared_ptr<JoinState> state) : state_(std::move(state)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (state_)
      finish(*state_, false, false);
  }

  void operator()(std::exception_ptr e) {
    auto state = std::move(state_);
    if (e && !is_operation_aborted(e))
      report_panic(panic_info(e));
    finish(*state, !e, true);
  }

 private:
  std::shared_ptr<JoinState> state_;
};

}  // namespace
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
  std::optional<asio::strand<asio::any_io_executor>> strand;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished)
      return;
    strand = state_->strand;
  }
  // Refused, the runtime drops the task anyway.
  detail::PostGate::Pass pass(state_->gate);
  if (!pass)
    return;
  asio::post(*strand, [s = state_] {
    if (s->signal)
      s->signal->emit(asio::cancellation_type::terminal);
  });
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
  detail::Completion completion(state);
  // Refused: the runtime has stopped, and the task is dropped at once.
  detail::PostGate::Pass pass(state->gate);
  if (!pass)
    return JoinHandle(state);
  asio::co_spawn(detail::gate_posts(*state->strand), std::move(task),
                 asio::bind_cancellation_slot(state->signal->slot(), std::move(completion)));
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
