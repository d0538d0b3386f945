// The route check, set_server and the route status commands over the
// in-memory mix network and chat server, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/server_info.h"
#include "shell/route_check.h"
#include "shell/route_commands.h"
#include "support/transport/fixture.h"
#include "wallet/server_choice.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::Transport;
using transport::testing::Fixture;
using transport::testing::identity;
using transport::testing::ReplyMode;

// Another valid address of the same kind as the fixture's server.
std::string alternate(std::uint8_t fill) {
  // The middle part is 32 equal bytes in base58, so different fills give different addresses. The
  // part after the "@" is the same for all of them and matches the exit that mixnet_route reports
  // for the fixture's server.
  common::Bytes enc(32, fill);
  return identity(fill) + "." + common::base58_encode(enc) + "@" + identity(0x52);
}

// Failure texts for two separate outcomes: kTypo ends the message when there was a single address
// to try, kAllSilent belongs to the one sent after the alternates were tried as well.
const std::string kTypo = "the address may have a typo, or that server is down or restarting";
const std::string kAllSilent = "did not answer through the mixnet on any of its addresses";

// Records every event; the transport's own phases land in the same list.
class EventApp final : public App {
 public:
  explicit EventApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Flattens a payload into one string so that tests can compare whole sequences. The detail is
  // added after a colon unless it is empty, and the srv flag is added if present: step "failed",
  // detail "x" and srv true become "failed:x srv".
  bool emit(std::string_view event, const Json& payload) override {
    EXPECT_EQ(event, kPhaseEvent);
    std::string s = payload["step"];
    std::string d = payload["detail"];
    if (!d.empty())
      s += ":" + d;
    if (payload.contains("srv"))
      s += payload["srv"].get<bool>() ? " srv" : " nosrv";
    events.push_back(s);
    return true;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    // Clearing dir_available makes the commands fail before they can load the wallet, while the
    // transport stays as it was.
    if (!dir_available)
      return std::unexpected(std::string("no home directory"));
    return dir_;
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("none"));
  }
  std::vector<std::string> events;
  bool dir_available = true;

 private:
  std::filesystem::path dir_;
};

class RouteTest : public ::testing::Test {
 protected:
  // The transport gets the fixture's virtual clock, network and HTTP stub, so timeouts elapse
  // through f.advance() and not in real time. The wallet starts with the fixture's server and no
  // alternates.
  RouteTest() : app(tmp.path()) {
    transport::TransportOptions o;
    o.clock = &f.clock;
    o.factory = f.net->factory();
    o.http = f.http;
    o.origins = transport::testing::kOrigins;
    // Picking index 0 each time removes the randomness from the transport's choices, so runs are
    // repeatable.
    o.pick = [](std::size_t) { return std::size_t{0}; };
    t = std::make_shared<Transport>(std::move(o));
    // The prefix keeps the transport's phases apart from the check's own steps, which can share a
    // name such as "failed", while one list preserves their relative order.
    t->set_progress_sink([this](std::string_view s, std::string_view) {
      app.events.push_back("conn:" + std::string(s));
    });
    seed(server, {});
  }

  // Loads before saving so that just the two server fields are replaced and the rest of the wallet
  // survives. Passing nullopt leaves the wallet without a chosen server.
  void seed(std::optional<std::string> srv, std::vector<std::string> alternates) {
    wallet::Wallet w = wallet::load(tmp.path());
    w.server = std::move(srv);
    w.server_alternates = std::move(alternates);
    ASSERT_TRUE(wallet::save(tmp.path(), w));
  }
  void connect() {
    ASSERT_TRUE(f.run(t->ensure_connected()));
    // Drops the connect phases, so a test that starts from a live route can compare app.events
    // exactly, without filtering.
    app.events.clear();
  }
  // The check's own events, without the connect's phases.
  std::vector<std::string> check_events() const {
    std::vector<std::string> out;
    for (const auto& e : app.events)
      if (!e.starts_with("conn:"))
        out.push_back(e);
    return out;
  }
  // Recipients of the pings sent so far.
  std::vector<std::string> pinged() const {
    // The list grows for the whole test because sent messages are not cleared here. A test that
    // loops has to compare against an earlier count. Messages without a kind fall back to an empty
    // string and are skipped.
    std::vector<std::string> out;
    for (const auto& m : f.net->sent())
      if (Json::parse(m.bytes).value("kind", "") == "ping")
        out.push_back(m.recipient);
    return out;
  }
  asio::any_io_executor ex() { return f.ctx.get_executor(); }

  // A ping handler whose replies follow `script`: true answers, false is an
  // error reply (which the transport turns into a failure).
  void script_pings(std::vector<bool> script) {
    // The counter is shared so that copies of the handler advance the same position. Pings beyond
    // the end of the script are answered: with {false, true} the first fails and the second and
    // later ones succeed.
    auto calls = std::make_shared<std::size_t>(0);
    f.server.on("ping", [script, calls](const Json&) {
      bool ok = *calls < script.size() ? script[*calls] : true;
      ++*calls;
      return ok ? Json::object() : Json{{"kind", "error"}, {"error", "not here"}};
    });
  }

  // Declaration order matters here. The app takes its path from tmp, and the transport holds a
  // pointer to f's clock and a callback that writes into app, so t is declared after all three and
  // is destroyed before them.
  tolvenmark::testing::TempDir tmp;
  tolvenmark::testing::ScopedMemoryKeyring ring;
  EventApp app;
  Fixture f;
  std::shared_ptr<Transport> t;
  const std::string server = transport::testing::server_address();
};

TEST(RouteHelpers, ShortensLongAddressesOnly) {
  EXPECT_EQ(shorten_address(""), "");
  EXPECT_EQ(shorten_address("abcdefghijkl"), "abcdefghijkl");
  // Thirteen characters is the shortest input that gets cut: the first four, an ellipsis, then the
  // last five. Twelve pass through unchanged, as the line above shows.
  EXPECT_EQ(shorten_address("abcdefghijklm"), "abcd\u2026ijklm");
  EXPECT_EQ(phase_payload("failed", "x", true).dump(),
            R"({"step":"failed","detail":"x","srv":true})");
  Json a = ping_request(), b = ping_request();
  // The first 25 characters run up to and including the "id" key, which pins the field order
  // without depending on the id, whose value differs between calls.
  EXPECT_EQ(a.dump().substr(0, 25), R"({"v":1,"kind":"ping","id")");
  EXPECT_EQ(a["id"].get<std::string>().size(), 16u);
  EXPECT_NE(a["id"], b["id"]);
}

TEST_F(RouteTest, RebuildConnectsPingsAndGoesOnline) {
  ASSERT_TRUE(spawn_rebuild(ex(), app, t));
  f.settle();
  ASSERT_FALSE(app.events.empty());
  // The transport's phases come first because the server can be pinged only once the route is up.
  EXPECT_TRUE(app.events.front().starts_with("conn:"));
  EXPECT_EQ(check_events(), (std::vector<std::string>{"server", "online"}));
  EXPECT_TRUE(t->connected());
  EXPECT_FALSE(t->rebuilding());
  EXPECT_EQ(pinged(), std::vector<std::string>{server});
  const auto& sent = f.net->sent();
  EXPECT_EQ(sent.back().surbs, kPingSurbs);
}

TEST_F(RouteTest, RebuildStartsNothingWhenLiveOrRunning) {
  connect();
  // There are two separate reasons to refuse: here the route is live, and below it is dead but the
  // rebuild slot is already taken. In both cases the return value is false and nothing is queued.
  EXPECT_FALSE(spawn_rebuild(ex(), app, t));
  t->mark_dead();
  ASSERT_TRUE(t->try_begin_rebuild());
  EXPECT_FALSE(spawn_rebuild(ex(), app, t));
  // Twenty seconds is longer than the ten that server_check spends retrying for the slot, so a
  // refused rebuild that was waiting in the background would have shown itself.
  f.advance(20s);
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(pinged().empty());
  EXPECT_TRUE(t->rebuilding());  // still ours
}

TEST_F(RouteTest, ServerCheckOnLiveRouteReportsReuse) {
  connect();
  spawn_server_check(ex(), app, t);
  f.settle();
  // "reuse" stands where the connect phases would be, and the absence of "conn:" entries shows
  // that the live client was kept.
  EXPECT_EQ(app.events, (std::vector<std::string>{"reuse", "server", "online"}));
  EXPECT_FALSE(t->rebuilding());
}

TEST_F(RouteTest, FailedConnectIsReportedTwice) {
  f.net->fail_connect("gateway said no");
  spawn_server_check(ex(), app, t);
  f.settle();
  ASSERT_GE(app.events.size(), 2u);
  // The transport reports its own failure first, then the check adds one with the cause. Its
  // "nosrv" flag tells the page that the route itself failed, before the server was tried.
  EXPECT_EQ(app.events[app.events.size() - 2], "conn:failed");
  auto failed = check_events();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("failed:")) << failed[0];
  EXPECT_TRUE(failed[0].ends_with(" nosrv")) << failed[0];
  EXPECT_NE(failed[0].find("gateway said no"), std::string::npos) << failed[0];
  EXPECT_FALSE(t->rebuilding());
}

TEST_F(RouteTest, MissingDataDirFailsOnTheLiveRoute) {
  connect();
  app.dir_available = false;
  spawn_server_check(ex(), app, t);
  f.settle();
  // The flag is "srv" although the cause is local, because the route was already up when the check
  // failed.
  EXPECT_EQ(app.events,
            (std::vector<std::string>{"reuse", "server", "failed:no home directory srv"}));
  EXPECT_TRUE(pinged().empty());
  EXPECT_FALSE(t->rebuilding());
}

TEST_F(RouteTest, SilentServerWithoutOtherAddressFails) {
  // An alternates list that holds just the current server counts as having no alternate, so both
  // rounds must send one ping and end with the single-address message.
  for (auto alternates : {std::vector<std::string>{}, std::vector<std::string>{server}}) {
    seed(server, alternates);
    connect();
    f.server.set_mode(ReplyMode::kSilent);
    auto before = pinged().size();
    spawn_server_check(ex(), app, t);
    f.settle();
    EXPECT_EQ(app.events, (std::vector<std::string>{"reuse", "server"}));
    // The check allows a ping 15 seconds. One millisecond short of that nothing is reported, and
    // the next millisecond brings the failure.
    f.advance(14'999ms);
    EXPECT_EQ(app.events.size(), 2u);
    f.advance(1ms);
    ASSERT_EQ(app.events.size(), 3u);
    EXPECT_EQ(app.events[2], "failed:the route is fine — the server at " + shorten_address(server) +
                                 " did not answer through the mixnet; " + kTypo + " srv");
    EXPECT_EQ(pinged().size(), before + 1);
    EXPECT_TRUE(t->connected());  // a silent server is not a dead route
    EXPECT_FALSE(t->rebuilding());
    app.events.clear();
  }
}

TEST_F(RouteTest, EveryAddressSilentTriesDuplicatesToo) {
  const std::string b = alternate(0x53);
  seed(server, {server, b, b});
  connect();
  f.server.set_mode(ReplyMode::kSilent);
  spawn_server_check(ex(), app, t);
  // The current server is left out of the alternates, but the repeated b is not merged: server, b
  // and b make three pings of 15 seconds each, 45 in all. The "trying another address" event is
  // sent once for the whole list, not per address.
  f.advance(45s);
  EXPECT_EQ(pinged(), (std::vector<std::string>{server, b, b}));
  ASSERT_EQ(app.events.size(), 4u);
  EXPECT_EQ(app.events[2], "server:trying another address of the same server");
  EXPECT_NE(app.events[3].find(kAllSilent), std::string::npos) << app.events[3];
  EXPECT_TRUE(app.events[3].ends_with(" srv"));
  EXPECT_EQ(wallet::load(tmp.path()).server, server);
}

TEST_F(RouteTest, AnsweringAlternateBecomesTheServer) {
  const std::string b = alternate(0x53), c = alternate(0x54);
  const std::vector<std::string> alternates{b, c};
  seed(server, alternates);
  // Error replies fail at once instead of running into the 15-second limit, so the check gets
  // through server and b to c without the clock being advanced.
  script_pings({false, false, true});
  spawn_rebuild(ex(), app, t);
  f.settle();
  EXPECT_EQ(check_events(),
            (std::vector<std::string>{"server", "server:trying another address of the same server",
                                      "server:switched to a fallback address of the same server",
                                      "online"}));
  EXPECT_EQ(pinged(), (std::vector<std::string>{server, b, c}));
  wallet::Wallet w = wallet::load(tmp.path());
  EXPECT_EQ(w.server, c);
  // Switching changes the chosen server and leaves the alternates list as it was: c stays in it
  // and the old server is not added.
  EXPECT_EQ(w.server_alternates, alternates);
}

TEST_F(RouteTest, SwitchWritesTheWalletWhenTheAddressCameFromElsewhere) {
  const std::string b = alternate(0x53);
  seed(std::nullopt, {b});
  // The wallet has no server here, so the address comes from the environment variable. The switch
  // must still be stored in the wallet, or the next load would go back to the silent address.
  tolvenmark::testing::ScopedEnv env(wallet::kServerAddressVariable, server);
  script_pings({false, true});
  spawn_rebuild(ex(), app, t);
  f.settle();
  EXPECT_EQ(pinged(), (std::vector<std::string>{server, b}));
  EXPECT_EQ(wallet::load(tmp.path()).server, b);
  EXPECT_EQ(check_events().back(), "online");
}

TEST_F(RouteTest, FailedWalletWriteFailsTheCheck) {
  const std::string b = alternate(0x53);
  seed(server, {b});
  // The keyring locks between the wallet's first read and the switch.
  auto calls = std::make_shared<int>(0);
  f.server.on("ping", [this, calls](const Json&) {
    // The first ping has to fail so that the check moves on to b. The second one locks the keyring
    // just before answering, so b is accepted but the switch cannot be saved.
    if (++*calls == 1)
      return Json{{"kind", "error"}, {"error", "not here"}};
    ring->fail_read("keyring locked");
    return Json::object();
  });
  spawn_rebuild(ex(), app, t);
  f.settle();
  auto events = check_events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().starts_with("failed:")) << events.back();
  EXPECT_NE(events.back().find("keyring locked"), std::string::npos) << events.back();
  // The keyring is unlocked again before the wallet is read back, so the comparison sees what is
  // really stored: the old server, unchanged by the failed switch.
  ring->fail_read(std::nullopt);
  EXPECT_EQ(wallet::load(tmp.path()).server, server);
  EXPECT_FALSE(t->rebuilding());
}

TEST_F(RouteTest, SupersededCheckEndsQuietlyAndTheNextOneRuns) {
  connect();
  f.server.set_mode(ReplyMode::kSilent);
  spawn_server_check(ex(), app, t);
  f.advance(1s);
  EXPECT_EQ(app.events, (std::vector<std::string>{"reuse", "server"}));
  f.server.set_mode(ReplyMode::kAnswer);
  // The second check supersedes the first, which is still waiting for its reply and holds the
  // rebuild slot. The second finds the slot taken and has to retry for it.
  spawn_server_check(ex(), app, t);
  f.settle();
  EXPECT_EQ(app.events.size(), 2u);  // the first ended with no event
  // Settling runs ready work without moving the clock, so the second check is still waiting. One
  // retry interval is 250 ms; after it the slot is free and the check runs on the live route.
  f.advance(250ms);
  EXPECT_EQ(app.events, (std::vector<std::string>{"reuse", "server", "reuse", "server", "online"}));
}

TEST_F(RouteTest, CancelChatSupersedesAWaitingCheck) {
  connect();
  f.server.set_mode(ReplyMode::kSilent);
  spawn_server_check(ex(), app, t);
  f.advance(1s);
  t->cancel_waiters();
  f.settle();
  // Goes well past the 15-second ping limit, to show that the cancelled wait does not report a
  // late failure.
  f.advance(30s);
  EXPECT_EQ(app.events, (std::vector<std::string>{"reuse", "server"}));
  EXPECT_FALSE(t->rebuilding());
}

TEST_F(RouteTest, ServerCheckGivesUpAfterFortyRetries) {
  // The test takes the slot itself and keeps it through the first half, so the check can do
  // nothing but retry: 40 times 250 ms gives up at 10,000 ms, still running at 9,999.
  ASSERT_TRUE(t->try_begin_rebuild());
  auto done = f.start(server_check(app, t));
  f.advance(9'999ms);
  EXPECT_FALSE(*done);
  f.advance(1ms);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(pinged().empty());

  // Released before the last retry: the check runs.
  done = f.start(server_check(app, t));
  // The 39th retry falls at 9,750 ms and the last at 10,000. Releasing the slot at 9,900 leaves
  // exactly that last one to succeed.
  f.advance(9'900ms);
  t->end_rebuild();
  f.advance(100ms);
  EXPECT_TRUE(*done);
  EXPECT_EQ(check_events(), (std::vector<std::string>{"server", "online"}));
}

// --- set_server

TEST_F(RouteTest, SetServerStoresClearsAndStartsACheck) {
  // Fills the model list and the four values kept about the old server, so that the checks below
  // prove each was cleared. The locks sit in their own blocks and are released before set_server
  // runs.
  f.run(t->set_cached_models(Json{{"models", Json::array()}}));
  {
    std::lock_guard l(chat::SERVER_VERSION.mutex);
    chat::SERVER_VERSION.value = "1.2";
  }
  {
    std::lock_guard l(chat::SERVER_TESTNET.mutex);
    chat::SERVER_TESTNET.value = {true, "testnet"};
  }
  {
    std::lock_guard l(chat::SERVER_CARD.mutex);
    chat::SERVER_CARD.value = Json{{"name", "x"}};
  }
  {
    std::lock_guard l(chat::SERVER_UPDATE.mutex);
    chat::SERVER_UPDATE.value = Json{{"v", 2}};
  }
  const std::string b = alternate(0x53);
  seed(server, {b});

  // The spaces and the newline are trimmed before the address is checked and stored, and the
  // answer carries the trimmed form.
  Answer a = f.run(set_server(app, t, "  " + b + "\n"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (Json{{"server", b}}));
  wallet::Wallet w = wallet::load(tmp.path());
  EXPECT_EQ(w.server, b);
  EXPECT_EQ(w.server_alternates, std::vector<std::string>{b});
  EXPECT_FALSE(f.run(t->cached_models()));
  EXPECT_FALSE(chat::SERVER_VERSION.value);
  EXPECT_FALSE(chat::SERVER_TESTNET.value.testnet);
  EXPECT_FALSE(chat::SERVER_TESTNET.value.text);
  EXPECT_FALSE(chat::SERVER_CARD.value);
  EXPECT_FALSE(chat::SERVER_UPDATE.value);
  EXPECT_EQ(check_events(), (std::vector<std::string>{"server", "online"}));
  // The ping goes to b, so the new choice was already saved when the check loaded the wallet.
  // Starting the check first could test the server being left.
  EXPECT_EQ(pinged(), std::vector<std::string>{b});
}

// A redemption an older build left without its server belonged to the server
// in use; a switch pins it there, one that says its server keeps it.
TEST_F(RouteTest, SetServerPinsAnOlderPendingRedemptionToTheServerLeft) {
  const std::string b = alternate(0x53);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "names its server" : "older, without a server");
    // The previous round switched the wallet to b, so the starting server is put back; otherwise
    // the second round would not be a switch at all.
    seed(server, {});
    wallet::Wallet w = wallet::load(tmp.path());
    w.pending_spend = wallet::PendingSpend{};
    w.pending_spend->kind = "redeem";
    w.pending_spend->coins = 40;
    if (named)
      w.pending_spend->server = alternate(0x61);
    ASSERT_TRUE(wallet::save(tmp.path(), w));

    Answer a = f.run(set_server(app, t, b));
    ASSERT_TRUE(a) << a.error();
    wallet::Wallet after = wallet::load(tmp.path());
    EXPECT_EQ(after.server, b);
    ASSERT_TRUE(after.pending_spend);
    // The address left behind is filled in only where none was recorded. Overwriting a recorded
    // one would tie the redemption to the wrong server.
    EXPECT_EQ(after.pending_spend->server, named ? alternate(0x61) : server);
  }
}

TEST_F(RouteTest, SetServerBlankClearsTheChoiceWithoutACheck) {
  Answer a = f.run(set_server(app, t, " \t "));
  ASSERT_TRUE(a) << a.error();
  // Whitespace alone trims to nothing, which clears the choice and is answered as a null server.
  // With no server chosen, no check is started.
  EXPECT_EQ(*a, (Json{{"server", nullptr}}));
  EXPECT_FALSE(wallet::load(tmp.path()).server);
  f.advance(20s);
  EXPECT_TRUE(app.events.empty());
  EXPECT_FALSE(t->rebuilding());
}

TEST_F(RouteTest, SetServerRefusalsChangeNothing) {
  f.run(t->set_cached_models(Json{{"models", 1}}));
  Answer a = f.run(set_server(app, t, "not an address"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("invalid kelvo-server address: ")) << a.error();
  EXPECT_EQ(wallet::load(tmp.path()).server, server);
  // The cached models must outlive a refusal: they still describe the server in use, so clearing
  // them has to wait until the new address is stored.
  EXPECT_TRUE(f.run(t->cached_models()));

  ring->fail_read("keyring locked");
  a = f.run(set_server(app, t, alternate(0x53)));
  ASSERT_FALSE(a);
  ring->fail_read(std::nullopt);
  EXPECT_EQ(wallet::load(tmp.path()).server, server);
  EXPECT_TRUE(f.run(t->cached_models()));

  // The third refusal comes before the wallet can be reached. The wait afterwards covers all
  // three, none of which may leave a check behind.
  app.dir_available = false;
  a = f.run(set_server(app, t, alternate(0x53)));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "no home directory");
  f.advance(20s);
  EXPECT_TRUE(app.events.empty());
}

// --- app_resumed

TEST(ResumeChoice, PathTable) {
  // The rules apply in order: a forced resume wins, then a pause of 20,000 ms or more, then a dead
  // connection, and otherwise the route is just checked. A force of false behaves like none given.
  // The rows at 19,999 and 20,000 pin the boundary, and UINT64_MAX guards against a conversion
  // that would turn a huge pause into a small one.
  struct Case {
    std::optional<bool> force;
    std::uint64_t hidden;
    bool connected;
    ResumePath path;
    std::string_view reason;
  } cases[] = {
      {true, 0, true, ResumePath::kRebuild, "requested"},
      {true, 50'000, false, ResumePath::kRebuild, "requested"},
      {false, 20'000, true, ResumePath::kRebuild, "long-pause"},
      {std::nullopt, 20'000, false, ResumePath::kRebuild, "long-pause"},
      {false, UINT64_MAX, true, ResumePath::kRebuild, "long-pause"},
      {false, 19'999, false, ResumePath::kRebuild, "dead"},
      {std::nullopt, 0, false, ResumePath::kRebuild, "dead"},
      {false, 19'999, true, ResumePath::kCheck, ""},
      {std::nullopt, 0, true, ResumePath::kCheck, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden);
    EXPECT_EQ(resume_choice(c.force, c.hidden, c.connected), (ResumeChoice{c.path, c.reason}));
  }
}

TEST_F(RouteTest, ResumedRebuildDropsTheClientAndStartsACheck) {
  struct Case {
    std::optional<bool> force;
    std::uint64_t hidden;
    bool connected;
    std::string reason;
  } cases[] = {
      {true, 0, true, "requested"},
      {std::nullopt, 20'000, true, "long-pause"},
      {false, 100, false, "dead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each round starts without a client, so the rebuild left over from the previous round cannot
    // count as this round's connection.
    f.run(t->drop_client());
    if (c.connected)
      connect();
    app.events.clear();
    auto before = f.net->log();
    auto disconnects = std::count(before.begin(), before.end(), "disconnect");
    auto r = f.spawn(app_resumed(app, t, c.hidden, c.force));
    f.settle();
    ASSERT_TRUE(*r);
    ASSERT_TRUE(**r) << (**r).error();
    EXPECT_EQ(***r, (Json{{"action", "reconnect"}, {"reason", c.reason}}));
    auto log = f.net->log();
    // Counted as a difference because the network log keeps growing. A live client is disconnected
    // once; in the "dead" round there is none to drop, so the count stays the same.
    EXPECT_EQ(std::count(log.begin(), log.end(), "disconnect"),
              disconnects + (c.connected ? 1 : 0));
    // The rebuild's own events; the command sends none on this path.
    EXPECT_EQ(check_events(), (std::vector<std::string>{"server", "online"}));
    EXPECT_TRUE(t->connected());
  }
}

TEST_F(RouteTest, ResumedCheckPingsTheLiveRoute) {
  connect();
  f.server.set_mode(ReplyMode::kLate);
  f.server.set_late_by(1'234ms);
  // One millisecond under the long-pause limit, so the live route is pinged and not replaced. The
  // reply is 1,234 ms late on the virtual clock, and the answer must report exactly that.
  auto r = f.spawn(app_resumed(app, t, 19'999, std::nullopt));
  f.advance(1'234ms);
  ASSERT_TRUE(*r);
  ASSERT_TRUE(**r) << (**r).error();
  EXPECT_EQ(***r, (Json{{"action", "alive"}, {"ms", 1234}}));
  EXPECT_EQ(app.events, (std::vector<std::string>{"check", "ready:alive"}));
  EXPECT_EQ(f.net->sent().back().surbs, kPingSurbs);
}

TEST_F(RouteTest, ResumedCheckWithFailedPingRebuilds) {
  connect();
  f.server.set_mode(ReplyMode::kSilent);
  auto r = f.spawn(app_resumed(app, t, 0, false));
  // The resume ping is given 10 seconds, less than the 15 of the server check, so a returning user
  // waits less before the route is rebuilt.
  f.advance(9'999ms);
  EXPECT_FALSE(*r);
  // The server answers again before the limit expires, but the ping already sent stays lost. The
  // rebuild that follows then has a server that replies.
  f.server.set_mode(ReplyMode::kAnswer);
  f.advance(1ms);
  ASSERT_TRUE(*r);
  ASSERT_TRUE(**r);
  EXPECT_EQ(***r, (Json{{"action", "reconnect"}, {"reason", "ping-failed"}}));
  f.settle();
  // There is no "reuse" between the steps: after a failed ping the old client is dropped and the
  // route is built again.
  EXPECT_EQ(check_events(), (std::vector<std::string>{"check", "server", "online"}));
}

TEST_F(RouteTest, ResumedCheckWithoutDataDirRejects) {
  connect();
  app.dir_available = false;
  Answer a = f.run(app_resumed(app, t, 0, false));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "no home directory");
  // "check" is announced before the data directory is needed. A local failure says nothing about
  // the route, so the client is kept and no rebuild begins.
  EXPECT_EQ(app.events, std::vector<std::string>{"check"});
  EXPECT_TRUE(t->connected());
  EXPECT_FALSE(t->rebuilding());
}

// --- mixnet_ping and mixnet_route

TEST_F(RouteTest, PingTimesTheExchange) {
  Answer a = f.run(mixnet_ping(app, t));
  ASSERT_TRUE(a) << a.error();
  // Time is read from the virtual clock, which does not move while the reply is delivered, so the
  // exchange takes 0 ms.
  EXPECT_EQ(*a, (Json{{"ms", 0}}));

  f.server.refuse("ping", "busy today");
  a = f.run(mixnet_ping(app, t));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "busy today");

  app.dir_available = false;
  a = f.run(mixnet_ping(app, t));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "no home directory");
}

TEST_F(RouteTest, RouteWhileDownStartsOneRebuild) {
  // The slow connect keeps the first rebuild unfinished while the second call arrives, which must
  // find it running and not start another.
  f.net->set_connect_delay(5s);
  Answer a = f.run(mixnet_route(app, t));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["live"], false);
  EXPECT_EQ((*a)["entry"], Json());
  EXPECT_EQ((*a)["chosen"], Json());
  // The exit is taken from the server's address, so it is known even while the route is down; the
  // entry and the chosen gateway are null.
  EXPECT_EQ((*a)["exit"], (Json{{"id", identity(0x52)}, {"country", ""}, {"host", ""}}));
  EXPECT_TRUE(t->rebuilding());
  a = f.run(mixnet_route(app, t));
  ASSERT_TRUE(a);
  f.advance(5s);
  EXPECT_EQ(f.net->builds().size(), 1u);
  EXPECT_EQ(check_events(), (std::vector<std::string>{"server", "online"}));
}

TEST_F(RouteTest, RouteReportsTheActiveGatewayOverTheChoice) {
  wallet::Wallet w = wallet::load(tmp.path());
  w.entry_gateway = identity(0x62);
  ASSERT_TRUE(wallet::save(tmp.path(), w));
  connect();
  auto active = t->active_gateway();
  ASSERT_TRUE(active);
  Answer a = f.run(mixnet_route(app, t));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["live"], true);
  // With a live client the entry is the gateway really in use, even though the wallet names
  // another. That choice is reported separately as "chosen".
  EXPECT_EQ((*a)["entry"]["id"], *active);
  EXPECT_EQ((*a)["chosen"], identity(0x62));
  EXPECT_TRUE(app.events.empty());

  // No client, a choice in the transport: the choice is the entry.
  f.run(t->store_entry_gateway(identity(0x61)));
  // With the client marked dead there is no active gateway, so the entry falls back to the one
  // stored in the transport, here with its country and host filled in.
  t->mark_dead();
  ASSERT_TRUE(t->try_begin_rebuild());  // keep the poll from rebuilding
  a = f.run(mixnet_route(app, t));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["entry"],
            (Json{{"id", identity(0x61)}, {"country", "DE"}, {"host", "gw1.example"}}));
  EXPECT_EQ((*a)["live"], false);

  app.dir_available = false;
  a = f.run(mixnet_route(app, t));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "no home directory");
}

TEST_F(RouteTest, InstalledBodiesReadTheirArguments) {
  CommandBodies bodies;
  install_route_bodies(bodies);
  for (auto name : {"set_server", "mixnet_route", "mixnet_ping", "app_resumed"})
    EXPECT_NE(bodies.task(name), nullptr) << name;
  auto unfilled = bodies.unfilled();
  for (auto name : {"set_server", "mixnet_route", "mixnet_ping", "app_resumed"})
    EXPECT_EQ(std::count(unfilled.begin(), unfilled.end(), name), 0) << name;
  connect();
  // Goes through the command table as a call from the page would: hiddenMs is the page's spelling,
  // and a null force must read as not given. Five milliseconds on a live route then leads to a
  // ping and "alive", where a forced resume would have answered "reconnect".
  auto read = read_args(*find_command("app_resumed"), Json{{"hiddenMs", 5}, {"force", nullptr}});
  ASSERT_TRUE(read);
  Call call;
  call.command = "app_resumed";
  call.args = *read;
  call.app = &app;
  call.transport = t;
  Answer a = f.run((*bodies.task("app_resumed"))(call));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["action"], "alive");
}

}  // namespace
}  // namespace tolvenmark::shell
