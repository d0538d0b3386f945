// The runtime's ends: a task its context drops, a runtime whose threads do not
// all start, a join handle that outlives its runtime.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace tolvenmark::runtime {
namespace {

using namespace std::chrono_literals;

// Never ends on its own: waits on a channel nobody sends on.
asio::awaitable<void> parked_for_ever(Receiver<int> rx) {
  (void)co_await rx.recv();
}

asio::awaitable<void> join_into(JoinHandle handle, std::optional<bool>& out) {
  out = co_await handle.join();
}

// A joiner on one context, the joined task on another that drops it.
TEST(Shutdown, AJoinResolvesAsNotFinishedWhenTheTasksContextDropsIt) {
  enum class End { kDestroyed, kRuntimeStopped };
  for (End end : {End::kDestroyed, End::kRuntimeStopped}) {
    SCOPED_TRACE(end == End::kDestroyed ? "context destroyed" : "runtime stopped");
    auto [tx, rx] = bounded_channel<int>(1);
    asio::io_context joiner;
    std::optional<asio::io_context> io;
    std::optional<Runtime> rt;
    JoinHandle handle;
    if (end == End::kDestroyed) {
      io.emplace();
      handle = spawn(io->get_executor(), parked_for_ever(std::move(rx)));
      io->poll();
    } else {
      rt.emplace(1, 1);
      handle = spawn(rt->executor(), parked_for_ever(std::move(rx)));
    }
    std::optional<bool> joined;
    spawn(joiner.get_executor(), join_into(handle, joined));
    joiner.poll();
    ASSERT_FALSE(joined);

    if (end == End::kDestroyed)
      io.reset();
    else
      rt->stop();
    joiner.restart();
    joiner.poll();
    EXPECT_EQ(joined, false);
    EXPECT_TRUE(handle.is_finished());
    handle.abort();  // nothing left to abort
  }
}

// A thread start that fails ends the constructor with the failure, whichever
// thread it was: the first of the blocking pool, the second, or the second
// worker after the four of the pool.
TEST(Shutdown, AThreadThatFailsToStartEndsTheRuntimesConstructionWithAnError) {
  for (int failing : {1, 2, 6}) {
    SCOPED_TRACE(failing);
    auto starts = std::make_shared<std::atomic<int>>(0);
    detail::set_thread_start_check([starts, failing] { return ++*starts == failing ? EAGAIN : 0; });
    auto outcome = std::make_shared<std::promise<bool>>();
    std::thread([outcome] {
      try {
        Runtime rt(4, 4);
        outcome->set_value(false);
      } catch (const std::runtime_error&) {
        outcome->set_value(true);
      }
    }).detach();  // a constructor that hangs must not hold the test
    auto threw = outcome->get_future();
    const auto status = threw.wait_for(10s);
    detail::set_thread_start_check({});
    ASSERT_EQ(status, std::future_status::ready) << "the constructor hangs";
    EXPECT_TRUE(threw.get());
  }
}

// The handle of a task lets go of everything in the runtime once the task
// ends, so it may be dropped after the runtime (checked by the sanitizer).
TEST(Shutdown, AHandleOfAnEndedTaskOutlivesItsRuntime) {
  JoinHandle handle;
  {
    Runtime rt(1, 1);
    std::promise<void> ran;
    handle = spawn(rt.executor(), [](std::promise<void>& ran) -> asio::awaitable<void> {
      ran.set_value();
      co_return;
    }(ran));
    ran.get_future().get();
    while (!handle.is_finished())
      std::this_thread::yield();
  }
  EXPECT_TRUE(handle.is_finished());
  handle.abort();
  handle = JoinHandle();
}

}  // namespace
}  // namespace tolvenmark::runtime
