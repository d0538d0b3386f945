/*
 * Tests for waiting on several things at once: selects over events, a timeout around a receive,
 * and operations cut short by an event. A coroutine is started on the Harness and runs until it
 * finishes or parks; the test then changes a channel, the token or the virtual clock, and settles
 * so that the woken coroutine runs before the checks. The recurring question is what the losing
 * side leaves behind: an unread item, an unused reservation or a destroyed coroutine frame. The
 * last test uses a bare io_context instead, because it has to destroy the context while a
 * coroutine is parked.
 */
#include "runtime/select.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <string>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/harness.h"
#include "runtime/race.h"
#include "runtime/time.h"

namespace tolvenmark::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

TEST(Select, BiasedTakesTheFirstReadyBranchAndLeavesTheOthersUntouched) {
  Harness h;
  CancellationToken token;
  auto [atx, arx] = unbounded_channel<int>();
  auto [btx, brx] = unbounded_channel<int>();
  ASSERT_TRUE(atx.try_send(1).has_value());
  ASSERT_TRUE(btx.try_send(2).has_value());
  std::vector<std::size_t> picked;
  auto loop = [](CancellationToken& t, Receiver<int>& a, Receiver<int>& b,
                 std::vector<std::size_t>& picked) -> asio::awaitable<void> {
    for (;;) {
      // The first pass finds the token quiet and takes 1 from `a` (index 1). The second finds `a`
      // empty and takes 2 from `b` (index 2). The third finds nothing ready and parks, which is
      // where start() returns.
      auto r = co_await select_biased(t.cancelled_event(), a.recv_event(), b.recv_event());
      picked.push_back(r.index());
      if (r.index() == 0)
        co_return;
    }
  };
  auto done = h.start(loop(token, arx, brx, picked));
  // a before b; b's item was never taken while a won.
  EXPECT_EQ(picked, (std::vector<std::size_t>{1, 2}));
  // The send and the cancel both land before settle(), so the parked loop finds two branches ready
  // when it resumes, and only their order decides.
  ASSERT_TRUE(atx.try_send(3).has_value());
  token.cancel();
  h.settle();
  // Cancellation is looked at first, so the queued 3 is left in the channel.
  EXPECT_EQ(picked, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_TRUE(*done);
  EXPECT_EQ(arx.try_recv().value(), 3);
}

TEST(Select, RandomGivesNoBranchPriority) {
  Harness h;
  std::set<std::size_t> seen;
  // Stops as soon as both indices have been seen. If the choice is even, 64 rounds miss one branch
  // with a chance of 2 in 2^64, so the bound only ends a run in which one branch keeps winning.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    // New channels in each round keep both branches ready at the moment of the select.
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<int>();
    ASSERT_TRUE(atx.try_send(1).has_value());
    ASSERT_TRUE(btx.try_send(2).has_value());
    h.start([](Receiver<int>& a, Receiver<int>& b,
               std::set<std::size_t>& seen) -> asio::awaitable<void> {
      auto r = co_await select_random(a.recv_event(), b.recv_event());
      seen.insert(r.index());
    }(arx, brx, seen));
    // The loser's item is still there.
    EXPECT_EQ(arx.len() + brx.len(), 1u);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Select, LeftOutBranchNeverFires) {
  Harness h;
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::optional<std::size_t> picked;
  // The lambda is a temporary that is gone after this statement, while its coroutine stays parked.
  // State therefore comes in as parameters, which the coroutine frame keeps, and not as captures.
  h.start(
      [](Receiver<int>& rx, Clock& c, std::optional<std::size_t>& picked) -> asio::awaitable<void> {
        // The channel already holds an item, so a branch that was merely ranked lower would win at
        // once. The left-out branch still keeps its position: the sleep reports index 1, not 0.
        auto r = co_await select_biased(when(false, rx.recv_event()), sleep_event(c, 5s));
        picked = r.index();
      }(rx, h.clock, picked));
  // Checks that the optional is empty, meaning the select is still waiting.
  EXPECT_FALSE(picked);
  h.advance(5s);
  EXPECT_EQ(picked, 1u);
  EXPECT_EQ(rx.len(), 1u);
}

TEST(Select, ReserveOrShutdownKeepsTheItem) {
  Harness h;
  CancellationToken token;
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("fills the channel").has_value());
  std::optional<std::string> kept;
  auto forward = [](CancellationToken& t, Sender<std::string> tx, std::string item,
                    std::optional<std::string>& kept) -> asio::awaitable<void> {
    // Waits for room, not for the send itself, so `item` still belongs to this coroutine if the
    // token wins.
    auto r = co_await select_biased(t.cancelled_event(), tx.reserve_event());
    // Winning is not enough: the reservation result is tested before it is dereferenced, and an
    // empty one also ends in keeping the item.
    if (r.index() == 1 && std::get<1>(r))
      std::move(*std::get<1>(r)).send(std::move(item));
    else
      kept = std::move(item);
  };
  h.start(forward(token, tx, "batch", kept));
  token.cancel();
  h.settle();
  EXPECT_EQ(kept, "batch");
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(tx.capacity(), 0u);
  EXPECT_EQ(rx.try_recv().value(), "fills the channel");
  // Receiving the one item must bring the capacity back to 1; a slot still held for the dropped
  // reservation would leave it at 0.
  EXPECT_EQ(tx.capacity(), 1u);  // the abandoned reservation took no room
}

TEST(Timeout, ExpiresWithoutLosingTheLateItem) {
  Harness h;
  auto [tx, rx] = unbounded_channel<int>();
  std::optional<bool> elapsed;
  auto recv_with_timeout = [](Clock& c, Receiver<int>& rx,
                              std::optional<bool>& elapsed) -> asio::awaitable<void> {
    // When the time runs out, the unfinished recv() must also stop waiting on the channel;
    // otherwise it could swallow the 9 sent later.
    auto r = co_await timeout(c, 2s, rx.recv());
    elapsed = !r.has_value();
  };
  h.start(recv_with_timeout(h.clock, rx, elapsed));
  // 1999ms and then 1ms pin the expiry to exactly 2s.
  h.advance(1999ms);
  EXPECT_FALSE(elapsed);
  h.advance(1ms);
  EXPECT_EQ(elapsed, true);
  ASSERT_TRUE(tx.try_send(9).has_value());
  EXPECT_EQ(rx.try_recv().value(), 9);

  elapsed.reset();
  h.start(recv_with_timeout(h.clock, rx, elapsed));
  // No virtual time passes in this round, so only the item can end the wait.
  ASSERT_TRUE(tx.try_send(10).has_value());
  h.settle();
  EXPECT_EQ(elapsed, false);
}

TEST(RunUntil, EventDropsTheOperationAtItsWaitingPoint) {
  Harness h;
  CancellationToken token;
  bool unwound = false;
  std::optional<bool> finished;
  // Its destructor runs when the coroutine frame that holds it goes away, which makes the drop
  // visible from outside.
  struct Marker {
    bool* flag;
    ~Marker() { *flag = true; }
  };
  auto body = [](Clock& c, bool& unwound) -> asio::awaitable<int> {
    Marker m{&unwound};
    co_await sleep(c, 1h);
    co_return 1;
  };
  // An asio::awaitable does not run until it is awaited, so `body` creates its Marker inside
  // run_until. A set flag thus shows an operation that had started and was then destroyed.
  h.start([](asio::awaitable<int> op, CancellationToken& t,
             std::optional<bool>& finished) -> asio::awaitable<void> {
    auto r = co_await run_until(std::move(op), t.cancelled_event());
    finished = r.has_value();
  }(body(h.clock, unwound), token, finished));
  token.cancel();
  h.settle();
  EXPECT_EQ(finished, false);
  EXPECT_TRUE(unwound);

  // Already cancelled: an operation that is ready at once still counts.
  h.start([](CancellationToken& t, std::optional<bool>& finished) -> asio::awaitable<void> {
    // `finished` is still false from the first half, so it turns true only if the operation's 5
    // gets through despite the cancelled token.
    auto r =
        co_await run_until([]() -> asio::awaitable<int> { co_return 5; }(), t.cancelled_event());
    finished = r.has_value() && *r == 5;
  }(token, finished));
  EXPECT_EQ(finished, true);
}

TEST(RunUntil, CancelsPlainAsioOperationsToo) {
  Harness h;
  CancellationToken token;
  std::optional<bool> finished;
  auto asio_wait = [](asio::io_context& ctx) -> asio::awaitable<void> {
    // This timer runs on the real steady clock, which h.advance() does not move. With an hour to
    // go, only the token can end the wait.
    asio::steady_timer timer(ctx, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  h.start([](asio::awaitable<void> op, CancellationToken& t,
             std::optional<bool>& finished) -> asio::awaitable<void> {
    auto r = co_await run_until(std::move(op), t.cancelled_event());
    finished = r.has_value();
  }(asio_wait(h.ctx), token, finished));
  EXPECT_FALSE(finished);
  token.cancel();
  h.settle();
  EXPECT_EQ(finished, false);
}

TEST(Waker, ContextShutdownDropsParkedCoroutines) {
  struct Marker {
    bool* flag;
    ~Marker() { *flag = true; }
  };
  bool dropped = false;
  auto [tx, rx] = unbounded_channel<int>();  // outlives the context: never closes
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [](Receiver<int> rx, bool& dropped) -> asio::awaitable<void> {
          Marker m{&dropped};
          co_await rx.recv();
        }(std::move(rx), dropped),
        [](std::exception_ptr) {});
    // Runs the coroutine up to recv(). Without this the Marker would not exist yet, and destroying
    // the context would prove nothing.
    ctx.poll();
    EXPECT_FALSE(dropped);
  }
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace tolvenmark::runtime
