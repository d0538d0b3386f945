// The reply controller's rules in tables: when to ask for SURBs and how many,
// the pending check's verdicts, the key-rotation check period, which SURBs
// and records survive the stale clearing, and the request budget.
#include "mixnet/client_core/replies/surb_rules.h"

#include <gtest/gtest.h>

#include <limits>

#include "mixnet/client_core/replies/sender_data.h"
#include "runtime/clock.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::replies {
namespace {

using namespace std::chrono_literals;
using packets::SphinxKeyRotation;

// Checks the decision rules as plain functions, with counts and times passed in, so no message
// handler or running task is needed. The first tests cover when to ask for SURBs, how many, and
// what to do with senders that have gone quiet. StaleRules then sets up one time window, against
// which single SURBs and whole records are judged. The last two cover the token bucket and the
// per-sender data that the controller keeps between calls.
TEST(SurbRules, RequestDecision) {
  // A request is due while fresh plus pending SURBs stay below the minimum plus the queue plus the
  // buffer, with that need capped at the maximum. 45 against 20 + 30 = 50 asks and 50 does not;
  // 199 + 1 reaches the cap of 200, so a queue of 500 makes no difference.
  struct Case {
    std::size_t fresh;
    std::uint32_t pending;
    std::size_t queued;
    bool ask;
  };
  // Minimum 20, maximum 200, no buffer.
  const Case cases[] = {
      {19, 0, 0, true},    {20, 0, 0, false},  {10, 10, 0, false},
      {0, 0, 0, true},     // three possibly stale SURBs count as none
      {45, 0, 30, true},   {50, 0, 30, false}, {199, 1, 500, false},
      {15, 0, 0, true},    {25, 0, 10, true},  {25, 10, 10, false},
      {150, 60, 100, false},
  };
  for (const Case& c : cases) {
    SurbCounts counts{c.fresh, c.pending, 20, 200, c.queued, 0};
    EXPECT_EQ(surb_request_due(counts), c.ask)
        << "fresh " << c.fresh << " pending " << c.pending << " queued " << c.queued;
  }
  // The buffer raises the need.
  EXPECT_TRUE(surb_request_due(SurbCounts{20, 0, 20, 200, 0, 1}));
}

// The amount is queue plus buffer, held between 10 and 50: 3 becomes 10, 30 stays, 70 becomes 50.
// The largest possible queue size must also end at 50 and not wrap to a small number.
TEST(SurbRules, QueueClearingSizes) {
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 10}, {3, 10}, {30, 30}, {70, 50}, {120, 50},
      {std::numeric_limits<std::size_t>::max(), 50}};
  for (auto [queued, amount] : cases)
    EXPECT_EQ(queue_clearing_amount(queued, 0, 10, 50), amount) << queued;
  EXPECT_EQ(queue_clearing_amount(5, 10, 10, 50), 15u);
}

TEST(SurbRules, PendingCheckVerdicts) {
  struct Case {
    // Empty when there is no SURB record for the sender. That case comes before the others, so
    // even six attempts do not change its verdict.
    std::optional<runtime::Duration> waited;
    std::size_t attempts;
    PendingVerdict verdict;
  };
  // The limits themselves still belong to the milder verdict: 10 s keeps, 300 s asks again, and
  // five attempts are allowed. Six attempts drop the sender after only one second.
  const Case cases[] = {
      {10s, 0, PendingVerdict::kKeep},
      {10500ms, 0, PendingVerdict::kRerequest},
      {11s, 5, PendingVerdict::kRerequest},
      {300s, 0, PendingVerdict::kRerequest},
      {301s, 0, PendingVerdict::kDrop},
      {1s, 6, PendingVerdict::kTooManyRerequests},
      {-20s, 0, PendingVerdict::kKeep},  // the clock went back
      {std::nullopt, 0, PendingVerdict::kNoSurbRecord},
      {std::nullopt, 6, PendingVerdict::kNoSurbRecord},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pending_check_verdict(c.waited, c.attempts, PendingCheckConfig{}), c.verdict)
        << (c.waited ? c.waited->count() : -1) << " / " << c.attempts;
}

// Fractions of a nanosecond are cut off, so 1,000,000,007 ns / 8 gives 125,000,000. A result of
// zero is raised to 1 ns, since a zero period would make the timer fire without pause, and a
// result too large to hold becomes the longest duration.
TEST(SurbRules, KeyRotationCheckPeriodIsAnEighthOfAnEpoch) {
  using directory_api::models::Duration;
  EXPECT_EQ(key_rotation_check_period(Duration{3600, 0}), 450s);
  EXPECT_EQ(key_rotation_check_period(Duration{7, 0}), 875ms);
  EXPECT_EQ(key_rotation_check_period(Duration{1, 7}), runtime::Duration(125'000'000));
  EXPECT_EQ(key_rotation_check_period(Duration{0, 5}), runtime::Duration(1));
  EXPECT_EQ(key_rotation_check_period(Duration{std::numeric_limits<std::uint64_t>::max(), 0}),
            runtime::Duration::max());
}

// The window opened two hours ago, its grace period ends in an hour, and rotation 8 makes even the
// right parity. Each test starts from this state and changes only what it is about.
class StaleRules : public ::testing::Test {
 protected:
  StaleRules() {
    w.now = runtime::UtcTime(std::chrono::seconds(1'700'000'000));
    w.rotation_window_start = w.now - 2h;
    w.rotation_grace_end = w.now + 1h;
    w.rotation_id = 8;
    w.rotation_lifetime = 25h;
  }
  storage::ReceivedReplySurb surb(SphinxKeyRotation rotation, runtime::UtcTime at) {
    // Built once and copied for each call, because the rules tested here look only at the rotation
    // label and the time of arrival, both of which are set on the copy.
    static const packets::ReplySurbWithKeyRotation base = [] {
      auto fixture = tolvenmark::testing::topology::FixtureTopologyBuilder(5).build();
      topology::ZelRouteProvider provider(fixture.topology(), true);
      auto rng = crypto::ChaCha8Rng::seed_from_u64(1);
      packets::Recipient own(fixture.gateway(0), packets::x25519::PublicKey(crypto::Array<32>{}),
                             fixture.gateway(0));
      return packets::ReplySurbWithKeyRotation{
          *packets::ReplySurb::construct(rng, own, 1ms, false, provider, false),
          SphinxKeyRotation::Unknown};
    }();
    auto s = base;
    s.key_rotation = rotation;
    return storage::ReceivedReplySurb{std::move(s), at};
  }

  StaleWindow w;
};

// A SURB has to pass both tests: received at or after the window's start, and of the current
// parity. An Unknown label passes the parity test but not the time test.
TEST_F(StaleRules, SurbsSurviveOnlyInTheWindowAndWithTheRightParity) {
  const runtime::UtcTime inside = w.rotation_window_start + 1s;
  const runtime::UtcTime before = w.rotation_window_start - 1s;
  EXPECT_FALSE(surb_usable(surb(SphinxKeyRotation::Odd, inside), w));
  EXPECT_TRUE(surb_usable(surb(SphinxKeyRotation::Even, inside), w));
  EXPECT_TRUE(surb_usable(surb(SphinxKeyRotation::Unknown, inside), w));
  EXPECT_TRUE(surb_usable(surb(SphinxKeyRotation::Unknown, w.rotation_window_start), w));
  EXPECT_FALSE(surb_usable(surb(SphinxKeyRotation::Unknown, before), w));
  EXPECT_FALSE(surb_usable(surb(SphinxKeyRotation::Even, before), w));
  // An odd rotation id swaps the two verdicts, which shows that the parity comes from the id and
  // is not fixed.
  w.rotation_id = 7;
  EXPECT_TRUE(surb_usable(surb(SphinxKeyRotation::Odd, inside), w));
  EXPECT_FALSE(surb_usable(surb(SphinxKeyRotation::Even, inside), w));
}

// An empty record is kept until more than 300 s have passed without SURBs, and longer if some are
// in flight. When the record's last arrival lies before the window it is dropped whole, without
// pruning. A stuck epoch turns pruning off and keeps the record for less than one rotation
// lifetime, so 24 h stays and 25 h goes.
TEST_F(StaleRules, RecordsAreKeptOrDropped) {
  struct Case {
    const char* name;
    bool stuck;
    runtime::Duration last_received_ago;
    std::uint32_t pending;
    bool keep;
    bool pruned;
  };
  // Each record holds one odd SURB, which the parity rule removes.
  const Case cases[] = {
      {"empty after pruning, 299 s quiet", false, 299s, 0, true, true},
      {"empty after pruning, 301 s quiet", false, 301s, 0, false, true},
      {"empty after pruning, 301 s quiet, 5 in flight", false, 301s, 5, true, true},
      {"last received before the window", false, 3h, 0, false, false},
      {"stuck, within a rotation lifetime", true, 24h, 0, true, false},
      {"stuck, past a rotation lifetime", true, 25h, 0, false, false},
  };
  for (const Case& c : cases) {
    w.stuck = c.stuck;
    storage::ReceivedReplySurbs record;
    record.surbs_last_received_at = w.now - c.last_received_ago;
    // Only one second old, so it lies inside the window and parity alone can remove it.
    record.fresh_surbs.push_back(surb(SphinxKeyRotation::Odd, w.now - 1s));
    record.pending_reception = c.pending;
    EXPECT_EQ(keep_surb_record(record, w), c.keep) << c.name;
    EXPECT_EQ(record.fresh_surbs.size(), c.pruned ? 0u : 1u) << c.name;
  }
}

// During the grace period the possibly stale SURBs are still judged by parity, so the Unknown one
// stays. Afterwards that queue is emptied whatever the labels say, while the fresh even SURB is
// untouched.
TEST_F(StaleRules, ThePossiblyStaleQueueEmptiesAfterTheGraceEpoch) {
  storage::ReceivedReplySurbs record;
  record.surbs_last_received_at = w.now - 1s;
  record.fresh_surbs.push_back(surb(SphinxKeyRotation::Even, w.now - 1s));
  record.possibly_stale_surbs.push_back(surb(SphinxKeyRotation::Unknown, w.now - 1s));
  record.possibly_stale_surbs.push_back(surb(SphinxKeyRotation::Odd, w.now - 1s));
  EXPECT_TRUE(keep_surb_record(record, w));
  EXPECT_EQ(record.fresh_surbs.size(), 1u);
  EXPECT_EQ(record.possibly_stale_surbs.size(), 1u);  // the odd one went

  // One nanosecond past the end is enough to close the grace period.
  w.rotation_grace_end = w.now - 1ns;
  EXPECT_TRUE(keep_surb_record(record, w));
  EXPECT_TRUE(record.possibly_stale_surbs.empty());
  EXPECT_EQ(record.fresh_surbs.size(), 1u);
}

// The bucket holds 2000, refills 20 per second and grants what it has when asked for more. Half a
// second after the second refill yields 10. The long wait would add 19,970 but is cut to 2000.
TEST(SurbRules, TokenBucketBurstsThenRefills) {
  runtime::Instant t0{};
  TokenBucket bucket(2000, 20, t0);
  EXPECT_EQ(bucket.take_up_to(500, t0), 500u);
  EXPECT_EQ(bucket.take_up_to(1500, t0), 1500u);
  EXPECT_EQ(bucket.take_up_to(1, t0), 0u);
  EXPECT_EQ(bucket.take_up_to(500, t0 + 1s), 20u);
  EXPECT_EQ(bucket.take_up_to(500, t0 + 1500ms), 10u);
  EXPECT_EQ(bucket.take_up_to(5000, t0 + 1000s), 2000u);  // never above its capacity
}

TEST(SenderDataTest, DefaultsAndTotals) {
  runtime::VirtualClock clock;
  SenderData data(clock);
  EXPECT_EQ(data.last_request_failure, runtime::UtcTime{});
  EXPECT_EQ(data.surb_request_attempts, 0u);
  const runtime::UtcTime t(std::chrono::seconds(100));
  // Storing a new failure time returns the one before it, which lets the caller decide in one step
  // whether to warn. The zero time stands for no failure so far.
  EXPECT_EQ(data.reset_last_request_failure(t), runtime::UtcTime{});
  EXPECT_EQ(data.reset_last_request_failure(t + 20s), t);

  // Built one by one: GCC 12 destroys braced temporaries of this aggregate twice.
  auto fragments = [](std::uint8_t from, std::uint8_t to) {
    std::vector<FragmentWithMaxRetransmissions> out;
    for (std::uint8_t pos = from; pos < to; ++pos) {
      packets::FragmentHeader h;
      h.id = 9;
      h.total_fragments = 255;
      // Fragment numbers start at 1 while positions start at 0.
      h.current_fragment = static_cast<std::uint8_t>(pos + 1);
      common::Bytes bytes = h.to_bytes();
      bytes.push_back(pos);
      auto parsed = packets::Fragment::try_from_bytes(bytes);
      EXPECT_TRUE(parsed.has_value());
      FragmentWithMaxRetransmissions f{std::move(*parsed)};
      out.push_back(std::move(f));
    }
    return out;
  };
  data.pending_replies.store(task::TransmissionLane::General(), fragments(0, 2));
  data.pending_replies.store(task::TransmissionLane::Retransmission(), fragments(0, 0));
  data.pending_replies.store(task::TransmissionLane::ConnectionId(3), fragments(2, 7));
  for (std::uint8_t i = 0; i < 4; ++i)
    data.pending_retransmissions.emplace(packets::FragmentIdentifier{1, i},
                                         std::weak_ptr<PendingAcknowledgement>());
  // The total adds the queued replies of each lane to the parked retransmissions: 2 + 0 + 5 + 4 =
  // 11. The four parked entries count although their references are empty.
  EXPECT_EQ(data.total_pending(), 11u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::replies
