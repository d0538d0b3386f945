// The loop cover stream under virtual time with a seeded source: when its
// first packet leaves, the schedule catching up, the size draw, and its
// non-waiting offer to a full or closed input.
#include "mixnet/client_core/cover_traffic_stream/cover_traffic_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/log.h"
#include "mixnet/client_core/real_messages_control/out_queue.h"
#include "mixnet/client_core/real_messages_control/sending_fixture.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::client_core::cover_traffic_stream {
namespace {

using namespace std::chrono_literals;
using common::log::CapturedLines;
using common::log::Level;
using K = statistics::PacketStatisticsEvent::Kind;
using runtime::testing::Harness;

// A test that seeds a second generator with this value repeats the stream's draws, and so can work
// out the first deadline itself.
constexpr std::uint64_t kSeed = 23;

// Runs op until it finishes or the token is cancelled, whichever comes first. Both parameters are
// taken by value, so the coroutine's frame keeps them alive after the caller's temporaries are
// gone.
boost::asio::awaitable<void> until_cancelled(task::ShutdownToken token,
                                             boost::asio::awaitable<void> op) {
  auto bounded = token.run_until_cancelled(std::move(op));
  co_await std::move(bounded);
}

class CoverStreamTest : public ::testing::Test {
 protected:
  // Streams made in one test share the generator, the clock, the mix input and the statistics
  // capture, so counts and draws carry over from one stream to the next.
  LoopCoverTrafficStream make(sdk::Traffic traffic = {}, sdk::CoverTraffic cover = {}) {
    return LoopCoverTrafficStream(world.ack_key, 15ms, mix.sender(), world.own_address,
                                  world.accessor, traffic, cover, stats.sender(token), h.clock,
                                  rng);
  }

  CapturedLines lines;
  // Must stay above world, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  Harness h;
  // gtest builds a new fixture for each test, so every test starts at the first draw of the seed.
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  client_core::testing::SendingWorld world{h};
  client_core::testing::MixInputCapture mix;
  client_core::testing::StatsCapture stats;
  task::ShutdownToken token;
};

TEST_F(CoverStreamTest, FirstPacketFollowsOneDelayAfterStart) {
  // The mirror agrees with the stream only while the first delay is the stream's first draw from
  // rng. A draw added before it would shift the deadline and fail this test.
  crypto::ChaCha8Rng mirror = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  const auto first = real_messages_control::sample_poisson_delay(mirror, 200ms);
  // Keeps the step of first - 1ns above zero, so that the check just before the deadline has an
  // instant of its own.
  ASSERT_GT(first, 1ns);
  auto stream = make();
  auto task = LoopCoverTrafficStream::run(std::move(stream));
  auto done = h.start(until_cancelled(token, std::move(task)));
  EXPECT_TRUE(mix.drain().empty());  // nothing at start
  // Two steps pin the deadline to the nanosecond. With a delay of 80 ms, nothing may have left at
  // 79.999999 ms and one packet must have left at 80 ms.
  h.advance(first - 1ns);
  EXPECT_TRUE(mix.drain().empty());
  h.advance(1ns);
  auto packets = mix.drain();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(stats.count(K::CoverPacketSent), 1u);
  EXPECT_EQ(stats.packets().back().size, packets::PacketSize(packets::PacketSize::Regular).size());
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] next cover message!"));
  EXPECT_TRUE(lines.contains(Level::kTrace,
                             "[client_core] the next loop cover message will be put in a regular "
                             "packet"));
  EXPECT_FALSE(*done);  // only its token ends it
  // Cancelling only asks the task to stop; the executor has to run before done can change.
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

// Built ahead, the packet is ready when its deadline comes and leaves then; one
// built before the topology changed is not sent, the tick builds its own (and
// warns, as the topology it then finds is unusable).
TEST_F(CoverStreamTest, BuiltAheadLeavesAtItsDeadlineUnlessTheTopologyChanged) {
  crypto::ChaCha8Rng mirror = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  const auto first = real_messages_control::sample_poisson_delay(mirror, 200ms);
  auto stream = make();
  // Set before the stream is moved into run, after which the test has no hold on it.
  stream.build_ahead_on(h.ctx.get_executor());
  auto done = h.start(until_cancelled(token, LoopCoverTrafficStream::run(std::move(stream))));
  // The size is already traced though no time has passed and nothing has been sent, which shows
  // the build running ahead of the deadline.
  EXPECT_TRUE(lines.contains(Level::kTrace,
                             "[client_core] the next loop cover message will be put in a regular "
                             "packet"));
  EXPECT_TRUE(mix.drain().empty());
  h.advance(first);
  EXPECT_EQ(mix.drain().size(), 1u);
  EXPECT_EQ(stats.count(K::CoverPacketSent), 1u);

  // The second packet is built by now; the topology then goes.
  world.install(h, std::nullopt);
  // Ten seconds is fifty mean delays of 200 ms, so ticks surely fall due. Had the packet built
  // under the old topology been sent, the count below would be 2.
  h.advance(10s);
  EXPECT_TRUE(mix.drain().empty());
  EXPECT_EQ(stats.count(K::CoverPacketSent), 1u);
  bool warned = false;
  // Only the start of the line is compared, as the cause of the failure follows it.
  for (const auto& l : lines.lines())
    warned |= l.level == Level::kWarn &&
              l.text.starts_with("[client_core] We're not going to send any loop cover message");
  EXPECT_TRUE(warned);
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

TEST_F(CoverStreamTest, OverdueTicksComeBackToBack) {
  auto stream = make();
  // Puts the first deadline at the present moment, so the two seconds added next leave it overdue.
  stream.set_next_delay(0ns);
  // Moves the clock alone; the test itself polls the stream below.
  h.clock.advance(2s);
  auto waker = runtime::Waker::create();
  int due = 0;
  // Each deadline has to follow from the one before, not from the current time. Counted from now,
  // the second would already lie ahead and due would stop at 1. The cap of 1000 ends the loop if
  // the schedule never catches up.
  while (stream.poll_next(waker) && due < 1000)
    ++due;
  // A mean of 200 ms over 2 s leaves about ten deadlines behind; time stood still.
  EXPECT_GE(due, 3);
  EXPECT_LT(due, 1000);
  // The poll that found nothing due must leave a deadline still to come, or the stream would have
  // nothing to wait for.
  EXPECT_GT(stream.next_deadline(), h.clock.now());
}

TEST_F(CoverStreamTest, SizeDraw) {
  struct Case {
    std::optional<packets::PacketSize> secondary;
    double ratio;
    double low, high;  // share of primary sizes
  };
  // Without a secondary size the ratio has no effect. At 0.7 the bounds allow 1320 to 1480
  // primaries in 2000 draws, nearly four standard deviations (about 0.01 each) to either side.
  // Ratios 1.0 and 0.0 must hold without a single exception.
  const Case cases[] = {{std::nullopt, 0.7, 1.0, 1.0},
                        {packets::PacketSize::Extended16, 0.7, 0.66, 0.74},
                        {packets::PacketSize::Extended16, 1.0, 1.0, 1.0},
                        {packets::PacketSize::Extended16, 0.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    sdk::Traffic traffic;
    traffic.secondary_packet_size = c.secondary;
    sdk::CoverTraffic cover;
    cover.cover_primary_size_ratio = c.ratio;
    auto stream = make(traffic, cover);
    int primary = 0;
    constexpr int kDraws = 2000;
    for (int i = 0; i < kDraws; ++i) {
      const auto size = stream.loop_cover_message_size();
      primary += size == packets::PacketSize::Regular;
      if (size != packets::PacketSize::Regular) {
        EXPECT_EQ(size, *c.secondary);
      }
    }
    const double share = static_cast<double>(primary) / kDraws;
    EXPECT_GE(share, c.low) << c.ratio;
    EXPECT_LE(share, c.high) << c.ratio;
  }
}

// Holds the first draw inside until let go, and notes any two draws inside
// at once.
class GatedRng final : public crypto::Rng {
 public:
  // fetch_add returns the count before this call, so anything but 0 means another thread is
  // inside. The exchange lets just the first caller see false and wait at the gate; later ones
  // pass straight through, which is what makes an overlap visible.
  void fill(common::MutableByteSpan out) override {
    if (inside_.fetch_add(1) != 0)
      overlapped_ = true;
    if (!held_.exchange(true)) {
      entered_.set_value();
      gate_.wait();
    }
    std::ranges::fill(out, std::uint8_t{0x5a});
    // Comes after the bytes are written, so the whole draw counts as inside.
    inside_.fetch_sub(1);
  }
  // May be called once per object, since a promise hands out its future only once.
  void wait_entered() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }
  bool overlapped() const { return overlapped_; }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> overlapped_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
  // Initialised from release_, so it must be declared after it.
  std::shared_future<void> gate_ = release_.get_future().share();
};

// The stream draws on the link thread while the out-queue's view of the same
// source draws on another: the stream waits for that view's lock.
TEST_F(CoverStreamTest, DrawsTakeTheLockOfTheOutQueuesViewOfTheSource) {
  GatedRng source;
  sdk::Traffic traffic;
  traffic.secondary_packet_size = packets::PacketSize::Extended16;
  // Built directly, not through make(), because the gated source takes the place of the fixture's
  // generator.
  LoopCoverTrafficStream stream(world.ack_key, 15ms, mix.sender(), world.own_address,
                                world.accessor, traffic, {}, stats.sender(token), h.clock, source);
  real_messages_control::LockedRng queue_view(source);
  std::thread queue([&] { (void)queue_view.next_u64(); });
  // The queue thread must be held inside its draw before the second thread starts; otherwise the
  // cover draw could come first and be the one held.
  source.wait_entered();
  std::promise<void> drawn;
  std::thread cover([&] {
    (void)stream.loop_cover_message_size();
    drawn.set_value();
  });
  // An unlocked draw would be inside beside the held one by now.
  (void)drawn.get_future().wait_for(200ms);
  // Has to precede the joins: the queue thread waits at the gate, and the cover thread waits for
  // the lock it holds.
  source.release();
  queue.join();
  cover.join();
  EXPECT_FALSE(source.overlapped());
}

TEST_F(CoverStreamTest, AFullInputDropsThePacketAClosedOneWarns) {
  auto stream = make();
  // Fills the input to its capacity, so the next offer finds no free place.
  mix.fill_to(32);
  auto step = stream.on_new_message();
  h.start(std::move(step));
  EXPECT_EQ(mix.used(), 32u);
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] Failed to send cover message - channel full"));
  EXPECT_EQ(stats.count(K::CoverPacketSent), 0u);

  // One place is freed, so the same call now succeeds: use goes from 31 back to 32 and the sent
  // count from 0 to 1.
  mix.take(1);
  auto next = stream.on_new_message();
  h.start(std::move(next));
  EXPECT_EQ(mix.used(), 32u);
  EXPECT_EQ(stats.count(K::CoverPacketSent), 1u);

  // The count below stays at 1, as a packet is counted only once the input has accepted it.
  mix.close();
  auto last = stream.on_new_message();
  h.start(std::move(last));
  EXPECT_TRUE(lines.contains(Level::kWarn, "[client_core] Failed to send cover message - channel closed"));
  EXPECT_EQ(stats.count(K::CoverPacketSent), 1u);
}

TEST_F(CoverStreamTest, UnusableTopologySkipsTheTick) {
  world.install(h, std::nullopt);
  auto stream = make();
  auto step = stream.on_new_message();
  h.start(std::move(step));
  EXPECT_EQ(mix.used(), 0u);
  bool warned = false;
  for (const auto& l : lines.lines())
    warned |= l.level == Level::kWarn &&
              l.text.starts_with("[client_core] We're not going to send any loop cover message "
                                 "this time, as the current topology seem to be invalid - ");
  EXPECT_TRUE(warned);
}

TEST_F(CoverStreamTest, RunRefusesADisabledStream) {
  sdk::CoverTraffic cover;
  cover.disable_loop_cover_stream = true;
  // Creating the coroutine runs none of its body. The refusal therefore appears when the harness
  // starts it, and only that call is expected to throw.
  auto task = LoopCoverTrafficStream::run(make({}, cover));
  EXPECT_THROW(h.start(std::move(task)), runtime::Panic);
}

TEST_F(CoverStreamTest, StartSpawnsTheNamedTaskThatEndsWithTheToken) {
  task::ShutdownToken root;
  runtime::TaskTracker tasks;
  task::ShutdownTracker tracker(h.ctx.get_executor(), root, tasks);
  start_cover_traffic_stream(sdk::DebugConfig::defaults(), world.ack_key, world.own_address,
                             world.accessor, mix.sender(), stats.sender(root), tracker, h.clock,
                             rng);
  EXPECT_TRUE(lines.contains(Level::kInfo, "[client_core] Starting loop cover traffic stream..."));
  EXPECT_TRUE(lines.contains(
      Level::kTrace, "[task] attempting to spawn task CoverTrafficStream (with top-level cancellation)"));
  h.settle();
  EXPECT_EQ(tasks.len(), 1u);
  // Ten mean delays of 200 ms, enough for at least one packet to leave.
  h.advance(2s);
  EXPECT_GT(stats.count(K::CoverPacketSent), 0u);
  // The tracked task must end through the root token alone; the count of tasks falls from 1 to 0
  // once the executor has run.
  root.cancel();
  h.settle();
  EXPECT_EQ(tasks.len(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::cover_traffic_stream
