// The bounded stop: tasks that leave on the token end it at once; one that
// ignores the token makes it return after exactly the bound, with a warning.
#include "mixnet/client_core/base_client/bounded_shutdown.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "runtime/channel.h"
#include "runtime/harness.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

namespace asio = boost::asio;
using runtime::testing::Harness;
using namespace std::chrono_literals;

// Runs cancel_and_wait_bounded on a virtual clock, once with tasks that all finish on cancellation
// and once with an extra task that does not. Tasks are spawned through one tracker built on the
// token they watch, and the stop then runs as its own coroutine and writes its outcome into a
// result the test reads between clock steps.
asio::awaitable<void> leaves_on_token(task::ShutdownToken token) {
  co_await token.cancelled();
}

// Ignores the token; ends only when its channel closes.
asio::awaitable<void> stuck(runtime::Receiver<int> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item)
      break;
  }
}

asio::awaitable<void> stop(task::ShutdownTracker tracker, runtime::Clock& clock, int& result) {
  const bool all_left = co_await cancel_and_wait_bounded(tracker, clock);
  // The test starts result at -1, so -1 means the stop has not returned, 1 that all tasks left and
  // 0 that it gave up.
  result = all_left ? 1 : 0;
}

TEST(BoundedShutdownTest, WaitsForTasksThatLeaveAndGivesUpOnAStuckOneAfterTheBound) {
  for (bool with_stuck : {false, true}) {
    SCOPED_TRACE(with_stuck ? "stuck task" : "all leave");
    common::log::CapturedLines logs;
    Harness h;
    task::ShutdownToken token;
    task::ShutdownTracker tracker(h.ctx.get_executor(), token, runtime::TaskTracker());
    tracker.try_spawn_named(leaves_on_token(token), "Leaves");
    tracker.try_spawn_named(leaves_on_token(token), "LeavesToo");
    // While tx is held open the stuck task keeps waiting, whatever the token says.
    auto [tx, rx] = runtime::unbounded_channel<int>();
    if (with_stuck)
      tracker.try_spawn_named(stuck(std::move(rx)), "Stuck");
    h.settle();

    int result = -1;
    h.start(stop(tracker, h.clock, result));
    EXPECT_TRUE(token.is_cancelled());
    if (!with_stuck) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(tracker.task_tracker().len(), 0u);
      continue;
    }
    // 9,999 ms plus 1 ms lands exactly on the 10,000 ms bound, so a stop that returns early or
    // late fails one of the two checks.
    h.advance(9999ms);
    EXPECT_EQ(result, -1) << "returned before the bound";
    h.advance(1ms);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tracker.task_tracker().len(), 1u);
    EXPECT_TRUE(logs.contains(common::log::Level::kWarn,
                              "[client_core] 1 tasks still running 10000 ms after the shutdown signal"));
    EXPECT_TRUE(token.is_cancelled());
    auto gone = std::move(tx);
    h.settle();
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
