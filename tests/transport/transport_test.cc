// Transport state, its locks and notifier, and the address check.
#include "transport/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "common/base58.h"
#include "common/log.h"
#include "crypto/ed25519.h"

namespace tolvenmark::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives one coroutine to its end on the calling thread and hands back its result. An exception
// thrown inside the coroutine comes out of fut.get(), so it fails the test that called run().
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  // A context that has run out of work stays stopped, and run() on a stopped context returns at
  // once. Without the restart, the second call on the same io would never start its coroutine and
  // fut.get() would wait forever.
  io.restart();
  // Returns once the context has no work left, so a coroutine spawned detached on the same io is
  // finished here too.
  io.run();
  return fut.get();
}

// Base58 of a valid Ed25519 public key made from a fixed seed.
std::string identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  auto pk = crypto::ed25519::public_key_from_seed(seed);
  return common::base58_encode(pk);
}

// Base58 of 32 equal bytes, not derived as a signing key. The tests use it for the middle part of
// an address, between '.' and '@'.
std::string key32(std::uint8_t fill) {
  common::Bytes b(32, fill);
  return common::base58_encode(b);
}

// The outer two parts are real Ed25519 public keys and the middle one is 32 arbitrary bytes. The
// result is dereferenced unchecked, which holds because the three inputs are fixed.
mixnet::packets::Recipient test_recipient() {
  return *mixnet::packets::Recipient::try_from_base58_string(identity(7) + "." + key32(8) + "@" +
                                                             identity(9));
}

// Stands in for a connected client: sending succeeds at once and waiting for messages reports
// none. What the tests observe is disconnect(), which writes to the shared log after a delay.
class FakeClient : public MixnetClient {
 public:
  explicit FakeClient(std::vector<std::string>* log);
  asio::awaitable<std::expected<void, MixnetError>> send_message(const mixnet::packets::Recipient&,
                                                                 common::Bytes,
                                                                 std::uint32_t) override {
    co_return std::expected<void, MixnetError>{};
  }
  const mixnet::packets::Recipient& own_address() const override { return own_; }
  std::unique_ptr<MixnetClientSender> split_sender() override { return nullptr; }
  asio::awaitable<std::optional<std::vector<ReconstructedMessage>>> wait_for_messages() override {
    co_return std::nullopt;
  }
  asio::awaitable<void> disconnect() override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 5ms);
    // Suspending here gives other coroutines on the context a chance to run before the log entry
    // is written, so the order of entries shows who was really first.
    co_await t.async_wait(asio::use_awaitable);
    log_->push_back("disconnected");
  }

 private:
  // Not owned, and must outlive the client. It may be null as long as disconnect() is not called,
  // as with the clients FakeFactory makes.
  std::vector<std::string>* log_;
  mixnet::packets::Recipient own_;
};

FakeClient::FakeClient(std::vector<std::string>* log) : log_(log), own_(test_recipient()) {}

TEST(TransportTest, NewTransportHasInitialValues) {
  asio::io_context io;
  Transport t;
  EXPECT_EQ(t.perf(), (MixPerf{200, 15, 20, true}));
  EXPECT_FALSE(t.connected());
  EXPECT_FALSE(t.rebuilding());
  EXPECT_FALSE(t.active_gateway());
  EXPECT_FALSE(run(io, t.entry_gateway_choice()));
  EXPECT_FALSE(run(io, t.cached_models()));
  EXPECT_FALSE(run(io, t.pending_chat()));
  // The lambda is called on the spot and its coroutine refers to the captures through the closure.
  // That temporary lives until the end of the full statement, and run() has finished the coroutine
  // by then.
  bool empty = run(io, [&]() -> asio::awaitable<bool> {
    auto slot = co_await t.lock_client_slot();
    co_return (*slot) == nullptr;
  }());
  EXPECT_TRUE(empty);
  // 193 and 19 differ from the initial 200 and 20, so this store reports a change; a setter can
  // use that answer to decide whether to drop the client.
  EXPECT_TRUE(t.store_perf(MixPerf{193, 15, 19, true}));
  EXPECT_FALSE(t.store_perf(MixPerf{193, 15, 19, true}));  // identical values change nothing
}

TEST(TransportTest, PhaseCallsOnlyTheLastSink) {
  Transport t;
  t.phase("keys", "");  // no sink: nothing happens
  std::vector<std::string> first, second;
  // The arguments are views, so they are copied into strings before being kept past the call.
  t.set_progress_sink([&](std::string_view s, std::string_view d) {
    first.push_back(std::string(s) + "|" + std::string(d));
  });
  t.set_progress_sink([&](std::string_view s, std::string_view d) {
    second.push_back(std::string(s) + "|" + std::string(d));
  });
  t.phase("cover", "");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"cover|"});
}

// Marking dead and emptying the slot are separate steps: after mark_dead() the client is still
// there for someone to take out and disconnect.
TEST(TransportTest, MarkDeadClearsFlagAndGatewayButKeepsClient) {
  asio::io_context io;
  std::vector<std::string> log;
  Transport t;
  t.mark_dead();
  EXPECT_FALSE(t.connected());
  run(io, [&]() -> asio::awaitable<void> {
    auto slot = co_await t.lock_client_slot();
    (*slot) = std::make_unique<FakeClient>(&log);
  }());
  t.set_connected();
  t.set_active_gateway("GwIdentity");
  t.mark_dead();
  EXPECT_FALSE(t.connected());
  EXPECT_FALSE(t.active_gateway());
  bool still = run(io, [&]() -> asio::awaitable<bool> {
    auto slot = co_await t.lock_client_slot();
    co_return (*slot) != nullptr;
  }());
  EXPECT_TRUE(still);
}

// The waiter keeps the slot locked while it waits, so drop_client() has to wake it before asking
// for the slot. In the other order the two would wait for each other and the test would hang.
TEST(TransportTest, DropClientWakesWaiterBeforeDisconnecting) {
  asio::io_context io;
  std::vector<std::string> log;
  Transport t;
  run(io, [&]() -> asio::awaitable<void> {
    auto slot = co_await t.lock_client_slot();
    (*slot) = std::make_unique<FakeClient>(&log);
  }());
  t.set_connected();
  // A round trip holding the slot while it waits for replies.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto slot = co_await t.lock_client_slot();
        // Logged while the slot is still held, since the guard lives until the coroutine ends. The
        // "disconnected" entry can therefore only follow it.
        co_await runtime::wait(t.cancel_notifier().notified());
        log.push_back("waiter cancelled");
      },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    // Let the waiter take the slot and start waiting first.
    asio::steady_timer tm(co_await asio::this_coro::executor, 1ms);
    // A wake that finds nobody waiting is not kept for later, so the waiter must be registered
    // before drop_client() runs. The millisecond gives it that turn.
    co_await tm.async_wait(asio::use_awaitable);
    co_await t.drop_client();
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"waiter cancelled", "disconnected"}));
  EXPECT_FALSE(t.connected());
  bool empty = run(io, [&]() -> asio::awaitable<bool> {
    auto slot = co_await t.lock_client_slot();
    co_return (*slot) == nullptr;
  }());
  EXPECT_TRUE(empty);
  // With an empty slot it only wakes and marks dead.
  run(io, t.drop_client());
  // Still the two entries from before: the second drop found no client, so no disconnect was
  // logged.
  EXPECT_EQ(log.size(), 2u);
}

// Registration happens when notified() is called, not at the first poll. That is why "before" is
// ready although it is polled after the wake, while "after" has missed it. A waiter must therefore
// call notified() before the state it depends on can change.
TEST(TransportTest, CancelNotifierKeepsNoPermit) {
  Transport t;
  auto waker = runtime::Waker::create();
  auto before = t.cancel_notifier().notified();
  t.cancel_waiters();
  auto after = t.cancel_notifier().notified();  // registered after the wake
  EXPECT_TRUE(before.poll(waker));
  EXPECT_FALSE(after.poll(waker));
}

TEST(TransportTest, StagedDownloadAndPendingChatMatchTheirKey) {
  asio::io_context io;
  Transport t;
  run(io, t.set_staged_download(StagedDownload{"B", Json{{"id", "x"}}, {{"r", {std::nullopt}}}}));
  // Asking with the wrong key returns nothing and also leaves the staged download in place, as the
  // next take shows. A matching take removes it, so the same key finds nothing the second time.
  EXPECT_FALSE(run(io, t.take_staged_download("A")));
  auto b = run(io, t.take_staged_download("B"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reply["id"], "x");
  EXPECT_FALSE(run(io, t.take_staged_download("B")));

  run(io, t.set_pending_chat("k1", Json{{"v", 1}}));
  // Clearing under another key is a no-op, so a late clear for one chat cannot wipe the record of
  // a newer one.
  run(io, t.clear_pending_chat("k2"));
  ASSERT_TRUE(run(io, t.pending_chat()));
  run(io, t.clear_pending_chat("k1"));
  EXPECT_FALSE(run(io, t.pending_chat()));
}

TEST(TransportTest, ModelCacheSetAndClear) {
  asio::io_context io;
  Transport t;
  run(io, t.set_cached_models(Json::array({"m"})));
  EXPECT_EQ(*run(io, t.cached_models()), Json::array({"m"}));
  run(io, t.clear_cached_models());
  EXPECT_FALSE(run(io, t.cached_models()));
}

// An address without '@' gets the missing-gateway text, and that includes the empty string. Once
// there is an '@', the other failures here share the bad-key text: characters outside base58
// ("0OIl"), no '.' part, a gateway key cut to 20 characters, or a second '@'. Surrounding white
// space is accepted, Unicode spaces included.
TEST(TransportTest, ValidateAddress) {
  const std::string good = identity(1) + "." + key32(2) + "@" + identity(3);
  const std::string missing_gw =
      "invalid kelvo-server address: the '@gateway' part is missing — copy the full address "
      "from your kelvo-server";
  const std::string bad_key =
      "invalid kelvo-server address: this is not a valid public key — check for a typo";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  } cases[] = {
      {good, ""},
      {"  " + good + "\n", ""},
      {"\u00a0" + good + "\u3000", ""},
      {identity(1) + "." + key32(2), missing_gw},
      {"", missing_gw},
      {identity(1) + "." + key32(2) + "@" + "0OIl", bad_key},
      {identity(1) + "@" + identity(3), bad_key},
      {identity(1) + "." + key32(2) + "@" + identity(3).substr(0, 20), bad_key},
      {identity(1) + "." + key32(2) + "@" + identity(3) + "@" + identity(3), bad_key},
  };
  for (const auto& c : cases) {
    auto r = Transport::validate_address(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.address;
    } else {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error(), c.error) << c.address;
    }
  }
}

TEST(TransportTest, TrimWhiteSpaceKeepsInnerText) {
  EXPECT_EQ(trim_white_space(" \t a b \r\n"), "a b");
  // U+2028 and U+205F take three bytes each in UTF-8, so trimming has to go by code points and not
  // by single bytes.
  EXPECT_EQ(trim_white_space("\u2028x\u205f"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

// Fails on request at either stage. The connect flag is copied into the object that build()
// returns, so it must be set before build() is called.
class FakeFactory : public MixnetClientFactory {
 public:
  struct Disc : DisconnectedMixnetClient {
    // Has no default value; build() fills it in before handing the object out.
    bool fail;
    asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, MixnetError>> connect_to_mixnet()
        override {
      if (fail)
        co_return std::unexpected(MixnetError{"no available gateway"});
      co_return std::unique_ptr<MixnetClient>(new FakeClient(nullptr));
    }
  };
  bool fail_build = false, fail_connect = false;
  BuildOptions seen;
  std::expected<std::unique_ptr<DisconnectedMixnetClient>, MixnetError> build(
      const BuildOptions& o) override {
    // Recorded before the failure check, so the options are visible even when the build is
    // refused.
    seen = o;
    if (fail_build)
      return std::unexpected(MixnetError{"invalid mnemonic: x"});
    auto d = std::make_unique<Disc>();
    d->fail = fail_connect;
    return d;
  }
};

TEST(TransportTest, BuildAndConnectReportsStagesApart) {
  asio::io_context io;
  FakeFactory f;
  BuildOptions o{"GwId", TrafficOverrides{1, 2, 3, true}};
  EXPECT_TRUE(run(io, build_and_connect(f, o)));
  EXPECT_EQ(f.seen.entry_gateway, "GwId");
  f.fail_connect = true;
  EXPECT_EQ(run(io, build_and_connect(f, o)).error(),
            "mixnet connect failed: no available gateway");
  // fail_connect is still set here. The build error is reported because connecting is not reached
  // after a failed build.
  f.fail_build = true;
  EXPECT_EQ(run(io, build_and_connect(f, o)).error(), "mixnet build failed: invalid mnemonic: x");
}

}  // namespace
}  // namespace tolvenmark::transport
