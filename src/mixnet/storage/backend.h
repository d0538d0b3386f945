// Where reply stores are persisted: the back-end interface, Empty (keeps
// nothing; the only back end of this program) and PersistentReplyStorage,
// whose task hands the stores to the back end when the client shuts down.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/log.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::mixnet::storage {

namespace asio = boost::asio;

// What PersistentReplyStorage demands of a back end, checked at compile time. Each operation is a
// coroutine that reports failure through std::expected, and the error type must offer message()
// for the log. Stopping is required on an rvalue, which marks it as the last use of the back end.
template <typename B>
concept ReplyStorageBackend = requires(B& b, B&& owned, UtcTime t, const CombinedReplyStorage& s) {
  typename B::StorageError;
  { std::declval<const typename B::StorageError&>().message() } -> std::convertible_to<std::string>;
  { b.load_surb_storage(t) }
    -> std::same_as<asio::awaitable<std::expected<CombinedReplyStorage, typename B::StorageError>>>;
  { b.flush_surb_storage(s) }
    -> std::same_as<asio::awaitable<std::expected<void, typename B::StorageError>>>;
  { b.start_storage_session() }
    -> std::same_as<asio::awaitable<std::expected<void, typename B::StorageError>>>;
  { std::move(owned).stop_storage_session() }
    -> std::same_as<asio::awaitable<std::expected<void, typename B::StorageError>>>;
};

// Fills the error slot the concept asks for; the operations of Empty never return it.
struct UndefinedError {
  std::string message() const { return "no information provided"; }
  std::string debug_string() const { return "UndefinedError"; }
};

// Stores nothing; every operation succeeds at once.
class Empty {
 public:
  using StorageError = UndefinedError;

  // The thresholds are not checked or used here, only passed on to the storage that loading
  // creates. The clock is held by address and must outlive this object.
  Empty(std::size_t min_surb_threshold,
        std::size_t max_surb_threshold,
        const runtime::Clock& clock = runtime::Clock::system())
      : min_surb_threshold_(min_surb_threshold),
        max_surb_threshold_(max_surb_threshold),
        clock_(&clock) {}

  std::size_t min_surb_threshold() const { return min_surb_threshold_; }
  std::size_t max_surb_threshold() const { return max_surb_threshold_; }

  // `stale_before` means nothing to a store that loads nothing.
  asio::awaitable<std::expected<CombinedReplyStorage, UndefinedError>> load_surb_storage(
      UtcTime /*stale_before*/) {
    // Every load gives a newly built storage, so nothing handed to flush_surb_storage comes back.
    co_return CombinedReplyStorage(min_surb_threshold_, max_surb_threshold_, *clock_);
  }
  asio::awaitable<std::expected<void, UndefinedError>> flush_surb_storage(
      const CombinedReplyStorage& /*storage*/) {
    co_return std::expected<void, UndefinedError>{};
  }
  asio::awaitable<std::expected<void, UndefinedError>> start_storage_session() {
    co_return std::expected<void, UndefinedError>{};
  }
  // Callable only on an rvalue, as the concept requires: a named back end has to be passed through
  // std::move.
  asio::awaitable<std::expected<void, UndefinedError>> stop_storage_session() && {
    co_return std::expected<void, UndefinedError>{};
  }

 private:
  std::size_t min_surb_threshold_;
  std::size_t max_surb_threshold_;
  const runtime::Clock* clock_;
};

// Owns the back end and drives its session through flush_on_shutdown. The back end's type is fixed
// at compile time, so no virtual calls are involved.
template <ReplyStorageBackend B>
class PersistentReplyStorage {
 public:
  explicit PersistentReplyStorage(B backend) : backend_(std::move(backend)) {}

  // Gives access before the task starts, for example to load stored data; once the object has been
  // moved into flush_on_shutdown, the back end belongs to that coroutine.
  B& backend() { return backend_; }

  // The task body: start a session, wait for shutdown, flush, stop. Every
  // failure is logged and the remaining steps still run.
  static asio::awaitable<void> flush_on_shutdown(PersistentReplyStorage self,
                                                 CombinedReplyStorage storage,
                                                 task::ShutdownToken shutdown) {
    namespace log = common::log;
    log::debug("[storage] Started PersistentReplyStorage");
    // self is taken by value, so the back end lives in the coroutine frame across every suspension
    // below and the caller need not keep it.
    auto started = co_await self.backend_.start_storage_session();
    if (!started) {
      // A failed start skips the wait and the flush: control goes directly to stopping the
      // session, and the task ends without waiting for shutdown.
      log::error("[storage] failed to start the storage session - {}", started.error().message());
    } else {
      // Nothing is written before this resumes, so data reaches the back end only in the single
      // flush at shutdown. If the process ends without cancelling the token, that flush does not
      // happen.
      co_await shutdown.cancelled();
      log::info(
          "[storage] PersistentReplyStorage is flushing all reply-related data to underlying "
          "storage");
      // A failed flush is only logged and not retried, and the session is still stopped
      // afterwards.
      auto flushed = co_await self.backend_.flush_surb_storage(storage);
      if (!flushed)
        log::error("[storage] failed to flush our reply-related data to the persistent storage: {}",
                   flushed.error().message());
      else
        log::info("[storage] Data flush is complete");
    }
    // std::move here only selects the rvalue overload; self stays alive in the frame until the
    // awaited stop completes. The back end must not be used after this.
    auto stopped = co_await std::move(self.backend_).stop_storage_session();
    if (!stopped)
      log::error(
          "[storage] failed to properly stop the storage session - {}. We might not be able to "
          "smoothly restore it",
          stopped.error().message());
  }

 private:
  B backend_;
};

}  // namespace tolvenmark::mixnet::storage
