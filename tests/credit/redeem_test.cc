// Credential redemption and the payment commands against the signer and
// chat-server doubles, on the virtual clock.
#include "credit/redeem.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credit/payment_fixture.h"
#include "credit/payments.h"
#include "support/purses.h"

namespace tolvenmark::credit {
namespace {

using namespace std::chrono_literals;
using testing::PaymentTest;
using transport::testing::server_address;
using Balance = std::expected<std::uint64_t, std::string>;

constexpr std::uint32_t kNow = 1'700'000'000;

class RedeemTest : public PaymentTest {
 protected:
  Balance redeem_at(std::uint64_t coins, std::string at = server_address()) {
    auto r = f.spawn(redeem_coconut(host, f.t(), std::move(at), coins));
    f.advance(121s);
    EXPECT_TRUE(*r) << "still waiting";
    return **r;
  }
  std::uint64_t remaining(std::size_t i) {
    return Purse::restore(stored().coconut_purses.at(i))->remaining_coins();
  }
  // The redeem requests' payment parts, without the request id.
  static Json payment_part(const Json& r) {
    return Json{{"sessionId", r["sessionId"]}, {"payment", r["payment"]},
                {"pay_info", r["pay_info"]}, {"spend_date", r["spend_date"]}};
  }
};

TEST_F(RedeemTest, SpendsUpToTheAskedTicketsInOneWriteBeforeSending) {
  side.set_book(30, kNow + 20 * 86'400);
  store_book();
  // What the wallet file holds when the payment arrives.
  std::optional<wallet::Wallet> at_arrival;
  f.server.on("redeem", [&](const Json& r) {
    at_arrival = stored();
    return Json{{"balance", 30'000}, {"spent", r["payment"]["spend_value"]}};
  });
  auto b = redeem_at(100);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, 30'000u);
  ASSERT_TRUE(at_arrival);
  EXPECT_TRUE(at_arrival->coconut_purses.empty());  // emptied, removed in the same write
  ASSERT_TRUE(at_arrival->pending_spend);
  const wallet::PendingSpend& p = *at_arrival->pending_spend;
  EXPECT_EQ(p.coins, 30u);
  EXPECT_EQ(p.kind, "redeem");
  EXPECT_EQ(p.session_id, session_id);
  EXPECT_EQ(p.pay_info.size(), 72u);
  EXPECT_EQ(p.spend_date, kNow + 19 * 86'400);
  auto sent = sent_of("redeem");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tolvenmark::testing::key_order(sent[0]),
            "v,kind,id,sessionId,payment,pay_info,spend_date,app");
  EXPECT_EQ(sent[0]["sessionId"], session_id);
  EXPECT_EQ(sent[0]["pay_info"].size(), 72u);
  EXPECT_EQ(surbs_of("redeem"), std::vector<std::uint32_t>{8});
  EXPECT_FALSE(stored().pending_spend);
}

TEST_F(RedeemTest, TheFirstFundedPurseOfThisServerPays) {
  side.set_book(3, kNow + 20 * 86'400);
  std::string a = store_book();
  auto emptied = Purse::restore(a);
  emptied->wallet.tickets_spent = 3;
  const std::string empty_text = *emptied->persist();
  // Another server's book, one with a ticket-less first slot, then ours.
  Purse foreign = *Purse::restore(a);
  foreign.server = "another-server";
  change([&](wallet::Wallet& w) {
    w.coconut_purses = {empty_text, *foreign.persist(), a};
  });
  auto b = redeem_at(2);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, 2'000u);
  EXPECT_EQ(side.balance(session_id), 2'000u);
  const auto w = stored();
  ASSERT_EQ(w.coconut_purses.size(), 3u);
  EXPECT_EQ(w.coconut_purses[0], empty_text);
  EXPECT_EQ(w.coconut_purses[1], *foreign.persist());
  EXPECT_EQ(remaining(2), 1u);
  // Only the foreign book is left with tickets: this server has none.
  ASSERT_TRUE(redeem_at(5));
  EXPECT_EQ(redeem_at(5).error(), kNoCredential);
  EXPECT_EQ(stored().coconut_purses.size(), 2u);
  EXPECT_EQ(stored().coconut_purses[1], *foreign.persist());  // never deleted
}

TEST_F(RedeemTest, LostReplyResendsTheSamePaymentUnderANewId) {
  store_book();
  f.server.drop_after("redeem", 1);  // credited, the answer lost
  auto lost = redeem_at(100);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), transport::kNoReplyInTime);
  ASSERT_TRUE(stored().pending_spend);
  const auto purses = stored().coconut_purses;
  auto again = redeem_at(100);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 100'000u);
  EXPECT_EQ(side.redeems_credited(), 1);
  auto sent = sent_of("redeem");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["id"], sent[1]["id"]);
  EXPECT_EQ(payment_part(sent[0]), payment_part(sent[1]));
  EXPECT_EQ(stored().coconut_purses, purses);  // nothing new spent
  EXPECT_FALSE(stored().pending_spend);
}

// A server that could not record a redemption sends no reply: the tickets
// stay pending, are sent again and are credited once, none lost.
TEST_F(RedeemTest, ARedemptionTheServerCouldNotRecordIsResentAndCreditedOnce) {
  store_book();
  // The books as a disk would hold them, put back when they cannot be written.
  const auto on_disk = [](const Json& books) { return Json::parse(books.dump()); };
  Json chat_books = on_disk(f.server.sessions_state());
  Json federation_books = on_disk(side.books_state());
  bool disk_full = true;
  f.server.keep_books([&] {
    if (disk_full) {
      f.server.restore_sessions(chat_books);
      side.restore_books(federation_books);
      return false;
    }
    chat_books = on_disk(f.server.sessions_state());
    federation_books = on_disk(side.books_state());
    return true;
  });
  auto lost = redeem_at(40);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), transport::kNoReplyInTime);
  ASSERT_TRUE(stored().pending_spend);

  disk_full = false;
  auto again = redeem_at(40);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 40'000u);
  EXPECT_FALSE(stored().pending_spend);
  EXPECT_EQ(remaining(0), 60u);  // 40 credited and 60 held: the book's 100
}

TEST_F(RedeemTest, StoppedAfterTheSaveResumesAndStrangersBlock) {
  side.set_book(10, kNow + 20 * 86'400);
  store_book();
  f.server.drop("redeem", 1);  // the task ends before any answer
  auto stopped = f.spawn(redeem_coconut(host, f.t(), server, 4));
  f.settle();
  EXPECT_FALSE(*stopped);
  ASSERT_TRUE(stored().pending_spend);
  wallet::PendingSpend pending = *stored().pending_spend;
  f.advance(121s);
  // A pending spend without a session names the current one.
  pending.session_id.reset();
  change([&](wallet::Wallet& w) { w.pending_spend = pending; });
  auto resumed = redeem_at(100);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(*resumed, 4'000u);
  EXPECT_EQ(remaining(0), 6u);
  auto sent = sent_of("redeem");
  EXPECT_EQ(sent.back()["sessionId"], session_id);
  EXPECT_EQ(sent.back()["payment"], pending.payment);

  pending.kind = "invoice";
  change([&](wallet::Wallet& w) { w.pending_spend = pending; });
  const auto count = f.net->sent().size();
  EXPECT_EQ(redeem_at(100).error(), kSpendPending);
  EXPECT_EQ(f.net->sent().size(), count);
}

TEST_F(RedeemTest, SaveFailuresBeforeAndAfterSending) {
  store_book();
  const auto before = stored();
  break_saves(true);
  auto b = redeem_at(100);
  ASSERT_FALSE(b);
  EXPECT_TRUE(sent_of("redeem").empty());  // nothing left the device
  break_saves(false);
  EXPECT_EQ(stored(), before);

  // The reply arrives, the clearing write fails: the spend stays to re-send.
  f.server.on("redeem", [this](const Json&) {
    break_saves(true);
    return Json{{"balance", 1}};
  });
  auto after = redeem_at(100);
  ASSERT_FALSE(after);
  break_saves(false);
  EXPECT_TRUE(stored().pending_spend);
}

TEST_F(RedeemTest, TransportFailuresKeepThePendingSpend) {
  store_book();
  struct Case {
    const char* error;
    bool kept;
  } cases[] = {
      {"mixnet hiccup at the server", true},
      {"no reply from upstream", true},
      {"please reconnect", true},
      {"session unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    change([](wallet::Wallet& w) { w.pending_spend.reset(); });
    f.server.refuse("redeem", c.error);
    auto b = redeem_at(10);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.error);
    EXPECT_EQ(stored().pending_spend.has_value(), c.kept);
  }
  f.server.refuse("redeem", std::nullopt);
  // Another address, a bad one too, fails before anything is sent: the
  // pending spend stays for the server it went to.
  change([](wallet::Wallet& w) { w.pending_spend.reset(); });
  f.server.drop("redeem", 1);
  ASSERT_FALSE(redeem_at(10));
  ASSERT_TRUE(stored().pending_spend);
  const auto sent = f.net->sent().size();
  auto bad = redeem_at(10, "not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), fmt::format(kSpendPendingAt, server));
  EXPECT_EQ(f.net->sent().size(), sent);
  EXPECT_TRUE(stored().pending_spend);
}

TEST_F(RedeemTest, ProofRejections) {
  struct Case {
    const char* name;
    bool rotate;          // the server's federation changed
    bool recorded;        // the book names its server
    std::string suffix;
    bool removed;
    bool flagged;
  } cases[] = {
      {"valid book refused", false, true, std::string(kValidSuffix), false, true},
      {"stale book", true, true, std::string(kStaleSuffix), true, false},
      {"stale or foreign", true, false, std::string(kKeptSuffix), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset_trust();
    change([](wallet::Wallet& w) {
      w.coconut_purses.clear();
      w.pending_spend.reset();
    });
    std::string text = store_book();
    if (!c.recorded) {
      Purse p = *Purse::restore(text);
      p.server.reset();
      change([&](wallet::Wallet& w) { w.coconut_purses = {*p.persist()}; });
    }
    if (c.rotate)
      side.rotate_keys();
    side.reject_next_redeem("invalid payment: ZK proof failed");
    auto b = redeem_at(10);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "invalid payment: ZK proof failed" + c.suffix);
    EXPECT_FALSE(stored().pending_spend);
    EXPECT_EQ(stored().coconut_purses.empty(), c.removed);
    EXPECT_EQ(is_flagged(server), c.flagged);
    if (c.rotate)
      side.rotate_keys();
  }
}

TEST_F(RedeemTest, RejectionChecksThePayerEvenWhenEmptied) {
  side.set_book(5, kNow + 20 * 86'400);
  store_book();  // the payer, emptied and removed by this spend
  side.rotate_keys();
  testing::reset_trust();
  store_book();  // the next book, under the server's current key
  side.reject_next_redeem("invalid payment");
  auto b = redeem_at(100);
  ASSERT_FALSE(b);
  // The payer's key differs from the server's: nothing is flagged, and the
  // other book is left alone.
  EXPECT_EQ(b.error(), "invalid payment" + std::string(kStaleSuffix));
  EXPECT_FALSE(is_flagged(server));
  ASSERT_EQ(stored().coconut_purses.size(), 1u);
  EXPECT_EQ(remaining(0), 5u);

  // A resumed spend's payer is unknown: nothing is checked, and the
  // refused spend is cleared, as the text says.
  wallet::PendingSpend p;
  p.payment = Json::object();
  p.pay_info.assign(72, 1);
  p.coins = 1;
  p.kind = "redeem";
  change([&](wallet::Wallet& w) { w.pending_spend = p; });
  side.reject_next_redeem("proof failed");
  EXPECT_EQ(redeem_at(100).error(), "proof failed" + std::string(kResumedRefusedSuffix));
  EXPECT_FALSE(stored().pending_spend);
}

TEST_F(RedeemTest, OtherWritersDuringTheWaitSurvive) {
  store_book();
  f.server.on("redeem", [this](const Json&) {
    change([](wallet::Wallet& w) {
      w.server_alternates = {"alt"};
      w.entry_gateway = "gw-picked-meanwhile";
    });
    return Json{{"balance", 7}};
  });
  ASSERT_EQ(redeem_at(10), Balance(7));
  const auto w = stored();
  EXPECT_EQ(w.entry_gateway, "gw-picked-meanwhile");
  EXPECT_EQ(w.server_alternates, std::vector<std::string>{"alt"});
  EXPECT_FALSE(w.pending_spend);
  EXPECT_EQ(remaining(0), 90u);
}

// Forwards to the test's keyring; its n-th read first puts `text` in the
// wallet file, as a writer finishing between our load and our write would.
class RacingKeyring final : public wallet::Keyring {
 public:
  RacingKeyring(wallet::MemoryKeyring& inner, std::filesystem::path file, std::string text, int n)
      : inner_(inner), file_(std::move(file)), text_(std::move(text)), trigger_(n) {}
  std::expected<void, std::string> open(std::string_view s, std::string_view a) override {
    return inner_.open(s, a);
  }
  std::expected<std::optional<wallet::SecretText>, std::string> read(std::string_view s,
                                                                     std::string_view a) override {
    if (++reads_ == trigger_)
      tolvenmark::testing::write_file(file_, text_);
    return inner_.read(s, a);
  }
  std::expected<void, std::string> store(std::string_view s,
                                         std::string_view a,
                                         std::string_view l,
                                         const wallet::SecretText& p) override {
    return inner_.store(s, a, l, p);
  }

 private:
  wallet::MemoryKeyring& inner_;
  std::filesystem::path file_;
  std::string text_;
  int trigger_;
  int reads_ = 0;
};

TEST_F(RedeemTest, APurseGoneBeforeTheWriteIsNotSpent) {
  store_book();
  // Meanwhile another writer left only a different book.
  wallet::Wallet other = stored();
  other.coconut_purses = {credit::testing::purse_text(3)};
  const std::string text(wallet::to_pretty_json(other).view());
  // Read 1 is the redemption's load, read 2 the reload before its write.
  wallet::set_keyring(
      std::make_shared<RacingKeyring>(*ring, tmp.path() / wallet::kWalletFile, text, 2));
  auto b = redeem_at(10);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), kWalletChanged);
  EXPECT_TRUE(sent_of("redeem").empty());
  const auto w = stored();
  EXPECT_FALSE(w.pending_spend);
  EXPECT_EQ(w.coconut_purses, other.coconut_purses);
}

TEST_F(RedeemTest, BalanceMustBeAnUnsignedInteger) {
  store_book();
  for (Json balance : {Json(-5), Json(1.5), Json("9"), Json()}) {
    f.server.on("redeem", [balance](const Json&) {
      return balance.is_null() ? Json::object() : Json{{"balance", balance}};
    });
    EXPECT_EQ(redeem_at(1), Balance(0)) << balance.dump();
  }
}

TEST_F(RedeemTest, NoAccountNoCredential) {
  EXPECT_EQ(redeem_at(1).error(), kNoCredential);
  change([](wallet::Wallet& w) { w.mnemonic.reset(); });
  EXPECT_EQ(redeem_at(1).error(), "no account");
}

// --- the payment commands

class PaymentCommandsTest : public RedeemTest {
 protected:
  Answer command(boost::asio::awaitable<Answer> a, runtime::Duration wait = 121s) {
    auto r = f.spawn(std::move(a));
    f.advance(wait);
    EXPECT_TRUE(*r) << "still waiting";
    return **r;
  }
  Answer collect_now() { return command(credit::collect(host, f.t())); }
};

TEST_F(PaymentCommandsTest, CollectWithdrawsTheEntitlement) {
  // The server hands out whole books only; one that reports less than it
  // still hands out ends the loop on the figure, saturating.
  struct Case {
    Json entitlement;
    std::uint64_t collected;
    std::size_t books;
    std::optional<std::uint64_t> handed_out;
  } cases[] = {{Json(0), 0, 0, std::nullopt},
               {Json(), 0, 0, std::nullopt},
               {Json(-3), 0, 0, std::nullopt},
               {Json(250'000u), 200'000, 2, std::nullopt},
               {Json(250'000u), 300'000, 3, 300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entitlement.dump());
    change([](wallet::Wallet& w) { w.coconut_purses.clear(); });
    set_entitlement(c.handed_out.value_or(
        c.entitlement.is_number_unsigned() ? c.entitlement.get<std::uint64_t>() : 0));
    if (!c.entitlement.is_number_unsigned())
      f.server.on("entitlement", [e = c.entitlement](const Json&) {
        return e.is_null() ? Json::object() : Json{{"entitlement", e}};
      });
    else
      f.server.on("entitlement", [e = c.entitlement](const Json&) {
        return Json{{"entitlement", e}};
      });
    Answer a = collect_now();
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->dump(), Json({{"collected", c.collected}, {"held", c.collected}}).dump());
    EXPECT_EQ(stored().coconut_purses.size(), c.books);
    EXPECT_TRUE(stored().pending_withdrawals.empty());
  }
  auto asked = sent_of("entitlement");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(tolvenmark::testing::key_order(asked[0]), "v,kind,id,publicKey,nonce,sig,app");
  EXPECT_EQ(surbs_of("entitlement")[0], 8u);
}

TEST_F(PaymentCommandsTest, NotEnoughEntitlementEndsTheLoopAsSuccess) {
  change([&](wallet::Wallet& w) { w.coconut_purses = {credit::testing::purse_text(7)}; });
  set_entitlement(0);
  f.server.on("entitlement", [](const Json&) { return Json{{"entitlement", 100'000}}; });
  Answer a = collect_now();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(), R"({"collected":0,"held":7000})");
  // The withdrawal refused before any share was charged leaves no record.
  EXPECT_TRUE(stored().pending_withdrawals.empty());
  EXPECT_EQ(stored().coconut_purses.size(), 1u);
  // Any other failure is the command's.
  set_entitlement(1'000'000);
  testing::reset_trust();  // no cached keys
  side.keys_error("federation asleep");
  EXPECT_EQ(collect_now().error(), "server: federation asleep");
  side.keys_error(std::nullopt);
  change([](wallet::Wallet& w) { w.mnemonic.reset(); });
  EXPECT_EQ(collect_now().error(), "no account — create one first");
}

TEST_F(PaymentCommandsTest, AWithdrawnBookThatCannotBeSavedIsKeptForTheNextWrite) {
  // Saves break once the last share is recorded (the withdrawal is written
  // before it asks the signers, so breaking them earlier asks nothing).
  bool armed = false;
  f.server.on("entitlement", [&](const Json&) { return Json{{"entitlement", 100'000}}; });
  host.stop_at = [&](std::string_view step) {
    if (step == "withdrawal 3 of 3 shares") {
      armed = true;
      break_saves(true);
    }
    return false;
  };
  auto a = f.spawn(credit::collect(host, f.t()));
  f.advance(200ms);
  f.advance(600ms);
  f.advance(600ms);
  f.advance(121s);
  ASSERT_TRUE(*a);
  ASSERT_TRUE(armed);
  ASSERT_FALSE(**a);
  EXPECT_TRUE((*a)->error().starts_with("a ticket book was withdrawn but could not be saved ("))
      << (*a)->error();
  EXPECT_TRUE((*a)->error().ends_with(
      ") — it is kept in memory and saved with the next wallet change; keep the app open"));
  break_saves(false);
  EXPECT_TRUE(stored().coconut_purses.empty());
  // The next change of the wallet, a server choice for instance, writes it.
  change([](wallet::Wallet& w) { w.server_alternates = {"x"}; });
  ASSERT_EQ(stored().coconut_purses.size(), 1u);
  EXPECT_EQ(Purse::restore(stored().coconut_purses[0])->remaining_coins(), 100u);
  EXPECT_TRUE(wallet::unsaved_purses().empty());
  // Its withdrawal record went in the same write; the next collect has
  // nothing to finish and the book stays one.
  host.stop_at = nullptr;
  EXPECT_TRUE(stored().pending_withdrawals.empty());
  f.server.on("entitlement", [](const Json&) { return Json{{"entitlement", 0}}; });
  Answer again = collect_now();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(stored().coconut_purses.size(), 1u);
  EXPECT_TRUE(stored().pending_withdrawals.empty());
}

TEST_F(PaymentCommandsTest, RedeemAnswersBalancePlusHeld) {
  side.set_book(1300, kNow + 20 * 86'400);
  store_book();
  side.set_balance(session_id, 400'000);
  Answer a = command(credit::redeem(host, f.t()));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(), R"({"balance":1700000,"held":1200000})");
}

TEST_F(PaymentCommandsTest, CoconutRedeemReportsTheCoinsAskedFor) {
  side.set_book(10, kNow + 20 * 86'400);
  store_book();
  Answer a = command(credit::coconut_redeem(host, f.t(), std::string("   "), 30));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->dump(), R"({"ok":true,"coins":30,"balance":10000})");
  store_book();
  auto bad = command(credit::coconut_redeem(host, f.t(), std::string("nope"), std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), transport::Transport::validate_address("nope").error());
  EXPECT_EQ(remaining(0), 10u);  // nothing spent
  Answer defaults = command(credit::coconut_redeem(host, f.t(), std::nullopt, std::nullopt));
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ((*defaults)["coins"], 100);
}

TEST_F(PaymentCommandsTest, RedeemWaitsForTheOperationLockAndRefusesAFlaggedServer) {
  store_book();
  auto op = f.spawn(f.t().begin_op());
  f.settle();
  ASSERT_TRUE(*op);
  auto r = f.spawn(credit::redeem(host, f.t()));
  f.advance(1s);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(sent_of("redeem").empty());
  op->reset();  // the chat finishes
  f.advance(1s);
  ASSERT_TRUE(*r);
  EXPECT_TRUE(**r) << (*r)->error();

  // A flagged server gets no more money; the pending spend stays for later.
  store_book();
  f.server.drop("redeem", 1);
  ASSERT_FALSE(command(credit::redeem(host, f.t())));
  ASSERT_TRUE(stored().pending_spend);
  flag_server(server, "test");
  const auto count = f.net->sent().size();
  using Make = boost::asio::awaitable<Answer> (*)(const Host&, transport::Transport&);
  for (Make make : {+[](const Host& h, transport::Transport& t) { return credit::redeem(h, t); },
                    +[](const Host& h, transport::Transport& t) {
                      return credit::coconut_redeem(h, t, std::nullopt, 5);
                    }}) {
    Answer refused = command(make(host, f.t()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kFlaggedNoRedeem);
  }
  EXPECT_EQ(f.net->sent().size(), count);
  EXPECT_TRUE(stored().pending_spend);
}

}  // namespace
}  // namespace tolvenmark::credit
