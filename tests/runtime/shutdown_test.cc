// The runtime's ends: a task its context drops, a runtime whose threads do not
// all start, a join handle that outlives its runtime, a stop while other
// threads keep posting.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A worker aborts a task of a loop outside any runtime: that loop has no gate.
TEST(Shutdown, AWorkerAbortsATaskOutsideTheRuntime) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  JoinHandle handle = spawn(io.get_executor(), parked_for_ever(std::move(rx)));
  io.poll();
  Runtime rt(1, 1);
  std::promise<void> aborted;
  asio::post(rt.executor(), [&] {
    handle.abort();
    aborted.set_value();
  });
  aborted.get_future().get();
  io.poll();
  EXPECT_TRUE(handle.is_finished());
}

// What a stop leaves behind: every handler either ran before the stop
// returned or was dropped, and each one let go of its token exactly once.
struct Tally {
  std::atomic<bool> stopped{false};
  std::atomic<int> ran{0};
  std::atomic<int> ran_after_stop{0};
  void note_run() {
    ran.fetch_add(1);
    if (stopped.load())
      ran_after_stop.fetch_add(1);
  }
};

asio::awaitable<void> tallied_task(std::shared_ptr<Tally> tally) {
  tally->note_run();
  co_return;
}

asio::awaitable<void> waits_for_a_blocking_job(Runtime& rt, std::shared_ptr<Tally> tally) {
  const int got = co_await rt.blocking_pool().run([] {
    std::this_thread::yield();
    return 7;
  });
  if (got == 7)
    tally->note_run();
}

// Other threads post, spawn and hand out blocking jobs into the runtime, and
// the link thread posts from its own handlers, right through stop(): nothing
// may run once it has returned, and everything queued is dropped cleanly
// (the sanitizers see a race or a double free).
TEST(Shutdown, PostsSpawnsAndBlockingResultsFromOtherThreadsDuringAStopAreDropped) {
  constexpr int kRounds = 25;
  constexpr int kPosters = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto tally = std::make_shared<Tally>();
    {
      std::optional<Runtime> rt(std::in_place, 2, 2);
      Runtime* runtime = &*rt;
      std::atomic<bool> done{false};
      std::vector<std::thread> posters;
      for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([runtime, tally, p, &done] {
          for (unsigned i = 0; !done.load(); ++i) {
            switch ((i + p) % 4) {
              case 0:
                asio::post(runtime->executor(), [tally] { tally->note_run(); });
                break;
              case 1:
                spawn(runtime->executor(), tallied_task(tally));
                break;
              case 2:
                spawn(runtime->executor(), waits_for_a_blocking_job(*runtime, tally));
                break;
              case 3:
                asio::post(link_executor(), [runtime, tally] {
                  asio::post(runtime->executor(), [tally] { tally->note_run(); });
                });
                break;
            }
          }
        });
      }
      // Stops once work flows, with some of it still queued.
      while (tally->ran.load() < 50)
        std::this_thread::yield();
      rt->stop();
      tally->stopped = true;
      // Posts keep coming for a while after the stop has returned.
      const int later = tally->ran.load();
      for (int spins = 0; spins < 200; ++spins)
        std::this_thread::yield();
      done = true;
      for (auto& t : posters)
        t.join();
      // What the link thread still holds for the runtime reaches it first.
      std::promise<void> flushed;
      asio::post(link_executor(), [&] { flushed.set_value(); });
      flushed.get_future().get();
      EXPECT_EQ(tally->ran.load(), later);
      rt.reset();
    }
    EXPECT_EQ(tally->ran_after_stop.load(), 0);
    EXPECT_EQ(tally.use_count(), 1) << "a dropped handler was kept or freed twice";
  }
}

}  // namespace
}  // namespace tolvenmark::runtime
