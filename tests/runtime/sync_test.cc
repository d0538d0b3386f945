/*
 * Tests for the notifiers, the locks and the semaphore, in two styles. Where a coroutine has to
 * hold something or be resumed, it runs on the Harness. Where the order in the queue matters, the
 * test polls events by hand with its own Waker: a failed poll leaves the event waiting in line,
 * and destroying the event gives up its place.
 */
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/harness.h"

namespace tolvenmark::runtime {
namespace {

using testing::Harness;

TEST(Notify, WakesEveryCurrentWaiterAndKeepsNoPermit) {
  Harness h;
  Notify notify;
  int woken = 0;
  auto waiter = [](Notify::Notified n, int& woken) -> asio::awaitable<void> {
    co_await wait(std::move(n));
    ++woken;
  };
  // start() settles before it returns, so both waiters are parked when the notification comes.
  auto a = h.start(waiter(notify.notified(), woken));
  auto b = h.start(waiter(notify.notified(), woken));
  notify.notify_waiters();
  h.settle();
  EXPECT_EQ(woken, 2);

  // Registered after the call: not woken by it, only by the next one.
  auto late = h.start(waiter(notify.notified(), woken));
  h.settle();
  EXPECT_FALSE(*late);
  notify.notify_waiters();
  h.settle();
  EXPECT_TRUE(*late);
  EXPECT_EQ(woken, 3);
}

TEST(NotifyOne, KeepsOnePermitAndWakesOneWaiter) {
  Harness h;
  NotifyOne n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_TRUE(n.notified().poll(Waker::create()));
  // The first poll used up the single permit. This temporary event is gone after the statement, so
  // it cannot catch the notifications meant for the waiters below.
  EXPECT_FALSE(n.notified().poll(Waker::create()));

  int woken = 0;
  auto waiter = [](NotifyOne& n, int& woken) -> asio::awaitable<void> {
    co_await wait(n.notified());
    ++woken;
  };
  h.start(waiter(n, woken));
  h.start(waiter(n, woken));
  n.notify_one();
  h.settle();
  EXPECT_EQ(woken, 1);
  n.notify_one();
  h.settle();
  EXPECT_EQ(woken, 2);
}

TEST(NotifyOne, WakeUpOfALeavingWaiterPassesOn) {
  NotifyOne n;
  auto first = std::make_unique<NotifyOne::Notified>(n.notified());
  NotifyOne::Notified second = n.notified();
  auto w = Waker::create();
  // Polling `first` before `second` puts it at the head of the line.
  EXPECT_FALSE(first->poll(w));
  EXPECT_FALSE(second.poll(w));
  n.notify_one();  // goes to `first`, which leaves without taking it
  first.reset();
  // Had the wake-up died with `first`, this poll would still be pending and `second` would wait
  // although a notification was sent.
  EXPECT_TRUE(second.poll(w));
}

TEST(Mutex, SerialisesHoldersAcrossSuspension) {
  Harness h;
  Mutex<std::vector<int>> m;
  Notify go;
  auto holder = [](Mutex<std::vector<int>>& m, Notify& go, int id) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    guard->push_back(id);
    co_await wait(go.notified());
    guard->push_back(id);
  };
  h.start(holder(m, go, 1));
  h.start(holder(m, go, 2));
  EXPECT_FALSE(m.try_lock());
  go.notify_waiters();
  // This settle must come between the two notifications. It lets holder 1 finish and release the
  // lock, and holder 2 take it and start waiting on `go`. Notify keeps no permit, so a second call
  // made too early would be lost and holder 2 would stay parked.
  h.settle();
  go.notify_waiters();
  h.settle();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  // Holders that overlapped would have left 1, 2 at the front instead of 1, 1.
  EXPECT_EQ(**g, (std::vector<int>{1, 1, 2, 2}));
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  Harness h;
  RwLock<std::string> lock("v0");
  std::vector<std::string> log;
  // Keeps the lock shared from outside any coroutine, so the writer has to queue.
  auto first = lock.try_read();
  ASSERT_TRUE(first);

  auto writer = [](RwLock<std::string>& l, std::vector<std::string>& log) -> asio::awaitable<void> {
    auto w = co_await l.write();
    *w = "v1";
    log.push_back("write");
  };
  auto reader = [](RwLock<std::string>& l, std::vector<std::string>& log) -> asio::awaitable<void> {
    auto r = co_await l.read();
    log.push_back("read " + *r);
  };
  auto w = h.start(writer(lock, log));
  auto r = h.start(reader(lock, log));
  // The later reader could share with `first`, but the writer is ahead of it.
  EXPECT_TRUE(log.empty());
  // try_read() respects the queue too: it fails because a writer waits, even though only a reader
  // holds the lock.
  EXPECT_FALSE(lock.try_read());

  first.reset();
  h.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"write", "read v1"}));
  EXPECT_TRUE(*w && *r);
}

TEST(RwLock, ReadersShare) {
  RwLock<int> lock(1);
  auto a = lock.try_read();
  auto b = lock.try_read();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(lock.try_write());
}

TEST(Semaphore, LeavingTheHeadOfTheQueueUnblocksTheNext) {
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  // Asks for two permits where only one exists, so it can never be granted and only its departure
  // can free the line. The unique_ptr lets the test destroy it at a chosen point.
  auto big = std::make_unique<Semaphore::AcquireEvent>(sem.acquire_event(2));
  auto small = sem.acquire_event(1);
  auto w = Waker::create();
  EXPECT_FALSE(big->poll(w));
  EXPECT_FALSE(small.poll(w));
  held.reset();
  EXPECT_FALSE(small.poll(w));  // FIFO: the big request is first
  big.reset();
  auto p = small.poll(w);
  // Two layers: the outer value says the poll completed, the inner one that permits were granted.
  // After close() below, the outer is set and the inner is empty.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(sem.available_permits(), 0u);
  sem.close();
  auto closed = sem.acquire_event(1).poll(w);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

}  // namespace
}  // namespace tolvenmark::runtime
