// The kit on real worker threads: no item or wake-up may be lost to a race.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace tolvenmark::runtime {
namespace {

TEST(Threads, ManyProducersThroughABoundedChannel) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  Runtime rt(4, 1);
  auto [tx, rx] = bounded_channel<int>(1);
  std::promise<long> total;
  spawn(rt.executor(), [](Receiver<int> rx, std::promise<long>& total) -> asio::awaitable<void> {
    long sum = 0;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item)
        break;
      sum += *item;
    }
    total.set_value(sum);
  }(std::move(rx), total));
  for (int p = 0; p < kProducers; ++p) {
    spawn(rt.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 1; i <= kItems; ++i) {
        auto r = co_await tx.send(i);
        if (!r)
          throw std::logic_error("channel closed early");
      }
    }(tx));
  }
  { auto last = std::move(tx); }  // the producers hold the remaining senders
  EXPECT_EQ(total.get_future().get(), long{kProducers} * kItems * (kItems + 1) / 2);
}

TEST(Threads, MutexExcludesAcrossWorkers) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  Runtime rt(4, 1);
  Mutex<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt.executor(),
          [](Mutex<int>& m, std::atomic<int>& inside, std::atomic<int>& overlaps,
             std::atomic<int>& finished, std::promise<void>& done) -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              auto g = co_await m.lock();
              if (inside.fetch_add(1) != 0)
                overlaps.fetch_add(1);
              co_await yield_now();
              ++*g;
              inside.fetch_sub(1);
            }
            if (finished.fetch_add(1) + 1 == kTasks)
              done.set_value();
          }(counter, inside, overlaps, finished, all_done));
  }
  all_done.get_future().get();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(**counter.try_lock(), kTasks * kRounds);
}

// Timers set from the link thread are kept by its own loop: each wakes its
// sleeper there, not before its deadline, a sooner one first although it was
// set after a later one.
TEST(Threads, LinkThreadKeepsItsOwnTimers) {
  using namespace std::chrono_literals;
  struct Woken {
    int id;
    std::thread::id thread;
    bool early;
  };
  std::mutex m;
  std::vector<Woken> woken;
  std::promise<std::thread::id> link_thread;
  std::promise<void> all_done;
  auto sleeper = [&](int id, Duration d) -> asio::awaitable<void> {
    Clock& clock = Clock::system();
    const Instant deadline = clock.now() + d;
    co_await sleep_until(clock, deadline);
    std::lock_guard lock(m);
    woken.push_back({id, std::this_thread::get_id(), clock.now() < deadline});
    if (woken.size() == 3)
      all_done.set_value();
  };
  auto ex = link_executor();
  asio::post(ex, [&] { link_thread.set_value(std::this_thread::get_id()); });
  spawn(ex, sleeper(3, 90ms));
  spawn(ex, sleeper(1, 10ms));
  spawn(ex, sleeper(2, 50ms));
  const auto link = link_thread.get_future().get();
  ASSERT_EQ(all_done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < woken.size(); ++i) {
    EXPECT_EQ(woken[i].id, static_cast<int>(i) + 1);
    EXPECT_EQ(woken[i].thread, link);
    EXPECT_FALSE(woken[i].early) << "timer " << woken[i].id;
  }
}

// Returns once every handler queued on the single worker of `rt` so far has
// run, so a task that was about to wait has parked.
void settle_single_worker(Runtime& rt) {
  std::promise<void> idle;
  asio::post(rt.executor(), [&] { idle.set_value(); });
  idle.get_future().get();
}

// A task on the one worker of `rt` that parks on a channel and tells what
// `seen` read when it was woken.
struct ParkedReceiver {
  explicit ParkedReceiver(Runtime& rt, const std::atomic<bool>& seen) {
    auto [tx, rx] = bounded_channel<int>(1);
    sender.emplace(std::move(tx));
    std::promise<void> waiting;
    spawn(rt.executor(), [](Receiver<int> rx, const std::atomic<bool>& seen, std::promise<void>& waiting,
                            std::promise<bool>& woken) -> asio::awaitable<void> {
      waiting.set_value();
      (void)co_await rx.recv();
      woken.set_value(seen.load());
    }(std::move(rx), seen, waiting, woken));
    waiting.get_future().get();
    settle_single_worker(rt);
  }
  std::optional<Sender<int>> sender;
  std::promise<bool> woken;
};

// Work the link thread hands out starts once its handlers are done, so the
// woken worker does not share the link thread's core while it still runs.
TEST(Threads, LinkThreadHandsWorkOutWhenItsHandlersAreDone) {
  using namespace std::chrono_literals;
  Runtime rt(1, 1);
  std::atomic<bool> link_done{false};
  ParkedReceiver receiver(rt, link_done);
  asio::post(link_executor(), [&, tx = *receiver.sender] {
    ASSERT_TRUE(tx.try_send(1));
    std::this_thread::sleep_for(50ms);
    link_done = true;
  });
  auto result = receiver.woken.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// A link handler that throws still hands out what it woke, as does the panic
// hook that reports it; nothing else runs on the link thread meanwhile.
TEST(Threads, LinkThreadHandsWorkOutAfterAHandlerThrows) {
  using namespace std::chrono_literals;
  for (bool from_hook : {false, true}) {
    SCOPED_TRACE(from_hook ? "woken by the panic hook" : "woken by the handler");
    Runtime rt(1, 1);
    std::atomic<bool> reported{false};
    ParkedReceiver receiver(rt, reported);
    Sender<int> tx = *receiver.sender;
    PanicHook previous = take_panic_hook();
    set_panic_hook([&](const PanicInfo&) {
      reported = true;
      if (from_hook)
        (void)tx.try_send(1);
    });
    asio::post(link_executor(), [&] {
      if (!from_hook)
        (void)tx.try_send(1);
      throw std::runtime_error("link handler failed");
    });
    auto result = receiver.woken.get_future();
    const auto status = result.wait_for(5s);
    if (status != std::future_status::ready)
      asio::post(link_executor(), [] {});  // lets the receiver go before the runtime ends
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(result.get());
    set_panic_hook(std::move(previous));
  }
}

// The threads the link thread hands work to never take a core from it when
// they wake; the link thread itself keeps the ordinary policy.
TEST(Threads, OnlyTheLinkThreadWakesIntoARunningCore) {
  Runtime rt(2, 1);
  std::promise<int> worker, blocking, link;
  spawn(rt.executor(), [](std::promise<int>& worker, Runtime& rt,
                          std::promise<int>& blocking) -> asio::awaitable<void> {
    worker.set_value(sched_getscheduler(0));
    blocking.set_value(co_await rt.blocking_pool().run([] { return sched_getscheduler(0); }));
  }(worker, rt, blocking));
  asio::post(link_executor(), [&] { link.set_value(sched_getscheduler(0)); });
  EXPECT_EQ(worker.get_future().get(), SCHED_BATCH);
  EXPECT_EQ(blocking.get_future().get(), SCHED_BATCH);
  EXPECT_EQ(link.get_future().get(), SCHED_OTHER);
}

}  // namespace
}  // namespace tolvenmark::runtime
