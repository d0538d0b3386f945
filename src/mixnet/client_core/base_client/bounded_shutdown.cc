// The bounded stop of a client core's tasks.
#include "mixnet/client_core/base_client/bounded_shutdown.h"

#include <chrono>

#include "common/log.h"
#include "runtime/race.h"

namespace tolvenmark::mixnet::client_core::base_client {

// Signals the tasks to stop and then races their completion against the given clock, so the caller
// regains control even if a task never ends.
boost::asio::awaitable<bool> cancel_and_wait_bounded(task::ShutdownTracker tracker,
                                                     runtime::Clock& clock,
                                                     runtime::Duration bound) {
  tracker.clone_shutdown_token().cancel();
  // This refers into the by-value `tracker`, which the coroutine frame keeps alive throughout the
  // wait.
  const runtime::TaskTracker& tasks = tracker.task_tracker();
  tasks.close();
  auto waited = tasks.wait();
  auto finished = co_await runtime::timeout(clock, bound, std::move(waited));
  if (finished)
    co_return true;
  // The count is taken after the time-out; the default bound prints as 10000 ms.
  common::log::warn("[client_core] {} tasks still running {} ms after the shutdown signal",
                    tasks.len(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
  co_return false;
}

}  // namespace tolvenmark::mixnet::client_core::base_client
