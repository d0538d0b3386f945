// Task lifecycle of a mix-network client: shutdown tokens, the tracker that
// spawns named tasks, the shutdown manager, and the process-wide registry.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "runtime/cancellation.h"
#include "runtime/race.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::task {

namespace asio = boost::asio;

// A cancellation token. Copies share one state; see runtime::CancellationToken.
class ShutdownToken {
 public:
  ShutdownToken() = default;
  explicit ShutdownToken(runtime::CancellationToken inner) : inner_(std::move(inner)) {}

  void cancel() const { inner_.cancel(); }
  bool is_cancelled() const { return inner_.is_cancelled(); }
  asio::awaitable<std::monostate> cancelled() const { return inner_.cancelled(); }
  runtime::CancellationToken::CancelledEvent cancelled_event() const {
    return inner_.cancelled_event();
  }
  ShutdownToken child_token() const { return ShutdownToken(inner_.child_token()); }
  const runtime::CancellationToken& inner() const { return inner_; }

  // The operation's result, or nothing when the token fired first (the
  // operation is then dropped at its waiting point). Already cancelled: the
  // operation never starts. The token is copied, so the call owns its own.
  template <typename T>
  asio::awaitable<std::optional<runtime::detail::ValueOf<T>>> run_until_cancelled(
      asio::awaitable<T> op) const {
    return run_until_cancelled_owned(*this, std::move(op));
  }

 private:
  template <typename T>
  static asio::awaitable<std::optional<runtime::detail::ValueOf<T>>> run_until_cancelled_owned(
      ShutdownToken token,
      asio::awaitable<T> op) {
    if (token.is_cancelled())
      co_return std::nullopt;
    co_return co_await runtime::run_until(std::move(op), token.inner_.cancelled_event());
  }

  runtime::CancellationToken inner_;
};

// "file:line:column", the form the log lines use.
std::string format_location(const std::source_location& where);

// Spawns on the runtime; the name only serves log lines.
runtime::JoinHandle spawn_named_future(
    const asio::any_io_executor& ex,
    asio::awaitable<void> task,
    std::string_view name,
    std::source_location where = std::source_location::current());

// A token plus a task tracker. Copies act on the same pair; dropping one
// neither cancels nor closes anything.
class ShutdownTracker {
 public:
  ShutdownTracker(asio::any_io_executor ex, ShutdownToken token, runtime::TaskTracker tracker)
      : ex_(std::move(ex)), token_(std::move(token)), tracker_(std::move(tracker)) {}

  ShutdownToken clone_shutdown_token() const { return token_; }
  ShutdownToken child_shutdown_token() const { return token_.child_token(); }
  const runtime::TaskTracker& task_tracker() const { return tracker_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // The same token and tracker, spawning on `ex`.
  ShutdownTracker on(asio::any_io_executor ex) const { return {std::move(ex), token_, tracker_}; }

  // Tracks and spawns the task; never refused. The task watches its own token.
  runtime::JoinHandle try_spawn_named(
      asio::awaitable<void> task,
      std::string_view name,
      std::source_location where = std::source_location::current()) const;
  // Like try_spawn_named, but the task is dropped as soon as the token fires.
  runtime::JoinHandle try_spawn_named_with_shutdown(
      asio::awaitable<void> task,
      std::string_view name,
      std::source_location where = std::source_location::current()) const;

  // Cancel, close, then wait for every tracked task, however long that takes.
  asio::awaitable<void> shutdown() const;

 private:
  asio::any_io_executor ex_;
  ShutdownToken token_;
  runtime::TaskTracker tracker_;
};

// Watcher tasks; dropping the set aborts those still running.
class ShutdownSignals {
 public:
  ShutdownSignals() = default;
  ShutdownSignals(ShutdownSignals&&) = default;
  ShutdownSignals& operator=(ShutdownSignals&&) = delete;
  ~ShutdownSignals();
  void add(runtime::JoinHandle handle) { tasks_.push_back(std::move(handle)); }

 private:
  std::vector<runtime::JoinHandle> tasks_;
};

class ShutdownManager {
 public:
  // Spawns the watcher task on `ex`.
  static std::shared_ptr<ShutdownManager> new_from_external_shutdown_token(
      const asio::any_io_executor& ex,
      ShutdownToken root);
  // Makes a panic in any task or thread cancel this manager's root token.
  static std::shared_ptr<ShutdownManager> with_cancel_on_panic(std::shared_ptr<ShutdownManager> m);

  const ShutdownTracker& root_tracker() const { return root_tracker_; }

  ShutdownManager(ShutdownTracker root, ShutdownSignals signals)
      : signals_(std::move(signals)), root_tracker_(std::move(root)) {}

 private:
  ShutdownSignals signals_;
  ShutdownTracker root_tracker_;
};

struct RegistryAccessError {
  enum class Kind { kPoisoned, kSdkManagerExists, kNoSdkManager };
  Kind kind;
  std::optional<common::ErrorSource> source;
  std::string message() const;
};

// One per process; its slot holds the current SDK manager.
class RuntimeRegistry {
 public:
  static RuntimeRegistry& instance();

  // Replaces the slot's manager with a new one (never refused because one exists).
  std::expected<std::shared_ptr<ShutdownManager>, RegistryAccessError> create_sdk(
      const asio::any_io_executor& ex);
  bool has_sdk_manager() const;

 private:
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::shared_ptr<ShutdownManager> sdk_;
};

std::expected<ShutdownTracker, RegistryAccessError> create_sdk_shutdown_tracker(
    const asio::any_io_executor& ex);

}  // namespace tolvenmark::mixnet::task
