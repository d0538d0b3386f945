// The reply stores: taking SURBs against the reserve, putting them back,
// thinning stale ones, pending counts, sent reply keys and sender tags, the
// empty back end and the flush task.
#include "mixnet/storage/reply_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "crypto/blake3.h"
#include "mixnet/packets/test_network.h"
#include "mixnet/storage/backend.h"
#include "runtime/harness.h"

namespace tolvenmark::mixnet::storage {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using packets::AnonymousSenderTag;
using packets::ReplySurbWithKeyRotation;
using packets::SphinxKeyRotation;
using packets::SurbEncryptionKey;
using runtime::testing::Harness;

AnonymousSenderTag tag(std::uint8_t b) {
  crypto::Array<16> bytes{};
  bytes.fill(b);
  return AnonymousSenderTag(bytes);
}

SurbEncryptionKey key(std::uint8_t b) {
  crypto::Array<16> bytes{};
  bytes.fill(b);
  return SurbEncryptionKey(crypto::SecretArray<16>(bytes));
}

// SURBs told apart by their key's fill byte.
class ReplyStorageTest : public ::testing::Test {
 protected:
  // Members are set up in the order of their declaration: rng first, then network, which draws
  // from it, then client, which needs both. Reordering the declarations would break this.
  ReplyStorageTest() : network(rng), client(rng, network.gateway(0)) {
    // One real SURB is built per test; surb() reuses it and swaps in another key.
    auto s = packets::ReplySurb::construct(rng, client.address, std::chrono::milliseconds(10),
                                           false, network, false);
    EXPECT_TRUE(s.has_value());
    base.emplace(std::move(*s));
  }

  ReplySurbWithKeyRotation surb(std::uint8_t id,
                                SphinxKeyRotation rotation = SphinxKeyRotation::Odd) {
    return ReplySurbWithKeyRotation{packets::ReplySurb(base->surb(), key(id)), rotation};
  }
  // Ids run from first upwards and wrap after 255, as they are one byte: surbs(10, 4) gives 10,
  // 11, 12 and 13.
  std::vector<ReplySurbWithKeyRotation> surbs(std::uint8_t first, std::size_t n) {
    std::vector<ReplySurbWithKeyRotation> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(surb(static_cast<std::uint8_t>(first + i)));
    return out;
  }
  // The key is filled with one value, so its first byte is enough to read the id back.
  static std::uint8_t id_of(const ReceivedReplySurb& s) {
    return s.surb.encryption_key().key().span()[0];
  }
  static std::vector<std::uint8_t> ids(const std::deque<ReceivedReplySurb>& q) {
    std::vector<std::uint8_t> out;
    for (const auto& s : q)
      out.push_back(id_of(s));
    return out;
  }
  // Fresh and possibly stale queues of one sender.
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> queues(
      const ReceivedReplySurbsMap& map,
      const AnonymousSenderTag& t) {
    // A sender without an entry yields two empty lists, the same as an entry that holds nothing;
    // contains_surbs_for() tells them apart.
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> out;
    map.as_raw_iter_mut([&](const AnonymousSenderTag& at, ReceivedReplySurbs& e) {
      if (at == t)
        out = {ids(e.fresh_surbs), ids(e.possibly_stale_surbs)};
    });
    return out;
  }
  // Moves `n` of the fresh SURBs to the possibly stale queue.
  void make_stale(const ReceivedReplySurbsMap& map,
                  const AnonymousSenderTag& t,
                  std::uint8_t first,
                  std::size_t n) {
    // Inserts n new SURBs and then swaps the two queues of the sender. It fits a sender that holds
    // none yet: fresh SURBs already there would go stale too, and stale ones would turn fresh.
    map.insert_fresh_surbs(t, surbs(first, n));
    map.as_raw_iter_mut([&](const AnonymousSenderTag& at, ReceivedReplySurbs& e) {
      if (at == t)
        e.downgrade_freshness();
    });
  }

  packets::testing::TestRng rng{5};
  packets::testing::TestNetwork network;
  packets::testing::TestClient client;
  std::optional<packets::ReplySurb> base;
  runtime::VirtualClock clock;
};

// A single take needs the minimum of 20 to be held and may go below it: 20 leaves 19, and 19 is
// refused. A take of n needs the minimum on top of n: 5 out of 24 is refused, 5 out of 25 leaves
// exactly 20.
TEST_F(ReplyStorageTest, TakingRespectsTheReserve) {
  struct Case {
    std::size_t stored;
    std::size_t n;  // 0: get_reply_surb, else get_reply_surbs(n)
    bool served;
    std::size_t remaining;
  } cases[] = {
      {20, 0, true, 19}, {19, 0, false, 19}, {0, 0, false, 0},
      {24, 5, false, 24}, {25, 5, true, 20}, {20, 0, true, 19},
  };
  for (const Case& c : cases) {
    ReceivedReplySurbsMap map(20, 200, clock);
    const auto t = tag(1);
    map.insert_fresh_surbs(t, surbs(0, c.stored));
    if (c.n == 0) {
      auto got = map.get_reply_surb(t);
      EXPECT_EQ(got.surbs.has_value(), c.served) << c.stored;
      EXPECT_EQ(got.remaining, c.remaining) << c.stored;
    } else {
      auto got = map.get_reply_surbs(t, c.n);
      EXPECT_EQ(got.surbs.has_value(), c.served) << c.stored;
      if (got.surbs) {
        EXPECT_EQ(got.surbs->size(), c.n);
      }
      EXPECT_EQ(got.remaining, c.remaining) << c.stored;
    }
  }
  // Without an entry nothing is served, and nothing is created.
  ReceivedReplySurbsMap map(20, 200, clock);
  EXPECT_FALSE(map.get_reply_surb(tag(9)).surbs);
  // Even a request for 0 fails when the sender has no entry.
  EXPECT_FALSE(map.get_reply_surbs(tag(9), 0).surbs);
  EXPECT_FALSE(map.get_reply_surb_ignoring_threshold(tag(9)).surbs);
  EXPECT_FALSE(map.contains_surbs_for(tag(9)));
  // The reserve may be spent when asked to.
  map.insert_fresh_surbs(tag(1), surbs(0, 19));
  // The 19 held are one short of the minimum, so the plain take would refuse; this one leaves 18.
  auto spent = map.get_reply_surb_ignoring_threshold(tag(1));
  ASSERT_TRUE(spent.surbs);
  EXPECT_EQ(spent.remaining, 18u);
  // Asking for 0 succeeds with an empty list once the minimum is held, and a
  // count too large for the sum does not wrap into a grant.
  map.insert_fresh_surbs(tag(1), surbs(40, 2));
  auto none = map.get_reply_surbs(tag(1), 0);
  ASSERT_TRUE(none.surbs);
  EXPECT_TRUE(none.surbs->empty());
  // With wrapping, 20 + SIZE_MAX would come to 19, and the 20 held would pass the check.
  EXPECT_FALSE(map.get_reply_surbs(tag(1), SIZE_MAX).surbs);
}

TEST_F(ReplyStorageTest, FreshFirstThenOldestStaleAndPutBackRestoresOrder) {
  // A minimum of 0 lets the test take from both queues without a reserve in the way. It also means
  // that an insert would drop as many stale SURBs as there are fresh ones.
  ReceivedReplySurbsMap map(0, 200, clock);
  const auto t = tag(2);
  make_stale(map, t, 10, 4);  // stale 10..13
  // Fresh 1..3, placed directly: an insert would thin the stale queue.
  map.as_raw_iter_mut([&](const AnonymousSenderTag&, ReceivedReplySurbs& e) {
    for (std::uint8_t id = 1; id <= 3; ++id)
      e.fresh_surbs.push_back(ReceivedReplySurb{surb(id), clock.utc_now()});
  });
  EXPECT_EQ(queues(map, t), (std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>{
                                {1, 2, 3}, {10, 11, 12, 13}}));

  // Five taken means the three fresh ones and then 10 and 11 from the front of the stale queue,
  // leaving 12 and 13.
  auto got = map.get_reply_surbs(t, 5);
  ASSERT_TRUE(got.surbs);
  // The flag records the queue a SURB came from; putting it back needs this to choose the right
  // one.
  std::vector<std::pair<std::uint8_t, bool>> taken;
  for (const auto& s : *got.surbs)
    taken.emplace_back(id_of(s.surb), s.from_possibly_stale);
  EXPECT_EQ(taken, (std::vector<std::pair<std::uint8_t, bool>>{
                       {1, false}, {2, false}, {3, false}, {10, true}, {11, true}}));
  EXPECT_EQ(got.remaining, 2u);

  CapturedLines lines;
  // The SURBs return to the front of their own queues in the order they were taken. Appending them
  // would place 10 and 11 behind 12 and 13 and spoil the oldest-first order.
  map.re_insert_reply_surbs(t, std::move(*got.surbs));
  EXPECT_TRUE(lines.contains(Level::kError, "[storage] re-inserting 5 unused surbs"));
  EXPECT_EQ(queues(map, t), (std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>{
                                {1, 2, 3}, {10, 11, 12, 13}}));
}

TEST_F(ReplyStorageTest, PutBackToARemovedSenderRecreatesItsEntry) {
  ReceivedReplySurbsMap map(0, 200, clock);
  const auto t = tag(3);
  map.insert_fresh_surbs(t, surbs(1, 2));
  auto got = map.get_reply_surbs(t, 2);
  map.retain([](const AnonymousSenderTag&, ReceivedReplySurbs&) { return false; });
  EXPECT_FALSE(map.contains_surbs_for(t));

  CapturedLines lines;
  map.re_insert_reply_surbs(t, std::move(*got.surbs));
  EXPECT_TRUE(lines.contains(Level::kError,
                             "[storage] attempting to return surbs to no longer existing entry " +
                                 t.to_base58_string()));
  // The SURBs are not lost: a new entry takes them, and both count as fresh, as they did when
  // taken.
  EXPECT_EQ(map.available_fresh_surbs(t), 2u);
  EXPECT_EQ(map.surbs_last_received_at(t), clock.utc_now());
}

// An insert drops as many of the oldest stale SURBs as the fresh queue exceeds the minimum. With
// 25 fresh and a minimum of 20 that is 5 of 8, leaving 3; with 20 it is none; with 30 it would be
// 10, but there are just 4 to drop.
TEST_F(ReplyStorageTest, InsertingThinsStaleSurbsAboveTheMinimum) {
  struct Case {
    std::size_t fresh_after;
    std::size_t stale_before;
    std::size_t stale_after;
  } cases[] = {{25, 8, 3}, {20, 8, 8}, {21, 0, 0}, {30, 4, 0}};
  for (const Case& c : cases) {
    ReceivedReplySurbsMap map(20, 200, clock);
    const auto t = tag(4);
    make_stale(map, t, 100, c.stale_before);
    map.insert_fresh_surbs(t, surbs(0, c.fresh_after));
    auto [fresh, stale] = queues(map, t);
    EXPECT_EQ(fresh.size(), c.fresh_after);
    ASSERT_EQ(stale.size(), c.stale_after);
    // The oldest go first.
    if (!stale.empty()) {
      // The newest, 107 in the first case, is still at the back after 100 to 104 have gone.
      EXPECT_EQ(stale.back(), 100 + c.stale_before - 1);
    }
  }
}

TEST_F(ReplyStorageTest, EmptyInsertKeepsTheTimeButStillThins) {
  ReceivedReplySurbsMap map(2, 200, clock);
  const auto t = tag(5);
  make_stale(map, t, 50, 3);
  map.insert_fresh_surbs(t, surbs(0, 2));  // fresh 2: nothing thinned yet
  const auto received = map.surbs_last_received_at(t);
  // Lift the fresh queue above the minimum behind the store's back.
  map.as_raw_iter_mut([&](const AnonymousSenderTag&, ReceivedReplySurbs& e) {
    e.fresh_surbs.push_back(ReceivedReplySurb{surb(9), clock.utc_now()});
  });
  // Time passes, so a receive time renewed by mistake would show.
  clock.advance(std::chrono::seconds(30));
  map.insert_fresh_surbs(t, {});
  EXPECT_EQ(map.surbs_last_received_at(t), received);
  // Three fresh against a minimum of 2 is one too many, so 50, the oldest, goes.
  EXPECT_EQ(queues(map, t).second, (std::vector<std::uint8_t>{51, 52}));

  // On a missing entry an empty insert creates one received now.
  map.insert_fresh_surbs(tag(6), {});
  EXPECT_TRUE(map.contains_surbs_for(tag(6)));
  EXPECT_EQ(map.available_surbs(tag(6)), 0u);
  EXPECT_EQ(map.surbs_last_received_at(tag(6)), clock.utc_now());
}

TEST_F(ReplyStorageTest, PendingReceptionCounts) {
  ReceivedReplySurbsMap map(20, 200, clock);
  const auto t = tag(7);
  // Counting needs an existing entry: without one the call returns nullopt, whereas the plain read
  // gives 0.
  EXPECT_EQ(map.increment_pending_reception(t, 3), std::nullopt);
  EXPECT_EQ(map.decrement_pending_reception(t, 10), std::nullopt);
  EXPECT_FALSE(map.contains_surbs_for(t));  // nothing created
  EXPECT_EQ(map.pending_reception(t), 0u);

  map.insert_fresh_surbs(t, {});
  EXPECT_EQ(map.increment_pending_reception(t, 3), 3u);
  // Taking 10 off 3 stops at 0 instead of wrapping, unlike the increment, where 4294967295 + 2
  // gives 1.
  EXPECT_EQ(map.decrement_pending_reception(t, 10), 0u);
  EXPECT_EQ(map.increment_pending_reception(t, 0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(map.increment_pending_reception(t, 2), 1u);  // wraps
  map.reset_pending_reception(t);
  EXPECT_EQ(map.pending_reception(t), 0u);
}

TEST_F(ReplyStorageTest, DowngradeSwapsTheQueues) {
  ReceivedReplySurbs entry = ReceivedReplySurbs::create(surbs(1, 4), clock.utc_now());
  EXPECT_EQ(entry.downgrade_freshness(), 4u);
  EXPECT_TRUE(entry.fresh_surbs.empty());
  entry.insert_fresh_reply_surbs(surbs(20, 2), clock.utc_now());
  // The swap is a true exchange: the SURBs downgraded before come back as fresh. A caller that
  // downgrades twice without removing the stale ones in between gets the old ones served again.
  EXPECT_EQ(entry.downgrade_freshness(), 2u);
  EXPECT_EQ(ids(entry.fresh_surbs), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  entry.remove_stale_surbs(10);
  EXPECT_TRUE(entry.possibly_stale_surbs.empty());
  // Works on an empty queue and leaves the fresh one alone.
  entry.drop_possibly_stale_surbs();
  EXPECT_FALSE(entry.is_empty());
}

// Three threads take SURBs and put them back while a fourth inserts, so the final stock must be
// the start plus the inserts: 40 + 300 = 340. A lost update would make it differ. Nothing turns
// stale here, so inserts have nothing to thin, and the stock passes the maximum of 200 without
// SURBs being dropped.
TEST_F(ReplyStorageTest, ConcurrentTakeInsertAndPutBackOnOneTagLoseNothing) {
  ReceivedReplySurbsMap map(5, 200);
  const auto t = tag(8);
  map.insert_fresh_surbs(t, surbs(0, 40));
  constexpr int kRounds = 300;
  std::atomic<std::size_t> inserted{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto got = map.get_reply_surbs(t, 3);
        if (got.surbs)
          map.re_insert_reply_surbs(t, std::move(*got.surbs));
        auto one = map.get_reply_surb(t);
        if (one.surbs)
          map.re_insert_reply_surbs(t, {std::move(*one.surbs)});
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      map.insert_fresh_surbs(t, surbs(100, 1));
      ++inserted;
    }
  });
  // The count is read after the joins, when no SURB is still held by a worker.
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(map.available_surbs(t), 40 + inserted.load());
}

TEST(SentReplyKeysTest, KeysAreFiledByDigestAndServeOnce) {
  runtime::VirtualClock clock;
  SentReplyKeys keys(clock);
  keys.insert_multiple({key(1), key(2)});
  const auto first = clock.utc_now();
  clock.advance(std::chrono::seconds(5));
  keys.insert_multiple({key(1)});  // again: one entry, the later time
  EXPECT_EQ(keys.size(), 2u);

  // Lookups use the BLAKE3 digest of the raw key bytes, which a caller must compute in the same
  // way.
  const auto digest = crypto::blake3(key(1).key().span());
  auto popped = keys.try_pop(digest);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->key, key(1));
  EXPECT_EQ(popped->sent_at, first + std::chrono::seconds(5));
  // The pop removed the key, so a digest works once.
  EXPECT_FALSE(keys.try_pop(digest));

  keys.retain([](const KeyDigest&, UsedReplyKey& k) { return !(k.key == key(2)); });
  EXPECT_EQ(keys.size(), 0u);
}

TEST_F(ReplyStorageTest, SenderTagsPerRecipient) {
  UsedSenderTags tags;
  const packets::Recipient& r = client.address;
  EXPECT_FALSE(tags.exists(r));
  EXPECT_FALSE(tags.try_get_existing(r));
  tags.insert_new(r, tag(1));
  // insert_new also replaces: the second tag for a recipient wins.
  tags.insert_new(r, tag(2));
  EXPECT_TRUE(tags.exists(r));
  EXPECT_EQ(tags.try_get_existing(r), tag(2));

  // Copies share the store.
  CombinedReplyStorage combined(20, 200);
  combined.tags_storage().insert_new(r, tag(3));
  // tags_storage() is called anew, so seeing the tag shows that both calls reach one store.
  EXPECT_EQ(combined.tags_storage().try_get_existing(r), tag(3));
  EXPECT_EQ(combined.surbs_storage().min_surb_threshold(), 20u);
  EXPECT_EQ(combined.surbs_storage().max_surb_threshold(), 200u);
}

TEST(BackendTest, EmptyLoadsFreshStoresAndFlushTaskLogsItsLife) {
  Harness h;
  Empty backend(20, 200, h.clock);
  task::ShutdownToken token;
  CapturedLines lines;
  std::optional<CombinedReplyStorage> storage;
  // The lambda takes references as parameters and captures nothing, because a coroutine does not
  // keep its closure alive. The objects they name outlive the run.
  auto load = [](Empty& b, std::optional<CombinedReplyStorage>& out) -> asio::awaitable<void> {
    auto loaded = co_await b.load_surb_storage(runtime::UtcTime{});
    out.emplace(std::move(*loaded));
  };
  auto loaded = h.start(load(backend, storage));
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(storage->surbs_storage().min_surb_threshold(), 20u);
  EXPECT_EQ(storage->surbs_storage().max_surb_threshold(), 200u);

  auto done = h.start(PersistentReplyStorage<Empty>::flush_on_shutdown(
      PersistentReplyStorage<Empty>(backend), *storage, token));
  EXPECT_FALSE(*done);
  EXPECT_TRUE(lines.contains(Level::kDebug, "[storage] Started PersistentReplyStorage"));
  token.cancel();
  // The task gets to run its flush and stop steps here, after the cancel.
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(
      Level::kInfo,
      "[storage] PersistentReplyStorage is flushing all reply-related data to underlying storage"));
  EXPECT_TRUE(lines.contains(Level::kInfo, "[storage] Data flush is complete"));
  EXPECT_EQ(UndefinedError{}.message(), "no information provided");
  EXPECT_EQ(UndefinedError{}.debug_string(), "UndefinedError");
}

// A back end whose every step fails: the task logs each and still ends.
struct FailingBackend {
  using StorageError = UndefinedError;
  // Governs the start step alone; flush and stop fail in either setting.
  bool fail_start = false;
  asio::awaitable<std::expected<CombinedReplyStorage, UndefinedError>> load_surb_storage(UtcTime) {
    co_return std::unexpected(UndefinedError{});
  }
  asio::awaitable<std::expected<void, UndefinedError>> flush_surb_storage(
      const CombinedReplyStorage&) {
    co_return std::unexpected(UndefinedError{});
  }
  asio::awaitable<std::expected<void, UndefinedError>> start_storage_session() {
    if (fail_start)
      co_return std::unexpected(UndefinedError{});
    co_return std::expected<void, UndefinedError>{};
  }
  // Callable on an rvalue only, so stopping uses the back end up and must be the last step.
  asio::awaitable<std::expected<void, UndefinedError>> stop_storage_session() && {
    co_return std::unexpected(UndefinedError{});
  }
};

TEST(BackendTest, FlushTaskFailuresAreLoggedAndTheTaskEnds) {
  const std::string stop_failed =
      "[storage] failed to properly stop the storage session - no information provided. We "
      "might not be able to smoothly restore it";
  // A failed start skips the wait and goes straight to the stop step; a good start waits for
  // shutdown and then fails to flush.
  for (bool fail_start : {true, false}) {
    Harness h;
    CapturedLines lines;
    task::ShutdownToken token;
    FailingBackend backend{fail_start};
    auto done = h.start(PersistentReplyStorage<FailingBackend>::flush_on_shutdown(
        PersistentReplyStorage<FailingBackend>(backend), CombinedReplyStorage(20, 200), token));
    if (fail_start) {
      // Straight to the stop, without waiting for shutdown.
      EXPECT_TRUE(*done);
      EXPECT_TRUE(lines.contains(
          Level::kError, "[storage] failed to start the storage session - no information provided"));
    } else {
      EXPECT_FALSE(*done);
      token.cancel();
      h.settle();
      EXPECT_TRUE(*done);
      EXPECT_TRUE(lines.contains(Level::kError,
                                 "[storage] failed to flush our reply-related data to the "
                                 "persistent storage: no information provided"));
    }
    // Stop is tried on both paths, even when the session did not start.
    EXPECT_TRUE(lines.contains(Level::kError, stop_failed));
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::storage
