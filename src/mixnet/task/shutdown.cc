// Shutdown tokens, trackers, manager, registry and the panic hook chain.
#include "mixnet/task/shutdown.h"

#include <fmt/core.h>

#include <mutex>

#include "common/log.h"

namespace tolvenmark::mixnet::task {

namespace log = common::log;

std::string format_location(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

runtime::JoinHandle spawn_named_future(const asio::any_io_executor& ex,
                                       asio::awaitable<void> task,
                                       std::string_view name,
                                       std::source_location where) {
  (void)name;
  (void)where;
  // Both name and where are discarded here, so this line is the same for every spawn; what
  // identifies a task in the log is written by the callers before they get here.
  log::debug(
      "[task] task names are not attached to tasks in this build; they appear only in log lines");
  return runtime::spawn(ex, std::move(task));
}

namespace {

// The unnamed Token parameter is stored in the coroutine frame, so the tracker counts the task
// until that frame is destroyed, whether the task ran to its end or was dropped halfway.
asio::awaitable<void> tracked(asio::awaitable<void> task, runtime::TaskTracker::Token) {
  co_await std::move(task);
}

asio::awaitable<void> with_shutdown(asio::awaitable<void> task,
                                    ShutdownToken token,
                                    std::string name,
                                    std::string where) {
  // An empty result means the token fired first, which includes a token that was already
  // cancelled, in which case the task never started.
  auto finished = co_await token.run_until_cancelled(std::move(task));
  if (finished)
    log::debug("[task] {} @ {}: task has finished execution", name, where);
  else
    log::trace("[task] {} @ {}: shutdown signal received, shutting down", name, where);
}

// Holds strong copies of the token, so a weak entry in the panic chain cannot expire while this
// watcher exists. The caller below passes one token as both arguments, so the root is already
// cancelled when the log line appears.
asio::awaitable<void> watch(ShutdownToken watched, ShutdownToken root) {
  co_await watched.cancelled();
  log::info("[task] sending cancellation after receiving shutdown signal");
  root.cancel();
}

// Root tokens of the live managers, oldest first. Weak: a client that is gone
// leaves nothing to cancel, so the chain does not grow with every connect.
struct PanicChain {
  std::mutex mutex;
  std::vector<runtime::WeakCancellationToken> roots;
  bool installed = false;
};

PanicChain& panic_chain() {
  static PanicChain chain;
  return chain;
}

void cancel_all_on_panic(const runtime::PanicInfo& info) {
  // Strong copies are gathered under the lock and cancelled after it is released, so whatever a
  // cancellation sets off can register a manager without blocking on chain.mutex. Every live
  // manager is cancelled, not just the one whose task panicked; three live roots give three error
  // lines.
  std::vector<runtime::CancellationToken> live;
  {
    auto& chain = panic_chain();
    std::lock_guard lock(chain.mutex);
    for (auto& w : chain.roots)
      if (auto t = w.upgrade())
        live.push_back(std::move(*t));
  }
  for (auto& root : live) {
    log::error("[task] panicked at {}: {}. issuing global cancellation",
               info.location.value_or("<unknown>"), info.message);
    root.cancel();
  }
}

}  // namespace

runtime::JoinHandle ShutdownTracker::try_spawn_named(asio::awaitable<void> task,
                                                     std::string_view name,
                                                     std::source_location where) const {
  log::trace("[task] attempting to spawn task {}", name);
  // track() runs before the spawn, so a shutdown that starts right afterwards already waits for
  // this task. Passing where on matters: the default argument in spawn_named_future would record
  // this line instead of the caller's.
  return spawn_named_future(ex_, tracked(std::move(task), tracker_.track()), name, where);
}

runtime::JoinHandle ShutdownTracker::try_spawn_named_with_shutdown(
    asio::awaitable<void> task,
    std::string_view name,
    std::source_location where) const {
  log::trace("[task] attempting to spawn task {} (with top-level cancellation)", name);
  // The name is copied into a string because the coroutine can outlive the caller's buffer, which
  // a string_view would still point to.
  auto body = with_shutdown(std::move(task), token_, std::string(name), format_location(where));
  return spawn_named_future(ex_, tracked(std::move(body), tracker_.track()), name, where);
}

namespace {
// Takes copies: the tracker the call was made on may go while this waits.
asio::awaitable<void> shut_down(ShutdownToken token, runtime::TaskTracker tracker) {
  // Cancelling comes first so that tasks watching the token can end; the wait has no timeout. A
  // task that ignores the token holds it up, and so does one from try_spawn_named that awaits the
  // shutdown of its own tracker.
  token.cancel();
  tracker.close();
  co_await tracker.wait();
}
}  // namespace

// Copies the token and tracker at the call, but an asio awaitable starts lazily: nothing is
// cancelled until the result is awaited.
asio::awaitable<void> ShutdownTracker::shutdown() const {
  return shut_down(token_, tracker_);
}

ShutdownSignals::~ShutdownSignals() {
  // A moved-from set has an empty vector, so only the final owner, normally the manager, aborts
  // the watchers.
  for (auto& t : tasks_)
    t.abort();
}

std::shared_ptr<ShutdownManager> ShutdownManager::new_from_external_shutdown_token(
    const asio::any_io_executor& ex,
    ShutdownToken root) {
  ShutdownSignals signals;
  // The watcher is spawned directly and not through the tracker, so shutdown() does not wait for
  // it. It takes its copies of root before root is moved into the tracker below.
  signals.add(runtime::spawn(ex, watch(root, root)));
  return std::make_shared<ShutdownManager>(
      ShutdownTracker(ex, std::move(root), runtime::TaskTracker()), std::move(signals));
}

std::shared_ptr<ShutdownManager> ShutdownManager::with_cancel_on_panic(
    std::shared_ptr<ShutdownManager> m) {
  auto& chain = panic_chain();
  std::lock_guard lock(chain.mutex);
  // Expired roots are pruned on each registration, which bounds the list by the tokens still in
  // use.
  std::erase_if(chain.roots, [](const auto& w) { return w.expired(); });
  chain.roots.push_back(m->root_tracker().clone_shutdown_token().inner().downgrade());
  // The hook goes in once per process; later managers only add a root. Installing it again would
  // make it its own predecessor and repeat the cancellation on each panic.
  if (!chain.installed) {
    chain.installed = true;
    auto previous = runtime::take_panic_hook();
    runtime::set_panic_hook([previous](const runtime::PanicInfo& info) {
      if (previous)
        previous(info);
      cancel_all_on_panic(info);
    });
    runtime::install_terminate_hook();
  }
  return m;
}

std::string RegistryAccessError::message() const {
  switch (kind) {
    case Kind::kPoisoned:
      return "the runtime registry is poisoned";
    case Kind::kSdkManagerExists:
      return "The SDK ShutdownManager already exists";
    case Kind::kNoSdkManager:
      return "No existing SDK ShutdownManager";
  }
  return {};
}

// Never destroyed: the slot's manager holds handles into the runtime, which is
// gone by the time static destructors run.
RuntimeRegistry& RuntimeRegistry::instance() {
  static auto* registry = new RuntimeRegistry;
  return *registry;
}

std::expected<std::shared_ptr<ShutdownManager>, RegistryAccessError> RuntimeRegistry::create_sdk(
    const asio::any_io_executor& ex) {
  std::shared_ptr<ShutdownManager> previous;
  // The registry lock is held while with_cancel_on_panic takes the chain lock, so code under the
  // chain lock must not call into the registry. This lock is declared outside the try block and is
  // therefore still held when the handler marks the registry poisoned.
  std::unique_lock lock(mutex_);
  if (poisoned_)
    return std::unexpected(RegistryAccessError{RegistryAccessError::Kind::kPoisoned, {}});
  try {
    auto manager = ShutdownManager::with_cancel_on_panic(
        ShutdownManager::new_from_external_shutdown_token(ex, ShutdownToken()));
    // Releasing the replaced manager aborts its watcher but does not cancel its token, so trackers
    // handed out earlier keep working.
    previous = std::exchange(sdk_, manager);
    lock.unlock();
    return manager;  // `previous` is released after the lock
  } catch (...) {
    // A failure while holding the slot leaves it suspect for good.
    poisoned_ = true;
    throw;
  }
}

bool RuntimeRegistry::has_sdk_manager() const {
  std::shared_lock lock(mutex_);
  return sdk_ != nullptr;
}

std::expected<ShutdownTracker, RegistryAccessError> create_sdk_shutdown_tracker(
    const asio::any_io_executor& ex) {
  auto manager = RuntimeRegistry::instance().create_sdk(ex);
  if (!manager)
    return std::unexpected(manager.error());
  // The caller gets a copy of the tracker while the registry slot keeps the manager, and with it
  // the watcher, alive until the next create_sdk.
  return (*manager)->root_tracker();
}

}  // namespace tolvenmark::mixnet::task
