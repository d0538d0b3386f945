// The state command and session status over the real Transport, the
// in-memory mix network and the chat-server double, through the dispatcher.
#include <gtest/gtest.h>

#include "account/account.h"
#include "chat/server_info.h"
#include "chat/session_status.h"
#include "chat/state.h"
#include "credit/payment_fixture.h"
#include "common/hex.h"
#include "crypto/sha2.h"
#include "shell/account_support.h"
#include "shell/wiring.h"
#include "shell/wiring_payments.h"
#include "support/signature_check.h"
#include "support/transport/fixture.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::chat {
namespace {

using namespace std::chrono_literals;
using shell::Answer;
using transport::Transport;
using transport::testing::Fixture;
using transport::testing::identity;
using transport::testing::server_address;

// Another valid address of the same server.
std::string alternate(std::uint8_t fill) {
  // The fill byte decides both parts before the "@", so different fills give different addresses.
  // The part after it stays the same for all of them.
  common::Bytes enc(32, fill);
  return identity(fill) + "." + common::base58_encode(enc) + "@" + identity(0x52);
}

std::string hex_sha256(std::string_view s) {
  // Builds the last part of the text that a status request signs.
  return common::hex_encode(crypto::sha256(common::as_bytes(s)));
}

class StateTest : public ::testing::Test {
 protected:
  // The app takes the directory's path, which works because tmp is declared before it and members
  // are initialised in order of declaration. What was learnt about a server outlives a test within
  // the process, so it is cleared first. Without that, a test could see the version or card
  // details an earlier one received.
  StateTest() : app(tmp.path()) {
    clear_server_info();
    shell::install_area_bodies(bodies);
  }

  // A wallet naming the fixture's server, with a fresh account when asked
  // and purses holding `tickets` tickets.
  void seed(bool with_account, std::uint64_t tickets = 0) {
    // Stays empty when no account is asked for, and the wallet is then stored without a phrase.
    std::optional<wallet::SecretText> phrase;
    if (with_account) {
      account::Account a = account::create_account();
      phrase = a.mnemonic;
      // Derived at index 3, the same index that is written to the wallet below. Only so do the
      // keys here match the session the command derives for itself, which lets a test set up that
      // session at the server and check its signatures.
      keys.emplace(std::move(*account::derive_session_keys(a.mnemonic.view(), 3)));
      fingerprint = account::fingerprint(a.account_id);
      account_id = a.account_id;
    }
    ASSERT_TRUE(wallet::update(tmp.path(), [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      w.server = server;
      w.mnemonic = phrase;
      w.session_index = 3;
      // The first entry cannot be read as a purse. The tests expect just the tickets of the
      // second, so one bad entry must not spoil the total. A ticket counts as 1000: three tickets
      // are held credit of 3000.
      w.coconut_purses = {"not a purse", shell::test::purse_text(tickets)};
      return {};
    }));
  }

  // Takes the route of a real command: arguments are read against the command's own row, and the
  // installed body then runs as a task. The name must be in the command table and have an
  // asynchronous body. Bodies that answer at once are reached through bodies.sync instead.
  Answer call(std::string_view name, Json raw = Json::object()) {
    const shell::CommandSpec* row = shell::find_command(name);
    auto args = shell::read_args(*row, raw);
    EXPECT_TRUE(args);
    shell::Call c;
    c.command = std::string(name);
    c.args = std::move(*args);
    c.app = &app;
    c.transport = transport;
    auto out = f.spawn((*bodies.task(name))(std::move(c)));
    // Time moves only when the fixture is told to advance it, so a task waiting for a reply that
    // never comes would otherwise stay unfinished.
    f.advance(40s);  // past the model-list deadline
    EXPECT_TRUE(*out) << name << " still waiting";
    return **out;
  }
  // A failed call is reported and yields a null value, so the caller's checks fail one by one
  // instead of reading an answer that is not there.
  Json state() {
    Answer a = call("state");
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Json();
  }
  // Requests by kind, with their SURB counts.
  std::vector<std::pair<Json, std::uint32_t>> sent() {
    std::vector<std::pair<Json, std::uint32_t>> out;
    for (const auto& m : f.net->sent())
      out.emplace_back(Json::parse(m.bytes), m.surbs);
    return out;
  }
  // The order of sending is kept, which lets a test check which exchange came first and which was
  // never started.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& [j, s] : sent())
      out.push_back(j["kind"]);
    return out;
  }

  tolvenmark::testing::TempDir tmp;
  tolvenmark::testing::ScopedMemoryKeyring ring;
  shell::test::TempDirApp app;
  Fixture f;
  // The fixture owns the transport, so the deleter does nothing; deleting it here would destroy it
  // twice. As f is declared earlier, it is destroyed later and outlives this pointer.
  std::shared_ptr<Transport> transport{&f.t(), [](Transport*) {}};
  shell::CommandBodies bodies;
  const std::string server = server_address();
  // Empty until seed(true) has run. Tests that look inside it must have asked for an account
  // first.
  std::optional<account::SessionKeys> keys;
  std::string fingerprint;
  std::string account_id;
};

TEST_F(StateTest, FirstCallAsksModelsThenStatusLaterOnlyStatus) {
  // Three tickets hold 3000 and the session has 1500, which is where the balance of 4500 below
  // comes from: the answer adds both, with the held part also shown separately.
  seed(true, 3);
  f.server.set_session(keys->public_key_pem, 1500, 9);
  Json s = state();
  const char* order[] = {"devBuild", "appVersion", "serverVersion", "storefront", "update",
                         "account", "balance", "held", "tiers", "fakePayments", "gateway",
                         "testnet", "faucetUrl", "card", "models", "server", "serverAlternates"};
  // A fixed size also shows that the members reporting trouble, such as "balanceKnown" and
  // "walletUnreadable", are absent when all is well. It stops the test because the loop indexes
  // the list by position.
  ASSERT_EQ(s.size(), std::size(order));
  std::size_t i = 0;
  for (const auto& [k, v] : s.items())
    EXPECT_EQ(k, order[i++]);
  // The double is asked directly and not over the network, so this adds nothing to the messages
  // counted below, and the expected list need not be repeated here.
  Json models =
      f.server.answer(Json{{"v", 1}, {"kind", "models"}, {"id", "x"}, {"app", "a"}})->at("models");
  EXPECT_EQ(s["devBuild"], false);
  EXPECT_EQ(s["appVersion"], transport::app_ver().value_or("0.0.0"));
  EXPECT_EQ(s["serverVersion"], "test");
  EXPECT_EQ(s["storefront"], nullptr);
  EXPECT_EQ(s["update"], nullptr);  // "required" false
  EXPECT_EQ(s["account"], (Json{{"fingerprint", fingerprint}, {"sessionIndex", 3}}));
  EXPECT_EQ(s["balance"], 4500);
  EXPECT_EQ(s["held"], 3000);
  EXPECT_EQ(s["tiers"], Json::array({5, 10, 20, 50}));
  EXPECT_EQ(s["fakePayments"], false);
  EXPECT_EQ(s["gateway"], "btcpay");
  EXPECT_EQ(s["testnet"], true);
  EXPECT_EQ(s["faucetUrl"], "");
  EXPECT_EQ(s["card"]["minUsd"], 5);
  EXPECT_EQ(s["models"], models);
  EXPECT_EQ(s["server"], server);
  EXPECT_EQ(s["serverAlternates"], Json::array());

  auto out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].second, kModelsSurbs);
  // The order of the members is part of what is checked, so the text is compared as sent and not
  // as a set of names.
  EXPECT_EQ(tolvenmark::testing::key_order(out[0].first), "v,kind,id,app");
  EXPECT_EQ(out[0].first["kind"], "models");
  const std::string model_id = out[0].first["id"];
  // Sixteen bytes written as lower-case hex. The second status request further down has to carry a
  // different id.
  EXPECT_EQ(model_id.size(), 32u);
  EXPECT_EQ(model_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const Json status = out[1].first;
  EXPECT_EQ(out[1].second, kStatusSurbs);
  EXPECT_EQ(tolvenmark::testing::key_order(status), "v,kind,id,sessionId,sig,app");
  EXPECT_EQ(status["sessionId"], keys->session_id);
  // The signed text is the session id, the counter 0 and the hash of the word "status", joined by
  // colons. Nothing in it changes between calls, which is why the second status request carries
  // the same signature while its id is new.
  EXPECT_TRUE(tolvenmark::testing::python_verifies(
      keys->public_key_pem, keys->session_id + ":0:" + hex_sha256("status"),
      status["sig"].get<std::string>()));

  // The catalogue is cached: only the status goes out, with the same
  // signature and a new id.
  Json again = state();
  EXPECT_EQ(again["models"], models);
  EXPECT_EQ(again["balance"], 4500);
  out = sent();
  // Two calls make three messages. A fourth would mean that the catalogue was fetched again.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].first["kind"], "session.status");
  EXPECT_EQ(out[2].first["sig"], status["sig"]);
  EXPECT_NE(out[2].first["id"], status["id"]);
}

// A status request names a session and is signed with its keys, and without an account there are
// none. The balance is then the held credit alone, 2000 from two tickets, while the model list is
// still asked for.
TEST_F(StateTest, NoAccountSendsNoStatus) {
  seed(false, 2);
  Json s = state();
  EXPECT_EQ(s["account"], nullptr);
  EXPECT_EQ(s["balance"], 2000);
  EXPECT_EQ(s["held"], 2000);
  EXPECT_EQ(kinds(), std::vector<std::string>{"models"});
}

// A wallet that could not be read is named in the answer until an account
// exists again, so the page can tell it from a first start.
TEST_F(StateTest, AnUnreadableWalletIsReportedWithItsBackup) {
  // The record of a wallet set aside belongs to the process, so one left by another test would
  // show up in the first answer here.
  wallet::forget_set_aside();
  seed(true);
  EXPECT_FALSE(state().contains("walletUnreadable"));
  const auto file = tmp.path() / wallet::kWalletFile;
  std::string sealed = tolvenmark::testing::read_file(file);
  // A single changed bit in the middle is enough for the sealed file to be refused as a whole.
  sealed[sealed.size() / 2] ^= 1;  // tampered with
  tolvenmark::testing::write_file(file, sealed);

  // Reading the damaged wallet is what moves it aside. The call itself still succeeds, and the
  // page gets an answer with no account in it.
  Json s = state();
  EXPECT_EQ(s["account"], nullptr);
  ASSERT_TRUE(s.contains("walletUnreadable")) << s.dump();
  const Json& u = s["walletUnreadable"];
  // Stops here if it is no text, since the next line converts it and would throw.
  ASSERT_TRUE(u["backup"].is_string());
  const std::string backup = u["backup"];
  EXPECT_TRUE(backup.starts_with("wallet.corrupt.")) << backup;
  // The copy must be the damaged bytes unaltered, because it is all that is left of the account on
  // this machine.
  EXPECT_EQ(tolvenmark::testing::read_file(tmp.path() / backup), sealed);  // byte for byte
  EXPECT_TRUE(u["reason"].is_string() && !u["reason"].get<std::string>().empty()) << u.dump();

  // The fallback values here and on the next line are the ones that fail the check, so a missing
  // member is caught like a wrong one.
  EXPECT_GT(u.value("at", std::uint64_t{0}), 0u) << u.dump();
  EXPECT_EQ(u.value("walletFile", true), false);  // nothing written in its place yet
  const Json told = u;

  // With the memory of the process cleared, the same answer can come only from what was left on
  // disk. It is compared whole, time and reason included.
  wallet::forget_set_aside();  // a new process: what the move recorded
  s = state();
  EXPECT_EQ(s["walletUnreadable"], told);

  // Writing a wallet with a phrase ends the report. From then on the old backup is not mentioned,
  // even after the phrase is removed again.
  seed(true);  // restored or created: nothing more to say
  EXPECT_FALSE(state().contains("walletUnreadable"));
  wallet::forget_set_aside();
  // Deleted deliberately later: the old backup is not brought up again.
  ASSERT_TRUE(wallet::update(tmp.path(), [](wallet::Wallet& w) -> std::expected<void, std::string> {
    w.mnemonic.reset();
    return {};
  }));
  EXPECT_FALSE(state().contains("walletUnreadable"));

  // A keyring that will not open leaves the file in place and says so.
  ring->fail_open("Cannot unlock the collection");
  // The exact object is compared: a locked keyring gives no backup and no reason, as nothing was
  // moved. The file may well open once the keyring does.
  EXPECT_EQ(state()["walletUnreadable"], (Json{{"keyringLocked", true}}));
  ring->fail_open(std::nullopt);
}

TEST_F(StateTest, ModelListTimeOutIsSilentAndKeepsTheCells) {
  seed(true, 1);
  f.server.set_session(keys->public_key_pem, 700, 0);
  // Fills two stores that are cleared separately: the cached model list, and the cells holding the
  // server's version, testnet mark and card details. The rest of the test empties only the first.
  Json first = state();
  ASSERT_EQ(first["serverVersion"], "test");
  f.run(transport->clear_cached_models());  // the cells stay
  f.server.drop("models", 1);
  // The model list waits 30 s, not the status exchange's 120 s.
  credit::Host no_purses = shell::payment_host(&app);
  // Without a way to read the purses the held credit counts as 0, although the wallet has a
  // ticket. The balance of 0 below shows this and also that no status was asked.
  no_purses.held = nullptr;
  // Spawned by hand because call() moves the clock 40 s at once and would hide when the wait ends.
  // At 29 s the task is still waiting, at 31 s it has answered.
  auto pending = f.spawn(chat::state(no_purses, *transport));
  f.advance(29s);
  EXPECT_FALSE(*pending);
  f.advance(2s);
  ASSERT_TRUE(*pending);
  EXPECT_EQ((**pending)->at("balance"), 0);
  f.run(transport->clear_cached_models());
  f.server.drop("models", 1);
  // The list is empty this time, but version, testnet and card come from the cells the first call
  // filled. A lost reply does not blank what is already known about the server.
  Json s = state();
  EXPECT_EQ(s["models"], Json::array());
  EXPECT_EQ(s["balance"], 1000);  // the held credit alone: no status asked
  EXPECT_EQ(s["serverVersion"], "test");
  EXPECT_EQ(s["testnet"], true);
  EXPECT_EQ(s["card"], first["card"]);
  // After a lost model list the status is not attempted, so a server that does not answer costs
  // one wait and not two.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"models", "session.status", "models", "models"}));
  // The failed fetch leaves no list behind. If an empty one were cached, later calls would stop
  // asking.
  EXPECT_FALSE(f.run(transport->cached_models()));
  // The status exchange failing is silent too.
  f.server.refuse("session.status", "bad session");
  // Here the model list arrives and only the status is refused. The session's 700 is left out and
  // the held 1000 remains.
  EXPECT_EQ(state()["balance"], 1000);
}

// A balance the server did not give is said to be unknown: the figure is
// the held credit alone, which the page must not show as the whole.
TEST_F(StateTest, ABalanceNotReadFromTheServerIsSaidToBeUnknown) {
  seed(true, 1);
  f.server.set_session(keys->public_key_pem, 700, 0);
  struct Case {
    const char* what;
    std::function<void()> before;
    // When a value is given it is the session's 700 plus the held 1000. When none is, the balance
    // has to be 1000 and marked as not known.
    std::optional<std::uint64_t> balance;  // none: not known
  } cases[] = {
      {"sound", [] {}, 1700},
      {"model list lost",
       [&] {
         f.run(transport->clear_cached_models());
         f.server.drop("models", 1);
       },
       std::nullopt},
      // These two change the double for good: last.
      {"no balance member",
       [&] { f.server.on("session.status", [](const Json&) {
               return Json{{"counter", 3}};
             }); },
       std::nullopt},
      {"status refused", [&] { f.server.refuse("session.status", "bad session"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Warms the cache before the row does its damage, so that only the exchange the row names can
    // fail. The row for the lost model list empties the cache again itself.
    state();  // the models cached
    c.before();
    Answer a = call("state");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["balance"], c.balance.value_or(1000));
    // The member appears only when the balance is unknown. A page has to take its absence as
    // "known".
    if (c.balance)
      EXPECT_FALSE(a->contains("balanceKnown"));
    else
      EXPECT_EQ((*a)["balanceKnown"], false);
  }
}

TEST_F(StateTest, ServerInformationIsCoerced) {
  seed(false);
  const std::string forty(40, 'v');
  // Forty two-byte characters, the first 32 of them in accented_cut. The limit is 32 characters,
  // which is 64 bytes here; a cut at 32 bytes would leave only 16 of them.
  std::string accented, accented_cut;
  for (int i = 0; i < 40; ++i)
    (i < 32 ? accented_cut : accented) += "\u00e9";
  accented = accented_cut + accented;
  struct Case {
    const char* name;
    Json reply;
    const char* key;
    Json expected;
  } cases[] = {
      {"update not required", Json{{"update", Json{{"required", false}, {"url", "u"}}}}, "update",
       nullptr},
      {"update required as text", Json{{"update", Json{{"required", "yes"}}}}, "update", nullptr},
      {"update required", Json{{"update", Json{{"required", true}, {"minApp", "9"}, {"url", "u"}}}},
       "update", Json{{"required", true}, {"minApp", "9"}, {"url", "u"}}},
      {"update not an object", Json{{"update", true}}, "update", nullptr},
      {"testnet as text", Json{{"testnet", "true"}}, "testnet", false},
      {"testnet", Json{{"testnet", true}}, "testnet", true},
      {"faucet as number", Json{{"faucetUrl", 5}}, "faucetUrl", nullptr},
      {"faucet", Json{{"faucetUrl", "https://faucet.example"}}, "faucetUrl",
       "https://faucet.example"},
      {"card as array", Json{{"card", Json::array()}}, "card", nullptr},
      {"card", Json{{"card", Json{{"enabled", true}}}}, "card", Json{{"enabled", true}}},
      {"version of 40 characters", Json{{"serverVersion", forty}}, "serverVersion",
       std::string(32, 'v')},
      {"version counted in characters", Json{{"serverVersion", accented}}, "serverVersion",
       accented_cut},
      {"version as number", Json{{"serverVersion", 12}}, "serverVersion", nullptr},
      {"no models", Json::object(), "models", Json::array()},
      {"models of any type", Json{{"models", "all"}}, "models", "all"},
  };
  for (const auto& c : cases) {
    Json reply = c.reply;
    // The handler keeps its own copy of the reply, as it stays installed in the double after this
    // pass of the loop has ended.
    f.server.on("models", [reply](const Json&) { return reply; });
    // Without this the next call would use the cached list, and the new reply would never be read.
    f.run(transport->clear_cached_models());
    Json s = state();
    EXPECT_EQ(s[c.key], c.expected) << c.name;
  }
  // A reply without "models" left the cache empty: the next call asks again.
  const auto before = kinds().size();
  f.server.on("models", [](const Json&) { return Json::object(); });
  f.run(transport->clear_cached_models());
  state();
  state();
  // No account is seeded, so no status requests are mixed in and the growth counts model requests
  // alone. Two calls must make two of them.
  EXPECT_EQ(kinds().size(), before + 2);
}

TEST_F(StateTest, AddressListRule) {
  seed(false);
  const std::string b = alternate(0x53), c = alternate(0x54);
  const auto file = tmp.path() / wallet::kWalletFile;
  // Sets the next model reply and empties the cache in one step. The new list has no effect until
  // state() asks for the models again.
  auto with_identities = [&](Json identities) {
    f.server.on("models", [identities](const Json&) {
      return Json{{"models", Json::array()}, {"identities", identities}};
    });
    f.run(transport->clear_cached_models());
  };

  // A list that does not name the server in use changes nothing.
  with_identities(Json::array({b, c}));
  // Taken before the call and compared after it: a list that leaves out the current server must
  // not cause even a rewrite of the wallet with the same content.
  std::string bytes = tolvenmark::testing::read_file(file);
  EXPECT_EQ(state()["serverAlternates"], Json::array());
  EXPECT_EQ(tolvenmark::testing::read_file(file), bytes);

  // A new list naming it is stored, minus what is not an address and with
  // the entries unchanged (the check trims, the list keeps them as sent);
  // it shows from the next call on.
  const Json list = Json::array({b, "not an address", 5, server, " " + c});
  // Two of the five entries are dropped: the text that is no address and the number. The server in
  // use stays in the list, in the place where it was sent.
  const std::vector<std::string> kept{b, server, " " + c};
  with_identities(list);
  // The first answer still shows the old, empty list, while the wallet on disk already has the new
  // one.
  EXPECT_EQ(state()["serverAlternates"], Json::array());
  EXPECT_EQ(wallet::load(tmp.path()).server_alternates, kept);
  with_identities(list);
  // Read after the list was first saved, so the comparison below covers just the second call with
  // the same list.
  bytes = tolvenmark::testing::read_file(file);
  EXPECT_EQ(state()["serverAlternates"], Json(kept));
  // The same list again: no save.
  EXPECT_EQ(tolvenmark::testing::read_file(file), bytes);

  // An order change is a change.
  with_identities(Json::array({server, b}));
  state();
  // The stored list is replaced and not merged: the third address is gone because the new list no
  // longer names it.
  EXPECT_EQ(wallet::load(tmp.path()).server_alternates, (std::vector<std::string>{server, b}));
}

TEST_F(StateTest, FailuresOfTheDataDirectoryAndThePhrase) {
  // An app with no data directory. The failure is returned as an error and not treated as an empty
  // wallet.
  shell::test::TempDirApp homeless(std::nullopt);
  const credit::Host none = shell::payment_host(&homeless);
  auto a = f.run(chat::state(none, *transport));
  EXPECT_EQ(a.error(), "no data directory here");
  ASSERT_TRUE(wallet::update(tmp.path(), [&](wallet::Wallet& w) -> std::expected<void, std::string> {
    // The wallet file itself is sound here and only the phrase in it is not. That fails the
    // command, unlike a damaged file, which is set aside and reported in the answer.
    w.mnemonic = wallet::SecretText("not a phrase");
    return {};
  }));
  Answer b = call("state");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "that is not a valid recovery phrase — check the words and their order");
  // Both failures come before any message is sent, so the server learns nothing of a call that
  // cannot succeed.
  EXPECT_TRUE(f.net->sent().empty());
}

// The third value says whether the server gave a usable balance, and it depends on the balance
// alone. A balance of 0 is known; -5, 1.5 and null read as 0 and are not. A counter given as text
// becomes 0, and the largest unsigned value passes unchanged.
TEST_F(StateTest, SessionStatusReadsOnlyUnsignedMembers) {
  seed(true);
  struct Case {
    Json reply;
    SessionStatus expected;
  } cases[] = {
      {Json::object(), {0, 0, false}},
      {Json{{"balance", -5}, {"counter", 4}}, {0, 4, false}},
      {Json{{"balance", 1.5}, {"counter", "7"}}, {0, 0, false}},
      {Json{{"balance", 120}}, {120, 0, true}},
      {Json{{"balance", 0}, {"counter", 2}}, {0, 2, true}},
      {Json{{"balance", nullptr}, {"counter", 18446744073709551615u}},
       {0, 18446744073709551615u, false}},
  };
  for (const auto& c : cases) {
    Json reply = c.reply;
    f.server.on("session.status", [reply](const Json&) { return reply; });
    auto got = f.run(session_status(*transport, server, *keys));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected) << c.reply.dump();
  }
  // The server's own words reach the caller as they are. A malformed address is told apart from
  // that by a fixed prefix.
  f.server.refuse("session.status", "no such session");
  auto refused = f.run(session_status(*transport, server, *keys));
  EXPECT_EQ(refused.error(), "no such session");
  auto bad = f.run(session_status(*transport, "not an address", *keys));
  EXPECT_TRUE(bad.error().starts_with("bad server address: ")) << bad.error();
}

TEST_F(StateTest, InvoiceCommandsReadTheirArguments) {
  seed(true);
  // An argument given as null counts as not given, so the request below has no "testnet" member at
  // all instead of a null one.
  Answer a = call("invoice", Json{{"usd", 10}, {"method", "oru"}, {"testnet", nullptr}});
  ASSERT_TRUE(a) << a.error();
  Json r = sent().back().first;
  EXPECT_EQ(r["usd"], 10);
  EXPECT_EQ(r["method"], "oru");
  EXPECT_FALSE(r.contains("testnet"));
  // The test build sets no card provider: no checkout link is accepted.
  EXPECT_EQ((*a)["checkout"], "");
  // The command calls it "id" and the request to the server "invoiceId", so this checks the
  // renaming on the way out.
  Answer s = call("invoice_status", Json{{"id", "inv-9"}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(sent().back().first["invoiceId"], "inv-9");
  EXPECT_EQ((*s)["status"], "paid");
  Answer c = call("invoice_cancel", Json{{"id", "inv-9"}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, (Json{{"ok", true}}));
}

TEST_F(StateTest, PaymentCommandsAreInstalled) {
  shell::CommandBodies fresh;
  shell::install_area_bodies(fresh);
  // Goes through the commands left without a body and requires that none of these seven is among
  // them. Other commands may be unfilled, so the test does not ask for an empty list.
  for (std::string_view name : fresh.unfilled())
    for (std::string_view ours : {"state", "invoice", "invoice_status", "invoice_cancel",
                                  "collect", "redeem", "coconut_redeem"})
      EXPECT_NE(name, ours);
}

TEST_F(StateTest, HeldCreditIsTheRealPursesThroughEveryBody) {
  // Which servers are trusted is remembered for the whole process. It is reset at both ends, so
  // that no mark from an earlier test stops the payments and none is passed on.
  credit::testing::reset_trust();
  seed(true, 0);
  f.server.set_session(keys->public_key_pem, 0, 0);
  tolvenmark::testing::FederationSide side(f.server, credit::testing::small_federation());
  side.set_entitlement(account_id, 100'000);
  // Reads the held credit through the body that answers at once, so it can be compared with
  // state(), which goes over the network. Both have to see the same purses after each step.
  auto local_held = [&] {
    shell::Call c;
    c.command = "local_state";
    c.app = &app;
    c.transport = transport;
    Answer a = (*bodies.sync("local_state"))(c);
    EXPECT_TRUE(a) << a.error();
    return a ? (*a)["held"] : Json();
  };

  Answer collected = call("collect");
  ASSERT_TRUE(collected) << collected.error();
  // The whole entitlement is collected in one call, and the purses were empty, so both figures are
  // the same.
  EXPECT_EQ(collected->dump(), R"({"collected":100000,"held":100000})");
  EXPECT_EQ(local_held(), 100'000);
  EXPECT_EQ(state()["held"], 100'000);

  Answer redeemed = call("redeem");
  ASSERT_TRUE(redeemed) << redeemed.error();
  EXPECT_EQ(redeemed->dump(), R"({"balance":100000,"held":0})");
  // The server's side of the account has to agree with the answer: the credit has moved into the
  // session and is not counted twice.
  EXPECT_EQ(side.balance(keys->session_id), 100'000u);
  EXPECT_EQ(local_held(), 0);
  credit::testing::reset_trust();
}

// The redemption's answer is what the session holds after the turns it
// paid, the figure the next turn starts from, not what was ever redeemed.
TEST_F(StateTest, RedeemAnswersTheBalanceLeftAfterPaidTurns) {
  credit::testing::reset_trust();
  seed(true, 0);
  f.server.set_session(keys->public_key_pem, 0, 0);
  f.server.set_chat_price(8);
  tolvenmark::testing::FederationSide side(f.server, credit::testing::small_federation());
  side.set_entitlement(account_id, 200'000);
  ASSERT_TRUE(call("collect"));
  ASSERT_EQ(state()["held"], 200'000);
  // Returns the balance as the answer to a chat turn gives it, which is the session's balance plus
  // what is still held.
  auto turn = [&](const char* text) {
    Answer a = call("chat", Json{{"model", "test-model"},
                                 {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}});
    EXPECT_TRUE(a) << a.error();
    return a ? (*a)["balance"] : Json();
  };
  // The first turn redeems a dollar into the empty session, then pays.
  EXPECT_EQ(turn("one"), 200'000 - 8);
  // A dollar is 100000 KELVO. After the first turn the session has 99992 and the purses 100000.
  // The second turn is paid from the session with no new redemption, so only its price of 8 is
  // missing.
  EXPECT_EQ(turn("two"), 200'000 - 16);

  Answer redeemed = call("redeem");
  ASSERT_TRUE(redeemed) << redeemed.error();
  // The remaining 100000 joins the 99984 left in the session. An answer that added up redemptions
  // would say 200000 and ignore the 16 already spent.
  EXPECT_EQ(redeemed->dump(), R"({"balance":199984,"held":0})");
  EXPECT_EQ(state()["balance"], 199'984);
  // Nothing is held any more, so this turn is paid from the session alone and starts from the
  // figure the redemption gave.
  EXPECT_EQ(turn("three"), 199'984 - 8);
  credit::testing::reset_trust();
}

}  // namespace
}  // namespace tolvenmark::chat
