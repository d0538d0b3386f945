/*
 * Runs the account commands against a wallet file in a temporary directory and a keyring held in
 * memory, and checks both the answer and what is left on disk. A typical test seeds a wallet
 * through wallet::save, calls a command through run(), then loads the file again or compares its
 * bytes. Two rules recur: credit held in the wallet blocks replacing or deleting the account
 * unless force is true, and a command that fails writes nothing. Loading and saving share one
 * process-wide keyring, so a test that swaps it must do so before seeding.
 */
#include "shell/account_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/account_support.h"
#include "qr/qr_decode.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;
using test::purse_text;
using test::TempDirApp;

// Twelve words, the phrase of every seeded wallet that has an account. It differs from kPhraseB,
// so a restore that left the old account in place would show up in the fingerprint.
const std::string kPhraseA =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";
// Twenty-four words in the form the wallet stores: lower case, one space between words, nothing at
// the ends.
const std::string kPhraseB =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";
// kPhraseB as a user might type it.
const std::string kPhraseBMessy =
    "  ABANDON  Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon   ART \n";
// Three words, too few for a mnemonic, so account::from_mnemonic rejects it.
const std::string kBadPhrase = "abandon abandon abandon";

// Derives the expected fingerprint from the phrase rather than from a stored constant. A phrase
// that does not parse gives an empty string.
std::string fingerprint_of(const std::string& phrase) {
  auto account = account::from_mnemonic(phrase);
  return account ? account::fingerprint(account->account_id) : "";
}

// The account bodies run directly here, with no dispatcher or event loop around them. Tests reach
// the members through run(), seed() and file_bytes().
class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() {
    // Accepts every address, so short names such as "srv-choice" can serve as a saved server
    // without being real addresses.
    deps_.check_address = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    install_account_bodies(bodies_, deps_);
  }

  // Runs a command as the dispatcher would: arguments read against its row.
  Answer run(std::string_view name, Json args = Json::object()) {
    // The name must be a row of the command table and have a synchronous body, because the row is
    // dereferenced and the body is called in place.
    const CommandSpec* row = find_command(name);
    EXPECT_NE(row, nullptr);
    auto read = read_args(*row, args);
    // The prefix keeps a failure to read the arguments apart from an error the command itself
    // returns, so a test expecting one cannot pass on the other.
    if (!read)
      return std::unexpected("argument error: " + read.error());
    Call call;
    call.command = std::string(name);
    call.args = std::move(*read);
    call.app = &app_;
    return (*bodies_.sync(name))(call);
  }

  fs::path file() const { return dir_.path() / wallet::kWalletFile; }
  // An absent file gives nullopt, not an empty string. Comparing the value before and after a
  // command therefore also catches a file that was created or removed.
  std::optional<std::string> file_bytes() const {
    if (!fs::exists(file()))
      return std::nullopt;
    return testing::read_file(file());
  }
  // A failed ASSERT here leaves only this helper, not the calling test; the failure is still
  // recorded.
  void seed(const wallet::Wallet& w) { ASSERT_TRUE(wallet::save(dir_.path(), w)); }

  // Members are built in this order and destroyed in reverse. The directory has to come before the
  // application, whose initialiser reads its path.
  testing::ScopedMemoryKeyring ring_;
  testing::TempDir dir_;
  TempDirApp app_{dir_.path()};
  AccountDeps deps_;
  CommandBodies bodies_;
};

// The last three states hold credit in different places: a purse, a spend under way and an
// unfinished withdrawal. kAccount has a phrase but no credit.
enum class State { kFresh, kAccount, kPurse, kPending, kWithdrawal };
enum class Cmd { kNew, kRestore, kRestoreBad, kDelete };

// Builds the wallet for a state without saving it. The matrix test calls it twice per case, once
// to seed the file and once to know which choices must survive.
wallet::Wallet seeded(State state) {
  wallet::Wallet w;
  if (state == State::kFresh)
    return w;
  w.mnemonic = wallet::SecretText(kPhraseA);
  w.server = "srv-choice";
  w.entry_gateway = "gw-choice";
  // Not zero, so that the reset to 0 after a replacement can be seen.
  w.session_index = 7;
  w.server_alternates = {"alt-1"};
  if (state == State::kPurse)
    w.coconut_purses = {"coins:2"};
  if (state == State::kPending) {
    wallet::PendingSpend p;
    p.payment = Json::object();
    p.coins = 1;
    p.kind = "chat";
    w.pending_spend = p;
  }
  // A collect interrupted once the server charged: the record's secrets
  // are not derived from the phrase.
  if (state == State::kWithdrawal)
    w.pending_withdrawals = {R"({"server":"srv-choice"})"};
  return w;
}

// Covers 5 states, 4 commands and 4 values of force, 80 cases in all. The 3 states with credit
// refuse 4 commands under 3 unforced values, which is 36 refusals. Of the other 44, 11 fail on the
// bad phrase and 33 succeed.
TEST_F(AccountCommandsTest, ReplacingCommandsByWalletStateAndForce) {
  const State states[] = {State::kFresh, State::kAccount, State::kPurse, State::kPending,
                          State::kWithdrawal};
  const Cmd cmds[] = {Cmd::kNew, Cmd::kRestore, Cmd::kRestoreBad, Cmd::kDelete};
  // Absent, null and false must all count as not forced. The outer optional tells an argument left
  // out from one sent as null.
  const std::optional<Json> forces[] = {std::nullopt, Json(nullptr), Json(false), Json(true)};

  for (State state : states) {
    for (Cmd cmd : cmds) {
      for (const auto& force : forces) {
        SCOPED_TRACE(::testing::Message()
                     << "state " << static_cast<int>(state) << " cmd " << static_cast<int>(cmd)
                     << " force " << (force ? force->dump() : "absent"));
        // Cases share one directory, so the file of the previous case has to go first. For kFresh
        // nothing is written afterwards and the command meets no wallet file at all.
        fs::remove(file());
        if (state != State::kFresh)
          seed(seeded(state));
        const auto before = file_bytes();

        Json args = Json::object();
        if (force)
          args["force"] = *force;
        std::string name = "account_new";
        if (cmd == Cmd::kRestore || cmd == Cmd::kRestoreBad) {
          name = "account_restore";
          args["mnemonic"] = cmd == Cmd::kRestore ? kPhraseBMessy : kBadPhrase;
        } else if (cmd == Cmd::kDelete) {
          name = "account_delete";
        }
        Answer answer = run(name, args);

        const bool holds =
            state == State::kPurse || state == State::kPending || state == State::kWithdrawal;
        const bool forced = force && *force == Json(true);
        // This comes before the bad phrase branch on purpose: with credit held and no force, a bad
        // phrase still gets the held-credit error, so that check has to run first in the command.
        if (holds && !forced) {
          ASSERT_FALSE(answer);
          EXPECT_EQ(answer.error(), kHeldCreditError);
          EXPECT_TRUE(answer.error().starts_with(kHeldCreditPrefix));
          EXPECT_EQ(file_bytes(), before);
          continue;
        }
        // Reached when no credit is held or force is true. Force lifts the credit check but not
        // the phrase check, and the old wallet survives the failure.
        if (cmd == Cmd::kRestoreBad) {
          ASSERT_FALSE(answer);
          EXPECT_EQ(answer.error(), account::AccountError{}.message());
          EXPECT_EQ(file_bytes(), before);
          continue;
        }
        ASSERT_TRUE(answer) << answer.error();

        // Stays empty for a delete, which makes the later check expect a saved wallet with no
        // mnemonic.
        std::optional<std::string> phrase;
        if (cmd == Cmd::kNew) {
          ASSERT_EQ(answer->size(), 2u);
          phrase = answer->at("mnemonic").get<std::string>();
          // 23 spaces between words means a phrase of 24 words.
          EXPECT_EQ(std::count(phrase->begin(), phrase->end(), ' '), 23);
          // Sorted keys would put "fingerprint" first, so this shows that the object keeps
          // insertion order and that the phrase leads the answer.
          EXPECT_EQ(answer->begin().key(), "mnemonic");
          EXPECT_EQ(answer->at("fingerprint"), fingerprint_of(*phrase));
        } else if (cmd == Cmd::kRestore) {
          // The command was given kPhraseBMessy, yet the clean form is expected both in the
          // fingerprint and in the file.
          phrase = kPhraseB;
          EXPECT_EQ(answer->dump(),
                    Json({{"fingerprint", fingerprint_of(kPhraseB)}, {"balance", 0}}).dump());
        } else {
          EXPECT_EQ(answer->dump(), R"({"ok":true})");
        }

        const wallet::Wallet saved = wallet::load(dir_.path());
        ASSERT_EQ(saved.mnemonic.has_value(), phrase.has_value());
        if (phrase) {
          EXPECT_EQ(saved.mnemonic->view(), *phrase);
        }
        // The server and gateway are the user's choices and outlive the account. What belongs to
        // the old account, its session index, purses, pending records and alternates, must be
        // cleared.
        const wallet::Wallet old = seeded(state);
        EXPECT_EQ(saved.server, old.server);
        EXPECT_EQ(saved.entry_gateway, old.entry_gateway);
        EXPECT_EQ(saved.session_index, 0u);
        EXPECT_TRUE(saved.coconut_purses.empty());
        EXPECT_FALSE(saved.pending_spend);
        EXPECT_TRUE(saved.pending_withdrawals.empty());
        EXPECT_TRUE(saved.server_alternates.empty());
      }
    }
  }
}

// The credit sits in "coconut_purse" while the list is empty. Loading moves it into the list, so
// code that looks only at coconut_purses still finds it and the delete is refused.
TEST_F(AccountCommandsTest, LegacySinglePurseCountsAsHeld) {
  // An old plaintext file with the single purse member.
  testing::write_file(file(), R"({"mnemonic":")" + kPhraseA +
                                  R"(","coconut_purse":"coins:1","coconut_purses":[]})");
  auto answer = run("account_delete");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kHeldCreditError);
  EXPECT_EQ(wallet::load(dir_.path()).coconut_purses, std::vector<std::string>{"coins:1"});
}

TEST_F(AccountCommandsTest, FreshDevice) {
  auto state = run("local_state");
  ASSERT_TRUE(state) << state.error();
  // Computed with the same function and address check as the command, so the test does not depend
  // on which server is in effect where it runs.
  const std::string server = wallet::server_addr(wallet::Wallet{}, deps_.check_address);
  EXPECT_EQ(state->dump(), Json({{"account", nullptr},
                                 {"server", server},
                                 {"serverSaved", false},
                                 {"held", 0},
                                 {"heldElsewhere", Json::array()}})
                               .dump());
  for (const char* name : {"account_reveal", "account_migrate_qr"}) {
    auto answer = run(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), kNoAccount);
  }
  auto account = wallet_account(app_);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), kNoAccountCreateOne);
  EXPECT_FALSE(fs::exists(file()));  // nothing of this wrote
}

// Amounts are in units of 1000 per coin. In use: 4 + 2 = 6 coins, so 6000; the unreadable and
// empty purses add nothing. For srv-old: 6 less 1, plus 1, plus a withdrawal of 10 makes 16 coins.
// For srv-new: a spend of 3 plus a withdrawal of 20 makes 23. The 50 and the refused 40 are left
// out.
TEST_F(AccountCommandsTest, LocalStateReportsTheAccountSessionAndHeldCredit) {
  using credit::testing::withdrawal_text;
  wallet::Wallet w = seeded(State::kAccount);
  w.session_index = 3;
  // Books of another server are reported beside, never in "held".
  w.coconut_purses = {purse_text(4), "unreadable", purse_text(0),
                      *credit::testing::counted_purse(6, 1, "srv-old").persist(),
                      *credit::testing::counted_purse(2, 0, "srv-choice").persist(),
                      *credit::testing::counted_purse(1, 0, "srv-old").persist()};
  // So are a redemption sent to another server and withdrawals waiting to
  // be finished there; one of the server in use is not spendable yet, and
  // a refused one is named by the collect instead.
  wallet::PendingSpend spend;
  spend.payment = Json::object();
  spend.coins = 3;
  spend.kind = "redeem";
  spend.server = "srv-new";
  w.pending_spend = spend;
  w.pending_withdrawals = {withdrawal_text(20, "srv-new"), withdrawal_text(50, "srv-choice"),
                           withdrawal_text(10, "srv-old"),
                           withdrawal_text(40, "srv-old", "not enough entitlement")};
  seed(w);
  auto state = run("local_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->dump(),
            Json({{"account", {{"fingerprint", fingerprint_of(kPhraseA)}, {"sessionIndex", 3}}},
                  {"server", "srv-choice"},
                  {"serverSaved", true},
                  {"held", 6000},
                  {"heldElsewhere", Json::array({Json{{"server", "srv-old"}, {"held", 16000}},
                                                 Json{{"server", "srv-new"}, {"held", 23000}}})}})
                .dump());
  EXPECT_EQ(file_bytes(), testing::read_file(file()));

  auto account = wallet_account(app_);
  ASSERT_TRUE(account);
  EXPECT_EQ(account::fingerprint(account->account_id), fingerprint_of(kPhraseA));
}

// A cleared choice falls back to the environment, then the configuration
// file, then the built-in address; only a saved one reads as saved.
TEST_F(AccountCommandsTest, LocalStateNamesTheServerInUseAndWhetherItWasSaved) {
  const fs::path config = dir_.path() / "cli.json";
  testing::write_file(config, R"({"serverAddress": "srv.config@gw"})");
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> env;
    bool with_config;
    std::string server;
  };
  const std::string built_in(wallet::kDefaultServerAddress);
  // Each row drops the source that won before it. The third has an empty saved server, which must
  // act like none at all and let the environment win.
  const Case cases[] = {
      {"srv.saved@gw", "srv.env@gw", true, "srv.saved@gw"},
      {std::nullopt, "srv.env@gw", true, "srv.env@gw"},
      {"", "srv.env@gw", true, "srv.env@gw"},
      {std::nullopt, std::nullopt, true, "srv.config@gw"},
      {std::nullopt, std::nullopt, false, built_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    testing::ScopedEnv env(wallet::kServerAddressVariable, c.env);
    // Without a configuration the variable still names a path, one where no file exists, so that
    // case reads a missing file instead of whatever the variable held before.
    testing::ScopedEnv cfg(wallet::kConfigVariable,
                           c.with_config ? config.string() : (dir_.path() / "none.json").string());
    wallet::Wallet w;
    w.server = c.saved;
    seed(w);
    auto state = run("local_state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->at("server"), c.server);
    EXPECT_EQ(state->at("serverSaved"), c.saved && !c.saved->empty());
  }
}

TEST_F(AccountCommandsTest, RestoredPhraseIsStoredNormalised) {
  ASSERT_TRUE(run("account_restore", {{"mnemonic", kPhraseBMessy}}));
  auto revealed = run("account_reveal");
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->dump(), Json({{"mnemonic", kPhraseB}}).dump());
}

// Runs without force, which is enough because kAccount holds no credit.
TEST_F(AccountCommandsTest, DeleteKeepsTheChosenServer) {
  seed(seeded(State::kAccount));
  auto before = run("local_state");
  ASSERT_TRUE(before);
  ASSERT_TRUE(run("account_delete"));
  auto after = run("local_state");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("server"), before->at("server"));
  EXPECT_EQ(after->at("server"), "srv-choice");
  EXPECT_TRUE(after->at("account").is_null());
}

// Reads the picture back with outside tools, which proves the code holds the bare phrase with no
// wrapping text. Missing tools fail the test rather than skip it.
TEST_F(AccountCommandsTest, MigrateQrDecodesToTheStoredPhrase) {
  ASSERT_TRUE(testing::qr_tools_present())
      << "rsvg-convert and zbarimg are needed (Debian librsvg2-bin, zbar-tools)";
  auto created = run("account_new");
  ASSERT_TRUE(created);
  auto migrated = run("account_migrate_qr");
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(migrated->begin().key(), "mnemonic");
  EXPECT_EQ(migrated->at("mnemonic"), created->at("mnemonic"));
  EXPECT_EQ(testing::decode_qr_svg(migrated->at("qr").get<std::string>()),
            created->at("mnemonic").get<std::string>());
}

// Commands that derive the account fail with the phrase error, while account_reveal only reads the
// text back and so still works.
TEST_F(AccountCommandsTest, StoredPhraseThatNoLongerValidates) {
  wallet::Wallet w;
  w.mnemonic = wallet::SecretText(kBadPhrase);
  seed(w);
  const std::string invalid = account::AccountError{}.message();
  auto state = run("local_state");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), invalid);
  auto account = wallet_account(app_);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), invalid);
  // It is still the user's text: shown as stored.
  auto revealed = run("account_reveal");
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->at("mnemonic"), kBadPhrase);
}

TEST_F(AccountCommandsTest, UnavailableDataDirectoryFailsEveryCommand) {
  // The functions are called directly because run() passes app_, whose directory exists. Force is
  // true where it is accepted, so the missing directory is what has to stop each command.
  TempDirApp nowhere(std::nullopt);
  const std::string text = "no data directory here";
  for (const Answer& a : {local_state(nowhere, deps_), account_new(nowhere, true),
                          account_reveal(nowhere), account_restore(nowhere, kPhraseB, true),
                          account_delete(nowhere, true), account_migrate_qr(nowhere)}) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), text);
  }
  EXPECT_EQ(wallet_account(nowhere).error(), text);
}

// Force is given so that the refusal comes from the keyring and not from the purse.
TEST_F(AccountCommandsTest, KeyringFailureLeavesTheFileAsItWas) {
  seed(seeded(State::kPurse));
  const auto before = file_bytes();
  ring_->fail_read("the keyring is locked");
  for (const char* name : {"account_new", "account_delete"}) {
    auto answer = run(name, {{"force", true}});
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error().find("the keyring is locked"), std::string::npos) << answer.error();
  }
  EXPECT_FALSE(run("account_restore", {{"mnemonic", kPhraseB}, {"force", true}}));
  EXPECT_EQ(file_bytes(), before);
  // Reading has to work again before the wallet can be loaded to show that the purse is still
  // there.
  ring_->fail_read(std::nullopt);
  EXPECT_EQ(wallet::load(dir_.path()).coconut_purses, std::vector<std::string>{"coins:2"});
}

// A keyring that, on its n-th read, lets another writer put a purse into the
// wallet file: what a payment command finishing in between would do.
class RacingKeyring final : public wallet::Keyring {
 public:
  explicit RacingKeyring(fs::path file) : file_(std::move(file)) {}
  // The n-th read from now on writes the purse.
  void arm(int n) {
    reads_ = 0;
    trigger_ = n;
  }
  std::expected<void, std::string> open(std::string_view s, std::string_view a) override {
    return inner_.open(s, a);
  }
  std::expected<std::optional<wallet::SecretText>, std::string> read(std::string_view s,
                                                                     std::string_view a) override {
    // The count goes up before the comparison, so the first read is number 1 and an unarmed
    // trigger of 0 never matches. It passes the trigger once, so the purse is written a single
    // time until arm() is called again.
    if (++reads_ == trigger_) {
      testing::write_file(file_,
                          R"({"mnemonic":")" + kPhraseA + R"(","coconut_purses":["coins:9"]})");
    }
    return inner_.read(s, a);
  }
  std::expected<void, std::string> store(std::string_view s,
                                         std::string_view a,
                                         std::string_view l,
                                         const wallet::SecretText& p) override {
    return inner_.store(s, a, l, p);
  }

 private:
  wallet::MemoryKeyring inner_;
  fs::path file_;
  int trigger_ = 0;
  int reads_ = 0;
};

TEST_F(AccountCommandsTest, CreditArrivingDuringTheCommandIsNotDiscarded) {
  // With the key in place, the first read is the command's own look at the
  // wallet and the second the locked reload before the write.
  for (const char* name : {"account_new", "account_delete"}) {
    SCOPED_TRACE(name);
    auto ring = std::make_shared<RacingKeyring>(file());
    wallet::set_keyring(ring);
    // The new keyring is installed before seeding so the wallet is saved under it, and armed after
    // seeding so that reads made by the save are not counted.
    seed(seeded(State::kAccount));
    ring->arm(2);
    auto answer = run(name);
    ASSERT_FALSE(answer);
    // The seeded wallet has no credit, so the first check lets the command through. The refusal
    // can only come from checking again after the reload.
    EXPECT_EQ(answer.error(), kHeldCreditError);
    EXPECT_EQ(wallet::load(dir_.path()).coconut_purses, std::vector<std::string>{"coins:9"});
  }
}

// The keyring's own text comes back as the error and no file appears, so a user is never shown a
// phrase that was not saved.
TEST_F(AccountCommandsTest, NewAccountNotStoredWhenTheKeyCannotBeKept) {
  ring_->fail_store("no keyring collection");
  auto answer = run("account_new");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no keyring collection");
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace tolvenmark::shell
