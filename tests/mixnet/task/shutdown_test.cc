/*
 * Covers cancellation tokens, the tracker that spawns tasks and waits for them, and running an
 * operation until a token fires. Tokens form a tree in which cancellation travels downwards only,
 * and the tracker's shutdown cancels its token and then waits for its tracked tasks. Coroutine
 * tests run on a harness with a manual clock, where start(), settle() and advance() give ready
 * work its turn before a result is checked. The coroutine lambdas take what they need as
 * parameters, because captures live in the closure and not in the coroutine frame, and would
 * dangle once a temporary closure is gone.
 */
#include "mixnet/task/shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "runtime/harness.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::task {
namespace {

using namespace std::chrono_literals;
using common::log::CapturedLines;
using common::log::Level;
using runtime::testing::Harness;

TEST(ShutdownToken, CancellationReachesEveryDescendantButNotTheParent) {
  ShutdownToken root;
  // A copy is a second handle on the same node, so cancelling it below cancels `root` itself,
  // while child_token() creates a new node underneath.
  ShutdownToken copy = root;
  ShutdownToken child = root.child_token();
  ShutdownToken grandchild = child.child_token();
  ShutdownToken sibling = root.child_token();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  copy.cancel();
  copy.cancel();  // idempotent
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
  // Polled after the cancellation, the event is ready at once, so a late waiter cannot miss it.
  EXPECT_TRUE(root.cancelled_event().poll(runtime::Waker::create()));
}

TEST(ShutdownToken, ReleasingACopyCancelsNothingAndKeepsTheLineage) {
  ShutdownToken parent;
  std::optional<ShutdownToken> child = parent.child_token();
  auto grandchild = child->child_token();
  // This drops the test's only handle on the middle node. The path from `parent` down to the
  // grandchild must outlive it.
  child.reset();
  EXPECT_FALSE(grandchild.is_cancelled());
  // The grandchild still descends from `parent`.
  parent.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

// Children made on other threads while the parent is being cancelled are
// either reached by the cancellation or born cancelled; none is missed.
TEST(ShutdownToken, CancellationRacingChildCreationMissesNoChild) {
  for (int round = 0; round < 20; ++round) {
    ShutdownToken root;
    // The outer vector gets its four elements up front, so the references held by the threads stay
    // valid, and each thread writes to its own element without a lock.
    std::vector<std::vector<ShutdownToken>> made(4);
    std::vector<std::thread> threads;
    for (auto& out : made)
      threads.emplace_back([&root, &out] {
        // Even values of `i` create a child and then its child, so the cancellation can also fall
        // between those two calls.
        for (int i = 0; i < 200; ++i)
          out.push_back(i % 2 ? root.child_token() : root.child_token().child_token());
      });
    // Nothing waits for the threads here, so the cancellation may land before, among or after the
    // 4 × 200 creations of a round. Repeating the round varies the timing.
    root.cancel();
    // The joins must come before the vectors are read, since the threads may still be appending to
    // them.
    for (auto& t : threads)
      t.join();
    for (const auto& out : made)
      for (const auto& child : out)
        ASSERT_TRUE(child.is_cancelled()) << "round " << round;
  }
}

TEST(ShutdownToken, WakesEveryWaiter) {
  Harness h;
  ShutdownToken token;
  int woken = 0;
  // The token is taken by value because the child tokens passed below are temporaries, while the
  // coroutine stays suspended on its token long after the call.
  auto waiter = [](ShutdownToken t, int& woken) -> asio::awaitable<void> {
    co_await t.cancelled();
    ++woken;
  };
  h.start(waiter(token, woken));
  h.start(waiter(token.child_token(), woken));
  h.start(waiter(token.child_token().child_token(), woken));
  EXPECT_EQ(woken, 0);
  token.cancel();
  h.settle();
  EXPECT_EQ(woken, 3);
}

// `h` is declared before `tracker` because the tracker is built from its executor. Members are
// destroyed in reverse order, so the context also outlives the tracker.
class TrackerTest : public ::testing::Test {
 protected:
  Harness h;
  ShutdownTracker tracker{h.ctx.get_executor(), ShutdownToken(), runtime::TaskTracker()};
};

TEST_F(TrackerTest, ShutdownReachesEveryTrackedTask) {
  std::vector<std::string> stopped;
  auto own_loop = [](ShutdownToken t, std::string name,
                     std::vector<std::string>& stopped) -> asio::awaitable<void> {
    co_await t.cancelled();
    stopped.push_back(name);
  };
  // This body never looks at a token, so only the wrapper used for "C" can end it early.
  auto forever = [](runtime::Clock& c) -> asio::awaitable<void> {
    co_await runtime::sleep(c, 1000h);
  };
  tracker.try_spawn_named(own_loop(tracker.clone_shutdown_token(), "clone", stopped), "A");
  tracker.try_spawn_named(own_loop(tracker.child_shutdown_token(), "child", stopped), "B");
  tracker.try_spawn_named_with_shutdown(forever(h.clock), "C");
  h.settle();
  EXPECT_EQ(tracker.task_tracker().len(), 3u);

  // The clock is not advanced, so a finished shutdown means the 1000 hour sleep was abandoned and
  // not waited out.
  auto done = h.start(tracker.shutdown());
  EXPECT_TRUE(*done);
  // "C" adds no name, because its body is dropped in mid-sleep; the count of zero below shows that
  // it ended.
  EXPECT_EQ(stopped, (std::vector<std::string>{"clone", "child"}));
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

TEST_F(TrackerTest, ShutdownWaitsForTasksThatIgnoreTheToken) {
  auto idle = h.start(
      ShutdownTracker(h.ctx.get_executor(), ShutdownToken(), runtime::TaskTracker()).shutdown());
  EXPECT_TRUE(*idle);  // nothing tracked: at once

  tracker.try_spawn_named(
      [](runtime::Clock& c) -> asio::awaitable<void> { co_await runtime::sleep(c, 30s); }(h.clock),
      "Stubborn");
  // The plain spawn does not interrupt the sleep when the token fires, so shutdown takes the full
  // 30 s: pending at 29 s, done one second later.
  auto done = h.start(tracker.shutdown());
  h.advance(29s);
  EXPECT_FALSE(*done);
  h.advance(1s);
  EXPECT_TRUE(*done);
}

TEST_F(TrackerTest, SpawningIsNeverRefused) {
  // With nothing tracked this completes at once, and leaves the token cancelled and the tracker
  // closed for the spawns that follow.
  h.start(tracker.shutdown());
  bool ran = false;
  tracker.try_spawn_named(
      [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
      }(ran),
      "Late");
  h.settle();
  EXPECT_TRUE(ran);

  // A task tracked after the close counts again: waiting lasts until it ends.
  tracker.try_spawn_named(
      [](runtime::Clock& c) -> asio::awaitable<void> { co_await runtime::sleep(c, 10s); }(h.clock),
      "LateSlow");
  auto waited = h.start([](runtime::TaskTracker t) -> asio::awaitable<void> {
    co_await t.wait();
  }(tracker.task_tracker()));
  EXPECT_EQ(tracker.task_tracker().len(), 1u);
  h.advance(9s);
  EXPECT_FALSE(*waited);
  h.advance(1s);
  EXPECT_TRUE(*waited);
}

TEST_F(TrackerTest, WrapperLogsHowTheTaskEnded) {
  CapturedLines lines;
  tracker.try_spawn_named_with_shutdown([]() -> asio::awaitable<void> { co_return; }(), "Quick");
  h.settle();
  // Returns the level of the first matching line, or kError if there is none. The caller expects
  // kDebug, so a missing line fails the check.
  auto spawned_at = [](const std::vector<common::log::Line>& ls, std::string_view suffix) {
    for (const auto& l : ls)
      if (l.text.starts_with("[task] Quick @ ") && l.text.ends_with(suffix))
        return l.level;
    return Level::kError;
  };
  EXPECT_TRUE(lines.contains(
      Level::kTrace, "[task] attempting to spawn task Quick (with top-level cancellation)"));
  EXPECT_EQ(spawned_at(lines.lines(), ": task has finished execution"), Level::kDebug);

  bool ran = false;
  tracker.try_spawn_named_with_shutdown(
      [](runtime::Clock& c) -> asio::awaitable<void> { co_await runtime::sleep(c, 1h); }(h.clock),
      "Slow");
  // Lets "Slow" start and suspend in its sleep, so the cancellation meets a body already under
  // way, in contrast to "Never" below.
  h.settle();
  tracker.clone_shutdown_token().cancel();
  // Spawned after cancellation: the body never runs.
  tracker.try_spawn_named_with_shutdown(
      [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
      }(ran),
      "Never");
  h.settle();
  EXPECT_FALSE(ran);
  int slow_lines = 0, never_lines = 0;
  for (const auto& l : lines.lines()) {
    if (l.text.starts_with("[task] Slow @ ")) {
      ++slow_lines;
      EXPECT_EQ(l.level, Level::kTrace);
      EXPECT_TRUE(l.text.ends_with(": shutdown signal received, shutting down"));
      // The part after the @ holds the source position of the spawn call, which is in this test
      // file.
      EXPECT_NE(l.text.find("shutdown_test.cc:"), std::string::npos);
    }
    if (l.text.starts_with("[task] Never @ ")) {
      ++never_lines;
      EXPECT_TRUE(l.text.ends_with(": shutdown signal received, shutting down"));
    }
  }
  EXPECT_EQ(slow_lines, 1);
  EXPECT_EQ(never_lines, 1);
  // Tasks ended by cancellation leave the count as well, including the one whose body was never
  // entered.
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

TEST_F(TrackerTest, PlainSpawnLogsOnlyTheAttempt) {
  CapturedLines lines;
  tracker.try_spawn_named([]() -> asio::awaitable<void> { co_return; }(), "Plain");
  h.settle();
  EXPECT_TRUE(lines.contains(Level::kTrace, "[task] attempting to spawn task Plain"));
  for (const auto& l : lines.lines()) {
    EXPECT_FALSE(l.text.starts_with("[task] Plain @ ")) << l.text;  // no end-of-task line
    EXPECT_EQ(l.text.find("(with top-level cancellation)"), std::string::npos) << l.text;
  }
}

// Woken and cancelled in one step: the task is driven before the token is
// looked at, so it counts as finished.
TEST_F(TrackerTest, WrapperTaskReadyTogetherWithTheCancellationHasFinished) {
  CapturedLines lines;
  auto [tx, rx] = runtime::oneshot<int>();
  std::optional<int> got;
  tracker.try_spawn_named_with_shutdown(
      [](runtime::OneshotReceiver<int> rx, std::optional<int>& got) -> asio::awaitable<void> {
        auto v = co_await rx.recv();
        if (v)
          got = *v;
      }(std::move(rx), got),
      "Racer");
  // Parks "Racer" in recv() first, so the value arrives while the task is suspended and has to
  // wake it.
  h.settle();
  (void)std::move(tx).send(5);
  // There must be no settle() between the send and this cancel. With one, the task would finish
  // before the token fired and the tie would not be tested.
  tracker.clone_shutdown_token().cancel();
  h.settle();
  EXPECT_EQ(got, 5);
  bool finished = false;
  for (const auto& l : lines.lines()) {
    EXPECT_FALSE(l.text.ends_with(": shutdown signal received, shutting down")) << l.text;
    finished |=
        l.text.starts_with("[task] Racer @ ") && l.text.ends_with(": task has finished execution");
  }
  EXPECT_TRUE(finished);
}

TEST(RunUntilCancelled, ResultOrNothing) {
  Harness h;
  ShutdownToken token;
  // Filled in the order the runs end: 7 from the sleep that finishes at 1 s, nothing from the one
  // hour sleep cut off by the cancellation, and nothing from the operation handed to an already
  // cancelled token.
  std::vector<std::optional<int>> results;
  auto run = [](ShutdownToken t, asio::awaitable<int> op,
                std::vector<std::optional<int>>& out) -> asio::awaitable<void> {
    out.push_back(co_await t.run_until_cancelled(std::move(op)));
  };
  auto value_after = [](runtime::Clock& c, runtime::Duration d) -> asio::awaitable<int> {
    co_await runtime::sleep(c, d);
    co_return 7;
  };
  h.start(run(token, value_after(h.clock, 1s), results));
  h.advance(1s);
  h.start(run(token, value_after(h.clock, 1h), results));
  token.cancel();
  h.settle();
  bool started = false;
  // An asio awaitable is lazy: calling the lambda only creates a suspended coroutine. `started`
  // therefore stays false as long as run_until_cancelled does not await it, which shows that a
  // cancelled token is noticed before the operation begins.
  h.start(run(
      token,
      [](bool& s) -> asio::awaitable<int> {
        s = true;
        co_return 1;
      }(started),
      results));
  EXPECT_FALSE(started);
  EXPECT_EQ(results, (std::vector<std::optional<int>>{7, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tolvenmark::mixnet::task
