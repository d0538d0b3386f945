#include "wallet/wallet.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "wallet/support.h"

namespace tolvenmark::wallet {
namespace {

namespace fs = std::filesystem;
using common::log::Level;

const std::string kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

class WalletFile : public ::testing::Test {
 public:
  WalletFile() {
    ring_->put(kWalletKeyAccount, common::base64_encode(common::Bytes(32, 0x42)));
    key_ = *keychain_key(kWalletKeyAccount, kWalletKeyLabel);
  }
  fs::path file() const { return dir_.path() / "wallet.json"; }
  std::string sealed(std::string_view plaintext) const {
    return *encrypt(key_, common::as_bytes(plaintext));
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("wallet.corrupt.", 0) == 0)
        out.push_back(e.path());
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedMemoryKeyring ring_;
  Key key_;
};

Wallet sample() {
  Wallet w;
  w.mnemonic = SecretText(kPhrase);
  w.server = "srv.addr@gw";
  w.session_index = 7;
  w.coconut_purses = {"{\"a\":1}", "p2"};
  PendingSpend p;
  p.payment = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  p.pay_info = {0, 255};
  p.spend_date = 1700000000;
  p.coins = 18446744073709551615ull;
  p.kind = "redeem";
  w.pending_spend = p;
  return w;
}

TEST(WalletJson, PrettyLayoutIsExact) {
  EXPECT_EQ(to_pretty_json(Wallet{}).view(),
            "{\n"
            "  \"mnemonic\": null,\n"
            "  \"server\": null,\n"
            "  \"entry_gateway\": null,\n"
            "  \"session_index\": 0,\n"
            "  \"coconut_purses\": [],\n"
            "  \"pending_spend\": null,\n"
            "  \"server_alternates\": []\n"
            "}");
  Wallet w = sample();
  w.coconut_purse = "never written";
  w.server_alternates = {"alt"};
  EXPECT_EQ(to_pretty_json(w).view(),
            "{\n"
            "  \"mnemonic\": \"" +
                kPhrase +
                "\",\n"
                "  \"server\": \"srv.addr@gw\",\n"
                "  \"entry_gateway\": null,\n"
                "  \"session_index\": 7,\n"
                "  \"coconut_purses\": [\n"
                "    \"{\\\"a\\\":1}\",\n"
                "    \"p2\"\n"
                "  ],\n"
                "  \"pending_spend\": {\n"
                "    \"payment\": {\n"
                "      \"z\": 1,\n"
                "      \"a\": [\n"
                "        true,\n"
                "        null\n"
                "      ]\n"
                "    },\n"
                "    \"pay_info\": [\n"
                "      0,\n"
                "      255\n"
                "    ],\n"
                "    \"spend_date\": 1700000000,\n"
                "    \"coins\": 18446744073709551615,\n"
                "    \"kind\": \"redeem\",\n"
                "    \"session_id\": null\n"
                "  },\n"
                "  \"server_alternates\": [\n"
                "    \"alt\"\n"
                "  ]\n"
                "}");
  w.coconut_purse.reset();
  EXPECT_EQ(parse_wallet(to_pretty_json(w).view()), w);
}

TEST(WalletJson, StrictReading) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"session_index":4294967295})", true},
      {R"({"session_index":4294967296})", false},
      {R"({"session_index":-1})", false},
      {R"({"session_index":1.5})", false},
      {R"({"mnemonic":null,"server":null,"unknown":[1,2]})", true},
      {R"({"server":"a","server":"b"})", false},
      {R"({"server":5})", false},
      {R"({"coconut_purses":null})", false},
      {R"({"pending_spend":{"payment":null,"pay_info":[],"spend_date":0,"coins":0,"kind":"k"}})",
       true},
      {R"({"pending_spend":{"payment":{},"pay_info":[],"spend_date":0,"coins":0}})", false},
      {R"({"pending_spend":{"payment":{},"pay_info":[256],"spend_date":0,"coins":0,"kind":"k"}})",
       false},
      {R"([])", false},
      {R"(null)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_wallet(c.text).has_value(), c.ok) << c.text;

  // The pending spend's members, each at its own width.
  const Case spends[] = {
      {R"("payment":1,"pay_info":[],"spend_date":4294967295,"coins":0,"kind":"k")", true},
      {R"("payment":1,"pay_info":[],"spend_date":4294967296,"coins":0,"kind":"k")", false},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":18446744073709551615,"kind":"k")", true},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":18446744073709551616,"kind":"k")",
       false},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":-1,"kind":"k")", false},
      {R"("pay_info":[],"spend_date":0,"coins":0,"kind":"k")", false},
      {R"("payment":1,"pay_info":null,"spend_date":0,"coins":0,"kind":"k")", false},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":null)", false},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":"k","session_id":null)", true},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":"k","session_id":7)", false},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":"k","kind":"k")", false},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":"k","server":"s@g")", true},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":"k","server":null)", true},
      {R"("payment":1,"pay_info":[],"spend_date":0,"coins":0,"kind":"k","server":7)", false},
  };
  for (const Case& c : spends) {
    std::string text = std::string(R"({"pending_spend":{)") + c.text + "}}";
    EXPECT_EQ(parse_wallet(text).has_value(), c.ok) << text;
  }
}

// The server a pending spend went to is written when known, last in the
// spend; without it the spend is written as it always was (the layout above).
TEST(WalletJson, APendingSpendNamesItsServerOnlyWhenKnown) {
  Wallet w = sample();
  w.pending_spend->server = "srv.b@gw";
  const std::string with(to_pretty_json(w).view());
  EXPECT_NE(with.find("    \"session_id\": null,\n    \"server\": \"srv.b@gw\"\n  },"),
            std::string::npos)
      << with;
  EXPECT_EQ(parse_wallet(with), w);
}

// Withdrawals on their way are written only when there are some, so a wallet
// without them is the file it always was; a reader that skips unknown
// members (every earlier build) keeps the books of a wallet that has them.
TEST(WalletJson, PendingWithdrawalsAreWrittenOnlyWhenThere) {
  Wallet w = sample();
  const std::string without(to_pretty_json(w).view());
  EXPECT_EQ(without.find("pending_withdrawals"), std::string::npos);
  w.pending_withdrawals = {"{\"w\":1}", "second"};
  const std::string with(to_pretty_json(w).view());
  EXPECT_TRUE(with.ends_with("  \"server_alternates\": [],\n"
                             "  \"pending_withdrawals\": [\n"
                             "    \"{\\\"w\\\":1}\",\n"
                             "    \"second\"\n"
                             "  ]\n"
                             "}"))
      << with;
  EXPECT_EQ(parse_wallet(with), w);
  // An earlier build knows every member but this one: what it keeps of the
  // file is the file without the member, which is the wallet without its
  // records. That it reads such a file at all rests on members it does not
  // know being skipped, as today's reader skips one unknown to it.
  nlohmann::ordered_json older = nlohmann::ordered_json::parse(with);
  older.erase("pending_withdrawals");
  Wallet without_records = w;
  without_records.pending_withdrawals.clear();
  EXPECT_EQ(parse_wallet(older.dump()), without_records);
  auto read = parse_wallet(
      R"({"coconut_purses":["p1","p2"],"pending_withdrawals":["x"],"later_member":{"a":1}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->coconut_purses, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(parse_wallet(R"({"pending_withdrawals":[1]})"));
  EXPECT_FALSE(parse_wallet(R"({"pending_withdrawals":null})"));
}

// Every row of the loader's state table: what comes back, what happens to the
// file, and what is logged.
TEST_F(WalletFile, LoadStateTable) {
  enum class Disk { kNone, kMoved, kUnchanged, kSealed };
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(WalletFile&)> content;  // none: no file
    bool key;
    bool default_wallet;
    Disk disk;
    const char* log;  // error- or info-level text expected in the log
    bool unread = false;
  };
  const std::string wallet_text = to_pretty_json(sample()).view().data();
  const Case cases[] = {
      {"no file", [](WalletFile&) { return std::nullopt; }, true, true, Disk::kNone, nullptr},
      {"not JSON", [](WalletFile&) { return std::string("not json"); }, true, true, Disk::kMoved,
       "is unreadable (not JSON)"},
      {"empty", [](WalletFile&) { return std::string(); }, true, true, Disk::kMoved,
       "is unreadable"},
      {"null", [](WalletFile&) { return std::string("null"); }, true, true, Disk::kMoved,
       "is unreadable"},
      {"plaintext invalid", [](WalletFile&) { return std::string(R"({"session_index":-1})"); },
       true, true, Disk::kMoved, "is unreadable (a member has an invalid value)"},
      {"plaintext, key", [&](WalletFile&) { return wallet_text; }, true, false, Disk::kSealed,
       "[wallet] migrated a legacy plaintext wallet to encrypted-at-rest"},
      {"plaintext {}, key", [](WalletFile&) { return std::string("{}"); }, true, true,
       Disk::kSealed, "[wallet] migrated a legacy plaintext wallet to encrypted-at-rest"},
      {"plaintext, no key", [&](WalletFile&) { return wallet_text; }, false, false,
       Disk::kUnchanged, nullptr},
      {"bad envelope, no key",
       [](WalletFile&) { return std::string(R"({"v":1,"alg":"aes-256-gcm","ct":"AAAA"})"); }, false,
       true, Disk::kMoved, "(bad envelope: missing field `nonce`)"},
      {"sealed, no key", [&](WalletFile& f) { return f.sealed(wallet_text); }, false, true,
       Disk::kUnchanged, "[wallet] keychain unavailable — encrypted wallet left untouched on disk",
       true},
      {"sealed, wrong key",
       [&](WalletFile&) {
         Key other(std::span<const std::uint8_t, 32>(common::Bytes(32, 1).data(), 32));
         return *encrypt(other, common::as_bytes(wallet_text));
       },
       true, true, Disk::kMoved, "(wallet decryption failed (wrong key or tampered file))"},
      {"sealed, nonce not base64",
       [](WalletFile&) {
         return std::string(R"({"v":1,"alg":"aes-256-gcm","nonce":"!!!!","ct":"AAAA"})");
       },
       true, true, Disk::kMoved, "is unreadable (Invalid symbol)"},
      {"sealed, plaintext not UTF-8",
       [](WalletFile& f) {
         return *encrypt(f.key_, common::Bytes{'{', '}', 0xff});
       },
       true, true, Disk::kMoved, "is unreadable (the decrypted text is not valid UTF-8)"},
      // Only the exact "alg" text marks a sealed file; this one is a
      // plaintext wallet whose members are all unknown.
      {"other alg",
       [](WalletFile&) {
         return std::string(R"({"v":1,"alg":"AES-256-GCM","nonce":"x","ct":"y"})");
       },
       true, true, Disk::kSealed,
       "[wallet] migrated a legacy plaintext wallet to encrypted-at-rest"},
      {"sealed, not a wallet",
       [](WalletFile& f) { return f.sealed(R"({"pending_spend":{"payment":1}})"); }, true, true,
       Disk::kMoved, "is unreadable (missing field `pay_info`)"},
      {"sealed, valid", [&](WalletFile& f) { return f.sealed(wallet_text); }, true, false,
       Disk::kUnchanged, nullptr},
      {"not UTF-8", [](WalletFile&) { return std::string("{\"server\":\"\xff\"}"); }, true, true,
       Disk::kMoved, "is unreadable (not UTF-8 text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    auto content = c.content(*this);
    if (content)
      testing::write_file(file(), *content);
    ring_->fail_open(c.key ? std::nullopt : std::optional<std::string>("keyring offline"));
    common::log::CapturedLines log;

    Wallet w = load(dir_.path());

    EXPECT_EQ(to_pretty_json(w) == to_pretty_json(Wallet{}), c.default_wallet);
    EXPECT_EQ(w.file_unread(), c.unread);
    if (!c.default_wallet) {
      ASSERT_TRUE(w.mnemonic);
      EXPECT_EQ(w.mnemonic->view(), kPhrase);
    }
    switch (c.disk) {
      case Disk::kNone:
        EXPECT_FALSE(fs::exists(file()));
        break;
      case Disk::kMoved:
        EXPECT_FALSE(fs::exists(file()));
        ASSERT_EQ(backups().size(), 1u);
        EXPECT_EQ(testing::read_file(backups()[0]), *content);
        break;
      case Disk::kUnchanged:
        EXPECT_EQ(testing::read_file(file()), *content);
        break;
      case Disk::kSealed: {
        std::string now = testing::read_file(file());
        EXPECT_EQ(now.rfind(R"({"v":1,"alg":"aes-256-gcm")", 0), 0u);
        EXPECT_EQ(testing::mode_of(file()), 0600u);
        break;
      }
    }
    if (c.log) {
      bool found = false;
      for (const auto& line : log.lines())
        found |= line.text.find(c.log) != std::string::npos;
      EXPECT_TRUE(found) << c.log;
    } else {
      for (const auto& line : log.lines())
        EXPECT_GT(line.level, Level::kWarn) << line.text;
    }
    // Nothing the file holds ever reaches the log.
    for (const auto& line : log.lines())
      EXPECT_EQ(line.text.find("legal winner"), std::string::npos) << line.text;
  }
}

TEST_F(WalletFile, LegacyPurseMovesToTheFront) {
  testing::write_file(file(), R"({"coconut_purse":"A","coconut_purses":["B"]})");
  Wallet w = load(dir_.path());
  EXPECT_EQ(w.coconut_purses, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(w.coconut_purse);
  // The migrated file holds the purse only inside the list.
  auto env = common::JsonDocument::parse(testing::read_file(file()));
  auto plain = decrypt(key_, *read_envelope(env->root()));
  EXPECT_EQ(plain->view().find("\"coconut_purse\":"), std::string::npos);
  EXPECT_EQ(load(dir_.path()).coconut_purses, (std::vector<std::string>{"A", "B"}));

  // An older sealed file that still holds the member.
  testing::write_file(file(), sealed(R"({"coconut_purse":"C"})"));
  Wallet old = load(dir_.path());
  EXPECT_EQ(old.coconut_purses, (std::vector<std::string>{"C"}));
  ASSERT_TRUE(save(dir_.path(), old));
  plain = decrypt(key_,
                  *read_envelope(common::JsonDocument::parse(testing::read_file(file()))->root()));
  EXPECT_EQ(plain->view().find("\"coconut_purse\":"), std::string::npos);
}

// A migration that cannot be written still hands out the wallet it read.
TEST_F(WalletFile, FailedMigrationKeepsThePlaintextFile) {
  const std::string text = to_pretty_json(sample()).view().data();
  testing::write_file(file(), text);
  fs::create_directories(dir_.path() / "wallet.json.tmp");
  common::log::CapturedLines log;
  Wallet w = load(dir_.path());
  EXPECT_EQ(w, sample());
  EXPECT_FALSE(w.file_unread());
  EXPECT_EQ(testing::read_file(file()), text);
  EXPECT_TRUE(log.contains(Level::kError,
                           "[wallet] could not migrate the plaintext wallet to encrypted: Is a "
                           "directory (os error 21)"));
}

TEST_F(WalletFile, SaveIsAtomicAndPrivate) {
  fs::path nested = dir_.path() / "a" / "b";
  // A leftover temporary file with loose permissions is reused safely.
  testing::write_file(nested / "wallet.json.tmp", "leftover that is much longer than a wallet");
  ::chmod((nested / "wallet.json.tmp").c_str(), 0644);
  ASSERT_TRUE(save(nested, sample()));
  EXPECT_EQ(testing::mode_of(nested / "wallet.json"), 0600u);
  EXPECT_FALSE(fs::exists(nested / "wallet.json.tmp"));
  EXPECT_EQ(load(nested), sample());

  ring_->fail_open("keyring offline");
  EXPECT_EQ(save(nested, Wallet{}).error().message(), "keyring offline");
  ring_->fail_open(std::nullopt);
  EXPECT_EQ(load(nested), sample());
}

// A sealed wallet read without its key must survive every later save.
TEST_F(WalletFile, UnreadFileIsNeverOverwritten) {
  ASSERT_TRUE(save(dir_.path(), sample()));
  std::string before = testing::read_file(file());
  ring_->fail_open("keyring offline");
  Wallet w = load(dir_.path());
  ASSERT_TRUE(w.file_unread());
  ring_->fail_open(std::nullopt);

  Wallet changed = w;
  changed.server = "typed by the user";
  EXPECT_EQ(save_with_key(dir_.path(), changed, key_).error().message(),
            "wallet file could not be read — not overwriting it");
  EXPECT_EQ(save(dir_.path(), changed).error().message(),
            "wallet file could not be read — not overwriting it");
  EXPECT_EQ(testing::read_file(file()), before);
  // Once the keyring answers, a fresh load reads the real wallet.
  EXPECT_EQ(load(dir_.path()), sample());

  ring_->fail_open("keyring offline");
  auto updated =
      update_with_key(dir_.path(), key_, [](Wallet& x) -> std::expected<void, std::string> {
        x.session_index = 99;
        return {};
      });
  EXPECT_EQ(updated.error().kind, WalletError::Kind::kFileNotRead);
  EXPECT_EQ(testing::read_file(file()), before);
}

TEST_F(WalletFile, UnreadableFileIsLeftInPlace) {
  // A directory where the file should be: reading fails, nothing is moved.
  fs::create_directories(file());
  Wallet w = load(dir_.path());
  EXPECT_TRUE(w.file_unread());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(save(dir_.path(), w));
}

TEST_F(WalletFile, BackupNamesNeverCollide) {
  testing::write_file(dir_.path() / "wallet.corrupt.1000.json", "first");
  testing::write_file(dir_.path() / "wallet.corrupt.1001.json", "second");
  testing::write_file(file(), "third");
  common::log::CapturedLines log;
  Wallet w = internal::backup_at(file(), dir_.path(), "not JSON", 1000);
  EXPECT_EQ(w, Wallet{});
  EXPECT_FALSE(w.file_unread());
  EXPECT_EQ(testing::read_file(dir_.path() / "wallet.corrupt.1000.json"), "first");
  EXPECT_EQ(testing::read_file(dir_.path() / "wallet.corrupt.1001.json"), "second");
  EXPECT_EQ(testing::read_file(dir_.path() / "wallet.corrupt.1002.json"), "third");
  EXPECT_TRUE(log.contains(
      Level::kError, "[wallet] " + file().string() + " is unreadable (not JSON); backed it up to " +
                         (dir_.path() / "wallet.corrupt.1002.json").string() +
                         " and did NOT overwrite. If it held credit, recover from that backup."));

  // A file that cannot be moved is kept and marked.
  Wallet gone = internal::backup_at(dir_.path() / "missing.json", dir_.path(), "not JSON", 5);
  EXPECT_TRUE(gone.file_unread());

  // Two corrupt files in the same second through load itself.
  testing::write_file(file(), "bad one");
  load(dir_.path());
  testing::write_file(file(), "bad two");
  load(dir_.path());
  EXPECT_EQ(backups().size(), 5u);
}

// The wallet set aside is what the page is told of: why, where and when,
// from this process's own move or, after a restart, from what was recorded
// at the move. Backups that no record names (older ones, or any once an
// account was saved since) are never spoken of.
TEST_F(WalletFile, SetAsideWalletsAreReported) {
  forget_set_aside();
  EXPECT_FALSE(set_aside_in(dir_.path()));
  testing::write_file(dir_.path() / "wallet.corrupt.99.json", "old");
  testing::write_file(dir_.path() / "wallet.corrupt.x.json", "not ours");
  forget_set_aside();  // a new process
  EXPECT_FALSE(set_aside_in(dir_.path()));
  testing::write_file(file(), "{\"mnemonic\": \"trunc");  // cut off mid-write
  load(dir_.path());
  auto known = last_set_aside();
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->backup.starts_with("wallet.corrupt.")) << known->backup;
  EXPECT_NE(known->backup, "wallet.corrupt.99.json");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / known->backup));
  EXPECT_FALSE(known->reason.empty());
  EXPECT_GT(known->at, 99u);
  EXPECT_EQ(set_aside_in(dir_.path()), known);
  forget_set_aside();  // a new process
  EXPECT_EQ(set_aside_in(dir_.path()), known);

  // A wallet without an account written since changes nothing; one with an
  // account ends it, and an account deleted later does not bring it back.
  ASSERT_TRUE(save(dir_.path(), Wallet{}));
  forget_set_aside();
  EXPECT_EQ(set_aside_in(dir_.path()), known);
  ASSERT_TRUE(save(dir_.path(), sample()));
  EXPECT_FALSE(set_aside_in(dir_.path()));
  ASSERT_TRUE(save(dir_.path(), Wallet{}));
  forget_set_aside();
  EXPECT_FALSE(set_aside_in(dir_.path()));
}

// A sealed file the keyring cannot open is left in place and named as a
// locked keyring, not as a backup.
TEST_F(WalletFile, ALockedKeyringLeavesTheFileInPlace) {
  forget_set_aside();
  ASSERT_TRUE(save(dir_.path(), sample()));
  testing::write_file(dir_.path() / "wallet.corrupt.5.json", "old");
  const std::string sealed_text = testing::read_file(file());
  ring_->fail_open("Cannot unlock the collection");
  Wallet w = load(dir_.path());
  ring_->fail_open(std::nullopt);
  EXPECT_EQ(w.unread(), Wallet::Unread::kKeyringLocked);
  EXPECT_EQ(testing::read_file(file()), sealed_text);
  EXPECT_FALSE(set_aside_in(dir_.path()));
}

// Writers that each change their own member through update never lose one
// another's change.
TEST_F(WalletFile, ConcurrentUpdatesKeepEveryChange) {
  ASSERT_TRUE(save(dir_.path(), Wallet{}));
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto done = update(dir_.path(), [&](Wallet& w) -> std::expected<void, std::string> {
          w.server_alternates.push_back(std::to_string(t));
          ++w.session_index;
          return {};
        });
        ASSERT_TRUE(done) << done.error().message();
      }
    });
  for (auto& th : threads)
    th.join();
  Wallet w = load(dir_.path());
  EXPECT_EQ(w.session_index, static_cast<std::uint32_t>(kThreads * kRounds));
  EXPECT_EQ(w.server_alternates.size(), static_cast<std::size_t>(kThreads * kRounds));

  // A failing change saves nothing.
  std::string before = testing::read_file(file());
  auto refused = update(dir_.path(), [](Wallet& x) -> std::expected<void, std::string> {
    x.server = "half done";
    return std::unexpected("not now");
  });
  EXPECT_EQ(refused.error().message(), "not now");
  EXPECT_EQ(testing::read_file(file()), before);
}

}  // namespace
}  // namespace tolvenmark::wallet
