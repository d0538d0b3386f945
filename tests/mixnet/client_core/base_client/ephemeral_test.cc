// The in-memory storage bundle: fresh keys per bundle, empty stores, and a
// reply back end whose loaded store has the bundle's thresholds.
#include "mixnet/client_core/base_client/ephemeral.h"

#include <gtest/gtest.h>

#include "runtime/harness.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

using runtime::testing::Harness;

// The coroutine reports through this struct because gtest's ASSERT macros use a plain return,
// which a coroutine body does not allow. The flags begin false and the thresholds zero, so an
// early exit cannot look like a pass.
struct Seen {
  bool distinct_keys = false;
  bool no_gateways = false;
  bool no_active_gateway = false;
  bool no_ticketbooks = false;
  std::size_t min_threshold = 0;
  std::size_t max_threshold = 0;
  bool finished = false;
};

// The caller's Seen is held by reference, so it must live until the coroutine has ended.
asio::awaitable<void> inspect(Seen& seen) {
  Ephemeral first = Ephemeral::make_default();
  Ephemeral second = Ephemeral::make_default();
  auto a = co_await first.key_store.load_keys();
  auto b = co_await second.key_store.load_keys();
  if (!a || !b)
    co_return;
  seen.distinct_keys = a->identity_keypair()->public_key() != b->identity_keypair()->public_key();

  // The move uses up the first bundle, so its keys are loaded before this line and its stores are
  // reached through the result afterwards.
  RuntimeStores stores = std::move(first).into_runtime_stores();
  auto all = co_await stores.gateway_details_store.all_gateways();
  // A failed read gives false here, the same as a store that holds something.
  seen.no_gateways = all && all->empty();
  auto active = co_await stores.gateway_details_store.active_gateway();
  seen.no_active_gateway = active && !active->registration.has_value();
  auto books = co_await stores.credential_store.get_ticketbooks_info();
  seen.no_ticketbooks = books && books->empty();
  auto loaded = co_await stores.reply_store.load_surb_storage(runtime::UtcTime{});
  if (!loaded)
    co_return;
  auto surbs = loaded->surbs_storage();
  seen.min_threshold = surbs.min_surb_threshold();
  seen.max_threshold = surbs.max_surb_threshold();
  // Set last, so the test can tell an early exit from a wrong value.
  seen.finished = true;
}

TEST(EphemeralTest, DefaultBundleHasFreshKeysEmptyStoresAndReplyThresholds) {
  Harness h;
  Seen seen;
  auto done = h.start(inspect(seen));
  ASSERT_TRUE(*done);
  ASSERT_TRUE(seen.finished);
  EXPECT_TRUE(seen.distinct_keys);
  EXPECT_TRUE(seen.no_gateways);
  EXPECT_TRUE(seen.no_active_gateway);
  EXPECT_TRUE(seen.no_ticketbooks);
  EXPECT_EQ(seen.min_threshold, 20u);
  EXPECT_EQ(seen.max_threshold, 200u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
