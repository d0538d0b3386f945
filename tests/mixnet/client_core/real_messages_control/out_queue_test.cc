// The out-queue under virtual time with a seeded source: its tick schedule,
// back-pressure, lane bookkeeping, status line, both sending modes, cover when
// idle, and the fragments it tells the action controller to forget.
#include "mixnet/client_core/real_messages_control/out_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "mixnet/client_core/real_messages_control/sending_fixture.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

using namespace std::chrono_literals;
using common::log::CapturedLines;
using common::log::Level;
using K = statistics::PacketStatisticsEvent::Kind;
using Lane = task::TransmissionLane;
using packets::FragmentIdentifier;
using runtime::testing::Harness;

// The queue's generator and the mirror in the first test start from this same seed, so the test
// can work out the queue's delays for itself.
constexpr std::uint64_t kSeed = 11;

// The fragment id marks a message whose sending is announced and counted as real. The helper below
// leaves it out, and such a packet is counted as cover.
RealMessage real(std::int32_t set, std::uint8_t position) {
  return RealMessage{client_core::testing::make_mix_packet(), FragmentIdentifier{set, position}};
}
RealMessage premade() {
  return RealMessage{client_core::testing::make_mix_packet(), std::nullopt};
}
// Positions run from 0 and are cut to 8 bits, so beyond 256 messages the ids repeat: message 256
// gets position 0 again. The one batch that large is only counted, never matched by id.
std::vector<RealMessage> reals(std::int32_t set, std::size_t n) {
  std::vector<RealMessage> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(real(set, static_cast<std::uint8_t>(i)));
  return out;
}

std::size_t count_lines(const CapturedLines& lines, Level level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : lines.lines())
    n += l.level == level && l.text == text;
  return n;
}

// The fixture holds the far ends of the queue's channels, so a test acts as producer, mix input
// and action controller. Time moves only through the harness clock. Tests either poll the queue by
// hand or hand it to start() and let it run.
class OutQueueTest : public ::testing::Test {
 protected:
  OutQueueConfig config() const { return OutQueueConfig{world.ack_key, world.own_address}; }

  // May be called again within a test: each call makes a new token, new channels and a new queue,
  // while the clock, the mix capture and the captured log lines carry on. The fresh token matters
  // because finish() cancels the old one.
  void make(OutQueueConfig c) {
    token = task::ShutdownToken();
    auto [rtx, rrx] = real_message_channel();
    auto [stx, srx] = sent_notification_channel();
    auto [ctx, crx] = runtime::unbounded_channel<ConnectionCommand>();
    auto [atx, arx] = action_channel();
    real_tx.emplace(std::move(rtx));
    sent_rx.emplace(std::move(srx));
    commands.emplace(std::move(ctx));
    actions_rx.emplace(std::move(arx));
    queue.emplace(std::move(c), mix.sender(), std::move(rrx), world.accessor, lanes,
                  stats.sender(token), token, std::move(stx), std::move(crx), std::move(atx),
                  h.clock, rng);
  }
  // The queue is moved into the running task, so a started test watches channels, statistics and
  // log lines and no longer asks the queue itself.
  std::shared_ptr<bool> start() { return h.start(OutQueueControl::run(std::move(*queue))); }
  void send_batch(Lane lane, std::vector<RealMessage> messages) {
    ASSERT_TRUE(real_tx->try_send(RealMessageBatch{std::move(messages), lane}));
  }
  // Brings the input to an exact fill level from either side: from 32 down to 10 it takes 22
  // packets out, from 10 up to 11 it adds one.
  void set_used(std::size_t used) {
    if (mix.used() > used)
      mix.take(mix.used() - used);
    else
      mix.fill_to(used);
  }
  // Empties the action channel, so each call reports only what arrived since the last one. Actions
  // other than removals are discarded on the way.
  std::vector<FragmentIdentifier> removed() {
    std::vector<FragmentIdentifier> out;
    while (auto a = actions_rx->try_recv())
      if (auto* r = std::get_if<Action::Remove>(&a->value))
        out.push_back(r->id);
    return out;
  }
  // This also drains its channel, so a second call does not repeat earlier announcements.
  std::vector<FragmentIdentifier> notified() {
    std::vector<FragmentIdentifier> out;
    while (auto id = sent_rx->try_recv())
      out.push_back(*id);
    return out;
  }
  // Polls once, without waiting for a tick. The outer optional says whether the poll was ready and
  // the inner one whether there was an item. Both are folded together, so an empty result means no
  // item for either reason. The waker is a throwaway because the test polls again by hand.
  std::optional<OutQueueItem> poll_immediate() {
    auto r = queue->poll_immediate(runtime::Waker::create());
    return r ? *r : std::nullopt;
  }
  // Settling after the cancel gives the task its chance to end, and the check then fails if it is
  // still running.
  void finish(const std::shared_ptr<bool>& done) {
    token.cancel();
    h.settle();
    EXPECT_TRUE(*done);
  }

  CapturedLines lines;
  Harness h;
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  // Members are initialised in declaration order, so the harness the world is built on has to be
  // declared above it.
  client_core::testing::SendingWorld world{h};
  client_core::testing::MixInputCapture mix;
  client_core::testing::StatsCapture stats;
  task::LaneQueueLengths lanes;
  task::ShutdownToken token;
  std::optional<BatchRealMessageSender> real_tx;
  std::optional<SentPacketNotificationReceiver> sent_rx;
  std::optional<runtime::Sender<ConnectionCommand>> commands;
  std::optional<ActionReceiver> actions_rx;
  // Declared last, so it is destroyed first, while the channel ends, the token and the clock above
  // still exist.
  std::optional<OutQueueControl> queue;
};

// The first poll raises the multiplier to 2 but still draws its gap with the plain 20 ms average.
// Only the next gap is drawn with 2 x 20 = 40 ms.
TEST_F(OutQueueTest, FirstGapIgnoresTheMultiplierLaterGapsUseIt) {
  make(config());
  mix.fill_to(32);
  h.clock.advance(1500ms);  // a full input for more than 1 s before the first poll
  // The mirror yields the queue's samples only if it draws them in the same order: the 20 ms gap
  // first, then the 40 ms one.
  crypto::ChaCha8Rng mirror = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  auto waker = runtime::Waker::create();

  const auto t0 = h.clock.now();
  // Nothing is due on the first poll. It only sets the first tick, so it reports that it is not
  // ready.
  EXPECT_FALSE(queue->poll_poisson(waker));
  EXPECT_EQ(queue->sending_delay_controller().current_multiplier(), 2u);
  const auto first = t0 + sample_poisson_delay(mirror, 20ms);
  ASSERT_EQ(queue->next_tick(), first);

  // The clock is moved to exactly the tick, the earliest moment at which the queue may yield an
  // item.
  h.clock.advance(*queue->next_tick() - h.clock.now());
  auto item = queue->poll_poisson(waker);
  // The first test is whether the poll was ready, the second whether it produced an item and did
  // not signal the end.
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE(std::holds_alternative<OutQueueItem::Cover>((*item)->value));
  EXPECT_EQ(queue->next_tick(), first + sample_poisson_delay(mirror, 40ms));
}

// Each tick is set from the one before it and not from the time of sending. Two seconds at an
// average of 20 ms therefore leave a long row of overdue ticks, and once there is room they go out
// at once until the 32 places are full.
TEST_F(OutQueueTest, OverdueTicksGoOutBackToBackAfterAHoldUp) {
  make(config());
  send_batch(Lane::General(), reals(1, 100));
  mix.fill_to(32);
  auto done = start();
  h.advance(2s);  // the first tick's send waits on the full input all along
  EXPECT_EQ(notified().size(), 0u);

  mix.take(32);  // the placeholders
  h.settle();    // no time passes
  // The input is full again without the clock having moved, so the 32 packets can only come from
  // ticks that were already due.
  EXPECT_EQ(mix.used(), 32u);
  EXPECT_EQ(mix.drain().size(), 32u);
  // A fragment is announced only once its packet is in the input. The other 68 of the 100 messages
  // are therefore not announced yet.
  EXPECT_EQ(notified().size(), 32u);
  finish(done);
}

// The adjustment is called directly at chosen times and fill levels, without polling, so the
// limits can be tested to the millisecond.
TEST_F(OutQueueTest, BackPressureRaisesAndLowersTheMultiplier) {
  make(config());
  struct Step {
    runtime::Duration at;  // since creation
    std::size_t used;
    std::uint32_t multiplier;
    bool backpressure_line = false;
    bool warn_line = false;
  };
  // An increase needs a full input and more than 1 s since the last change, so 2001 ms is too
  // early after 1001 ms and 2002 ms is not. A decrease needs more than 2 s since the last change
  // and no recent back-pressure. The last back-pressure is at 6008 ms: at 8007 ms, 1999 ms later,
  // it still counts, and at 8008 ms it no longer does.
  const Step steps[] = {
      {0ms, 10, 1},
      {0ms, 11, 1, true},
      {1000ms, 32, 1, true},  // "more than 1 s" is strict
      {1001ms, 32, 2, true},
      {2001ms, 32, 2, true},
      {2002ms, 32, 3, true},
      {3003ms, 32, 4, true},
      {4004ms, 31, 4, true},  // not full: no increase
      {4005ms, 32, 5, true},
      {5006ms, 32, 6, true},
      {6006ms, 32, 6, true},
      {6007ms, 32, 6, true, true},
      {6008ms, 32, 6, true, true},  // every poll while full
      {6008ms, 10, 6},
      {8007ms, 10, 6},  // back-pressure still counts as recent
      {8008ms, 10, 5},
      {10008ms, 10, 5},  // "more than 2 s" after the last change
      {10009ms, 10, 4},
      {12010ms, 10, 3},
      {14011ms, 10, 2},
      {16012ms, 10, 1},
      {30000ms, 10, 1},
  };
  const std::string kBackpressure = "[client_core] Backpressure detected";
  const std::string kWarn = "[client_core] Trying to increase delay multipler higher than allowed";
  const auto start_at = h.clock.now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    // Times count from the start, so the clock moves by the difference only. Two steps may share a
    // time, as at 6008 ms, where just the fill level changes.
    h.clock.advance(start_at + s.at - h.clock.now());
    set_used(s.used);
    // The log keeps growing over the steps, so each step compares the counts before and after its
    // own call.
    const std::size_t bp = count_lines(lines, Level::kTrace, kBackpressure);
    const std::size_t warn = count_lines(lines, Level::kWarn, kWarn);
    queue->adjust_current_average_message_sending_delay();
    EXPECT_EQ(queue->sending_delay_controller().current_multiplier(), s.multiplier);
    EXPECT_EQ(count_lines(lines, Level::kTrace, kBackpressure) - bp, s.backpressure_line ? 1u : 0u);
    EXPECT_EQ(count_lines(lines, Level::kWarn, kWarn) - warn, s.warn_line ? 1u : 0u);
    // This is reached once on the way up, at 2002 ms, and once on the way down, at 12010 ms. The
    // shown delay is the 20 ms average times 3.
    if (s.multiplier == 3) {
      queue->log_status();
      EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Packet backlog: , avg delay: 60ms (3)"));
    }
  }
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Increasing sending delay multiplier to: 6"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Decreasing sending delay multiplier to: 1"));
}

// The first call already raises the multiplier to 2, so all 20 calls of the loop count as above
// the minimum. The line appears only with call 21, and call 22 adds none because the clock has not
// moved.
TEST_F(OutQueueTest, ScaledByLineAfterTwentyOneRecordsAboveTheMinimum) {
  make(config());
  mix.fill_to(32);
  h.clock.advance(1001ms);
  const std::string kScaled = "[client_core] Poisson delay currently scaled by: 2";
  for (int i = 0; i < 20; ++i)
    queue->adjust_current_average_message_sending_delay();
  EXPECT_EQ(queue->sending_delay_controller().polls_above_minimum(), 20u);
  EXPECT_EQ(count_lines(lines, Level::kDebug, kScaled), 0u);
  queue->adjust_current_average_message_sending_delay();
  EXPECT_EQ(count_lines(lines, Level::kDebug, kScaled), 1u);
  queue->adjust_current_average_message_sending_delay();  // at most once per 60 s
  EXPECT_EQ(count_lines(lines, Level::kDebug, kScaled), 1u);
}

// Each lane gets 5 messages. Taking the first publishes a length of 4, and taking the last removes
// the entry instead of leaving a 0.
TEST_F(OutQueueTest, TakingAMessagePublishesItsLaneAndCountsItsKind) {
  struct Case {
    Lane lane;
    std::optional<K> extra;
  };
  // The extra event depends on the lane alone: the General and connection lanes have none, the
  // other three each have one of their own.
  const Case cases[] = {{Lane::General(), std::nullopt},
                        {Lane::ConnectionId(7), std::nullopt},
                        {Lane::Retransmission(), K::RetransmissionQueued},
                        {Lane::ReplySurbRequest(), K::ReplySurbRequestQueued},
                        {Lane::AdditionalReplySurbs(), K::AdditionalReplySurbsQueued}};
  make(config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane.debug_text());
    // The statistics add up over the cases, so this index marks where the current case begins.
    const std::size_t before = stats.packets().size();
    send_batch(c.lane, reals(2, 5));
    ASSERT_TRUE(poll_immediate());
    EXPECT_EQ(lanes.get(c.lane), 4u);  // storing alone published nothing
    auto events = stats.packets();
    ASSERT_EQ(events.size() - before, c.extra ? 2u : 1u);
    if (c.extra) {
      EXPECT_EQ(events[before].kind, *c.extra);
    }
    // The lane's own event comes first and the general one last, so the last event is the same for
    // every lane.
    EXPECT_EQ(events.back().kind, K::RealPacketQueued);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(poll_immediate());
    EXPECT_EQ(lanes.get(c.lane), std::nullopt);  // the last one removes the entry
    EXPECT_EQ(lanes.size(), 0u);
    EXPECT_FALSE(poll_immediate());
  }
}

// The level follows the backlog: debug when nothing is stored, info with some messages, and a
// warning above 1000.
TEST_F(OutQueueTest, StatusLine) {
  make(config());
  queue->log_status();
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Packet backlog: , avg delay: 20ms (1)"));

  send_batch(Lane::General(), reals(1, 4));
  ASSERT_TRUE(poll_immediate());
  queue->log_status();
  EXPECT_TRUE(lines.contains(Level::kInfo,
                             "[client_core] Packet backlog: General: 3, avg delay: 20ms (1)"));

  // After this step 3 + 13 - 1 = 15 messages are left, but either lane may have given up the one
  // taken. The lengths are therefore read from the buffer instead of being written down here.
  send_batch(Lane::ConnectionId(7), reals(2, 13));
  ASSERT_TRUE(poll_immediate());
  const auto& buffer = queue->transmission_buffer();
  const std::string general = fmt::format("General: {}", *buffer.lane_length(Lane::General()));
  const std::string conn =
      fmt::format("ConnectionId(7): {}", *buffer.lane_length(Lane::ConnectionId(7)));
  queue->log_status();
  // The order in which the lanes are listed is not fixed either, so both orders are accepted.
  EXPECT_TRUE(
      lines.contains(Level::kInfo, "[client_core] Packet backlog: " + general + ", " + conn +
                                       ", avg delay: 20ms (1)") ||
      lines.contains(Level::kInfo, "[client_core] Packet backlog: " + conn + ", " + general +
                                       ", avg delay: 20ms (1)"));

  send_batch(Lane::Retransmission(), reals(3, 990));
  // 15 + 990 - 1 leaves 1004, just over the limit for the warning.
  ASSERT_TRUE(poll_immediate());  // over 1000 left
  queue->log_status();
  bool warned = false;
  for (const auto& l : lines.lines())
    warned |= l.level == Level::kWarn && l.text.starts_with("[client_core] Packet backlog: ");
  EXPECT_TRUE(warned);

  // The other mode names no delay.
  auto c = config();
  c.disable_main_poisson_distribution = true;
  // The new queue starts with an empty buffer, so the expected backlog is 3 again and owes nothing
  // to the messages above.
  make(c);
  send_batch(Lane::General(), reals(1, 4));
  ASSERT_TRUE(poll_immediate());
  queue->log_status();
  EXPECT_TRUE(lines.contains(Level::kInfo, "[client_core] Packet backlog: General: 3, no delay"));
}

// With the main Poisson process off, stored messages leave without waiting for ticks, in the order
// given, and an idle queue sends nothing.
TEST_F(OutQueueTest, WithoutPoissonBatchesGoOutBackToBackAndNoCover) {
  auto c = config();
  c.disable_main_poisson_distribution = true;
  make(c);
  auto done = start();
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] Started OutQueueControl with graceful shutdown support"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Packet backlog: , no delay"));
  send_batch(Lane::General(), {real(4, 0), premade(), real(4, 1)});
  send_batch(Lane::General(), {real(5, 0)});
  // No time passes here, so all 4 packets of both batches leave without any delay between them.
  h.settle();
  EXPECT_EQ(mix.drain().size(), 4u);
  // A ready-made packet counts as cover and is never announced.
  EXPECT_EQ(notified(), (std::vector<FragmentIdentifier>{{4, 0}, {4, 1}, {5, 0}}));
  EXPECT_EQ(stats.count(K::RealPacketSent), 3u);
  EXPECT_EQ(stats.count(K::CoverPacketSent), 1u);
  for (const auto& e : stats.packets())
    if (e.kind == K::RealPacketSent || e.kind == K::CoverPacketSent) {
      // The size in the statistics is the length of the whole packet. The fixture packets are all
      // built the same way, so one more of them serves as the measure.
      EXPECT_EQ(e.size, client_core::testing::make_mix_packet().packet().len());
    }

  // The Poisson mode would have sent cover many times over in 10 s.
  h.advance(10s);
  EXPECT_TRUE(mix.drain().empty());
  finish(done);
}

// The ratio is the share of cover sent in the primary size. The values 1.0 and 0.0 make the choice
// certain, and without a secondary size the 0.7 has no effect.
TEST_F(OutQueueTest, IdleTicksSendCoverOfTheChosenSize) {
  struct Case {
    std::optional<packets::PacketSize> secondary;
    double ratio;
    packets::PacketSize expected;
  };
  const Case cases[] = {{std::nullopt, 0.7, packets::PacketSize::Regular},
                        {packets::PacketSize::Extended8, 1.0, packets::PacketSize::Regular},
                        {packets::PacketSize::Extended8, 0.0, packets::PacketSize::Extended8}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.expected.to_string());
    auto c = config();
    c.secondary_packet_size = cs.secondary;
    c.cover_primary_size_ratio = cs.ratio;
    make(c);
    auto done = start();
    h.advance(300ms);
    auto packets = mix.drain();
    // At 20 ms on average, 300 ms hold about 15 ticks. The wide bounds catch a stalled or runaway
    // schedule without depending on the exact samples.
    EXPECT_GE(packets.size(), 4u);
    EXPECT_LE(packets.size(), 40u);
    EXPECT_EQ(stats.count(K::CoverPacketSent), packets.size());
    for (const auto& e : stats.packets())
      EXPECT_EQ(e.size, cs.expected.size());
    EXPECT_TRUE(notified().empty());
    finish(done);
    // The totals must start from zero for the next case. The swap comes after finish(), when the
    // old task has ended, and before make() takes a sender from the new capture.
    stats = client_core::testing::StatsCapture();
  }
}

TEST_F(OutQueueTest, UnusableTopologySkipsTheCoverTick) {
  // The topology is withdrawn before the queue starts, so no cover can have been built from the
  // earlier one.
  world.install(h, std::nullopt);
  make(config());
  auto done = start();
  // About 10 ticks fall into this span. Each passes without a packet, and the task goes on running
  // instead of ending on the failure.
  h.advance(200ms);
  EXPECT_TRUE(mix.drain().empty());
  bool warned = false;
  for (const auto& l : lines.lines())
    warned |= l.level == Level::kWarn &&
              l.text.starts_with("[client_core] We're not going to send any loop cover message "
                                 "this time, as the current topology seem to be invalid - ");
  EXPECT_TRUE(warned);
  EXPECT_EQ(stats.count(K::CoverPacketSent), 0u);
  finish(done);
}

TEST_F(OutQueueTest, CoversAreBuiltAheadAndDroppedWhenTheTopologyChanges) {
  make(config());
  auto done = start();
  h.settle();  // no time passes: no tick yet, the covers are ready all the same
  const std::string built =
      "[client_core] the next loop cover message will be put in a " +
      std::string(packets::PacketSize(packets::PacketSize::Regular).to_string()) + " packet";
  // Three covers are made in advance, before the first tick, so a tick can send one without
  // building it first.
  EXPECT_EQ(count_lines(lines, Level::kTrace, built), 3u);
  EXPECT_TRUE(mix.drain().empty());

  // This phase shows that the covers built ahead really are what the ticks send. Without it, the
  // empty input further down would prove little.
  h.advance(200ms);
  const std::size_t sent = mix.drain().size();
  EXPECT_GE(sent, 2u);
  EXPECT_EQ(stats.count(K::CoverPacketSent), sent);

  // Those ready now were built for the old topology; none of them may leave.
  world.install(h, std::nullopt);
  // Ticks go on falling due in this span, so covers kept from before would show up in the input
  // and in the count.
  h.advance(200ms);
  EXPECT_TRUE(mix.drain().empty());
  EXPECT_EQ(stats.count(K::CoverPacketSent), sent);
  finish(done);
}

// A tick that sends a real message is followed by a cover build too, so the building work does not
// tell the two kinds of tick apart.
TEST_F(OutQueueTest, EveryTickRealOrCoverIsFollowedByOneCoverBuild) {
  make(config());
  auto done = start();
  h.settle();
  const std::string built =
      "[client_core] the next loop cover message will be put in a " +
      std::string(packets::PacketSize(packets::PacketSize::Regular).to_string()) + " packet";
  EXPECT_EQ(count_lines(lines, Level::kTrace, built), 3u);
  send_batch(Lane::General(), reals(7, 6));
  // About 20 ticks are expected in 400 ms, enough to send the 6 real messages and then some cover.
  h.advance(400ms);
  const std::size_t ticks = mix.drain().size();
  EXPECT_EQ(stats.count(K::RealPacketSent), 6u);
  EXPECT_GT(ticks, 6u);
  // Three built ahead, then one after each tick, whatever it sent.
  EXPECT_EQ(count_lines(lines, Level::kTrace, built), 3u + ticks);
  finish(done);
}

// The queue takes fragment 0 and then waits for room for 601 s, so it cannot look at its lanes.
// The age of the lane is noticed only when that send completes, and the two fragments still stored
// are then given up.
TEST_F(OutQueueTest, AStaleConnectionLaneIsPrunedAndItsFragmentsForgotten) {
  make(config());
  send_batch(Lane::ConnectionId(3), reals(9, 3));
  mix.fill_to(32);
  auto done = start();
  h.advance(100ms);  // first tick: stored, one taken, its send waits
  h.advance(601s);
  EXPECT_TRUE(removed().empty());
  // A single place is freed, just enough for the waiting packet, so nothing else can be sent in
  // its wake.
  mix.take(1);
  h.settle();  // the send completes; the lane is 601 s old
  EXPECT_EQ(notified(), (std::vector<FragmentIdentifier>{{9, 0}}));
  auto gone = removed();
  // The order of the removals is not part of the rule, so they are sorted before the comparison.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<FragmentIdentifier>{{9, 1}, {9, 2}}));
  finish(done);
}

// Fragment 0 is taken first. Closing the unknown connection 99 is logged but removes nothing, and
// the same poll takes fragment 1. Closing connection 3 then leaves only fragment 2 to be dropped
// and forgotten.
TEST_F(OutQueueTest, ClosingAConnectionDropsItsLaneAndForgetsItsFragments) {
  make(config());
  send_batch(Lane::ConnectionId(3), reals(6, 3));
  ASSERT_TRUE(poll_immediate());  // 6 @ 0 taken
  ASSERT_TRUE(commands->try_send(ConnectionCommand::Close(99)));
  ASSERT_TRUE(poll_immediate());  // the command runs before the next item
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Removing lane for connection: 99"));
  EXPECT_TRUE(removed().empty());

  ASSERT_TRUE(commands->try_send(ConnectionCommand::Close(3)));
  // The close is handled before an item is looked for, so this poll finds its lane already gone
  // and returns nothing.
  EXPECT_FALSE(poll_immediate());
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Removing lane for connection: 3"));
  EXPECT_EQ(queue->transmission_buffer().lane_length(Lane::ConnectionId(3)), std::nullopt);
  EXPECT_EQ(removed(), (std::vector<FragmentIdentifier>{{6, 2}}));
}

// No messages are stored, so the packet waiting for room is a cover. The shutdown ends the wait,
// and the packet is neither sent nor counted.
TEST_F(OutQueueTest, ShutdownWhileWaitingForRoomDropsThePacketQuietly) {
  make(config());
  mix.fill_to(32);
  auto done = start();
  h.advance(100ms);
  EXPECT_FALSE(*done);
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(
      Level::kTrace, "[client_core] received shutdown signal while attempting to send mix message"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] OutQueueControl: Exiting"));
  // Giving up on a send because of a shutdown is normal, so no error line may appear.
  for (const auto& l : lines.lines())
    EXPECT_NE(l.level, Level::kError) << l.text;
  EXPECT_EQ(stats.count(K::CoverPacketSent), 0u);
}

// The token is never cancelled here. Losing the last sender of real messages is enough to end the
// task, even though cover could still be sent.
TEST_F(OutQueueTest, EndsWhenEveryProducerIsGone) {
  make(config());
  auto done = start();
  real_tx.reset();
  // The ending is checked directly and not through finish(), whose cancel would end the task
  // anyway and hide the reason.
  h.advance(200ms);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] OutQueueControl: Stopping since channel closed"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] OutQueueControl: Exiting"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::real_messages_control
