// The refresh step, the refresher task's beat, the start-up waits and the
// start-up sequence, under virtual time with a scripted provider.
#include "mixnet/client_core/topology_control/refresher.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "common/log.h"
#include "mixnet/client_core/duration_debug.h"
#include "runtime/harness.h"
#include "runtime/time.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::topology_control {
namespace {

using namespace std::chrono_literals;
using runtime::testing::Harness;
using tolvenmark::testing::topology::FixtureRole;
using tolvenmark::testing::topology::FixtureTopology;
using tolvenmark::testing::topology::FixtureTopologyBuilder;
using Kind = ZelTopologyError::Kind;

// Answers from a script (none once it runs out); each answer may take time.
class ScriptedProvider final : public TopologyProvider {
 public:
  // One scripted answer: an empty topology stands for a failed fetch, and takes is how long the
  // fetch lasts in virtual time.
  struct Step {
    std::optional<ZelTopology> topology;
    runtime::Duration takes = 0s;
  };
  // Held jointly by the test and the provider. The provider itself moves into the refresher, so
  // this is how a test adds answers later and reads the call times.
  struct Shared {
    std::deque<Step> script;
    std::vector<runtime::Instant> calls;
  };

  ScriptedProvider(runtime::Clock& clock, std::shared_ptr<Shared> shared)
      : clock_(&clock), shared_(std::move(shared)) {}

  boost::asio::awaitable<std::optional<ZelTopology>> get_new_topology() override {
    // The time is noted before any sleep, so a fetch that a deadline cuts off still counts as a
    // call.
    shared_->calls.push_back(clock_->now());
    if (shared_->script.empty())
      co_return std::nullopt;
    // The step leaves the queue before the sleep. An abandoned fetch has therefore used up its
    // answer, and no reference into the deque is held while the coroutine is suspended.
    Step step = std::move(shared_->script.front());
    shared_->script.pop_front();
    // A step without a duration does not suspend, which lets now() complete it with the clock
    // standing still.
    if (step.takes > 0s)
      co_await runtime::sleep(*clock_, step.takes);
    co_return std::move(step.topology);
  }

 private:
  runtime::Clock* clock_;
  std::shared_ptr<Shared> shared_;
};

// Refreshers made here share one script, one accessor and the harness clock. A test that builds a
// second refresher carries on with whatever script, call times and topology the first one left.
class RefresherTest : public ::testing::Test {
 protected:
  RefresherTest() : fixture_(FixtureTopologyBuilder().build()) {}

  // The refresher writes through accessor_, which is also what installed() reads, so its effects
  // can be seen from outside.
  std::unique_ptr<TopologyRefresher> refresher(runtime::Duration interval = 300s) {
    return std::make_unique<TopologyRefresher>(
        std::make_unique<ScriptedProvider>(h_.clock, shared_), accessor_, interval, h_.clock);
  }
  void script(std::optional<ZelTopology> t, runtime::Duration takes = 0s) {
    shared_->script.push_back({std::move(t), takes});
  }
  // Runs one coroutine to its end without moving time.
  template <typename T>
  T now(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    auto done = h_.start(
        [](boost::asio::awaitable<T> op, std::optional<T>* out) -> boost::asio::awaitable<void> {
          out->emplace(co_await std::move(op));
        }(std::move(op), &out));
    EXPECT_TRUE(*done);
    return std::move(*out);
  }
  // The temporary permit is released at the end of the statement, so the check does not hold up a
  // later refresh.
  bool installed() { return !now(accessor_.get_read_permit())->topology().is_empty(); }
  std::vector<runtime::Duration> call_offsets(runtime::Instant start) const {
    std::vector<runtime::Duration> out;
    for (auto at : shared_->calls)
      out.push_back(at - start);
    return out;
  }

  Harness h_;
  FixtureTopology fixture_;
  TopologyAccessor accessor_{true};
  std::shared_ptr<ScriptedProvider::Shared> shared_ = std::make_shared<ScriptedProvider::Shared>();
};

TEST_F(RefresherTest, TenFailuresKeepTheTopologyAndTheEleventhClearsIt) {
  auto r = refresher();
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kWarn);
  script(fixture_.topology());
  // These five failures come before a success. If the count were a total and not a run, the
  // topology would be cleared during the next ten failures.
  for (int i = 0; i < 5; ++i)
    script(std::nullopt);
  script(fixture_.topology());  // resets the count
  for (int i = 0; i < 11; ++i)
    script(std::nullopt);
  script(fixture_.topology());

  // Runs one refresh and expects it to end at once. A fatal assertion in here leaves the lambda
  // but not the test.
  auto step = [&] {
    auto done = h_.start(r->try_refresh());
    ASSERT_TRUE(*done);
  };
  step();
  EXPECT_TRUE(installed());
  for (int i = 0; i < 5; ++i)
    step();
  EXPECT_EQ(r->consecutive_failures(), 5u);
  step();
  EXPECT_EQ(r->consecutive_failures(), 0u);
  for (int i = 0; i < 10; ++i) {
    step();
    EXPECT_TRUE(installed()) << "failure " << i + 1;
  }
  EXPECT_TRUE(lines.contains(common::log::Level::kWarn,
                             "[topology] we're going to keep on using the old topology for this "
                             "iteration"));
  step();  // the eleventh in a row
  // Ten failures were tolerated with the old topology in place. The eleventh clears it and leaves
  // the counter at ten, so the counter does not grow past the limit.
  EXPECT_FALSE(installed());
  EXPECT_EQ(r->consecutive_failures(), 10u);
  // After clearing, one good answer is enough to install a topology again and set the count back
  // to zero.
  step();
  EXPECT_TRUE(installed());
  EXPECT_EQ(r->consecutive_failures(), 0u);
}

TEST_F(RefresherTest, TaskRefreshesOnAFixedBeatAndCatchesUp) {
  auto r = refresher();
  script(fixture_.topology());        // at 300 s
  script(fixture_.topology(), 750s);  // at 600 s, lasting 2.5 periods
  script(fixture_.topology());        // tick of 900 s, at once
  script(fixture_.topology());        // tick of 1,200 s, at once
  script(fixture_.topology());        // 1,500 s, on time
  const auto start = h_.clock.now();
  auto done = h_.start(r->run());
  EXPECT_TRUE(shared_->calls.empty());  // no refresh at the start
  // One second short of the first beat nothing may have been fetched; the next second brings the
  // first refresh.
  h_.advance(299s);
  EXPECT_TRUE(shared_->calls.empty());
  h_.advance(1s);
  h_.advance(1300s);
  // The refresh begun at 600 s ends at 1350 s, past the ticks of 900 s and 1200 s. Both are made
  // up for right then, hence 1350 s twice. The next call comes at 1500 s, still on the original
  // grid, and not at 1650 s, one interval after the late ones.
  EXPECT_EQ(call_offsets(start), (std::vector<runtime::Duration>{300s, 600s, 1350s, 1350s, 1500s}));
  EXPECT_FALSE(*done);
}

TEST_F(RefresherTest, WaitForNetworkReturnsAtOnceWhenRoutable) {
  auto r = refresher();
  script(fixture_.topology());
  const auto start = h_.clock.now();
  auto got = now(r->wait_for_initial_network(4200s));
  EXPECT_TRUE(got.has_value());
  // The first attempt comes before any pause, so a good answer costs no virtual time, however
  // large the limit is.
  EXPECT_EQ(h_.clock.now(), start);
}

TEST_F(RefresherTest, WaitsTimeOut) {
  {
    // Unroutable answers with a pause of one interval between them.
    auto r = refresher(100s);
    // More answers than the wait can use, so the deadline ends it and not an exhausted script.
    for (int i = 0; i < 10; ++i)
      script(std::nullopt, 10s);
    common::log::CapturedLines lines;
    // The outer optional tells a wait that has not finished from one that finished with an error.
    std::optional<std::expected<void, ZelTopologyError>> got;
    auto done = h_.start([](TopologyRefresher* r, auto* got) -> boost::asio::awaitable<void> {
      got->emplace(co_await r->wait_for_initial_network(225s));
    }(r.get(), &got));
    const auto start = h_.clock.now();
    // The step of 5 s divides 225 s, so the clock stops exactly at the deadline. Steps of 10 s
    // would end at 230 s and break the elapsed-time check.
    while (!*done)
      h_.advance(5s);
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind, Kind::TimedOutWaitingForTopology);
    // Steps at 0 and 110 s, each followed by a pause; the third, from 220 s, is
    // cut off by the deadline.
    EXPECT_EQ(h_.clock.now() - start, 225s);
    EXPECT_EQ(shared_->calls.size(), 3u);
    EXPECT_TRUE(lines.contains(
        common::log::Level::kInfo,
        "[topology] going to wait for at most 225s for initial network to become online"));
  }
  {
    // The first wait used three of its ten answers. The other seven failures would otherwise be
    // handed to the next refresher before its own answer.
    shared_->calls.clear();
    shared_->script.clear();
    auto r = refresher();
    script(fixture_.topology(), 60s);  // slower than the limit
    const auto& gateway = fixture_.gateway(0);
    common::log::CapturedLines lines;
    std::optional<std::expected<void, ZelTopologyError>> got;
    auto done = h_.start([](TopologyRefresher* r, const packets::ed25519::PublicKey* g,
                            auto* got) -> boost::asio::awaitable<void> {
      got->emplace(co_await r->wait_for_gateway(*g, 30s));
    }(r.get(), &gateway, &got));
    // At 30 s the fetch is halfway through its 60 s. The wait has to end here with the gateway's
    // own error kind and not wait for the fetch.
    h_.advance(30s);
    ASSERT_TRUE(*done);
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind, Kind::TimedOutWaitingForGateway);
    EXPECT_EQ(got->error().message(),
              fmt::format("timed out while waiting for gateway '{}' to come online",
                          gateway.to_base58_string()));
    EXPECT_FALSE(installed());  // the abandoned step installed nothing
    EXPECT_TRUE(lines.contains(common::log::Level::kInfo,
                               fmt::format("[topology] going to wait for at most 30s for gateway "
                                           "'{}' to come online",
                                           gateway.to_base58_string())));
  }
}

// Seconds are the largest unit, so 4200 s is not turned into minutes. Trailing zeros go, as in
// 1.5s, but all nine decimals stay when the last one counts, and zero is written in nanoseconds.
TEST(DurationDebugTest, LargestWholeUnitWithExactDecimals) {
  const std::pair<runtime::Duration, const char*> cases[] = {
      {4200s, "4200s"},       {1500ms, "1.5s"},        {300ms, "300ms"},
      {1001us, "1.001ms"},    {1ns, "1ns"},            {0ns, "0ns"},
      {2500ns, "2.5µs"},      {1000000001ns, "1.000000001s"},
  };
  for (const auto& [d, text] : cases)
    EXPECT_EQ(duration_debug(d), text);
}

TEST_F(RefresherTest, StartUp) {
  // The tracker runs on the harness executor, so the task it starts follows the same virtual time
  // as the rest.
  task::ShutdownTracker tracker(h_.ctx.get_executor(), task::ShutdownToken(),
                                runtime::TaskTracker());
  sdk::Topology config;
  {
    // Both waits off and nothing from the directory: fails at the routability check.
    common::log::CapturedLines lines;
    common::log::init(common::log::Level::kError);
    auto got = now(start_topology_refresher(std::make_unique<ScriptedProvider>(h_.clock, shared_),
                                            config, accessor_, fixture_.gateway(0), false, false,
                                            tracker, h_.clock));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "the current network topology seem to be insufficient to route any packets "
              "through:\n\tone (or more) of mixing layers does not have any valid nodes available");
    EXPECT_TRUE(lines.contains(
        common::log::Level::kError,
        "[topology] The current network topology seem to be insufficient to route any packets "
        "through - check if enough nodes and a gateway are online - source: one (or more) of "
        "mixing layers does not have any valid nodes available"));
    // The script is empty, so this one call found nothing. Even with both waits off, start-up
    // makes one refresh before it checks the topology.
    EXPECT_EQ(shared_->calls.size(), 1u);
  }
  {
    // A gateway the topology does not have.
    script(FixtureTopologyBuilder(9).build().topology());
    auto got = now(start_topology_refresher(std::make_unique<ScriptedProvider>(h_.clock, shared_),
                                            config, accessor_, fixture_.gateway(0), false, false,
                                            tracker, h_.clock));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("no node with identity"), std::string::npos);
  }
  {
    // Success: the task refreshes one interval later and stops with the token.
    shared_->calls.clear();
    // One answer serves start-up, the other the first beat of the background task.
    script(fixture_.topology());
    script(fixture_.topology());
    auto got = now(start_topology_refresher(std::make_unique<ScriptedProvider>(h_.clock, shared_),
                                            config, accessor_, fixture_.gateway(0), true, true,
                                            tracker, h_.clock));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Both waits are on, yet there was one fetch: the topology it brought satisfied the waits and
    // the checks together.
    EXPECT_EQ(shared_->calls.size(), 1u);
    h_.advance(300s);
    EXPECT_EQ(shared_->calls.size(), 2u);
    // Shutdown has to finish without the clock moving, so the sleeping task must wake for the
    // token and not at its next beat. Two more intervals then pass without another call.
    auto stopped = h_.start(tracker.shutdown());
    EXPECT_TRUE(*stopped);
    h_.advance(600s);
    EXPECT_EQ(shared_->calls.size(), 2u);
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::topology_control
