// The kit on real worker threads: no item or wake-up may be lost to a race.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"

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

}  // namespace
}  // namespace tolvenmark::runtime
