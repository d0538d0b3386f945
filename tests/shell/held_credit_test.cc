#include "shell/held_credit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "shell/account_support.h"
#include "shell/edge.h"
#include "wallet/support.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

using test::CountPurseReader;
using test::TempDirApp;

class HeldCreditTest : public ::testing::Test {
 protected:
  void store_purses(std::vector<std::string> purses) {
    wallet::Wallet w;
    w.coconut_purses = std::move(purses);
    ASSERT_TRUE(wallet::save(dir_.path(), w));
  }

  testing::ScopedMemoryKeyring ring_;
  testing::TempDir dir_;
  TempDirApp app_{dir_.path()};
  CountPurseReader reader_;
};

TEST_F(HeldCreditTest, CountsRemainingTicketsOfReadablePurses) {
  EXPECT_EQ(coconut_held_kelvo(app_, reader_), 0u);  // no wallet yet
  store_purses({"coins:3", "coins:0"});
  EXPECT_EQ(coconut_held_kelvo(app_, reader_), 3000u);
  store_purses({"coins:3", "garbage", "coins:0"});
  EXPECT_EQ(coconut_held_kelvo(app_, reader_), 3000u);
  // Without the payment code nothing reads, so nothing counts.
  EXPECT_EQ(coconut_held_kelvo(app_, *no_purse_reader()), 0u);
  EXPECT_EQ(coconut_held_kelvo(TempDirApp(std::nullopt), reader_), 0u);
}

TEST(HeldInPursesTest, SaturatesInsteadOfWrapping) {
  CountPurseReader reader;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::string> huge = {"coins:" + std::to_string(max / 1000 + 1)};
  EXPECT_EQ(held_in_purses(huge, reader), max);
  std::vector<std::string> two = {"coins:" + std::to_string(max / 1000), "coins:1"};
  EXPECT_EQ(held_in_purses(two, reader), max);
}

TEST(FirstFundedPurseTest, SkipsEmptyAndUnreadablePurses) {
  CountPurseReader reader;
  struct Case {
    std::vector<std::string> purses;
    std::optional<std::size_t> index;
    std::uint64_t coins;
  };
  const Case cases[] = {
      {{"coins:0", "not json", "coins:5"}, 2, 5},
      {{"coins:1", "coins:5"}, 0, 1},
      {{}, std::nullopt, 0},
      {{"coins:0", "x"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto found = first_funded_purse(c.purses, reader);
    ASSERT_EQ(found.has_value(), c.index.has_value());
    if (found) {
      EXPECT_EQ(found->first, *c.index);
      EXPECT_EQ(found->second->remaining_coins(), c.coins);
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
