// The action controller under virtual time: scripted action sequences against
// the pending map, its timers and the retransmission channel; the time-out
// arithmetic; the loop's source order and its two exits.
#include "mixnet/client_core/real_messages_control/action_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/log.h"
#include "mixnet/client_core/fixtures.h"
#include "runtime/harness.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

using namespace std::chrono_literals;
using common::log::CapturedLines;
using common::log::Level;
using runtime::testing::Harness;

// Each fragment is number 1 of 1 in its set, so the set id alone tells records apart and
// `id(set_id)` names the same fragment. The payload plays no part in what is checked here.
packets::Fragment fragment(std::int32_t set_id) {
  const common::Bytes payload(8, 0xAB);
  return *packets::Fragment::try_new(payload, set_id, 1, 1, std::nullopt, std::nullopt, 1611);
}

// The delay is in nanoseconds and is not yet the time-out: the controller scales it and adds a
// fixed wait, so a record made with 100'000'000 times out after 1650 ms. The closing
// `std::nullopt` leaves the record without a retransmission limit of its own.
PendingAcknowledgement pending(std::int32_t set_id, std::uint64_t delay_ns) {
  return PendingAcknowledgement::new_known(
      fragment(set_id), delay_ns,
      std::make_shared<const packets::Recipient>(client_core::testing::recipient(3)),
      std::nullopt);
}

// Built with push_back: GCC 12 mis-copies a braced list of these temporaries.
std::vector<PendingAcknowledgement> one(std::int32_t set_id, std::uint64_t delay_ns) {
  std::vector<PendingAcknowledgement> out;
  out.push_back(pending(set_id, delay_ns));
  return out;
}

// Must agree with the fragment number used in `fragment()`, since the controller finds records by
// this pair. It is also what the log lines print: set 7 appears as "7 @ 1".
packets::FragmentIdentifier id(std::int32_t set_id) {
  return packets::FragmentIdentifier{set_id, 1};
}

// Tests use this fixture in two ways. Some hand the controller to its loop with `start()` and then
// see it only through the two channels and the log; others build a second controller locally and
// call its methods one by one, so that a record can be inspected between steps.
class ActionControllerTest : public ::testing::Test {
 protected:
  // Each channel is split: the fixture keeps the action sender and the request receiver, the
  // controller gets the opposite ends. The controller measures time by the harness clock, so
  // nothing expires unless a test moves that clock.
  ActionControllerTest() {
    auto [atx, arx] = action_channel();
    auto [rtx, rrx] = retransmission_channel();
    actions.emplace(std::move(atx));
    requests.emplace(std::move(rrx));
    controller.emplace(ActionConfig{}, std::move(rtx), std::move(arx), h.clock);
  }

  // The loop owns the controller once started; tests watch it through the channels.
  std::shared_ptr<bool> start() {
    // Moves the controller out of the optional, so it can be started once per `emplace` and must
    // not be used through `controller` afterwards. The flag turns true when the loop's coroutine
    // has ended.
    return h.start(ActionController::run(std::move(*controller), token));
  }
  // Settling before returning lets a running loop act on the message, so effects can be checked on
  // the next line. A failed ASSERT here leaves only this helper, not the calling test.
  void send(Action a) {
    ASSERT_TRUE(actions->try_send(std::move(a)));
    h.settle();
  }
  // The timed-out records handed over so far, upgraded where still alive.
  std::vector<std::shared_ptr<PendingAcknowledgement>> take_requests() {
    // Locking happens at the time of reading, so a null entry stands for a request whose record
    // was removed or replaced while it waited. The returned pointers are strong: holding them over
    // later actions would keep a record alive that the controller has dropped.
    std::vector<std::shared_ptr<PendingAcknowledgement>> out;
    while (auto r = requests->try_recv())
      out.push_back(r->lock());
    return out;
  }

  // Declared first, so capturing is already on when the controller is built and started.
  CapturedLines lines;
  // Comes before `controller`, which is built on this harness's clock and so is destroyed ahead of
  // it.
  Harness h;
  task::ShutdownToken token;
  std::optional<ActionSender> actions;
  std::optional<RetransmissionRequestReceiver> requests;
  std::optional<ActionController> controller;
};

// One scripted step: an action, or time passing; and the line it must log.
struct Step {
  enum Op { kInsert, kRemove, kStart, kUpdate, kAdvance } op;
  std::int32_t set_id = 1;
  std::uint64_t value = 0;  // insert/update: delay in ns; advance: ms
  Level level = Level::kTrace;
  std::string line = {};  // empty: nothing checked
};

// The two counts are checked once, after the last step. Their difference is the number of requests
// voided while waiting, as in the update script: two handed over, one still alive.
struct Script {
  const char* name;
  std::vector<Step> steps;
  // Timed-out records handed to the retransmission channel; how many of them
  // were still alive when read.
  std::size_t requests;
  std::size_t live_requests;
};

// All first timers here run on a delay of 0, hence 0 * 1.5 + 1500 ms = 1500 ms. In the
// second-start script the first deadline is 1500 ms, but the restart at 1000 ms moves it to 2500
// ms, so the pauses ending at 2000 and 7000 ms yield one request. In the update script the new
// delay of 1 s gives 1500 + 1500 = 3000 ms, reached by 2999 + 1.
TEST_F(ActionControllerTest, ScriptedSequences) {
  const std::vector<Script> scripts = {
      {"ack before the packet left, then its sent notification",
       {{Step::kInsert, 1, 0, Level::kTrace, "[client_core] 1 @ 1 is inserted"},
        {Step::kRemove, 1, 0, Level::kDebug,
         "[client_core] Tried to REMOVE pending ack without TIMER active - 1 @ 1"},
        {Step::kStart, 1, 0, Level::kDebug,
         "[client_core] Tried to START TIMER on pending ack that is already gone! - 1 @ 1"},
        {Step::kAdvance, 1, 5000}},
       0, 0},
      {"ack while timing cancels the timer",
       {{Step::kInsert, 1, 0}, {Step::kStart, 1}, {Step::kAdvance, 1, 1000},
        {Step::kRemove, 1, 0, Level::kTrace, "[client_core] 1 @ 1 is getting removed"},
        {Step::kAdvance, 1, 5000}},
       0, 0},
      {"ack while the request waits in the retransmission channel voids it",
       {{Step::kInsert, 1, 0}, {Step::kStart, 1},
        {Step::kAdvance, 1, 1500, Level::kTrace, "[client_core] 1 @ 1 has expired"},
        {Step::kRemove, 1, 0, Level::kDebug,
         "[client_core] Tried to REMOVE pending ack without TIMER active - 1 @ 1"}},
       1, 0},
      {"a second start replaces the running timer",
       {{Step::kInsert, 1, 0}, {Step::kStart, 1}, {Step::kAdvance, 1, 1000}, {Step::kStart, 1},
        {Step::kAdvance, 1, 1000}, {Step::kAdvance, 1, 5000}},
       1, 1},
      {"a duplicate insert logs, replaces the record and cancels its timer",
       {{Step::kInsert, 1, 0}, {Step::kStart, 1},
        {Step::kInsert, 1, 0, Level::kError,
         "[client_core] Tried to insert duplicate pending ack! This should not be possible!"},
        {Step::kAdvance, 1, 5000}},
       0, 0},
      {"update and start after an expiry time the new delay",
       {{Step::kInsert, 1, 0}, {Step::kStart, 1}, {Step::kAdvance, 1, 1500},
        {Step::kUpdate, 1, 1'000'000'000, Level::kTrace, "[client_core] 1 @ 1 is updating its delay"},
        {Step::kStart, 1}, {Step::kAdvance, 1, 2999}, {Step::kAdvance, 1, 1}},
       2, 1},
      {"requests for identifiers never inserted",
       {{Step::kRemove, 7, 0, Level::kDebug,
         "[client_core] Tried to REMOVE pending ack that is already gone! - 7 @ 1"},
        {Step::kUpdate, 7, 5, Level::kDebug,
         "[client_core] Tried to UPDATE TIMER on pending ack that is already gone! - 7 @ 1"},
        {Step::kStart, 7, 0, Level::kDebug,
         "[client_core] Tried to START TIMER on pending ack that is already gone! - 7 @ 1"}},
       0, 0},
  };

  // The loop takes over its controller for good, so no state, timer or queued request can pass
  // from one script to the next.
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // A fresh controller for each script.
    auto [atx, arx] = action_channel();
    auto [rtx, rrx] = retransmission_channel();
    actions.emplace(std::move(atx));
    requests.emplace(std::move(rrx));
    controller.emplace(ActionConfig{}, std::move(rtx), std::move(arx), h.clock);
    // One token per script: a cancelled token could not serve the next loop, and the fixture's own
    // token stays untouched.
    task::ShutdownToken script_token;
    auto done = h.start(ActionController::run(std::move(*controller), script_token));
    // A fresh capture keeps an equal line of an earlier script from satisfying this one. Within a
    // script the lines add up, so a check also sees what earlier steps logged.
    CapturedLines script_lines;

    std::size_t requests = 0;
    std::size_t live = 0;
    for (const Step& step : script.steps) {
      switch (step.op) {
        case Step::kInsert:
          send(Action::new_insert(one(step.set_id, step.value)));
          break;
        case Step::kRemove:
          send(Action::new_remove(id(step.set_id)));
          break;
        case Step::kStart:
          send(Action::new_start_timer(id(step.set_id)));
          break;
        case Step::kUpdate:
          send(Action::new_update_pending_ack(id(step.set_id), step.value));
          break;
        // Moves the clock and lets the loop run, so a timer that falls due within the step has
        // fired before the line is checked.
        case Step::kAdvance:
          h.advance(std::chrono::milliseconds(step.value));
          break;
      }
      if (!step.line.empty()) {
        EXPECT_TRUE(script_lines.contains(step.level, step.line)) << step.line;
      }
    }
    // The listener reads only now: a record removed or replaced meanwhile is void.
    for (auto& r : take_requests()) {
      ++requests;
      // Adds 1 for a record that could still be locked and 0 for a voided one.
      live += r != nullptr;
    }
    EXPECT_EQ(requests, script.requests);
    EXPECT_EQ(live, script.live_requests);
    // Ends this loop before the next round replaces the channel ends it works with. The flag also
    // proves that timers or records left over do not hold up the exit.
    script_token.cancel();
    h.settle();
    EXPECT_TRUE(*done);
  }
}

// The delay is multiplied first and the product brought into the unsigned 64-bit range, then the
// addition is made, stopping at the largest duration. For 200'000'000 ns that is 300 ms + 1500 ms
// = 1800 ms.
TEST(AckTimeoutTest, SaturatingArithmetic) {
  constexpr auto kMax = runtime::Duration::max();
  struct Case {
    std::uint64_t delay;
    double multiplier;
    runtime::Duration addition;
    runtime::Duration expected;
  };
  // Both edges of each step are covered. A negative or NaN product counts as 0, so the addition
  // alone remains. Half of the u64 maximum still fits as a product, yet adding 1500 ms must give
  // the maximum and not wrap round. Infinity reaches the maximum even with nothing to add.
  const Case cases[] = {
      {0, 1.5, 1500ms, 1500ms},
      {100'000'000, 1.5, 1500ms, 1650ms},
      {200'000'000, 1.5, 1500ms, 1800ms},
      {1'000, -2.0, 1500ms, 1500ms},                         // negative product gives 0
      {1'000, std::nan(""), 1500ms, 1500ms},                 // NaN gives 0
      {std::numeric_limits<std::uint64_t>::max(), 1.5, 1500ms, kMax},  // beyond u64
      {std::numeric_limits<std::uint64_t>::max() / 2, 1.0, 1500ms, kMax},
      {1'000, std::numeric_limits<double>::infinity(), 0ms, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    EXPECT_EQ(ack_timeout(c.delay, ActionConfig{c.multiplier, c.addition}), c.expected);
  }
}

// The three figures end to end: the loop parks on an empty timer queue, wakes
// for the timer and fires it exactly at its deadline.
TEST_F(ActionControllerTest, TimersFireAtDelayTimesOnePointFivePlusOnePointFiveSeconds) {
  auto done = start();
  const std::pair<std::int32_t, std::uint64_t> records[] = {
      {1, 0}, {2, 100'000'000}, {3, 200'000'000}};
  std::vector<PendingAcknowledgement> batch;
  for (auto [set, delay] : records)
    batch.push_back(pending(set, delay));
  send(Action::new_insert(std::move(batch)));
  h.advance(10s);  // no timer starts on insert
  EXPECT_TRUE(take_requests().empty());

  for (auto [set, delay] : records)
    send(Action::new_start_timer(id(set)));
  // Deadlines count from the start of the timers, which all start at the same virtual moment; the
  // 10 s spent before that do not shorten them.
  const std::pair<runtime::Duration, std::int32_t> due[] = {
      {1500ms, 1}, {1650ms, 2}, {1800ms, 3}};
  runtime::Duration elapsed = 0ms;
  for (auto [at, set] : due) {
    // Stops one nanosecond short of the deadline. `elapsed` makes the step relative: for the
    // second record 1650 - 1500 = 150 ms, less 1 ns, after which the last nanosecond must bring
    // exactly one request.
    h.advance(at - elapsed - 1ns);
    EXPECT_TRUE(take_requests().empty()) << set;
    h.advance(1ns);
    auto got = take_requests();
    ASSERT_EQ(got.size(), 1u) << set;
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->inner_fragment_identifier(), id(set));
    elapsed = at;
  }
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

// Drives a local controller without its loop, so the order of expiry, update and inspection is set
// by the test alone.
TEST_F(ActionControllerTest, UpdateReplacesTheRecordAndLeavesItWithoutTimer) {
  auto [rtx, rrx] = retransmission_channel();
  auto [atx, arx] = action_channel();
  ActionController c(ActionConfig{}, std::move(rtx), std::move(arx), h.clock);
  c.process_action(Action::new_insert(one(4, 10)));
  c.process_action(Action::new_start_timer(id(4)));
  // Kept weak on purpose: a strong pointer would itself keep the old record alive and the
  // `expired()` check below could not succeed.
  std::weak_ptr<const PendingAcknowledgement> before = c.pending(id(4));
  EXPECT_TRUE(c.has_timer(id(4)));

  // Moves only the clock. With no loop running for this controller, the expiry has to be called by
  // hand next.
  h.clock.advance(2s);
  c.handle_expired_ack_timer(id(4));  // as the loop would
  EXPECT_FALSE(c.has_timer(id(4)));
  c.process_action(Action::new_update_pending_ack(id(4), 500));
  auto after = c.pending(id(4));
  ASSERT_TRUE(after);
  // The update carries the record over with the new delay and one more retransmission counted, 0
  // to 1. It starts no timer; that takes a separate start action for the resent packet.
  EXPECT_EQ(after->delay, 500u);
  EXPECT_EQ(after->retransmissions, 1u);
  EXPECT_FALSE(c.has_timer(id(4)));
  // The old record is gone, and with it the request still in the channel.
  EXPECT_TRUE(before.expired());
  // Two layers to tell apart: the request itself is still queued, so the receive succeeds, but the
  // weak pointer inside it leads nowhere.
  auto queued = rrx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_FALSE(queued->lock());
}

// Covers the two mismatches in turn: no record at all, then a record whose timer was never
// started. Neither queues a request, and the second leaves its record in the map.
TEST_F(ActionControllerTest, ExpiryWithoutTimerOrEntryOnlyLogs) {
  auto [rtx, rrx] = retransmission_channel();
  auto [atx, arx] = action_channel();
  ActionController c(ActionConfig{}, std::move(rtx), std::move(arx), h.clock);
  c.handle_expired_ack_timer(id(9));
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] An already removed pending ack has expired"));
  c.process_action(Action::new_insert(one(9, 0)));
  c.handle_expired_ack_timer(id(9));
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] Ack expired before it was even scheduled!"));
  EXPECT_TRUE(c.is_pending(id(9)));
  EXPECT_FALSE(rrx.try_recv());
}

TEST_F(ActionControllerTest, AnActionReadyWithAnExpiryGoesFirst) {
  auto done = start();
  send(Action::new_insert(one(5, 0)));
  send(Action::new_start_timer(id(5)));
  // Time passes the deadline while the loop is not running; then the ack arrives.
  h.clock.advance(2s);
  // Queued while the 1500 ms deadline is already 500 ms past, so the loop finds both sources ready
  // when it next runs. Taking the action first spares a needless retransmission: removing the
  // record cancels the timer before its expiry is looked at.
  ASSERT_TRUE(actions->try_send(Action::new_remove(id(5))));
  h.settle();
  EXPECT_TRUE(take_requests().empty());
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] 5 @ 1 is getting removed"));
  EXPECT_FALSE(lines.contains(Level::kTrace, "[client_core] 5 @ 1 has expired"));
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

TEST_F(ActionControllerTest, ShutdownEndsTheLoopWithoutActingOnWhatIsPending) {
  auto done = start();
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] Started ActionController with graceful shutdown support"));
  send(Action::new_insert(one(6, 0)));
  send(Action::new_start_timer(id(6)));
  // Cancelled before the loop gets to run again, so the shutdown and the remove queued next are
  // both ready at once. The missing removal line shows that shutdown is looked at first.
  token.cancel();
  ASSERT_TRUE(actions->try_send(Action::new_remove(id(6))));
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] ActionController: Received shutdown"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] ActionController: Exiting"));
  EXPECT_FALSE(lines.contains(Level::kTrace, "[client_core] 6 @ 1 is getting removed"));
  // Goes well beyond the 1500 ms deadline: the running timer must have ended with the loop.
  h.advance(5s);
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(ActionControllerTest, EndsWhenEverySenderIsGone) {
  auto done = start();
  // This is the only action sender, since the constructor moved it here, so dropping it closes the
  // channel. The exit has its own trace line but shares the final "Exiting" line with shutdown.
  actions.reset();
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(
      Level::kTrace, "[client_core] ActionController: Stopping since incoming actions channel closed"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] ActionController: Exiting"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::real_messages_control
