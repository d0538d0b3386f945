// Withdrawals and redemptions that an ended process left on their way,
// finished by the next collect or at start-up. Kill points are the test's
// own hook between the steps; a "restart" drops what lives in memory only.
#include <gtest/gtest.h>

#include <set>

#include "credit/payment_fixture.h"
#include "credit/payments.h"
#include "credit/pending_withdrawal.h"
#include "credit/redeem.h"
#include "ecash/records.h"

namespace tolvenmark::credit {
namespace {

using namespace std::chrono_literals;
using testing::PaymentTest;
using tolvenmark::testing::FederationSide;

constexpr std::uint64_t kBook = 100'000;  // 100 tickets

FederationSide::Options seeded() {
  auto o = testing::small_federation();
  o.seed = std::array<std::uint8_t, 32>{7};
  return o;
}

boost::asio::awaitable<bool> start_up(const Host& host, transport::Transport& t) {
  co_await resume_pending(host, t);
  co_return true;
}

class ResumeTest : public PaymentTest {
 protected:
  ResumeTest() : PaymentTest(seeded()) {}

  Answer command(boost::asio::awaitable<Answer> a) {
    auto r = f.spawn(std::move(a));
    f.advance(121s);
    EXPECT_TRUE(*r) << "still waiting";
    return **r;
  }
  Answer collect_now() { return command(collect(host, f.t())); }
  // The process ends at `step`.
  void stop_at(std::string step) {
    host.stop_at = [step = std::move(step)](std::string_view at) { return at == step; };
  }
  // What a new process starts with: nothing but the files.
  void restart() {
    host.stop_at = nullptr;
    testing::reset_trust();
    f.run(f.t().drop_client());
  }
  std::vector<Json> withdraws() {
    std::vector<Json> out;
    for (Json& r : sent_of("coconut"))
      if (r["fed"].is_object())
        out.push_back(std::move(r));
    return out;
  }
  PendingWithdrawal pending_record() {
    auto w = stored();
    EXPECT_EQ(w.pending_withdrawals.size(), 1u);
    auto p = PendingWithdrawal::restore(w.pending_withdrawals.at(0));
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }
  // The stored book pays: its aggregate is one the server accepts.
  void book_pays() {
    const int before = side.redeems_credited();
    auto r = f.spawn(redeem_coconut(host, f.t(), server, 1));
    f.advance(121s);
    ASSERT_TRUE(*r);
    ASSERT_TRUE(**r) << (*r)->error();
    EXPECT_EQ(side.redeems_credited(), before + 1);
  }
};

TEST_F(ResumeTest, AnInterruptedWithdrawalIsFinishedByTheNextCollectAndChargedOnce) {
  for (std::size_t held : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(held);
    change([](wallet::Wallet& w) {
      w.coconut_purses.clear();
      w.pending_withdrawals.clear();
    });
    restart();
    side.set_entitlement(kBook);
    const std::size_t sent_before = withdraws().size();
    stop_at("withdrawal " + std::to_string(held) + " of 3 shares");
    EXPECT_EQ(collect_now().error(), kStopped);
    const auto first = withdraws();
    ASSERT_EQ(first.size(), sent_before + held);
    // Recorded, with the shares that came, before the book exists.
    PendingWithdrawal p = pending_record();
    EXPECT_EQ(p.missing(), 3 - held);
    EXPECT_EQ(p.server, server);
    EXPECT_TRUE(stored().coconut_purses.empty());
    EXPECT_EQ(side.entitlement(), held > 0 ? 0 : kBook);

    restart();
    Answer a = collect_now();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->dump(), Json({{"collected", kBook}, {"held", kBook}}).dump());
    EXPECT_EQ(side.entitlement(), 0u);
    const auto second = withdraws();
    // Only the missing signers, with the same user key and request.
    ASSERT_EQ(second.size(), sent_before + 3);
    std::set<std::string> ids;
    for (std::size_t i = sent_before; i < second.size(); ++i) {
      EXPECT_EQ(second[i]["fed"]["Withdraw"]["user_pk"], ecash::to_json(p.user.public_key));
      EXPECT_EQ(second[i]["fed"]["Withdraw"]["req"], ecash::to_json(p.request));
      ids.insert(second[i]["id"].get<std::string>());
      ids.insert(second[i]["nonce"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2 * 3);
    auto w = stored();
    EXPECT_TRUE(w.pending_withdrawals.empty());
    ASSERT_EQ(w.coconut_purses.size(), 1u);
    book_pays();
  }
}

// The server handed a share out but its reply was lost: the share is not
// in the record, and asking again gets it without a second charge.
TEST_F(ResumeTest, AShareWhoseReplyWasLostIsAskedForAgainAndNotChargedTwice) {
  for (std::size_t lost : {0u, 1u, 2u}) {
    SCOPED_TRACE(lost);
    change([](wallet::Wallet& w) {
      w.coconut_purses.clear();
      w.pending_withdrawals.clear();
    });
    restart();
    side.set_entitlement(kBook);
    side.drop_withdraw_at(lost);
    Answer a = collect_now();
    ASSERT_FALSE(a);
    EXPECT_TRUE(transport_failure_text(a.error())) << a.error();
    EXPECT_EQ(pending_record().missing(), 3 - lost);
    EXPECT_EQ(side.entitlement(), 0u);

    restart();
    Answer b = collect_now();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*b)["collected"], kBook);
    EXPECT_EQ(side.entitlement(), 0u);
    EXPECT_TRUE(stored().pending_withdrawals.empty());
    ASSERT_EQ(stored().coconut_purses.size(), 1u);
    EXPECT_FALSE(is_flagged(server));
    book_pays();
  }
}

TEST_F(ResumeTest, ARefusedResumeStaysRecordedIsNamedAndCollectGoesOn) {
  stop_at("withdrawal 1 of 3 shares");
  side.set_entitlement(kBook);
  ASSERT_EQ(collect_now().error(), kStopped);
  const std::string fingerprint = pending_record().fingerprint();

  // The server comes back without its record of the withdrawal (same
  // signer keys, nothing charged to give): it refuses the resume. New
  // entitlement shows up for the rest of this collect.
  restart();
  FederationSide fresh(f.server, seeded());
  f.server.on("entitlement", [&fresh](const Json&) {
    fresh.set_entitlement(kBook);
    return Json{{"entitlement", kBook}};
  });
  Answer a = collect_now();
  ASSERT_TRUE(a) << a.error();
  const Json named = Json::array({Json{{"server", server}, {"request", fingerprint}}});
  EXPECT_EQ(a->dump(),
            Json({{"collected", kBook}, {"held", kBook}, {"interrupted", named}}).dump());
  PendingWithdrawal kept = pending_record();
  EXPECT_EQ(kept.fingerprint(), fingerprint);
  EXPECT_EQ(kept.missing(), 2u);
  ASSERT_TRUE(kept.refused);
  EXPECT_NE(kept.refused->find("not enough entitlement"), std::string::npos) << *kept.refused;
  EXPECT_EQ(stored().coconut_purses.size(), 1u);
  EXPECT_EQ(refused_withdrawals(stored()), named);
  EXPECT_FALSE(is_flagged(server));
}

TEST_F(ResumeTest, NothingIsAskedWhenTheRecordCannotBeWritten) {
  side.set_entitlement(kBook);
  f.server.on("entitlement", [this](const Json&) {
    break_saves(true);
    return Json{{"entitlement", kBook}};
  });
  Answer a = collect_now();
  break_saves(false);
  ASSERT_FALSE(a);
  EXPECT_TRUE(withdraws().empty());
  EXPECT_EQ(side.entitlement(), kBook);
}

TEST_F(ResumeTest, StartUpFinishesAWithdrawalAndAPendingRedemption) {
  side.set_entitlement(2 * kBook);
  ASSERT_TRUE(collect_now());  // two books, one redeemed below
  stop_at("withdrawal 2 of 3 shares");
  side.set_entitlement(kBook);
  ASSERT_EQ(collect_now().error(), kStopped);
  // A redemption whose request never reached the server.
  restart();
  f.server.drop("redeem", 1);
  auto r = f.spawn(redeem_coconut(host, f.t(), server, kDefaultRedeemCoins));
  f.advance(121s);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  ASSERT_TRUE(stored().pending_spend);
  EXPECT_EQ(side.balance(session_id), 0u);

  restart();
  auto done = f.spawn(start_up(host, f.t()));
  f.advance(121s);
  ASSERT_TRUE(*done);
  auto w = stored();
  EXPECT_FALSE(w.pending_spend);
  EXPECT_TRUE(w.pending_withdrawals.empty());
  EXPECT_EQ(w.coconut_purses.size(), 2u);  // one left of the first two, and the finished one
  EXPECT_EQ(side.balance(session_id), kBook);
  EXPECT_TRUE(sent_of("entitlement").size() == 2u);  // start-up asks for no new books
}

TEST_F(ResumeTest, APendingRedemptionCountsAsHeld) {
  side.set_entitlement(kBook);
  ASSERT_TRUE(collect_now());
  EXPECT_EQ(held_in_wallet(stored()), kBook);
  f.server.drop("redeem", 1);
  auto r = f.spawn(redeem_coconut(host, f.t(), server, 40));
  f.advance(121s);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  // 60 tickets in the book, 40 on their way.
  EXPECT_EQ(held_in_purses(stored().coconut_purses), 60'000u);
  EXPECT_EQ(held_in_wallet(stored()), kBook);
}

}  // namespace
}  // namespace tolvenmark::credit
