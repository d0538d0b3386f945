// The purse: its stored text, its remaining tickets and its spend, and the
// readings over stored texts.
#include "credit/purse.h"

#include <gtest/gtest.h>

#include "credit/payment_fixture.h"
#include "credit/redeem.h"
#include "support/purses.h"

namespace tolvenmark::credit {
namespace {

using testing::counted_purse;
using testing::PaymentTest;

// The bytes count up from 0, so the value is the same in each call and a shifted or shortened copy
// would show.
ecash::PayInfo some_pay_info() {
  ecash::PayInfo p;
  for (std::size_t i = 0; i < p.payinfo.size(); ++i)
    p.payinfo[i] = static_cast<std::uint8_t>(i);
  return p;
}

// With 7 of 100 tickets spent, 93 must remain after the round trip. The server key is written last
// and only when the book has one.
TEST(PurseTest, StoredTextRoundTripsWithAndWithoutServer) {
  for (std::optional<std::string> server : {std::optional<std::string>(), std::optional<std::string>("srv")}) {
    Purse p = counted_purse(100, 7, server);
    auto text = p.persist();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
    Json j = Json::parse(*text);
    EXPECT_EQ(tolvenmark::testing::key_order(j),
              server ? "wallet,user,vk,coin_sigs,date_sigs,total_coins,expiration_date,server"
                     : "wallet,user,vk,coin_sigs,date_sigs,total_coins,expiration_date");
    auto back = Purse::restore(*text);
    ASSERT_TRUE(back) << back.error();
    // Comparing the second text with the first covers every stored field, including those the test
    // does not name.
    EXPECT_EQ(*back->persist(), *text);
    EXPECT_EQ(back->server, server);
    EXPECT_EQ(back->remaining_coins(), 93u);
  }
}

TEST(PurseTest, RestoreIsStrict) {
  const std::string good = *counted_purse(10, 0).persist();
  Json extra = Json::parse(good);
  // An unknown key is tolerated on reading, whatever its type, but is not carried into the next
  // stored text.
  extra["note"] = Json::array({1, 2});
  auto with_extra = Purse::restore(extra.dump());
  ASSERT_TRUE(with_extra) << with_extra.error();
  EXPECT_EQ(*with_extra->persist(), good);  // the extra key is dropped

  Json no_expiry = Json::parse(good);
  no_expiry.erase("expiration_date");
  Json wide = Json::parse(good);
  // 2^32 is one past the largest 32-bit date, so restoring must fail and not cut it to 0.
  wide["expiration_date"] = 4294967296u;
  Json bad_hex = Json::parse(good);
  bad_hex["vk"]["alpha"] = "zz";
  Json bad_server = Json::parse(good);
  bad_server["server"] = 5;
  std::string twice = good;
  // Put in before the closing brace as text, because a Json value cannot hold a key twice. Both
  // entries say 10, so it is the repetition that is refused, not a conflict.
  twice.insert(twice.size() - 1, R"(,"total_coins":10)");
  const std::string cases[] = {no_expiry.dump(), wide.dump(), bad_hex.dump(), bad_server.dump(),
                               twice, good + "x", "[]", ""};
  for (const auto& text : cases)
    EXPECT_FALSE(Purse::restore(text)) << text.substr(0, 80);
}

// The counts are unsigned, so 5 - 9 would wrap to a huge number. A book with more spent than it
// holds must report 0.
TEST(PurseTest, RemainingNeverWraps) {
  EXPECT_EQ(counted_purse(5, 5).remaining_coins(), 0u);
  EXPECT_EQ(counted_purse(5, 9).remaining_coins(), 0u);
  EXPECT_EQ(counted_purse(5, 2).remaining_coins(), 3u);
}

TEST(PurseTest, ZeroTicketsRefusedBeforeSpending) {
  Purse p = counted_purse(0, 0);
  auto paid = p.spend(1, some_pay_info(), 1'000'000);
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error(), "assertion failed: total_coins > 0");
  // The refusal comes before the counter is touched, so a failed spend leaves the purse as it was.
  EXPECT_EQ(p.wallet.tickets_spent, 0u);
}

// A book without a server serves any address. One with a server serves that same address, and also
// another if both are in the list of alternates: a1 and a2 stand in for each other, but x is not
// listed.
TEST(PurseTest, ServesAndHolds) {
  const std::vector<std::string> alts = {"a1", "a2"};
  EXPECT_TRUE(purse_serves(std::nullopt, "x", alts));
  EXPECT_TRUE(purse_serves("x", "x", alts));
  EXPECT_TRUE(purse_serves("a1", "a2", alts));
  EXPECT_FALSE(purse_serves("a1", "x", alts));
  EXPECT_FALSE(purse_serves("other", "x", alts));

  wallet::Wallet w;
  w.server_alternates = alts;
  w.coconut_purses = {*counted_purse(5, 5, "x").persist(), *counted_purse(5, 0, "other").persist(),
                      "unreadable"};
  // None of the three books helps x: the first is emptied, the second belongs to another server,
  // and the third cannot be read and is passed over without an error.
  EXPECT_FALSE(holds_purse_for(w, "x"));
  w.coconut_purses.push_back(*counted_purse(5, 1, "a2").persist());
  auto found = first_funded_purse_for(w, "a1");
  ASSERT_TRUE(found);
  // The index is the place in the stored list, with emptied and unreadable entries counted, so it
  // can be used on coconut_purses directly.
  EXPECT_EQ(found->index, 3u);
  EXPECT_FALSE(holds_purse_for(w, "x"));
  EXPECT_TRUE(holds_purse_for(w, "other"));
}

TEST(PurseTest, SpendDates) {
  EXPECT_EQ(spend_date_for(0), 0u);
  // The spend date is the expiry less one day of 86,400 s, held at 0 for anything earlier. An
  // expiry of 1,000,000 gives 913,600, while 86,399 would wrap without the limit.
  EXPECT_EQ(spend_date_for(86'399), 0u);
  EXPECT_EQ(spend_date_for(86'400), 0u);
  EXPECT_EQ(spend_date_for(1'000'000), 1'000'000u - 86'400u);
}

class IssuedPurseTest : public PaymentTest {};

// Spends a book of five as 3 and 2, then asks for one more. Each spend must lower the remaining
// count by exactly its tickets.
TEST_F(IssuedPurseTest, SpendAllThenOneMore) {
  side.set_book(5, 1'700'000'000 + 10 * 86'400);
  auto p = withdraw();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->remaining_coins(), 5u);
  EXPECT_EQ(p->server, server);
  // The book expires at 1,700,864,000, ten days after the base time, which makes the spend date
  // 1,700,777,600.
  const std::uint32_t date = spend_date_for(p->expiration_date);
  auto three = p->spend(3, some_pay_info(), date);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(p->remaining_coins(), 2u);
  auto rest = p->spend(2, some_pay_info(), date);
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(p->remaining_coins(), 0u);
  auto more = p->spend(1, some_pay_info(), date);
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().find("more than what's available"), std::string::npos) << more.error();
  // The refused ticket must not be counted, or the stored purse would show six spent out of five.
  EXPECT_EQ(p->wallet.tickets_spent, 5u);
  // What persists restores to the same purse.
  auto back = Purse::restore(*p->persist());
  ASSERT_TRUE(back);
  // Made after the spends, so it shows that the used tickets survive storing and a restored book
  // cannot offer them again.
  EXPECT_EQ(*back->persist(), *p->persist());
}

}  // namespace
}  // namespace tolvenmark::credit
