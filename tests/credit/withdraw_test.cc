// Ticket-book withdrawal against the signer double behind the chat-server
// double, on the virtual clock.
#include "credit/withdraw.h"

#include <gtest/gtest.h>

#include "credit/federation.h"
#include "credit/payment_fixture.h"
#include "support/signature_check.h"

namespace tolvenmark::credit {
namespace {

using namespace std::chrono_literals;
using testing::PaymentTest;
using transport::testing::server_address;
using tolvenmark::testing::FederationSide;

// Runs whole ticket-book withdrawals and checks both the result and the traffic they cause: one
// request for keys, then one signed request to each of three signers, whose shares combine into
// the purse. Fetched keys stay in a cache that later withdrawals share, so those can skip the
// first request. A bad share flags the server, and a flagged server is refused before anything is
// sent. Cache and flags outlive a call, so tests that try several cases reset them before each one
// and compare request counts as differences.
constexpr std::uint32_t kNow = 1'700'000'000;  // the virtual clock's start

class WithdrawTest : public PaymentTest {
 protected:
  // Takes the cache mutex itself, so call it without holding that mutex. It tells only that an
  // entry exists for the server, not that the entry decodes or is fresh enough to use.
  bool cached() {
    auto& c = keys_cache();
    std::lock_guard l(c.mutex);
    return c.value.contains(server);
  }
};

TEST_F(WithdrawTest, OneSignedRequestPerSignerInOrder) {
  auto p = withdraw();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->total_coins, 100u);
  EXPECT_EQ(p->remaining_coins(), 100u);
  EXPECT_EQ(p->server, server);
  auto coconut = sent_of("coconut");
  ASSERT_EQ(coconut.size(), 4u);  // Keys, then three signers
  EXPECT_EQ(coconut[0]["fed"], "Keys");
  EXPECT_EQ(surbs_of("coconut"), (std::vector<std::uint32_t>{64, 8, 8, 8}));
  std::set<std::string> ids, nonces;
  for (std::size_t i = 1; i < coconut.size(); ++i) {
    const Json& r = coconut[i];
    EXPECT_EQ(tolvenmark::testing::key_order(r), "v,kind,id,fed,publicKey,nonce,sig,app");
    EXPECT_EQ(r["fed"]["Withdraw"], coconut[1]["fed"]["Withdraw"]);  // the same key and request
    ids.insert(r["id"].get<std::string>());
    nonces.insert(r["nonce"].get<std::string>());
    EXPECT_NE(r["id"], r["nonce"]);
    // The signed text ends in the request's own nonce, so a signature reused from another signer's
    // request would not verify here.
    EXPECT_TRUE(tolvenmark::testing::python_verifies(
        account->public_key_pem, account->account_id + ":withdraw:coconut:" + r["nonce"].get<std::string>(),
        r["sig"].get<std::string>()));
  }
  // A repeated id or nonce would collapse in its set and leave fewer than three entries.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(nonces.size(), 3u);
  // Shares verified at indices 1, 2, 3 aggregate into a book the server
  // accepts; a wrong index would not have aggregated.
  EXPECT_TRUE(cached());
  EXPECT_FALSE(is_flagged(server));

  // Announced indices are not what the shares are verified with.
  testing::reset_trust();
  // The reset above makes the next withdrawal fetch these indices instead of reusing cached keys.
  // With 7 announced twice, two shares could not be told apart by index, so success shows that the
  // announced numbers were not used.
  side.announce_indices(std::vector<std::uint64_t>{7, 0, 7});
  auto other = withdraw();
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(is_flagged(server));
}

// The comparison is strict and the clock stands still between the two withdrawals. Two days are
// 172,800 seconds: keys expiring exactly then are fetched by both calls, giving 2 requests, while
// one second more lets the second call use what the first one cached, giving 1.
TEST_F(WithdrawTest, CachedKeysReusedOnlyMoreThanTwoDaysAhead) {
  struct Case {
    std::uint32_t expiry;
    int keys_requests_for_two;
  } cases[] = {
      {kNow + 172'800, 2},      // exactly the margin: asked again
      {kNow + 172'801, 1},      // one second later: reused
      {kNow + 3'600, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    testing::reset_trust();
    side.set_book(2, c.expiry);
    const int before = side.keys_requests();
    ASSERT_TRUE(withdraw());
    ASSERT_TRUE(withdraw());
    EXPECT_EQ(side.keys_requests() - before, c.keys_requests_for_two);
  }
  // An undecodable entry is ignored, and replaced by the fetched one.
  {
    auto& k = keys_cache();
    std::lock_guard l(k.mutex);
    // The expiry lies 900,000 seconds ahead, well past the margin, so the extra request can only
    // come from the content failing to decode, not from its age.
    k.value[server] = KeysEntry{kNow + 900'000, Json{{"Keys", Json::object()}}};
  }
  const int before = side.keys_requests();
  ASSERT_TRUE(withdraw());
  EXPECT_EQ(side.keys_requests() - before, 1);
}

TEST_F(WithdrawTest, BookSizes) {
  side.limit_coin_signatures(2);
  struct Case {
    std::uint64_t size;
    // Both ends of the accepted range, 1 and 4096, are tried together with their nearest refused
    // neighbours.
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {4096, true}, {4097, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testing::reset_trust();
    side.set_book(c.size, kNow + 10 * 86'400);
    auto p = withdraw();
    EXPECT_EQ(p.has_value(), c.accepted) << (p ? "" : p.error());
    if (c.accepted) {
      EXPECT_EQ(p->total_coins, c.size);
      continue;
    }
    EXPECT_EQ(p.error(), "server returned an implausible ticketbook size (" +
                             std::to_string(c.size) + ") — refusing to withdraw");
    // Refused from the cache next time, without a request.
    const auto sent = f.net->sent().size();
    // The same error with no new traffic means that keys with a refused size stay cached and that
    // the size is checked again on each use, not just after a fetch.
    EXPECT_EQ(withdraw().error(), p.error());
    EXPECT_EQ(f.net->sent().size(), sent);
  }
}

// Each fault here drops the cached keys, but only the bad share also flags the server. The case
// that does neither is the time-out in the next test.
TEST_F(WithdrawTest, FailuresForgetFlagOrNeither) {
  struct Case {
    const char* name;
    std::function<void(FederationSide&)> fault;
    std::string error_prefix;
    bool forgotten;
    bool flagged;
  } cases[] = {
      {"keys error", [](FederationSide& s) { s.keys_error("federation asleep"); },
       "server: federation asleep", true, false},
      {"withdraw error", [](FederationSide& s) { s.withdraw_error_at(1, "signer two down"); },
       "server: signer two down", true, false},
      {"bad share", [](FederationSide& s) { s.bad_share_at(2); },
       "server issued an invalid credential share (server flagged as dishonest): ", true, true},
      // Nothing the server signed is wrong: there is nothing to withdraw under.
      {"no signers", [](FederationSide& s) { s.hide_signers(true); },
       std::string(kNoSigners), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset_trust();
    // One signer double serves the whole table, so each fault is cleared before the next is set.
    // Otherwise the keys error of the first case would hide the ones after it.
    side.keys_error(std::nullopt);
    side.withdraw_error_at(std::nullopt);
    side.bad_share_at(std::nullopt);
    side.hide_signers(false);
    c.fault(side);
    const auto withdraws_before = sent_of("coconut").size();
    auto p = withdraw();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with(c.error_prefix)) << p.error();
    EXPECT_EQ(cached(), !c.forgotten);
    EXPECT_EQ(is_flagged(server), c.flagged);
    if (std::string(c.name) == "no signers") {
      // The withdrawal stops once the keys show no signers, so no signer request follows.
      EXPECT_EQ(sent_of("coconut").size() - withdraws_before, 1u);  // Keys only
    }
    if (c.flagged) {
      const auto sent = f.net->sent().size();
      EXPECT_EQ(withdraw().error(), kFlaggedNoWithdraw);
      EXPECT_EQ(f.net->sent().size(), sent);
    }
  }
}

TEST_F(WithdrawTest, TimeOutAtTheThirdSigner) {
  // Positions count from zero, so 2 is the third signer; the keys and two shares have already
  // arrived by then.
  side.drop_withdraw_at(2);
  auto p = f.spawn(withdraw_purse(f.t(), server, *account));
  // The two steps bracket the deadline: still pending after 119 seconds, finished by 121. The
  // outer dereference asks whether the task has ended, the inner one whether it succeeded.
  f.advance(119s);
  EXPECT_FALSE(*p);
  f.advance(2s);
  ASSERT_TRUE(*p);
  ASSERT_FALSE(**p);
  EXPECT_EQ((*p)->error(), transport::kNoReplyInTime);
  // Silence is treated differently from a wrong answer: the server stays unflagged and its keys
  // remain cached for another try.
  EXPECT_FALSE(is_flagged(server));
  EXPECT_TRUE(cached());
}

}  // namespace
}  // namespace tolvenmark::credit
