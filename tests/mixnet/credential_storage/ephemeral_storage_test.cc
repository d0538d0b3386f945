// The in-memory credential store: ids, reservations, reverts, listing, signer
// data and emergency credentials.
#include "mixnet/credential_storage/ephemeral_storage.h"

#include <gtest/gtest.h>

#include "support/bandwidth/books.h"
#include "support/bandwidth/harness.h"

namespace tolvenmark::mixnet::credential_storage {
namespace {

using namespace std::chrono;
using credentials::TicketType;
using test_support::bandwidth::block_on;
using test_support::bandwidth::book;
using test_support::bandwidth::Harness;
using test_support::bandwidth::kExpiryDate;

// The harness clock reads 2023-11-14 22:13:20 UTC.
constexpr year_month_day kToday{year(2023), November, day(14)};

// Runs the store's calls to completion on the harness through block_on and unwraps their results,
// so the tests below read as plain function calls. The harness clock supplies the store's idea of
// today.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store(h.clock) {}

  // A failed assertion here returns from the helper only, so the calling test goes on.
  void add(const IssuedTicketBook& b) {
    ASSERT_TRUE(block_on(h, store.insert_issued_ticketbook(b)));
  }
  // Two layers come back: the outer one tells whether the call worked, the inner one whether a
  // usable book was found. Finding none is an ordinary empty answer, not an error.
  std::optional<RetrievedTicketbook> reserve(std::string_view type, std::uint32_t n) {
    auto r = block_on(h, store.get_next_unspent_usable_ticketbook(type, n));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // The returned flag tells whether the count was put back: it takes the withdrawn tickets off
  // again only if the book still stands at the expected count.
  bool revert(std::int64_t id, std::uint32_t withdrawn, std::uint32_t expected) {
    return *block_on(h, store.attempt_revert_ticketbook_withdrawal(id, withdrawn, expected));
  }
  std::vector<BasicTicketbookInformation> listing() {
    return *block_on(h, store.get_ticketbooks_info());
  }

  // Must come before the store, which is built from this harness's clock.
  Harness h;
  EphemeralStorage store;
};

TEST_F(StoreTest, FreshStoreHoldsNothing) {
  EXPECT_TRUE(listing().empty());
  EXPECT_FALSE(reserve("v1-mixnet-entry", 1));
  // A missing record is a successful call with an empty optional inside, hence the dereference
  // before the check.
  EXPECT_FALSE(*block_on(h, store.get_master_verification_key(0)));
  EXPECT_FALSE(*block_on(h, store.get_coin_index_signatures(0)));
  EXPECT_FALSE(*block_on(h, store.get_expiration_date_signatures(kExpiryDate, 0)));
  EXPECT_FALSE(*block_on(h, store.get_emergency_credential("UPGRADE_MODE_JWT")));
  EXPECT_FALSE(revert(0, 1, 1));
}

TEST_F(StoreTest, IdsCountOnAcrossClearing) {
  add(book());
  add(book());  // the same book twice is two entries
  auto rows = listing();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 0);
  EXPECT_EQ(rows[1].id, 1);
  // Clearing removes the books but not the id counter: ids 0 and 1 were used, so the next book
  // gets 2. An id held from before the clearing therefore cannot hit a newer book.
  ASSERT_TRUE(block_on(h, store.clear_ticketbooks()));
  EXPECT_TRUE(listing().empty());
  add(book());
  EXPECT_EQ(listing().at(0).id, 2);
}

TEST_F(StoreTest, ListingRowsAreLow32BitCopies) {
  // The epoch is 2^32 + 5, which needs 33 bits; the listing row keeps the low 32 and shows 5.
  add(book(3, kExpiryDate, TicketType::V1WireguardExit, (std::uint64_t{1} << 32) + 5));
  auto rows = listing();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (BasicTicketbookInformation{
                         .id = 0,
                         .ticketbook_type = "v1-wireguard-exit",
                         .expiration_date = kExpiryDate,
                         .epoch_id = 5,
                         .total_tickets = 50,
                         .used_tickets = 3,
                     }));
}

TEST_F(StoreTest, ReservationReturnsTheBookBeforeItAndCountsTheTickets) {
  // With 48 of 50 tickets spent, two more fit exactly: 48 + 2 = 50.
  add(book(48));
  auto got = reserve("v1-mixnet-entry", 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ticketbook_id, 0);
  // The returned copy still shows the count before the reservation, while the stored book has
  // already moved on to 50.
  EXPECT_EQ(got->ticketbook.tickets_spent(), 48u);
  EXPECT_EQ(got->total_tickets, 50u);
  EXPECT_EQ(listing().at(0).used_tickets, 50u);
  // The book is full now, as 50 + 1 would pass the total.
  EXPECT_FALSE(reserve("v1-mixnet-entry", 1));

  // A changed copy leaves the stored book alone.
  got->ticketbook.set_tickets_spent(0);
  EXPECT_EQ(listing().at(0).used_tickets, 50u);
}

TEST_F(StoreTest, ReservationSkipsExpiredFullAndOtherTypes) {
  // One stored book and one request; usable says whether the request should get it.
  struct Case {
    const char* what;
    IssuedTicketBook stored;
    const char* asked;
    std::uint32_t tickets;
    bool usable;
  };
  const year_month_day yesterday = sys_days(kToday) - days(1);
  // The expiration day itself still counts as usable. For the ticket limit, 40 + 10 = 50 fits and
  // 41 + 10 = 51 does not. In the last row the count is 2^64 - 2, and adding 2 wraps to 0 in 64
  // bits, so a check on the plain sum would let it through.
  Case cases[] = {
      {"expires today", book(0, kToday), "v1-mixnet-entry", 1, true},
      {"expired yesterday", book(0, yesterday), "v1-mixnet-entry", 1, false},
      {"exactly full after", book(40, kExpiryDate), "v1-mixnet-entry", 10, true},
      {"one too many", book(41, kExpiryDate), "v1-mixnet-entry", 10, false},
      {"entry book for exit", book(0), "v1-mixnet-exit", 1, false},
      {"type text case-sensitive", book(0), "V1-mixnet-entry", 1, false},
      {"count near the top", book(~std::uint64_t{0} - 1), "v1-mixnet-entry", 2, false},
  };
  for (auto& c : cases) {
    // Each case gets its own harness and store, so the one book in it is the only candidate and no
    // earlier reservation shifts the counts.
    Harness local;
    EphemeralStorage s(local.clock);
    ASSERT_TRUE(block_on(local, s.insert_issued_ticketbook(c.stored)));
    auto got = block_on(local, s.get_next_unspent_usable_ticketbook(c.asked, c.tickets));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.usable) << c.what;
    // Skipped books stay listed.
    EXPECT_EQ(block_on(local, s.get_ticketbooks_info())->size(), 1u) << c.what;
  }
}

TEST_F(StoreTest, ReservationTakesTheLowestUsableId) {
  add(book(50));  // id 0, full
  add(book(0));   // id 1
  add(book(0));   // id 2
  // Book 0 has no ticket left and is passed over. Book 1 is served twice in a row because one
  // reservation leaves it at 1 of 50; the choice goes by id, not by the least used book.
  EXPECT_EQ(reserve("v1-mixnet-entry", 1)->ticketbook_id, 1);
  EXPECT_EQ(reserve("v1-mixnet-entry", 1)->ticketbook_id, 1);
}

TEST_F(StoreTest, RevertOnlyWhileTheCountIsTheOneTheReservationLeft) {
  add(book(10));
  auto first = reserve("v1-mixnet-entry", 2);  // 10 -> 12
  ASSERT_TRUE(first);
  EXPECT_TRUE(revert(0, 2, 12));
  EXPECT_EQ(listing().at(0).used_tickets, 10u);
  // The count is back at 10, not 12, so repeating the same undo cannot subtract twice.
  EXPECT_FALSE(revert(0, 2, 12));  // already undone
  EXPECT_EQ(listing().at(0).used_tickets, 10u);

  reserve("v1-mixnet-entry", 2);   // 10 -> 12
  reserve("v1-mixnet-entry", 1);   // 12 -> 13
  // The count stands at 13 and the caller expects 12; subtracting here would hand out the later
  // reservation's ticket again.
  EXPECT_FALSE(revert(0, 2, 12));  // a later reservation took from the book
  EXPECT_EQ(listing().at(0).used_tickets, 13u);
  EXPECT_FALSE(revert(9, 1, 13));   // unknown id
  EXPECT_FALSE(revert(0, 14, 13));  // more than the count: would go below zero
  EXPECT_EQ(listing().at(0).used_tickets, 13u);
  // The newest reservation can be undone, as the count is still the one it left: 13 - 1 = 12.
  EXPECT_TRUE(revert(0, 1, 13));
  EXPECT_EQ(listing().at(0).used_tickets, 12u);
}

TEST_F(StoreTest, SignerDataIsKeyedByTheRecordsOwnEpochAndDate) {
  using test_support::bandwidth::coin_signatures;
  using test_support::bandwidth::expiration_signatures;
  using test_support::bandwidth::master_key;
  const year_month_day d = kExpiryDate;
  const year_month_day next = sys_days(d) + days(1);
  // The caller passes no key; epoch 7 and the date are read from the record. The lookups below
  // change one part at a time, and each change misses.
  ASSERT_TRUE(block_on(h, store.insert_expiration_date_signatures(expiration_signatures(7, d))));
  EXPECT_TRUE(*block_on(h, store.get_expiration_date_signatures(d, 7)));
  EXPECT_FALSE(*block_on(h, store.get_expiration_date_signatures(next, 7)));
  EXPECT_FALSE(*block_on(h, store.get_expiration_date_signatures(d, 8)));

  ASSERT_TRUE(block_on(h, store.insert_coin_index_signatures(coin_signatures(7))));
  // The first dereference unwraps the call's result, the second the optional inside it.
  EXPECT_EQ(**block_on(h, store.get_coin_index_signatures(7)), coin_signatures(7).signatures);
  EXPECT_FALSE(*block_on(h, store.get_coin_index_signatures(6)));

  auto key = master_key(7);
  ASSERT_TRUE(block_on(h, store.insert_master_verification_key(key)));
  auto other = key;
  // Dropping one element is enough to make the two keys compare unequal while the epoch stays 7.
  other.key.beta_g1.pop_back();  // a different key for the same epoch replaces the first
  ASSERT_TRUE(block_on(h, store.insert_master_verification_key(other)));
  EXPECT_EQ(**block_on(h, store.get_master_verification_key(7)), other.key);

  // Clearing books and credentials leaves signer data.
  ASSERT_TRUE(block_on(h, store.clear_ticketbooks()));
  ASSERT_TRUE(block_on(h, store.clear_emergency_credentials()));
  EXPECT_TRUE(*block_on(h, store.get_master_verification_key(7)));
}

TEST_F(StoreTest, EmergencyCredentialsKeepTheOldestOfAType) {
  // Builds credentials that share one type and differ in their text and, where given, an
  // expiration.
  auto content = [](std::string_view text, std::optional<ecash::OffsetDateTime> exp = {}) {
    return EmergencyCredentialContent{"UPGRADE_MODE_JWT",
                                      crypto::SecretBytes(common::as_bytes(text)), exp};
  };
  const auto expiry = ecash::OffsetDateTime::from_utc(sys_days(kToday), hours(2));
  ASSERT_TRUE(block_on(h, store.insert_emergency_credential(content("first", expiry))));
  // This gets id 1 but stays hidden behind the older entry of the same type.
  ASSERT_TRUE(block_on(h, store.insert_emergency_credential(content("second"))));
  auto got = *block_on(h, store.get_emergency_credential("UPGRADE_MODE_JWT"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 0);
  EXPECT_EQ(got->content.content, crypto::SecretBytes(common::as_bytes("first")));
  EXPECT_EQ(got->content.expiration, expiry);
  // The type is matched exactly, including case.
  EXPECT_FALSE(*block_on(h, store.get_emergency_credential("upgrade_mode_jwt")));

  ASSERT_TRUE(block_on(h, store.clear_emergency_credentials()));
  EXPECT_FALSE(*block_on(h, store.get_emergency_credential("UPGRADE_MODE_JWT")));
  ASSERT_TRUE(block_on(h, store.insert_emergency_credential(content("third"))));
  // The first two inserts used ids 0 and 1, though the second was never returned, and clearing
  // does not restart the count.
  EXPECT_EQ((*block_on(h, store.get_emergency_credential("UPGRADE_MODE_JWT")))->id, 2);
}

}  // namespace
}  // namespace tolvenmark::mixnet::credential_storage
