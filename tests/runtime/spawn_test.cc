/*
 * Checks the ways a spawned task can end: by an escaping exception, by an abort, or by running
 * through with help from the blocking pool. The hook and abort tests run on the Harness and look
 * at what the panic hook recorded and what the JoinHandle says. The pool test needs real threads,
 * so it uses a Runtime and hands its result back through a promise.
 */
#include "runtime/spawn.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/cancellation.h"
#include "runtime/harness.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace tolvenmark::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

// Swaps in a hook that records each report in `seen_` and puts the former one back afterwards. The
// restore matters because the recording hook captures `this` and must not outlive the fixture.
class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = take_panic_hook();
    set_panic_hook([this](const PanicInfo& info) { seen_.push_back(info); });
  }
  void TearDown() override { set_panic_hook(std::move(previous_)); }
  std::vector<PanicInfo> seen_;
  PanicHook previous_;
};

TEST_F(PanicHookTest, ExceptionEscapingATaskIsReported) {
  Harness h;
  auto handle = spawn(h.ctx.get_executor(), []() -> asio::awaitable<void> {
    // The co_return after the throw is never reached but makes the lambda a coroutine; without it
    // the exception would leave the call itself, before spawn() had a task.
    throw Panic("fixed text");
    co_return;
  }());
  h.settle();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].message, "fixed text");
  ASSERT_TRUE(seen_[0].location);
  EXPECT_NE(seen_[0].location->find("spawn_test.cc:"), std::string::npos);
  EXPECT_TRUE(handle.is_finished());
}

TEST_F(PanicHookTest, PanicInfoByPayload) {
  auto info = [](auto ex) { return panic_info(std::make_exception_ptr(ex)); };
  // Formatted text ends up in `payload` and leaves `message` empty, whereas the fixed text of the
  // test above is found in `message`.
  auto formatted = info(Panic::formatted("count was 3"));
  EXPECT_TRUE(formatted.location);
  EXPECT_EQ(formatted.message, "");
  EXPECT_EQ(formatted.payload, "count was 3");
  auto plain = info(std::runtime_error("boom"));
  EXPECT_FALSE(plain.location);
  EXPECT_EQ(plain.message, "boom");
  EXPECT_FALSE(info(42).location);
}

TEST_F(PanicHookTest, AbortCancelsWithoutAPanic) {
  Harness h;
  auto handle = spawn(h.ctx.get_executor(),
                      [](Clock& c) -> asio::awaitable<void> { co_await sleep(c, 1h); }(h.clock));
  // Lets the task reach its sleep, so that the abort meets a parked coroutine.
  h.settle();
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  h.settle();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(seen_.empty());
  std::optional<bool> ok;
  // Joining a task that has already ended resolves without further events; false means it did not
  // run to its end.
  h.start([](JoinHandle j, std::optional<bool>& ok) -> asio::awaitable<void> {
    ok = co_await j.join();
  }(handle, ok));
  EXPECT_EQ(ok, false);
}

TEST(Runtime, BlockingPoolResumesTheCaller) {
  Runtime rt(2, 1);
  std::promise<std::pair<int, std::thread::id>> result;
  spawn(rt.executor(),
        [](BlockingPool& pool,
           std::promise<std::pair<int, std::thread::id>>& out) -> asio::awaitable<void> {
          auto pool_thread = co_await pool.run([] { return std::this_thread::get_id(); });
          int v = co_await pool.run([] { return 6 * 7; });
          bool threw = false;
          try {
            co_await pool.run([] { throw std::runtime_error("x"); });
          } catch (const std::runtime_error&) {
            threw = true;
          }
          // The value stays 42 only if the pool's exception reached the awaiting coroutine;
          // otherwise -1 is sent.
          out.set_value({threw ? v : -1, pool_thread});
        }(rt.blocking_pool(), result));
  auto [v, pool_thread] = result.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_NE(pool_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tolvenmark::runtime
