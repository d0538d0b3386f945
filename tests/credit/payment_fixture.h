// The payment tests' world: a wallet with an account in a temporary data
// directory, the real Transport over the in-memory mix network, and the
// chat-server double with its federation side.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "account/account.h"
#include "credit/federation.h"
#include "credit/host.h"
#include "credit/purse.h"
#include "credit/trust.h"
#include "credit/withdraw.h"
#include "support/chat_server/federation_side.h"
#include "support/transport/fixture.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit::testing {

using namespace std::chrono_literals;
using tolvenmark::testing::FederationSide;
using transport::testing::Fixture;
using transport::testing::server_address;

// Two of three signers are enough, which keeps the key and share work small while one signer can
// still be spared.
inline FederationSide::Options small_federation() {
  FederationSide::Options o;
  o.threshold = 2;
  o.signers = 3;
  return o;
}

// The flagged servers and the cached keys live outside any fixture, so without this a server
// flagged in one test would still be flagged in the next. The inner block frees the first lock
// before the second is taken, so the two are never held together.
inline void reset_trust() {
  {
    auto& f = flagged_servers();
    std::lock_guard l(f.mutex);
    f.value.clear();
  }
  auto& k = keys_cache();
  std::lock_guard l(k.mutex);
  k.value.clear();
}

// Signs an account up with the double and stores it in a wallet, so that a test can withdraw,
// store and spend books at once.
class PaymentTest : public ::testing::Test {
 protected:
  // Side takes f.server, so it must stay declared after f: members are built in the order of their
  // declaration.
  explicit PaymentTest(FederationSide::Options o = small_federation()) : side(f.server, o) {
    reset_trust();
    host.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      return tmp.path();
    };
    // Reads the wallet file at each call, so the figure follows every write a test makes.
    host.held = [this] { return held_in_purses(wallet::load(tmp.path()).coconut_purses); };
    account.emplace(account::create_account());
    // The index 2 must equal the session_index stored below, or the session in the requests would
    // differ from session_id.
    session_id = account::derive_session_keys(account->mnemonic.view(), 2)->session_id;
    // 2^50 is far above what these tests withdraw, so a withdrawal fails for lack of entitlement
    // only where a test lowers it. The account must exist first, since its id is the key.
    set_entitlement(std::uint64_t{1} << 50);
    change([&](wallet::Wallet& w) {
      w.server = server;
      w.mnemonic = account->mnemonic;
      w.session_index = 2;
    });
  }
  // Clears again at the end, so tests that do not use this fixture start without these entries
  // too.
  ~PaymentTest() override { reset_trust(); }

  // Loads, edits and saves in one update. A failed ASSERT leaves only this function, not the
  // calling test.
  template <typename F>
  void change(F f) {
    auto r = wallet::update(tmp.path(), [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      f(w);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  wallet::Wallet stored() { return wallet::load(tmp.path()); }
  // The test account's entitlement on the double.
  void set_entitlement(std::uint64_t kelvo) { side.set_entitlement(account->account_id, kelvo); }
  std::uint64_t entitlement() const { return side.entitlement(account->account_id); }

  // The book is returned but not stored, so the wallet file holds it only after store_book or an
  // own write.
  std::expected<Purse, std::string> withdraw(std::string at = server_address()) {
    return f.run(withdraw_purse(f.t(), std::move(at), *account));
  }
  // A book from the double, stored at the end of the wallet's list.
  std::string store_book() {
    auto p = withdraw();
    // EXPECT is used because a function that returns a value cannot contain ASSERT.
    EXPECT_TRUE(p) << p.error();
    std::string text = p ? *p->persist() : std::string();
    change([&](wallet::Wallet& w) { w.coconut_purses.push_back(text); });
    return text;
  }
  // Looks at what was sent, in that order, so requests whose answer was lost are included.
  std::vector<Json> sent_of(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& m : f.net->sent()) {
      Json j = Json::parse(m.bytes);
      if (j["kind"] == kind)
        out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::uint32_t> surbs_of(std::string_view kind) {
    std::vector<std::uint32_t> out;
    for (const auto& m : f.net->sent())
      if (Json::parse(m.bytes)["kind"] == kind)
        out.push_back(m.surbs);
    return out;
  }
  // Makes the next wallet writes fail: the temporary file cannot be opened.
  void break_saves(bool broken) {
    // A directory now stands where the temporary file should be opened. The child x keeps it from
    // being empty, so a plain remove cannot clear it.
    auto tmp_file = tmp.path() / wallet::kWalletTempFile;
    std::error_code ec;
    if (broken)
      std::filesystem::create_directories(tmp_file / "x", ec);
    else
      std::filesystem::remove_all(tmp_file, ec);
  }

  tolvenmark::testing::TempDir tmp;
  tolvenmark::testing::ScopedMemoryKeyring ring;
  Fixture f;
  FederationSide side;
  Host host;
  const std::string server = server_address();
  std::optional<account::Account> account;
  std::string session_id;
};

}  // namespace tolvenmark::credit::testing
