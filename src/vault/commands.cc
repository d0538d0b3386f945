/*
 * Exposes the session store and the pending list as awaitable commands that answer with JSON or an
 * error text. Each store command wraps one blocking call in a lambda and hands it to a shared
 * helper, which runs it on the pool and brings the answer back to the awaiting coroutine. Clearing
 * web data takes another path: it turns a callback interface into something that can be awaited.
 * Commands with nothing to return answer with JSON null.
 */
#include "vault/commands.h"

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vault/vault.h"

namespace tolvenmark::vault::commands {
namespace {

namespace asio = boost::asio;

// The common path: resolve nothing on a bad data directory, run the store
// operation on a pool thread, and turn a task that died into its text.
template <typename Op>
asio::awaitable<Answer> vault_blocking(runtime::BlockingPool& pool, DataDir dir, Op op) {
  // A bad directory is answered here, before the pool is involved. `pool` is held by reference
  // across the wait, so it must outlive the returned awaitable.
  if (!dir)
    co_return std::unexpected(dir.error());
  // Named locals, not temporaries inside the co_await: GCC 12 destroys such
  // temporaries twice.
  std::filesystem::path path = std::move(*dir);
  // The job owns both the operation and the path, so the pool thread does not reach into this
  // coroutine's frame for them.
  auto job = [op = std::move(op), path = std::move(path)]() mutable -> Answer { return op(path); };
  Answer result;
  try {
    result = co_await pool.run(std::move(job));
  } catch (const std::exception& e) {
    // An exception from the job becomes an ordinary error answer, so callers have one failure
    // channel to check.
    result = std::unexpected(std::string("vault task failed: ") + e.what());
  } catch (...) {
    result = std::unexpected(std::string("vault task failed"));
  }
  co_return result;
}

template <typename T>
Answer text_error(const std::expected<T, VaultError>& r) {
  // Call only when `r` holds an error; the template lets results with different value types share
  // this conversion.
  return std::unexpected(r.error().message());
}

}  // namespace

asio::awaitable<Answer> vault_list(runtime::BlockingPool& pool, DataDir dir) {
  return vault_blocking(pool, std::move(dir), [](const std::filesystem::path& d) -> Answer {
    auto metas = list(d);
    if (!metas)
      return text_error(metas);
    // Starting from an explicit array makes an empty store answer [] rather than null.
    Json out = Json::array();
    for (const Meta& m : *metas)
      out.push_back(m.to_json());
    return out;
  });
}

asio::awaitable<Answer> vault_load(runtime::BlockingPool& pool, DataDir dir, std::string id) {
  return vault_blocking(pool, std::move(dir),
                        [id = std::move(id)](const std::filesystem::path& d) -> Answer {
                          auto session = load(d, id);
                          if (!session)
                            return text_error(session);
                          // Two levels are unwrapped: the outer one is failure, the inner one
                          // absence. A load that succeeds without a session answers null, not an
                          // error.
                          return *session ? std::move(**session) : Json(nullptr);
                        });
}

asio::awaitable<Answer> vault_save(runtime::BlockingPool& pool,
                                   DataDir dir,
                                   Json session,
                                   std::optional<std::uint64_t> updated) {
  return vault_blocking(
      pool, std::move(dir),
      [session = std::move(session), updated](const std::filesystem::path& d) -> Answer {
        auto meta = save(d, session, updated);
        if (!meta)
          return text_error(meta);
        return meta->to_json();
      });
}

asio::awaitable<Answer> vault_remove(runtime::BlockingPool& pool, DataDir dir, std::string id) {
  return vault_blocking(pool, std::move(dir),
                        [id = std::move(id)](const std::filesystem::path& d) -> Answer {
                          auto removed = remove(d, id);
                          if (!removed)
                            return text_error(removed);
                          return Json(nullptr);
                        });
}

asio::awaitable<Answer> pending_load(runtime::BlockingPool& pool, DataDir dir) {
  return vault_blocking(pool, std::move(dir), [](const std::filesystem::path& d) -> Answer {
    // The qualifier is needed: a plain pending_load would find the command of the same name in
    // this namespace first.
    auto stored = vault::pending_load(d);
    if (!stored)
      return text_error(stored);
    return std::move(*stored);
  });
}

asio::awaitable<Answer> pending_save(runtime::BlockingPool& pool, DataDir dir, Json list) {
  return vault_blocking(pool, std::move(dir),
                        [list = std::move(list)](const std::filesystem::path& d) -> Answer {
                          auto saved = vault::pending_save(d, list);
                          if (!saved)
                            return text_error(saved);
                          return Json(nullptr);
                        });
}

asio::awaitable<Answer> vault_purge_webdata(ClearBrowsingData clear) {
  using Result = std::expected<void, std::string>;
  // The completion carries a plain Result, so a failure comes back as a value to test below and is
  // not thrown.
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [clear = std::move(clear)](auto handler) mutable {
        using Handler = decltype(handler);
        // The executor is read before the handler is moved away on the next line. The work guard
        // keeps its context from running out of work while the clearing is under way.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The shared pointer lets the callback be copied even though the handler itself can only
        // be moved.
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto once = std::make_shared<std::atomic<bool>>(false);
        clear([slot, once, work](Result r) mutable {
          // The handler may be completed only once, so the first call wins and later ones are
          // dropped, even from another thread.
          if (once->exchange(true))
            return;
          auto ex = work.get_executor();
          // Posting resumes the coroutine through its own executor, not inside the thread or call
          // stack that reported the result.
          asio::post(ex, [slot, r = std::move(r)]() mutable { std::move (**slot)(std::move(r)); });
        });
      },
      asio::use_awaitable);
  if (!result)
    co_return std::unexpected(result.error());
  co_return Json(nullptr);
}

}  // namespace tolvenmark::vault::commands
