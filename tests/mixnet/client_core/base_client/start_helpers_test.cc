// Event control with and without an application sender, and the reply storage
// set-up: its cutoff, the loaded thresholds and the flush task's lifetime.
#include "mixnet/client_core/base_client/start_helpers.h"

#include <gtest/gtest.h>

#include "mixnet/client_core/base_client/ephemeral.h"
#include "runtime/harness.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

using runtime::testing::Harness;
namespace models = directory_api::models;

// Starts each helper on a harness executor with a fresh shutdown token and tracker, and reads the
// tracker's task count to learn what the helper spawned and whether it has ended. The event
// control, reply storage and bandwidth controller tests share one sequence: start, let the
// executor run, count, then cancel the token or close the channel, settle and count again. The
// cutoff test needs no executor and checks time arithmetic against a fixed rotation.
TEST(EventControlTest, ForwardsWithASenderDiscardsWithoutAndEndsOnTokenOrClose) {
  struct Case {
    const char* name;
    bool with_sender;
    bool end_by_close;  // else by the token
  };
  for (const Case& c : {Case{"forward, token", true, false}, Case{"forward, close", true, true},
                        Case{"discard, token", false, false}, Case{"discard, close", false, true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    task::ShutdownToken token;
    task::ShutdownTracker tracker(h.ctx.get_executor(), token, runtime::TaskTracker());
    auto [core_tx, core_rx] = runtime::unbounded_channel<MixnetClientEvent>();
    auto [app_tx, app_rx] = runtime::unbounded_channel<MixnetClientEvent>();
    // Left empty, the optional selects the discarding mode. The app channel exists in both modes,
    // so the same drain below can prove that nothing arrived.
    std::optional<EventSender> event_tx;
    if (c.with_sender)
      event_tx.emplace(app_tx);
    start_event_control(std::move(event_tx), std::move(core_rx), tracker);
    h.settle();
    EXPECT_EQ(tracker.task_tracker().len(), 1u);

    ASSERT_TRUE(core_tx.try_send(MixnetClientEvent::GatewayDead));
    ASSERT_TRUE(core_tx.try_send(MixnetClientEvent::GatewayDead));
    h.settle();
    int forwarded = 0;
    // Drains until the channel is empty: two events went in, so forwarding must yield 2 and
    // discarding 0.
    while (app_rx.try_recv())
      ++forwarded;
    EXPECT_EQ(forwarded, c.with_sender ? 2 : 0);
    EXPECT_EQ(tracker.task_tracker().len(), 1u) << "still running while the channel is open";

    if (c.end_by_close) {
      // Moving the sender into a block-local destroys it at the closing brace. That closes the
      // channel while the token is still uncancelled, so the task can end for that reason alone.
      auto gone = std::move(core_tx);
    } else {
      token.cancel();
    }
    h.settle();
    EXPECT_EQ(tracker.task_tracker().len(), 0u);
  }
}

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
models::OffsetDateTime at(const char* text) {
  return *models::parse_rfc3339(text);
}

TEST(ReplyStorageCutoffTest, IsOneEpochBeforeTheCurrentRotationWithNanosecondBorrow) {
  // 1.5 h epochs, 4 per rotation, the fetched epoch 10 starting at 09:00.
  auto rotation = topology::KeyRotationConfig::try_new(models::Duration{5400, 500'000'000},
                                                       models::KeyRotationState{4, 0},
                                                       at("2024-05-01T09:00:00Z"), 10);
  ASSERT_TRUE(rotation) << rotation.error();
  // Half an hour into a fetched epoch that lasts one and a half, so no later epoch has begun yet.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(
      topology::to_instant(at("2024-05-01T09:30:00Z")).secs));
  const auto start = topology::to_instant(rotation->expected_current_key_rotation_start(now));
  const auto cutoff = reply_storage_cutoff(*rotation, now);
  // An epoch is 5400.5 s, so one epoch before the start is 5401 s back and 500,000,000 ns forward
  // again. The odd half second is what makes a whole-second start need the borrow.
  const auto expected = std::chrono::system_clock::time_point(
      std::chrono::seconds(start.secs - 5401) + std::chrono::nanoseconds(start.nanos + 500'000'000));
  EXPECT_EQ(cutoff, expected);
  EXPECT_LT(cutoff, now);
}

// Carries the values out of the coroutine, whose storage is gone once it ends. `loaded` stays
// false on both early returns.
struct ReplySetup {
  bool loaded = false;
  std::size_t min_threshold = 0;
  std::size_t max_threshold = 0;
};

// `out` is held by reference and must outlive the coroutine.
asio::awaitable<void> set_up_reply_storage(task::ShutdownTracker tracker, ReplySetup& out) {
  auto rotation = topology::KeyRotationConfig::try_new(
      models::Duration{3600, 0}, models::KeyRotationState{24, 0}, at("2024-05-01T09:00:00Z"), 1000);
  if (!rotation)
    co_return;
  RuntimeStores stores = Ephemeral::make_default().into_runtime_stores();
  auto storage =
      co_await setup_persistent_reply_storage(std::move(stores.reply_store), *rotation, tracker);
  if (!storage)
    co_return;
  out.loaded = true;
  out.min_threshold = storage->surbs_storage().min_surb_threshold();
  out.max_threshold = storage->surbs_storage().max_surb_threshold();
}

TEST(PersistentReplyStorageSetupTest, LoadsTheBundleThresholdsAndFlushTaskEndsAfterTheToken) {
  Harness h;
  task::ShutdownToken token;
  task::ShutdownTracker tracker(h.ctx.get_executor(), token, runtime::TaskTracker());
  ReplySetup out;
  auto done = h.start(set_up_reply_storage(tracker, out));
  ASSERT_TRUE(*done);
  ASSERT_TRUE(out.loaded);
  EXPECT_EQ(out.min_threshold, 20u);
  EXPECT_EQ(out.max_threshold, 200u);
  // The coroutine's own storage handle has been destroyed by now, so the remaining task does not
  // depend on it.
  EXPECT_EQ(tracker.task_tracker().len(), 1u) << "the flush task waits for the token";
  token.cancel();
  h.settle();
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

TEST(BandwidthControllerStartTest, CustomProviderSpawnsNothingElseTheControllerRunsUntilTheToken) {
  for (bool custom : {true, false}) {
    SCOPED_TRACE(custom ? "custom provider" : "controller");
    Harness h;
    task::ShutdownToken token;
    task::ShutdownTracker tracker(h.ctx.get_executor(), token, runtime::TaskTracker());
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> given;
    // The channel's receiver dies with the temporary pair. That is enough here, because the test
    // compares the pointer and sends no request.
    if (custom)
      given = std::make_shared<const bandwidth::BandwidthControllerRequestSender>(
          runtime::unbounded_channel<bandwidth::BandwidthControllerRequest>().first);
    // A null `given` makes the helper build its own provider and spawn the controller task;
    // otherwise the same pointer comes back.
    auto provider = start_bandwidth_controller(
        given, nullptr, credential_storage::EphemeralStorage(h.clock), tracker, h.clock);
    h.settle();
    ASSERT_TRUE(provider);
    if (custom) {
      EXPECT_EQ(provider, given);
      EXPECT_EQ(tracker.task_tracker().len(), 0u);
      continue;
    }
    EXPECT_EQ(tracker.task_tracker().len(), 1u);
    token.cancel();
    h.settle();
    EXPECT_EQ(tracker.task_tracker().len(), 0u);
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
