// The transmission buffer: lane choice, the oldest set, entry life and the
// narrowed pruning, with both random sources seeded and time virtual.
#include "mixnet/client_core/transmission_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

namespace tolvenmark::mixnet::client_core {
namespace {

using Lane = task::TransmissionLane;
using namespace std::chrono_literals;

// Seeded, with the 64-bit draws optionally scripted.
class ScriptedRng final : public crypto::Rng {
 public:
  explicit ScriptedRng(std::uint64_t seed) : inner_(crypto::ChaCha8Rng::seed_from_u64(seed)) {}
  void fill(common::MutableByteSpan out) override { inner_.fill(out); }
  std::uint32_t next_u32() override { return inner_.next_u32(); }
  // Scripted values are handed out first, in the order they were queued, and do not advance the
  // seeded stream; once the queue is empty, draws come from the seed again. fill and next_u32
  // bypass the script, so only a 64-bit draw can be steered.
  std::uint64_t next_u64() override {
    if (script_.empty())
      return inner_.next_u64();
    std::uint64_t v = script_.front();
    script_.pop_front();
    return v;
  }
  void script(std::uint64_t v) { script_.push_back(v); }

 private:
  crypto::ChaCha8Rng inner_;
  std::deque<std::uint64_t> script_;
};

class TransmissionBufferTest : public ::testing::Test {
 protected:
  runtime::VirtualClock clock;
  // The buffer gets this source by pointer when it is built, while the other is passed in with
  // each call. Different seeds keep the two streams apart, and a test can script the one without
  // touching the other.
  ScriptedRng own{1};
  ScriptedRng caller{2};
  // Declared last because its initializer uses the clock and the first source; both must exist
  // before it and outlive it.
  TransmissionBuffer<int> buffer{clock, &own};

  // Stores n consecutive numbers starting at first in a single store call, so a popped value tells
  // both its lane and its place in the queue.
  void fill(const Lane& lane, int n, int first = 0) {
    std::vector<int> items;
    for (int i = 0; i < n; ++i)
      items.push_back(first + i);
    buffer.store(lane, std::move(items));
  }
};

TEST_F(TransmissionBufferTest, EmptyBufferYieldsNothing) {
  EXPECT_FALSE(buffer.pop_next_message_at_random(caller));
  EXPECT_FALSE(buffer.pop_at_most_n_next_messages_at_random(5));  // nothing, not an empty list
  EXPECT_EQ(buffer.total_size(), 0u);
  EXPECT_FALSE(buffer.lane_length(Lane::General()));
  EXPECT_FALSE(buffer.pick_random_lane(caller));
  EXPECT_TRUE(buffer.get_oldest_set().empty());
}

TEST_F(TransmissionBufferTest, StoringNothingMakesNoLaneThatCouldStallTheChoice) {
  buffer.store(Lane::General(), {});
  EXPECT_FALSE(buffer.lane_length(Lane::General()));
  EXPECT_FALSE(buffer.pop_at_most_n_next_messages_at_random(3));
  fill(Lane::Retransmission(), 1);
  // With an empty General entry, half the choices would come back empty.
  auto got = buffer.pop_at_most_n_next_messages_at_random(3);
  ASSERT_TRUE(got);
  // Three were asked for and one was waiting, so the batch is short rather than absent.
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(TransmissionBufferTest, OneLongLaneIsServedInOrderUntilItsEntryVanishes) {
  // With a single lane the random choice is forced, so the popped values must come out exactly in
  // stored order.
  fill(Lane::ConnectionId(7), 150);
  for (int i = 0; i < 150; ++i) {
    auto next = buffer.pop_next_message_at_random(caller);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, Lane::ConnectionId(7));
    EXPECT_EQ(next->second, i);
  }
  // An emptied lane reports no length at all, not a length of zero.
  EXPECT_FALSE(buffer.lane_length(Lane::ConnectionId(7)));
  EXPECT_TRUE(buffer.is_empty());
}

TEST_F(TransmissionBufferTest, SmallLanesGoFirst) {
  fill(Lane::General(), 500);
  // Values from 1000 up mark the short lane. Its two items leave before the long lane is touched,
  // so four pops take two from each and leave 498 of 500.
  fill(Lane::Retransmission(), 2, 1000);
  std::vector<Lane> order;
  for (int i = 0; i < 4; ++i)
    order.push_back(buffer.pop_next_message_at_random(caller)->first);
  EXPECT_EQ(order, (std::vector<Lane>{Lane::Retransmission(), Lane::Retransmission(),
                                      Lane::General(), Lane::General()}));
  EXPECT_EQ(buffer.total_size(), 498u);
}

TEST_F(TransmissionBufferTest, OldestSetHoldsTheFourMostServedLanes) {
  // The threshold is 2/3 of 2^64 as a double computes it.
  EXPECT_EQ(kOldestSetThreshold,
            static_cast<std::uint64_t>(2.0 / 3.0 * 18446744073709551616.0));

  // Maps a connection id to how many items are popped from its lane; lane 5 has the fewest and
  // must fall outside the set of four.
  const std::map<std::uint64_t, int> taken = {{1, 9}, {2, 7}, {3, 7}, {4, 3}, {5, 1}};
  for (const auto& [id, count] : taken) {
    // Storing 100 more than will be popped leaves each lane with 100 items (lane 1: 109 - 9), so
    // length cannot influence the ranking and no lane empties and loses its count.
    fill(Lane::ConnectionId(id), 100 + count);
    for (int i = 0; i < count; ++i)
      buffer.pop_front_from_lane(Lane::ConnectionId(id));
  }
  auto oldest = buffer.get_oldest_set();
  ASSERT_EQ(oldest.size(), 4u);
  EXPECT_EQ(oldest.front(), Lane::ConnectionId(1));
  EXPECT_EQ(oldest.back(), Lane::ConnectionId(4));
  // Lanes 2 and 3 tie at seven pops, so their order is left open and they are compared as a set.
  EXPECT_EQ((std::set<std::uint64_t>{oldest[1].connection_id(), oldest[2].connection_id()}),
            (std::set<std::uint64_t>{2, 3}));

  // Below the threshold only the oldest set is drawn from; at it, any lane.
  std::set<std::uint64_t> below, at;
  for (int i = 0; i < 200; ++i) {
    // The scripted value must be queued just before the call, whose first 64-bit draw from this
    // source takes it and decides the branch. The many rounds give each eligible lane a chance to
    // turn up.
    own.script(kOldestSetThreshold - 1);
    below.insert(buffer.pick_random_old_lane(caller)->connection_id());
    own.script(kOldestSetThreshold);
    at.insert(buffer.pick_random_old_lane(caller)->connection_id());
  }
  EXPECT_EQ(below, (std::set<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(at, (std::set<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(TransmissionBufferTest, StoreRefreshesTheLaneButPuttingBackDoesNot) {
  struct Case {
    bool put_back;
    // Expected time since the last store: a plain store resets it to zero, putting back leaves the
    // 30 seconds that passed.
    runtime::Duration age;
  } cases[] = {{false, 0s}, {true, 30s}};
  for (const Case& c : cases) {
    // A new buffer per case starts the counts afresh. The clock is shared and keeps running, so
    // ages are checked as differences.
    TransmissionBuffer<int> b(clock, &own);
    b.store(Lane::General(), {1, 2, 3});
    // Items 2 and 3 stay behind, which keeps the entry alive with a taken count of 1 for both ways
    // of adding the 9.
    b.pop_front_from_lane(Lane::General());
    clock.advance(30s);
    if (c.put_back)
      b.store_multiple({{Lane::General(), 9}});
    else
      b.store(Lane::General(), {9});
    const auto* entry = b.entry(Lane::General());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(clock.now() - entry->last_store_time, c.age);
    EXPECT_EQ(entry->taken_count, 1u);
    EXPECT_EQ(entry->items.back(), 9);  // behind the waiting ones
  }
  // A lane that emptied starts again from nothing.
  TransmissionBuffer<int> b(clock, &own);
  b.store(Lane::General(), {1});
  // This takes the only item, so the entry goes and its count with it; the put-back below has to
  // create a new one.
  b.pop_front_from_lane(Lane::General());
  b.store_multiple({{Lane::General(), 2}});
  EXPECT_EQ(b.entry(Lane::General())->taken_count, 0u);
}

TEST_F(TransmissionBufferTest, PruningDropsOnlyStaleConnectionLanesAndReturnsTheirItems) {
  fill(Lane::ConnectionId(1), 3, 10);  // will be 600.001 s old
  fill(Lane::General(), 2, 20);        // as old, but never pruned
  // This one millisecond separates the two connection lanes, placing them on either side of the
  // 600 s limit, which is exclusive: a lane aged exactly 600 s survives.
  clock.advance(1ms);
  fill(Lane::ConnectionId(2), 1, 30);  // exactly 600 s old
  clock.advance(600s);

  auto pruned = buffer.prune_stale_connections();
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].first, Lane::ConnectionId(1));
  EXPECT_EQ(pruned[0].second, (std::vector<int>{10, 11, 12}));
  EXPECT_FALSE(buffer.lane_length(Lane::ConnectionId(1)));
  EXPECT_EQ(buffer.lane_length(Lane::ConnectionId(2)), 1u);
  EXPECT_EQ(buffer.lane_length(Lane::General()), 2u);
}

TEST_F(TransmissionBufferTest, BatchPopStopsWhenTheBufferRunsDry) {
  fill(Lane::General(), 2);
  fill(Lane::ReplySurbRequest(), 1);
  // Asking for zero items from a filled buffer gives a present but empty list, unlike an empty
  // buffer, which gives no list.
  auto none = buffer.pop_at_most_n_next_messages_at_random(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = buffer.pop_at_most_n_next_messages_at_random(10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_TRUE(buffer.is_empty());

  // Removing a lane hands its items back.
  fill(Lane::ConnectionId(4), 2, 5);
  EXPECT_EQ(buffer.remove_lane(Lane::ConnectionId(4)), (std::vector<int>{5, 6}));
  // The lane is already gone, and removing it again yields an empty list instead of failing.
  EXPECT_TRUE(buffer.remove_lane(Lane::ConnectionId(4)).empty());
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core
