// The in-process router's removal of a receiver: once it returns, the
// receiver's owner may go, whatever the router's thread is doing, and it
// waits for that receiver only.
#include "support/mixnode/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace tolvenmark::testing::mixnode {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const auto kA = ipv4_address(127, 0, 0, 1, 3001);
const auto kB = ipv4_address(127, 0, 0, 1, 3002);

class Signal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A receiver that holds its call until released. Shared, so a router that
// gave up on it may still finish the call after the test's locals went.
struct Held {
  Signal entered, release, finished;
  std::atomic<bool> ended = false;
  std::atomic<int> calls = 0;

  static MixRouter::Receiver receiver(std::shared_ptr<Held> h) {
    return [h](common::Bytes) {
      ++h->calls;
      h->entered.set();
      h->release.wait();
      h->ended = true;
      h->finished.set();
    };
  }
};

MixRouter::Receiver counting(std::atomic<int>& calls) {
  return [&calls](common::Bytes) { ++calls; };
}

// Each address's routing form in hex, as the router's refusals name it.
const std::string kAHex = "040bb97f000001" + std::string(24, '0');
const std::string kBHex = "040bba7f000001" + std::string(24, '0');

TEST(MixRouterTest, RemoveReturnsOnlyOnceTheCallIntoItsReceiverEnded) {
  MixRouter router;
  auto held = std::make_shared<Held>();
  router.add(kA, Held::receiver(held));
  router.send(kA, {1});
  ASSERT_TRUE(held->entered.wait());

  auto removal = std::async(std::launch::async, [&] { return router.remove(kA) && held->ended; });
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout)
      << "remove returned while the receiver still ran";
  held->release.set();
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(removal.get());

  // Taken off: a later packet is a refusal, never a call.
  router.send(kA, {2});
  ASSERT_TRUE(router.wait_idle());
  EXPECT_EQ(held->calls, 1);
  EXPECT_THAT(router.refusals(), ElementsAre("no node at " + kAHex));
}

TEST(MixRouterTest, RemoveDoesNotWaitForTheCallOfAnotherReceiver) {
  MixRouter router;
  auto held = std::make_shared<Held>();
  std::atomic<int> b_calls = 0;
  router.add(kA, Held::receiver(held));
  router.add(kB, counting(b_calls));
  router.send(kA, {1});
  ASSERT_TRUE(held->entered.wait());

  auto removal = std::async(std::launch::async, [&] { return router.remove(kB); });
  const auto status = removal.wait_for(10s);
  EXPECT_EQ(status, std::future_status::ready) << "remove of B waited for A's call";
  EXPECT_FALSE(held->ended);
  held->release.set();
  EXPECT_TRUE(removal.get());

  router.send(kB, {2});
  ASSERT_TRUE(router.wait_idle());
  EXPECT_EQ(b_calls, 0);
  EXPECT_THAT(router.refusals(), ElementsAre("no node at " + kBHex));
}

TEST(MixRouterTest, AReceiverRemovesAnotherAndSendsToItWithoutDeadlock) {
  MixRouter router;
  std::atomic<int> b_calls = 0;
  std::atomic<bool> removed = false;
  Signal done;
  router.add(kB, counting(b_calls));
  router.add(kA, [&](common::Bytes packet) {
    removed = router.remove(kB);
    router.send(kB, std::move(packet));
    done.set();
  });
  router.send(kA, {1});
  ASSERT_TRUE(done.wait()) << "the receiver of A never got past removing B";
  ASSERT_TRUE(router.wait_idle());
  EXPECT_TRUE(removed);
  EXPECT_EQ(b_calls, 0);
  EXPECT_THAT(router.refusals(), ElementsAre("no node at " + kBHex));
}

TEST(MixRouterTest, RemoveGivesUpOnAReceiverThatDoesNotReturnAndSaysSo) {
  MixRouter router(2s, 100ms);
  auto held = std::make_shared<Held>();
  router.add(kA, Held::receiver(held));
  router.send(kA, {1});
  ASSERT_TRUE(held->entered.wait());

  EXPECT_FALSE(router.remove(kA));
  EXPECT_THAT(router.refusals(),
              ElementsAre("removing " + kAHex + ": its receiver is still running after 100 ms"));
  held->release.set();
  EXPECT_TRUE(router.wait_idle());
}

TEST(MixRouterTest, DestroyingTheRouterGivesUpOnAReceiverThatDoesNotReturn) {
  auto held = std::make_shared<Held>();
  auto router = std::make_unique<MixRouter>(2s, 100ms);
  router->add(kA, Held::receiver(held));
  router->send(kA, {1});
  ASSERT_TRUE(held->entered.wait());
  router.reset();
  EXPECT_FALSE(held->ended) << "the router waited for the call past its limit";
  // The call still ends on the left thread, which holds what it needs.
  held->release.set();
  EXPECT_TRUE(held->finished.wait());
}

}  // namespace
}  // namespace tolvenmark::testing::mixnode
