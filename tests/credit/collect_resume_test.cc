// Withdrawals and redemptions that an ended process left on their way,
// finished by the next collect or at start-up. Kill points are the test's
// own hook between the steps; a "restart" drops what lives in memory only.
#include <gtest/gtest.h>

#include <functional>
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

// A second server, reached through the same gateway.
std::string other_server() {
  return transport::testing::identity(0x53) + "." + common::base58_encode(common::Bytes(32, 0x23)) +
         "@" + transport::testing::identity(0x52);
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
    set_entitlement(kBook);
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
    EXPECT_EQ(entitlement(), held > 0 ? 0 : kBook);

    restart();
    Answer a = collect_now();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->dump(), Json({{"collected", kBook}, {"held", kBook}}).dump());
    EXPECT_EQ(entitlement(), 0u);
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
    set_entitlement(kBook);
    side.drop_withdraw_at(lost);
    Answer a = collect_now();
    ASSERT_FALSE(a);
    EXPECT_TRUE(transport_failure_text(a.error())) << a.error();
    EXPECT_EQ(pending_record().missing(), 3 - lost);
    EXPECT_EQ(entitlement(), 0u);

    restart();
    Answer b = collect_now();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*b)["collected"], kBook);
    EXPECT_EQ(entitlement(), 0u);
    EXPECT_TRUE(stored().pending_withdrawals.empty());
    ASSERT_EQ(stored().coconut_purses.size(), 1u);
    EXPECT_FALSE(is_flagged(server));
    book_pays();
  }
}

TEST_F(ResumeTest, ARefusedResumeStaysRecordedIsNamedAndCollectGoesOn) {
  stop_at("withdrawal 1 of 3 shares");
  set_entitlement(kBook);
  ASSERT_EQ(collect_now().error(), kStopped);
  const std::string fingerprint = pending_record().fingerprint();

  // The server comes back without its record of the withdrawal (same
  // signer keys, nothing charged to give): it refuses the resume. New
  // entitlement shows up for the rest of this collect.
  restart();
  FederationSide fresh(f.server, seeded());
  f.server.on("entitlement", [this, &fresh](const Json&) {
    fresh.set_entitlement(account->account_id, kBook);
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
  set_entitlement(kBook);
  f.server.on("entitlement", [this](const Json&) {
    break_saves(true);
    return Json{{"entitlement", kBook}};
  });
  Answer a = collect_now();
  break_saves(false);
  ASSERT_FALSE(a);
  EXPECT_TRUE(withdraws().empty());
  EXPECT_EQ(entitlement(), kBook);
}

TEST_F(ResumeTest, StartUpFinishesAWithdrawalAndAPendingRedemption) {
  set_entitlement(2 * kBook);
  ASSERT_TRUE(collect_now());  // two books, one redeemed below
  stop_at("withdrawal 2 of 3 shares");
  set_entitlement(kBook);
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

// A book that could not be written waits in memory; whichever wallet write
// stores it takes its record along, and a later collect finds nothing to
// rebuild, even after tickets were spent from the book.
TEST_F(ResumeTest, ABookKeptFromFailedSavesIsStoredOnceWithItsRecordGone) {
  set_entitlement(kBook);
  std::string record;
  host.stop_at = [this, &record](std::string_view at) {
    if (at == "withdrawal 3 of 3 shares") {
      record = stored().pending_withdrawals.at(0);
      break_saves(true);
    }
    return false;
  };
  Answer a = collect_now();
  host.stop_at = nullptr;
  break_saves(false);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("kept in memory"), std::string::npos) << a.error();
  EXPECT_EQ(entitlement(), 0u);

  change([](wallet::Wallet&) {});  // any later write, such as a server choice
  EXPECT_TRUE(stored().pending_withdrawals.empty());
  ASSERT_EQ(stored().coconut_purses.size(), 1u);
  auto r = f.spawn(redeem_coconut(host, f.t(), server, 40));
  f.advance(121s);
  ASSERT_TRUE(*r);
  ASSERT_TRUE(**r) << (*r)->error();

  // A wallet that an older build left with both the book and its record:
  // the rebuilt book is the one already held, whatever was spent from it.
  change([&](wallet::Wallet& w) { w.pending_withdrawals.push_back(record); });
  Answer b = collect_now();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["collected"], 0u);
  auto w = stored();
  EXPECT_TRUE(w.pending_withdrawals.empty());
  EXPECT_EQ(w.coconut_purses.size(), 1u);
  EXPECT_EQ(held_in_purses(w.coconut_purses), 60'000u);
  EXPECT_TRUE(wallet::unsaved_purses().empty());
}

// A record that a retry cannot finish is tried once more, marked, named,
// and not sent again; only a share that fails under the key set the server
// still announces is its fault.
TEST_F(ResumeTest, ARecordThatCannotFinishIsTriedOnceAndFlagsAtMostOnce) {
  struct Case {
    const char* name;
    void (*fault)(FederationSide&);
    bool flagged;
  };
  const Case cases[] = {
      {"keys changed", [](FederationSide& s) { s.rotate_keys(); }, false},
      {"bad share", [](FederationSide& s) { s.bad_share_at(1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change([](wallet::Wallet& w) { w.pending_withdrawals.clear(); });
    restart();
    side.bad_share_at(std::nullopt);
    set_entitlement(kBook);
    stop_at("withdrawal 1 of 3 shares");
    ASSERT_EQ(collect_now().error(), kStopped);
    const std::string fingerprint = pending_record().fingerprint();
    c.fault(side);

    restart();
    (void)collect_now();
    EXPECT_EQ(is_flagged(server), c.flagged);
    PendingWithdrawal p = pending_record();
    EXPECT_TRUE(p.no_retry);
    ASSERT_TRUE(p.refused);
    if (!c.flagged) {
      EXPECT_NE(p.refused->find("keys changed"), std::string::npos) << *p.refused;
    }

    restart();
    const std::size_t asked = withdraws().size();
    Answer again = collect_now();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(withdraws().size(), asked);
    EXPECT_FALSE(is_flagged(server));
    EXPECT_EQ((*again)["interrupted"],
              Json::array({Json{{"server", server}, {"request", fingerprint}}}));
    EXPECT_EQ(stored().pending_withdrawals.size(), 1u);
  }
}

// A key set without signers can never give a book: nothing is recorded or
// charged for it, and a record an older build made under one is given up
// without blaming the server.
TEST_F(ResumeTest, AKeySetWithoutSignersRecordsNothingAndFlagsNothing) {
  set_entitlement(kBook);
  side.hide_signers(true);
  for (int i = 0; i < 2; ++i) {
    Answer a = collect_now();
    ASSERT_FALSE(a);
    EXPECT_TRUE(stored().pending_withdrawals.empty());
    EXPECT_FALSE(is_flagged(server));
    EXPECT_EQ(entitlement(), kBook);
  }
  side.hide_signers(false);
  stop_at("withdrawal 0 of 3 shares");
  ASSERT_EQ(collect_now().error(), kStopped);
  PendingWithdrawal p = pending_record();
  p.keys.auth_vks.clear();
  p.keys.indices.clear();
  p.shares.clear();
  change([&](wallet::Wallet& w) { w.pending_withdrawals = {*p.persist()}; });
  std::size_t asked = 0;
  for (int i = 0; i < 2; ++i) {
    restart();
    (void)collect_now();
    EXPECT_FALSE(is_flagged(server));
    EXPECT_TRUE(pending_record().no_retry);
    if (i == 1) {
      EXPECT_EQ(withdraws().size(), asked) << "a given-up record was sent again";
    }
    asked = withdraws().size();
  }
}

// Every text under the user key pair and the blinding openings, nested
// ones too, is gone from the record's JSON form once it is wiped.
TEST_F(ResumeTest, EverySecretOfARecordIsWiped) {
  stop_at("withdrawal 0 of 3 shares");
  ASSERT_EQ(collect_now().error(), kStopped);
  const PendingWithdrawal p = pending_record();
  Json j = Json::parse(*p.persist());
  std::vector<std::string> secrets;
  std::function<void(const Json&)> gather = [&](const Json& v) {
    if (v.is_string())
      secrets.push_back(v.get<std::string>());
    for (const Json& e : v.is_structured() ? v : Json::array())
      gather(e);
  };
  gather(j["user"]["secret_key"]);
  gather(j["info"]);
  ASSERT_GE(secrets.size(), 2u);
  wallet::wipe_json_texts(j);
  const std::string after = j.dump();
  for (const std::string& secret : secrets)
    EXPECT_EQ(after.find(secret), std::string::npos) << secret;
}

// What the page is told: the tickets on their way count where they were
// sent, and beside the held figure of any other server.
TEST_F(ResumeTest, APendingRedemptionCountsAsHeld) {
  set_entitlement(kBook);
  ASSERT_TRUE(collect_now());
  EXPECT_EQ(held_for(stored(), server), kBook);
  f.server.drop("redeem", 1);
  auto r = f.spawn(redeem_coconut(host, f.t(), server, 40));
  f.advance(121s);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  // 60 tickets in the book, 40 on their way.
  EXPECT_EQ(held_in_purses(stored().coconut_purses), 60'000u);
  EXPECT_EQ(held_for(stored(), server), kBook);
  EXPECT_TRUE(held_elsewhere(stored(), server).empty());
  const std::string other = other_server();
  EXPECT_EQ(held_for(stored(), other), 0u);
  const auto elsewhere = held_elsewhere(stored(), other);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].server, server);
  EXPECT_EQ(elsewhere[0].held, kBook);
}

// A record of a server the user has left waits for a switch back: neither
// a collect nor the start-up resume asks that server, and the records and
// credit of the server in use are served meanwhile.
TEST_F(ResumeTest, ARecordOfAServerLeftWaitsWhileTheServerInUseIsServed) {
  const std::string other = other_server();
  auto interrupt_at = [this](const std::string& at) {
    change([&](wallet::Wallet& w) { w.server = at; });
    restart();
    set_entitlement(kBook);
    stop_at("withdrawal 1 of 3 shares");
    ASSERT_EQ(collect_now().error(), kStopped);
  };
  auto sent_to_other = [&] {
    std::size_t n = 0;
    for (const auto& m : f.net->sent())
      n += m.recipient == other ? 1 : 0;
    return n;
  };
  interrupt_at(other);
  // The server left no longer answers.
  f.net->unreachable(other);
  const std::size_t asked_before = sent_to_other();
  interrupt_at(server);
  ASSERT_EQ(stored().pending_withdrawals.size(), 2u);
  const std::string left = stored().pending_withdrawals[0];
  ASSERT_EQ(PendingWithdrawal::restore(left)->server, other);

  // The start-up resume finishes the record of the server in use.
  restart();
  auto done = f.spawn(start_up(host, f.t()));
  f.advance(121s);
  ASSERT_TRUE(*done);
  EXPECT_EQ(stored().pending_withdrawals, std::vector<std::string>{left});
  EXPECT_EQ(stored().coconut_purses.size(), 1u);

  // New credit at the server in use is collected; the record stays, named
  // beside the held figure.
  set_entitlement(kBook);
  Answer a = collect_now();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(), Json({{"collected", kBook}, {"held", 2 * kBook}}).dump());
  EXPECT_EQ(stored().pending_withdrawals, std::vector<std::string>{left});
  EXPECT_EQ(sent_to_other(), asked_before);
  const auto elsewhere = held_elsewhere(stored(), server);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].server, other);
  EXPECT_EQ(elsewhere[0].held, kBook);
}

// The server refuses a share request while less than a book is left: the
// normal end of the collect, and the record of that withdrawal (nothing
// charged for it) goes with it, also when a resume meets the refusal.
TEST_F(ResumeTest, AnEntitlementShortOfABookLeavesNoRecord) {
  set_entitlement(kBook + kBook / 2);
  Answer a = collect_now();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(), Json({{"collected", kBook}, {"held", kBook}}).dump());
  EXPECT_EQ(entitlement(), kBook / 2);
  EXPECT_TRUE(stored().pending_withdrawals.empty());
  Answer again = collect_now();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), Json({{"collected", 0}, {"held", kBook}}).dump());
  EXPECT_TRUE(stored().pending_withdrawals.empty());
  EXPECT_EQ(stored().coconut_purses.size(), 1u);

  // Recorded, then the process ended before the first share request left;
  // meanwhile the entitlement went below a book.
  set_entitlement(kBook);
  stop_at("withdrawal 0 of 3 shares");
  ASSERT_EQ(collect_now().error(), kStopped);
  ASSERT_EQ(stored().pending_withdrawals.size(), 1u);
  restart();
  set_entitlement(kBook / 2);
  Answer resumed = collect_now();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), Json({{"collected", 0}, {"held", kBook}}).dump());
  EXPECT_TRUE(stored().pending_withdrawals.empty());
  EXPECT_EQ(entitlement(), kBook / 2);
}

// A redemption whose reply was lost at one server, then a switch to
// another: the re-send goes only to the server it was sent to, and nothing
// another server does clears it.
TEST_F(ResumeTest, ARedemptionLeftAtOneServerIsResentOnlyThere) {
  const std::string other = other_server();
  set_entitlement(kBook);
  ASSERT_TRUE(collect_now());
  f.server.drop("redeem", 1);
  auto r = f.spawn(redeem_coconut(host, f.t(), server, 40));
  f.advance(121s);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  ASSERT_TRUE(stored().pending_spend);
  EXPECT_EQ(stored().pending_spend->server, server);
  // As an older build left it, without its server: the next re-send (its
  // reply lost again) names the server in use.
  change([](wallet::Wallet& w) { w.pending_spend->server.reset(); });
  f.server.drop("redeem", 1);
  auto again = f.spawn(redeem_coconut(host, f.t(), server, 40));
  f.advance(121s);
  ASSERT_TRUE(*again);
  ASSERT_FALSE(**again);
  const auto spend = stored().pending_spend;
  ASSERT_TRUE(spend);
  EXPECT_EQ(spend->server, server);

  change([&](wallet::Wallet& w) { w.server = other; });
  restart();
  auto done = f.spawn(start_up(host, f.t()));
  f.advance(121s);
  ASSERT_TRUE(*done);
  // A paid turn there, with no book of its own, does not send it either.
  auto turn = f.spawn(redeem_coconut(host, f.t(), other, kDefaultRedeemCoins));
  f.advance(121s);
  ASSERT_TRUE(*turn);
  ASSERT_FALSE(**turn);
  EXPECT_NE((*turn)->error().find(server), std::string::npos) << (*turn)->error();
  for (const auto& m : f.net->sent())
    EXPECT_NE(m.recipient, other) << m.bytes;
  EXPECT_EQ(stored().pending_spend, spend);
  EXPECT_EQ(side.balance(session_id), 0u);

  // Back at the server it was sent to, the next start-up finishes it there.
  change([&](wallet::Wallet& w) { w.server = server; });
  restart();
  auto back = f.spawn(start_up(host, f.t()));
  f.advance(121s);
  ASSERT_TRUE(*back);
  EXPECT_FALSE(stored().pending_spend);
  EXPECT_EQ(side.balance(session_id), 40'000u);
}

}  // namespace
}  // namespace tolvenmark::credit
