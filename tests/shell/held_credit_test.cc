/*
 * Saves wallets to a temporary data folder and checks the credit total that coconut_held_kelvo
 * reads back from them, at 1000 units per remaining ticket. The fixture ties both ends to one
 * directory: wallet::save writes there, and the app passed to the function under test is built on
 * the same path. The remaining tests skip the disk, handing purse texts straight to held_in_purses
 * and first_funded_purse, or building an edge's JSON.
 */
#include "shell/held_credit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shell/account_support.h"
#include "shell/edge.h"
#include "support/purses.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

using test::purse_text;
using test::TempDirApp;

class HeldCreditTest : public ::testing::Test {
 protected:
  // Saves a fresh wallet on each call, so a second call in one test replaces the first list
  // instead of adding to it. It returns void because ASSERT_TRUE needs that.
  void store_purses(std::vector<std::string> purses) {
    wallet::Wallet w;
    w.coconut_purses = std::move(purses);
    ASSERT_TRUE(wallet::save(dir_.path(), w));
  }

  testing::ScopedMemoryKeyring ring_;
  testing::TempDir dir_;
  // Reads dir_.path() in its initialiser, so dir_ has to stay declared above it.
  TempDirApp app_{dir_.path()};
};

TEST_F(HeldCreditTest, CountsRemainingTicketsOfReadablePurses) {
  EXPECT_EQ(coconut_held_kelvo(app_), 0u);  // no wallet yet
  store_purses({purse_text(3), purse_text(0)});
  EXPECT_EQ(coconut_held_kelvo(app_), 3000u);
  // Texts that do not parse add nothing and do not spoil the rest: 3 * 1000 is still the sum.
  store_purses({purse_text(3), "garbage", "coins:7", purse_text(0)});
  EXPECT_EQ(coconut_held_kelvo(app_), 3000u);
  EXPECT_EQ(coconut_held_kelvo(TempDirApp(std::nullopt)), 0u);
}

// Only books the server in use accepts count: a redemption there spends
// nothing else.
TEST_F(HeldCreditTest, CountsOnlyBooksTheServerInUseAccepts) {
  using credit::testing::counted_purse;
  auto book = [](std::uint64_t left, std::optional<std::string> server) {
    return *counted_purse(left, 0, std::move(server)).persist();
  };
  struct Case {
    const char* what;
    std::optional<std::string> chosen;
    std::vector<std::string> alternates;
    std::uint64_t held;
  };
  // The ticket counts are distinct powers of two, so each sum shows which books counted: 11000 is
  // 1 + 2 + 8, the unnamed book, srv-a and srv-a2. The book without a server counts in every case.
  const std::vector<std::string> purses = {book(1, std::nullopt), book(2, "srv-a"),
                                           book(4, "srv-b"), book(8, "srv-a2")};
  const Case cases[] = {
      {"the server the books came from", "srv-a", {}, 3000},
      {"after switching away", "srv-b", {}, 5000},
      {"an alternate address of the same server", "srv-a", {"srv-a", "srv-a2"}, 11000},
      {"a server no book names", "srv-new", {}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wallet::Wallet w;
    w.server = c.chosen;
    w.server_alternates = c.alternates;
    w.coconut_purses = purses;
    ASSERT_TRUE(wallet::save(dir_.path(), w));
    EXPECT_EQ(coconut_held_kelvo(app_), c.held);
  }
}

// A redemption whose answer never came holds its tickets until it is
// re-sent; one of another kind is not this program's to count.
TEST_F(HeldCreditTest, APendingRedemptionIsHeld) {
  for (const char* kind : {"redeem", "other"}) {
    wallet::Wallet w;
    w.coconut_purses = {purse_text(3)};
    wallet::PendingSpend spend;
    spend.payment = nullptr;
    spend.coins = 40;
    spend.kind = kind;
    w.pending_spend = spend;
    ASSERT_TRUE(wallet::save(dir_.path(), w));
    // A pending "redeem" adds its 40 coins to the 3 in the purse, (40 + 3) * 1000.
    EXPECT_EQ(coconut_held_kelvo(app_), std::string(kind) == "redeem" ? 43'000u : 3'000u) << kind;
  }
}

TEST(HeldInPursesTest, SaturatesInsteadOfWrapping) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // One ticket more than fits: the product would pass the maximum and wrap to 384.
  std::vector<std::string> huge = {purse_text(max / 1000 + 1)};
  EXPECT_EQ(held_in_purses(huge), max);
  // Here each product fits, but 615 is left below the maximum and the second purse adds 1000, so
  // the sum must saturate too.
  std::vector<std::string> two = {purse_text(max / 1000), purse_text(1)};
  EXPECT_EQ(held_in_purses(two), max);
}

TEST(FirstFundedPurseTest, SkipsEmptyAndUnreadablePurses) {
  struct Case {
    std::vector<std::string> purses;
    // Position in the full list, skipped purses included: the 5-coin purse of the first case is at
    // 2, not 0.
    std::optional<std::size_t> index;
    std::uint64_t coins;
  };
  const Case cases[] = {
      {{purse_text(0), "not json", purse_text(5)}, 2, 5},
      {{purse_text(1), purse_text(5)}, 0, 1},
      {{}, std::nullopt, 0},
      {{purse_text(0), "x"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto found = first_funded_purse(c.purses);
    ASSERT_EQ(found.has_value(), c.index.has_value());
    if (found) {
      EXPECT_EQ(found->index, *c.index);
      EXPECT_EQ(found->text, c.purses[*c.index]);
      EXPECT_EQ(found->purse.remaining_coins(), c.coins);
    }
  }
}

TEST(EdgeJsonTest, UsesTheGivenIdAndTheEntryOrEmptyTexts) {
  transport::GatewayInfo info;
  info.id = "other-id";
  info.country = "DE";
  info.host = "gw.example";
  info.ips = {"192.0.2.1"};
  EXPECT_EQ(edge_json("abc", info).dump(), R"({"id":"abc","country":"DE","host":"gw.example"})");
  EXPECT_EQ(edge_json("abc", std::nullopt).dump(), R"({"id":"abc","country":"","host":""})");
}

}  // namespace
}  // namespace tolvenmark::shell
