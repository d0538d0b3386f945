/*
 * Checks three things: lane kinds and connection ids stay distinct in their text and as hash keys,
 * queue lengths are shared between copies of the table, and stale-lane selection has a strict 600
 * second limit. The staleness test runs on a virtual clock, so ages are exact to the nanosecond
 * and no real time passes.
 */
#include "mixnet/task/lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <unordered_set>

namespace tolvenmark::mixnet::task {
namespace {

using namespace std::chrono_literals;
using L = TransmissionLane;

TEST(TransmissionLane, DebugTextAndIdentity) {
  struct Case {
    TransmissionLane lane;
    const char* text;
  } cases[] = {
      {L::General(), "General"},
      {L::ReplySurbRequest(), "ReplySurbRequest"},
      {L::AdditionalReplySurbs(), "AdditionalReplySurbs"},
      {L::Retransmission(), "Retransmission"},
      {L::ConnectionId(7), "ConnectionId(7)"},
      {L::ConnectionId(0), "ConnectionId(0)"},
  };
  std::unordered_set<TransmissionLane> keys;
  for (const auto& c : cases) {
    EXPECT_EQ(c.lane.debug_text(), c.text);
    EXPECT_TRUE(keys.insert(c.lane).second) << c.text;  // all distinct keys
  }
  EXPECT_EQ(L::ConnectionId(3), L::ConnectionId(3));
  // Equal ids must also hash alike, or the set would accept a second ConnectionId(7).
  EXPECT_FALSE(keys.insert(L::ConnectionId(7)).second);
}

TEST(LaneQueueLengths, SetStoresOverwritesAndRemoves) {
  LaneQueueLengths lengths;
  // A copy refers to the same table: what is set through `lengths` below is read back through
  // `shared`.
  LaneQueueLengths shared = lengths;
  EXPECT_EQ(lengths.size(), 0u);

  lengths.set(L::General(), 0);
  EXPECT_EQ(shared.get(L::General()), 0u);  // count 0 is an entry
  lengths.set(L::General(), std::nullopt);
  EXPECT_EQ(shared.get(L::General()), std::nullopt);
  lengths.set(L::General(), std::nullopt);  // removing nothing changes nothing
  EXPECT_EQ(lengths.size(), 0u);

  lengths.set(L::ConnectionId(1), 5);
  lengths.set(L::ConnectionId(2), 9);
  lengths.set(L::ConnectionId(1), 4);
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared.get(L::ConnectionId(1)), 4u);
  EXPECT_EQ(shared.get(L::ConnectionId(2)), 9u);
  EXPECT_EQ(shared.get(L::ConnectionId(0)), std::nullopt);
}

// A stand-in for a transmission buffer's lane map.
struct Entry {
  runtime::Instant last_store_time;
};

TEST(StaleLanes, StaleOnlyStrictlyAfterSixHundredSeconds) {
  runtime::VirtualClock clock;
  std::unordered_map<TransmissionLane, Entry> buffer;
  const auto t0 = clock.now();
  buffer[L::General()] = {t0};                  // 600 s + 1 ns: stale
  buffer[L::ConnectionId(4)] = {t0 + 1ns};      // exactly 600 s: kept
  buffer[L::Retransmission()] = {t0 - 1s};      // 601 s: stale, any kind
  buffer[L::ReplySurbRequest()] = {t0 + 300s};  // fresh
  clock.advance(600s + 1ns);

  auto stale = select_stale_lanes(buffer, clock);
  // The buffer is an unordered map, so the order of the selected lanes is unspecified. Comparing
  // them as sets keeps the check independent of it.
  std::unordered_set<TransmissionLane> got(stale.begin(), stale.end());
  EXPECT_EQ(got, (std::unordered_set<TransmissionLane>{L::General(), L::Retransmission()}));
  EXPECT_TRUE(select_stale_lanes(std::unordered_map<TransmissionLane, Entry>{}, clock).empty());
}

}  // namespace
}  // namespace tolvenmark::mixnet::task
