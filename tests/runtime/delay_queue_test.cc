#include "runtime/delay_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/harness.h"

namespace tolvenmark::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

TEST(DelayQueue, YieldsInDeadlineOrderAndHonoursRemoval) {
  Harness h;
  DelayQueue<std::string> q(h.clock);
  std::vector<std::string> fired;
  auto loop = [](DelayQueue<std::string>& q,
                 std::vector<std::string>& fired) -> asio::awaitable<void> {
    for (;;) {
      auto [key, item] = co_await q.next_expired();
      fired.push_back(item);
      if (item == "last")
        co_return;
    }
  };
  // The loop parks on the empty queue; an insertion wakes it.
  auto done = h.start(loop(q, fired));
  q.insert("b", 1650ms);
  q.insert("a", 1500ms);
  auto gone = q.insert("removed", 1s);
  h.settle();
  EXPECT_EQ(q.remove(gone), "removed");
  EXPECT_FALSE(q.remove(gone));

  h.advance(1499ms);
  EXPECT_TRUE(fired.empty());
  h.advance(1ms);
  EXPECT_EQ(fired, std::vector<std::string>{"a"});
  h.advance(150ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.empty());

  // An earlier deadline inserted while the loop waits for a later one.
  q.insert("last", 10s);
  h.settle();
  q.insert("early", 2s);
  h.advance(2s);
  EXPECT_EQ(fired.back(), "early");
  h.advance(8s);
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace tolvenmark::runtime
