/*
 * Exercises the process-wide registry of SDK shutdown managers and the panic hook that cancels
 * their roots. Most tests create trackers on one shared context and then judge the outcome from
 * captured log lines and the state of the trackers' tokens. The tests that must end a process run
 * their statement in a child process instead, so the registry of the main test process is
 * untouched by them.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::mixnet::task {
namespace {

using common::log::CapturedLines;
using common::log::Level;

// The registry and the panic hook are process-wide, and managers outlive a
// test in the registry's slot, so their context lives as long as the process.
asio::io_context& context() {
  static asio::io_context ctx;
  return ctx;
}

void settle() {
  // poll() leaves the context stopped once it has run out of work, and a stopped context runs no
  // handlers. Without the restart, a second settle() in the same process would do nothing.
  context().restart();
  context().poll();
}

std::vector<std::string> panic_lines(const CapturedLines& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines.lines())
    if (l.level == Level::kError && l.text.starts_with("[task] panicked at "))
      out.push_back(l.text);
  return out;
}

TEST(RuntimeRegistry, EachConnectReplacesTheManagerWithoutCancellingTheOld) {
  CapturedLines lines;
  auto first = create_sdk_shutdown_tracker(context().get_executor());
  auto second = create_sdk_shutdown_tracker(context().get_executor());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(RuntimeRegistry::instance().has_sdk_manager());
  settle();
  EXPECT_EQ(second->task_tracker().len(), 0u);  // the watcher is not tracked
  EXPECT_FALSE(first->clone_shutdown_token().is_cancelled());
  EXPECT_FALSE(second->clone_shutdown_token().is_cancelled());
  EXPECT_FALSE(
      first->clone_shutdown_token().inner().same_as(second->clone_shutdown_token().inner()));

  // The current manager's watcher logs when its root fires; the replaced
  // one's watcher was aborted with it.
  first->clone_shutdown_token().cancel();
  second->clone_shutdown_token().cancel();
  settle();
  int watcher_lines = 0;
  for (const auto& l : lines.lines())
    if (l.level == Level::kInfo &&
        l.text == "[task] sending cancellation after receiving shutdown signal")
      ++watcher_lines;
  EXPECT_EQ(watcher_lines, 1);
}

TEST(PanicHook, ExceptionInATaskCancelsEveryLiveRootOldestFirst) {
  // Each creation replaces the manager in the registry's slot, so only the last one is still there
  // when the exception is thrown. The trackers held here belong to replaced managers too, and the
  // hook has to reach those as well.
  std::vector<ShutdownTracker> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(*create_sdk_shutdown_tracker(context().get_executor()));
  settle();

  CapturedLines lines;
  // The middle client's task throws, so cancelling only the newest root, or only the task's own,
  // would fail the checks below.
  clients[1].try_spawn_named(
      []() -> asio::awaitable<void> {
        throw runtime::Panic("gateway state went bad");
        // The unreachable co_return makes the lambda a coroutine. Without it the exception would
        // be thrown while the argument is evaluated, before any task exists.
        co_return;
      }(),
      "Faulty");
  settle();

  auto seen = panic_lines(lines);
  // One line is logged for each live root, so three clients give three lines with the same
  // location and message.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& line : seen) {
    EXPECT_NE(line.find("registry_test.cc:"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(": gateway state went bad. issuing global cancellation")) << line;
  }
  for (auto& c : clients)
    EXPECT_TRUE(c.clone_shutdown_token().is_cancelled());
  // A task that ends by throwing must still leave the count, or a later wait on this tracker would
  // not finish.
  EXPECT_EQ(clients[1].task_tracker().len(), 0u);
}

TEST(PanicHook, FormattedMessageLeavesTheMessagePartEmpty) {
  auto client = *create_sdk_shutdown_tracker(context().get_executor());
  CapturedLines lines;
  // The test throws nothing itself, so the location in the line has to come from the Panic object.
  // The formatted text "bad count 3" does not appear: nothing stands between the colon and the
  // full stop.
  runtime::report_panic(runtime::panic_info(
      std::make_exception_ptr(runtime::Panic::formatted(fmt::format("bad count {}", 3)))));
  auto seen = panic_lines(lines);
  // An empty list would let the loop below pass without checking a single line.
  ASSERT_FALSE(seen.empty());
  for (const auto& line : seen) {
    EXPECT_TRUE(line.ends_with(": . issuing global cancellation")) << line;
    EXPECT_NE(line.find("registry_test.cc:"), std::string::npos) << line;
  }
  // No location at all.
  CapturedLines more;
  runtime::report_panic(runtime::panic_info(std::make_exception_ptr(42)));
  for (const auto& line : panic_lines(more))
    EXPECT_EQ(line, "[task] panicked at <unknown>: . issuing global cancellation");
  EXPECT_TRUE(client.clone_shutdown_token().is_cancelled());
}

TEST(PanicHookDeathTest, UncaughtExceptionInAPlainThreadRunsTheChain) {
  // In this style the child re-executes the test binary and runs just this test, rather than
  // continuing from a fork of a process that may hold threads and locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception that leaves a thread's function calls std::terminate, so this report arises on
  // the terminate path and not from a spawned task. EXPECT_DEATH matches the pattern against the
  // child's stderr.
  EXPECT_DEATH(
      {
        common::log::init(Level::kError);
        auto client = *create_sdk_shutdown_tracker(context().get_executor());
        std::thread([] { throw runtime::Panic("thread fault"); }).join();
      },
      // The default handler's report comes first, then the chain's line.
      "task panicked at [^ ]*registry_test.cc:[0-9]+:[0-9]+:\nthread fault\n.*"
      "\\[task\\] panicked at [^ ]*registry_test.cc:[0-9]+:[0-9]+: thread fault\\. "
      "issuing global cancellation");
}

// The runtime is torn down before static destructors run; the manager left
// in the registry's slot must not reach back into it at process exit.
TEST(RuntimeRegistryDeathTest, ProcessExitAfterTheRuntimeIsGoneIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner block destroys the tracker and then the context before the exit begins. std::exit
  // does run static destructors, so a crash in one of them would replace exit code 0 and fail the
  // test.
  EXPECT_EXIT(
      {
        {
          asio::io_context short_lived;
          auto client = create_sdk_shutdown_tracker(short_lived.get_executor());
          short_lived.poll();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RegistryAccessError, Messages) {
  using K = RegistryAccessError::Kind;
  EXPECT_EQ((RegistryAccessError{K::kPoisoned, {}}.message()), "the runtime registry is poisoned");
  EXPECT_EQ((RegistryAccessError{K::kSdkManagerExists, {}}.message()),
            "The SDK ShutdownManager already exists");
  EXPECT_EQ((RegistryAccessError{K::kNoSdkManager, {}}.message()),
            "No existing SDK ShutdownManager");
}

}  // namespace
}  // namespace tolvenmark::mixnet::task
