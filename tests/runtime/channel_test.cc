/*
 * Drives channels by hand and checks who gets an item, who waits and who learns of a close. A
 * coroutine given to Harness::start runs until it first has to wait. The test body then changes
 * the channel with try_send, try_recv or close, or by dropping an end, and calls settle so that a
 * woken coroutine runs on before the next check. Permit and oneshot events are also polled
 * directly, without a coroutine.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/harness.h"

namespace tolvenmark::runtime {
namespace {

using testing::Harness;

TEST(Channel, BoundedOneAppliesBackPressure) {
  Harness h;
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_EQ(tx.max_capacity(), 1u);
  EXPECT_EQ(tx.capacity(), 1u);
  std::vector<int> sent;
  // The lambda captures nothing: the closure is gone once this statement ends, while the coroutine
  // may still be waiting. What it needs comes in as parameters, and sent refers to a vector in the
  // test body.
  auto producer = h.start([](Sender<int> tx, std::vector<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await tx.send(i);
      if (r)
        sent.push_back(i);
    }
  }(tx, sent));

  // Only the first item fits; the producer waits for room.
  EXPECT_EQ(sent, std::vector<int>{0});
  EXPECT_EQ(tx.capacity(), 0u);
  auto full = tx.try_send(99);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendErrorKind::kFull);
  EXPECT_EQ(full.error().item, 99);

  // Taking item 0 makes room for the waiting send; settle then lets the producer finish it and
  // record 1.
  EXPECT_EQ(rx.try_recv().value(), 0);
  h.settle();
  EXPECT_EQ(sent, (std::vector<int>{0, 1}));
  EXPECT_EQ(rx.try_recv().value(), 1);
  h.settle();
  EXPECT_EQ(rx.try_recv().value(), 2);
  h.settle();
  EXPECT_TRUE(*producer);
  EXPECT_EQ(tx.capacity(), 1u);
}

TEST(Channel, ClosedChannelHandsTheItemBack) {
  Harness h;
  auto [tx, rx] = bounded_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").has_value());
  // A sender parked on the full channel gets its item back when it closes.
  std::optional<std::string> returned;
  h.start([](Sender<std::string> tx, std::optional<std::string>& out) -> asio::awaitable<void> {
    auto r = co_await tx.send("waiting");
    if (!r)
      out = std::move(r.error().item);
  }(tx, returned));
  EXPECT_FALSE(returned);

  rx.close();
  h.settle();
  EXPECT_EQ(returned, "waiting");
  auto r = tx.try_send("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TrySendErrorKind::kClosed);
  EXPECT_EQ(r.error().item, "late");
  EXPECT_TRUE(tx.is_closed());
  // What was queued before close is still delivered, then "closed".
  EXPECT_EQ(rx.try_recv().value(), "queued");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);

  auto [utx, urx] = unbounded_channel<std::string>();
  { auto gone = std::move(urx); }
  auto u = utx.try_send("x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().item, "x");
}

TEST(Channel, ClosesWhenTheLastSenderIsGone) {
  Harness h;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::optional<int>> got;
  auto done =
      h.start([](Receiver<int>& rx, std::vector<std::optional<int>>& got) -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await rx.recv();
          got.push_back(item);
          if (!item)
            co_return;
        }
      }(rx, got));
  {
    auto second = tx;
    ASSERT_TRUE(second.try_send(1).has_value());
    // Moving tx leaves no live sender outside this block. Without the move, the outer tx would
    // keep the channel open and the receiver would go on waiting.
    auto moved = std::move(tx);
    ASSERT_TRUE(moved.try_send(2).has_value());
    h.settle();
    EXPECT_FALSE(*done);  // `second` and `moved` still live
  }
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, UnusedPermitGivesItsRoomBack) {
  Harness h;
  auto [tx, rx] = bounded_channel<int>(2);
  {
    // The outer optional says whether the event is ready, the inner one whether it brought a
    // permit or found the channel closed. The permit holds one of the two places until the block
    // ends.
    auto p = tx.reserve_event().poll(Waker::create());
    ASSERT_TRUE(p && *p);
    EXPECT_EQ(tx.capacity(), 1u);
  }
  EXPECT_EQ(tx.capacity(), 2u);
  auto p = tx.reserve_event().poll(Waker::create());
  // Sending through the permit hands its place to the item, so capacity stays at 1 until the item
  // is received.
  std::move(**p).send(5);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(tx.capacity(), 2u);

  // Unbounded: a permit is always there until the receiver closes.
  auto [utx, urx] = unbounded_channel<int>();
  auto up = utx.reserve_event().poll(Waker::create());
  ASSERT_TRUE(up && *up);
  std::move(**up).send(6);
  EXPECT_EQ(urx.try_recv().value(), 6);
  urx.close();
  auto none = utx.reserve_event().poll(Waker::create());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Oneshot, DeliversOnceOrReportsClosed) {
  Harness h;
  {
    auto [tx, rx] = oneshot<int>();
    std::optional<std::expected<int, OneshotClosed>> got;
    h.start([](OneshotReceiver<int>& rx, auto& got) -> asio::awaitable<void> {
      got = co_await rx.recv();
    }(rx, got));
    EXPECT_FALSE(got);
    ASSERT_TRUE(std::move(tx).send(7).has_value());
    h.settle();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(tx); }
    auto r = rx.recv_event().poll(Waker::create());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, send gives the value back as the error.
    EXPECT_EQ(std::move(tx).send(3).error(), 3);
  }
}

}  // namespace
}  // namespace tolvenmark::runtime
