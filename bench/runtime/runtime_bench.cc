// What the async kit costs: channel throughput and spawn-and-join.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>

#include "mixnet/task/shutdown.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace {

using namespace tolvenmark;
namespace asio = boost::asio;

// Measures channels by passing integers from produce to consume, and task tracking by spawning
// coroutines that return at once and waiting for them to finish. Each producer owns its sender,
// which goes away with the coroutine, and the consumer runs until the channel yields no more
// items. The single-threaded cases drive everything with ctx.run(), while those on the Runtime
// block on a promise that the last coroutine sets.
asio::awaitable<void> produce(runtime::Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i)
    (void)co_await tx.send(i);
}

// Adds to the caller's variable through a reference, so that variable must outlive the coroutine.
asio::awaitable<void> consume(runtime::Receiver<int> rx, long& sum) {
  for (;;) {
    auto item = co_await rx.recv();
    // Tests whether an item came, not its value: the first integer sent is 0 and must not end the
    // loop.
    if (!item)
      break;
    sum += *item;
  }
}

// One thread; producer and consumer coroutines hand items through the channel.
void BM_ChannelSendRecv(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kItems = 10'000;
  for (auto _ : state) {
    asio::io_context ctx;
    long sum = 0;
    // An argument of 0 selects the unbounded channel; other values are the bound. In both branches
    // nothing runs until ctx.run(), which returns when the context has no work left.
    if (capacity == 0) {
      auto [tx, rx] = runtime::unbounded_channel<int>();
      asio::co_spawn(ctx, consume(std::move(rx), sum), asio::detached);
      asio::co_spawn(ctx, produce(std::move(tx), kItems), asio::detached);
      ctx.run();
    } else {
      auto [tx, rx] = runtime::bounded_channel<int>(capacity);
      asio::co_spawn(ctx, consume(std::move(rx), sum), asio::detached);
      asio::co_spawn(ctx, produce(std::move(tx), kItems), asio::detached);
      ctx.run();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelSendRecv)->Arg(0)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// Four producers on four workers into one consumer, bounded at 32.
void BM_ChannelManyProducers(benchmark::State& state) {
  constexpr int kProducers = 4;
  constexpr int kItems = 10'000;
  // Created outside the loop, so starting the threads is not timed.
  runtime::Runtime rt(4, 1);
  for (auto _ : state) {
    auto [tx, rx] = runtime::bounded_channel<int>(32);
    std::promise<void> done;
    long sum = 0;
    // The lambda captures nothing and takes its state as parameters, because the closure is a
    // temporary while the coroutine frame, which holds the parameters, lives on.
    runtime::spawn(rt.executor(),
                   [](runtime::Receiver<int> rx, long& sum,
                      std::promise<void>& done) -> asio::awaitable<void> {
                     co_await consume(std::move(rx), sum);
                     done.set_value();
                   }(std::move(rx), sum, done));
    // Each producer gets a copy of tx. The block after the loop destroys the original, which would
    // otherwise keep the channel open and leave the consumer waiting.
    for (int p = 0; p < kProducers; ++p)
      runtime::spawn(rt.executor(), produce(tx, kItems));
    { auto last = std::move(tx); }
    // The promise is set after the last addition, so sum is complete when it is read below.
    done.get_future().wait();
    benchmark::DoNotOptimize(sum);
  }
  // One iteration moves 4 x 10,000 = 40,000 items.
  state.SetItemsProcessed(state.iterations() * kProducers * kItems);
}
// The work happens on the runtime's threads while this one waits, so its own CPU time would miss
// most of the cost.
BENCHMARK(BM_ChannelManyProducers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Spawning trivial named tasks on a tracker and shutting it down.
void BM_SpawnAndJoin(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context ctx;
    mixnet::task::ShutdownTracker tracker(ctx.get_executor(), mixnet::task::ShutdownToken(),
                                          runtime::TaskTracker());
    // With one context and no run yet, all the tasks are queued before the first one starts.
    for (int i = 0; i < tasks; ++i)
      tracker.try_spawn_named([]() -> asio::awaitable<void> { co_return; }(), "Bench");
    bool joined = false;
    asio::co_spawn(
        ctx,
        [](mixnet::task::ShutdownTracker t, bool& joined) -> asio::awaitable<void> {
          co_await t.shutdown();
          joined = true;
        }(tracker, joined),
        asio::detached);
    ctx.run();
    // ctx.run() returning shows only that no work is left; the flag shows that shutdown() itself
    // completed.
    if (!joined)
      state.SkipWithError("tracker did not drain");
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnAndJoin)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same on the multi-threaded runtime, with the with-shutdown wrapper.
void BM_SpawnAndJoinRuntime(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  runtime::Runtime rt(4, 1);
  for (auto _ : state) {
    mixnet::task::ShutdownTracker tracker(rt.executor(), mixnet::task::ShutdownToken(),
                                          runtime::TaskTracker());
    for (int i = 0; i < tasks; ++i)
      tracker.try_spawn_named_with_shutdown([]() -> asio::awaitable<void> { co_return; }(),
                                            "Bench");
    // Closed after the last spawn and then awaited directly. Nothing here cancels the shutdown
    // token, so the tasks end by returning.
    tracker.task_tracker().close();
    std::promise<void> done;
    runtime::spawn(rt.executor(),
                   [](runtime::TaskTracker t, std::promise<void>& done) -> asio::awaitable<void> {
                     co_await t.wait();
                     done.set_value();
                   }(tracker.task_tracker(), done));
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnAndJoinRuntime)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
