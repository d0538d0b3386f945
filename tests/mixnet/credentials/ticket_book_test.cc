/*
 * Exercises ticket books from withdrawal to spending, together with their ticket types, expiry
 * rule and byte layouts. A real wallet is issued once by a test federation and shared by the
 * tests, which build books around its signatures with whatever spent count and expiry they need.
 * Spending runs against a virtual clock and must move the counter on success only. The layout
 * tests write out the expected bytes by hand, so a change of encoding shows up even if packing and
 * unpacking still agree with each other.
 */
#include "mixnet/credentials/ticket_book.h"

#include <gtest/gtest.h>

#include "common/codec.h"
#include "ecash/ecash.h"
#include "support/signers/signers.h"

namespace tolvenmark::mixnet::credentials {
namespace {

using namespace std::chrono;

// 2026-03-10 00:00 UTC, the book's last day.
constexpr std::uint32_t kExpiry = 1773100800;
// The same day as the timestamp above, and the two must change together: the scheme signs the
// timestamp, the book carries the date.
constexpr year_month_day kExpiryDate{year(2026), March, day(10)};

runtime::UtcTime at(std::int64_t unix_seconds) {
  return runtime::UtcTime(seconds(unix_seconds));
}

// Everything one withdrawal produces, plus the federation that signed it, whose master key and
// payment check the spending tests need.
struct Issued {
  test_support::signers::Federation federation;
  ecash::KeyPairUser keys;
  ecash::Wallet wallet;
  std::vector<ecash::AnnotatedCoinIndexSignature> coin_sigs;
  std::vector<ecash::AnnotatedExpirationDateSignature> date_sigs;
};

// One withdrawal per binary: pairings are slow under the sanitizers.
Issued& issued() {
  // The static initializer runs on the first call and later calls return the same object. Tests
  // share it, so they must not alter it; they build their books from it instead.
  static Issued w = [] {
    auto federation = test_support::signers::Federation::generate(2, 3);
    auto keys = ecash::generate_keypair_user();
    const std::uint8_t t_type = TicketType(TicketType::V1MixnetEntry).to_repr();
    // The pair's first half goes to the signers. The second stays with the user and is needed
    // again to verify each share and to combine them.
    auto req = ecash::withdrawal_request(keys.secret_key, kExpiry, t_type);
    EXPECT_TRUE(req.has_value());
    std::vector<ecash::PartialWallet> partials;
    // Only as many signers as the threshold are asked, since that many shares are enough to build
    // the wallet.
    for (std::size_t i = 0; i < federation.threshold(); ++i) {
      auto blinded = federation.blind_sign(i, req->first, keys.public_key, kExpiry, t_type);
      EXPECT_TRUE(blinded.has_value());
      // A share is checked against the key of the signer that made it, so i must select the same
      // signer here as in the blind signing above.
      auto partial = ecash::issue_verify(federation.signers()[i].vk, keys.secret_key, *blinded,
                                         req->second, federation.signers()[i].index);
      EXPECT_TRUE(partial.has_value());
      partials.push_back(*partial);
    }
    auto wallet =
        ecash::aggregate_wallets(federation.master_key(), keys.secret_key, partials, req->second);
    EXPECT_TRUE(wallet.has_value());
    // These signatures are made while the federation is still in place; the return statement below
    // moves it away.
    auto coins = federation.coin_index_signatures(ecash::ecash_parameters().total_coins());
    auto dates = federation.expiration_date_signatures(kExpiry);
    return Issued{std::move(federation), keys, *wallet, std::move(coins), std::move(dates)};
  }();
  return w;
}

// Makes a book of epoch 7 around the shared wallet. The spent count is simply set, so a nearly
// used up book needs no real spends.
IssuedTicketBook book_with(std::uint64_t spent, year_month_day expiry = kExpiryDate) {
  const auto& w = issued();
  return IssuedTicketBook(w.wallet.signatures, spent, 7, w.keys.secret_key, expiry,
                          TicketType::V1MixnetEntry);
}

TEST(TicketType, CodesTextsAndOrder) {
  struct Case {
    TicketType type;
    std::uint8_t code;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {TicketType::V1MixnetEntry, 0, "v1-mixnet-entry", "V1MixnetEntry"},
      {TicketType::V1MixnetExit, 1, "v1-mixnet-exit", "V1MixnetExit"},
      {TicketType::V1WireguardEntry, 2, "v1-wireguard-entry", "V1WireguardEntry"},
      {TicketType::V1WireguardExit, 3, "v1-wireguard-exit", "V1WireguardExit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.to_repr(), c.code);
    EXPECT_EQ(c.type.to_string(), c.text);
    EXPECT_EQ(c.type.debug_name(), c.debug);
    EXPECT_EQ(TicketType::try_from_repr(c.code), c.type);
  }
  // The valid codes end at 3, so 4 is the first one to be refused.
  EXPECT_FALSE(TicketType::try_from_repr(4));
  for (const auto& c : cases)
    EXPECT_EQ(TicketType::parse(c.text), c.type);
  // Parsing is an exact match: it does not fold case, trim the trailing space or accept
  // underscores.
  for (const char* bad : {"V1-mixnet-entry", "v1-mixnet-entry ", "", "v1_mixnet_entry"})
    EXPECT_FALSE(TicketType::parse(bad)) << bad;
  EXPECT_NE(std::hash<TicketType>()(TicketType::V1MixnetExit),
            std::hash<TicketType>()(TicketType::V1MixnetEntry));
  // Types are ordered by code, here 1 before 2.
  EXPECT_LT(TicketType(TicketType::V1MixnetExit), TicketType(TicketType::V1WireguardEntry));
}

TEST(EcashToday, IsTheUtcDateAtMidnight) {
  // The last second of the day, 86399 s after midnight, which must still be cut back to that day's
  // midnight.
  runtime::VirtualClock clock(at(1773100800 + 23 * 3600 + 59 * 60 + 59));
  auto today = ecash_today(clock);
  EXPECT_EQ(today.offset, seconds(0));
  EXPECT_EQ(today.utc(), sys_time<nanoseconds>(seconds(1773100800)));
}

TEST(IssuedTicketBook, ExpiredOnlyAfterTheExpirationDay) {
  auto book = book_with(0);
  EXPECT_FALSE(book.expired(runtime::VirtualClock(at(kExpiry - 86400))));
  // 86399 s after midnight is the last second of the expiration day, when the book is still good;
  // one second later it has expired.
  EXPECT_FALSE(book.expired(runtime::VirtualClock(at(kExpiry + 86399))));
  EXPECT_TRUE(book.expired(runtime::VirtualClock(at(kExpiry + 86400))));
}

TEST(IssuedTicketBook, PayInfoIsFreshlyRandomEachTime) {
  crypto::Array<32> provider{};
  provider.fill(9);
  // The extra 900 ms must vanish, because the timestamp counts whole seconds; both calls therefore
  // agree on it and differ only in randomness.
  auto a = IssuedTicketBook::generate_pay_info(provider, at(1700000000) + milliseconds(900));
  auto b = IssuedTicketBook::generate_pay_info(provider, at(1700000000));
  EXPECT_NE(a.randomness, b.randomness);
  EXPECT_EQ(a.timestamp, 1700000000);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.provider_public_key, provider);
  auto pay = ecash::PayInfo::from(a);
  // 1700000000 is 0x6553F100, so its lowest byte, 00, lands in byte 39 and the provider key starts
  // right after it.
  EXPECT_EQ(pay.payinfo[39], 0x00);  // timestamp big-endian after the randomness
  EXPECT_EQ(pay.payinfo[40], 9);
}

TEST(IssuedTicketBook, SpendsTheLastTicketThenRefusesAnother) {
  auto& w = issued();
  // 49 of the 50 tickets are used, leaving exactly one.
  auto book = book_with(49);
  EXPECT_EQ(IssuedTicketBook::params_total_tickets(), 50u);
  // Two days before expiry and one hour into the day, that is 8 March 01:00, which makes the spend
  // date 8 March.
  runtime::VirtualClock clock(at(kExpiry - 2 * 86400 + 3600));
  crypto::Array<32> provider{};
  provider.fill(3);
  auto pay_info =
      ecash::PayInfo::from(IssuedTicketBook::generate_pay_info(provider, clock.utc_now()));

  auto data = book.prepare_for_spending(w.federation.master_key(), pay_info, w.coin_sigs,
                                        w.date_sigs, 1, clock);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(book.tickets_spent(), 50u);
  EXPECT_EQ(data->epoch_id, 7u);
  EXPECT_EQ(data->spend_date, (year_month_day{year(2026), March, day(8)}));
  // The check takes the midnight that starts the spend date, not the clock's 01:00.
  EXPECT_TRUE(w.federation.check_spend(data->payment, pay_info, kExpiry - 2 * 86400));

  // The book now stands at 50, so asking for one more ticket fails with spending 1 and remaining
  // 0, and the counter stays where it was.
  auto again = book.prepare_for_spending(w.federation.master_key(), pay_info, w.coin_sigs,
                                         w.date_sigs, 1, clock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::CompactEcashError);
  ASSERT_TRUE(again.error().ecash);
  EXPECT_EQ(again.error().ecash->kind, ecash::CompactEcashError::Kind::SpendExceedsAllowance);
  EXPECT_EQ(again.error().ecash->spending, 1u);
  EXPECT_EQ(again.error().ecash->remaining, 0u);
  EXPECT_EQ(book.tickets_spent(), 50u);
}

TEST(IssuedTicketBook, FailedSpendLeavesTheCounter) {
  auto& w = issued();
  auto book = book_with(3);
  // A day after expiry: the scheme refuses the spend.
  runtime::VirtualClock clock(at(kExpiry + 86400));
  auto data = book.prepare_for_spending(w.federation.master_key(), ecash::PayInfo{}, w.coin_sigs,
                                        w.date_sigs, 1, clock);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, Error::Kind::CompactEcashError);
  // The counter moves only after the scheme has accepted the spend, so a refused attempt costs no
  // ticket.
  EXPECT_EQ(book.tickets_spent(), 3u);
}

TEST(CredentialSpendingData, ByteLayout) {
  EXPECT_EQ(julian_day_number(year_month_day{year(2024), January, day(1)}), 2460311u);
  // The two dates check each other: 2024 begins 19723 days after 1970, and 2440588 + 19723 =
  // 2460311.
  EXPECT_EQ(julian_day_number(year_month_day{year(1970), January, day(1)}), 2440588u);

  auto& w = issued();
  auto book = book_with(0);
  runtime::VirtualClock clock(at(kExpiry));
  ecash::PayInfo pay_info;
  // A recognizable fill lets the block's first and last byte be located in the output.
  pay_info.payinfo.fill(0xAB);
  auto data = book.prepare_for_spending(w.federation.master_key(), pay_info, w.coin_sigs,
                                        w.date_sigs, 1, clock);
  ASSERT_TRUE(data) << data.error().message();
  // Date and epoch are replaced after the spend because only their encoding matters from here on.
  // The epoch's eight bytes all differ, so a wrong byte order would show.
  data->spend_date = year_month_day{year(2024), January, day(1)};
  data->epoch_id = 0x0102030405060708;
  const auto payment = data->payment.to_bytes();
  const auto bytes = data->to_bytes();
  const std::size_t n = payment.size();
  // The fixed part is a 4-byte payment length, 72 bytes of pay info, a 4-byte day number and an
  // 8-byte epoch: 4 + 72 + 4 + 8 = 88.
  ASSERT_EQ(bytes.size(), 88 + n);
  EXPECT_EQ((common::Bytes{bytes.begin(), bytes.begin() + 4}),
            (common::Bytes{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                           std::uint8_t(n)}));
  EXPECT_EQ((common::Bytes{bytes.begin() + 4, bytes.begin() + 4 + long(n)}), payment);
  EXPECT_EQ(bytes[4 + n], 0xAB);
  EXPECT_EQ(bytes[75 + n], 0xAB);
  // 2460311 = 0x258A97.
  EXPECT_EQ((common::Bytes{bytes.begin() + 76 + long(n), bytes.begin() + 80 + long(n)}),
            (common::Bytes{0x00, 0x25, 0x8A, 0x97}));
  EXPECT_EQ((common::Bytes{bytes.end() - 8, bytes.end()}), (common::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(IssuedTicketBook, PackedLayoutAndRoundTrip) {
  auto& w = issued();
  // A count of 300 is beyond the 50 tickets of a book, but it is too large for a single byte and
  // so exercises the longer integer form.
  auto book = IssuedTicketBook(w.wallet.signatures, 300, 5, w.keys.secret_key, kExpiryDate,
                               TicketType::V1WireguardExit);
  auto packed = book.pack();
  EXPECT_EQ(packed.revision, 1);

  // The fixed form has 133 bytes, consumed below in pieces of 48, 48, 32, 4 and 1.
  const auto fixed = w.wallet.signatures.to_fixed_bytes();
  const auto sk = w.keys.secret_key.sk().to_bytes();
  common::Bytes expected;
  // Byte strings are preceded by their length. Small integers take one byte; a leading 251
  // announces two more bytes and 252 four more, high byte first.
  expected.push_back(48);
  expected.insert(expected.end(), fixed.begin(), fixed.begin() + 48);
  expected.push_back(48);
  expected.insert(expected.end(), fixed.begin() + 48, fixed.begin() + 96);
  expected.push_back(32);
  expected.insert(expected.end(), fixed.begin() + 96, fixed.begin() + 128);
  expected.push_back(252);  // the expiration timestamp as 4 bytes
  expected.insert(expected.end(), fixed.begin() + 128, fixed.begin() + 132);
  expected.push_back(fixed[132]);
  expected.insert(expected.end(), {251, 0x01, 0x2C});  // 300 tickets spent
  expected.push_back(5);
  expected.push_back(32);
  expected.insert(expected.end(), sk.begin(), sk.end());
  expected.insert(expected.end(), {251, 0x0F, 0xD4});  // zig-zag 2026 = 4052
  // The date is stored as year and day of the year: 31 + 28 + 10 = 69.
  expected.push_back(69);                              // 10 March
  expected.push_back(3);
  EXPECT_EQ(common::to_bytes(packed.data.span()), expected);

  auto back = IssuedTicketBook::try_unpack_current(packed.data.span());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, book);

  // A move leaves nothing of the secrets behind in the source.
  IssuedTicketBook moved = std::move(*back);
  EXPECT_EQ(moved, book);
  // Reading the moved-from book is intended here: counter and epoch must be zero and the secret
  // must no longer match.
  EXPECT_EQ(back->tickets_spent(), 0u);
  EXPECT_EQ(back->epoch_id(), 0u);
  EXPECT_FALSE(back->user_secret() == w.keys.secret_key);
}

TEST(IssuedTicketBook, UnpackRefusals) {
  auto book = book_with(0, year_month_day{year(2024), December, day(31)});
  const auto good = common::to_bytes(book.pack().data.span());
  // good ends with ... year(251, hi, lo) day(1 or 3 bytes) type(1).
  // 2024-12-31 is day 366 (251 0x01 0x6E).
  ASSERT_EQ((common::Bytes{good.end() - 4, good.end() - 1}), (common::Bytes{251, 0x01, 0x6E}));
  // Year and day take three bytes each and the type one, so the year starts seven bytes from the
  // end. The assertion above guards this offset by checking the day's bytes.
  const std::size_t year_at = good.size() - 7;

  // Keeps the bytes before the year and encodes a new year and day after them, with type code 0.
  // This can produce dates that a real calendar value could not hold.
  auto with_day = [&](std::int32_t y, std::uint16_t d) {
    common::Bytes b(good.begin(), good.begin() + long(year_at));
    common::CodecWriter writer(common::ByteOrder::kBig, b);
    writer.write_i32(y);
    writer.write_u16(d);
    writer.write_variant_index(0);
    return b;
  };
  struct Case {
    const char* name;
    common::Bytes bytes;
    const char* contains;
  };
  common::Bytes extra = good;
  extra.push_back(0);
  common::Bytes type4 = good;
  type4.back() = 4;
  // Each row breaks one thing and names a piece of the expected text. Day 366 is refused for 2023
  // but exists in 2024; year 40000 fits the 32-bit field but not the calendar type, which ends at
  // 32767. The cut at 60 bytes falls inside the second 48-byte string.
  const Case cases[] = {
      {"extra byte", extra, "Slice had bytes remaining after deserialization"},
      {"type 4", type4, "variant index 0 <= i < 4"},
      {"day 0", with_day(2024, 0), "day of the year"},
      {"day 367", with_day(2024, 367), "day of the year"},
      {"day 366 of a common year", with_day(2023, 366), "day of the year"},
      {"year beyond the calendar", with_day(40000, 1), "calendar range"},
      {"truncated", common::Bytes(good.begin(), good.begin() + 60), "unexpected end"},
      {"empty", {}, "unexpected end"},
  };
  for (const auto& c : cases) {
    auto r = IssuedTicketBook::try_unpack_current(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Whatever the cause, the caller sees one kind of error with the revision filled in and the
    // codec's own error attached as source.
    EXPECT_EQ(r.error().kind, Error::Kind::SerializationFailure) << c.name;
    EXPECT_EQ(r.error().revision, 1) << c.name;
    EXPECT_NE(r.error().message().find("using revision 1: "), std::string::npos) << c.name;
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().source) << c.name;
  }
  // Day 366 of a leap year and day 365 of a common year are fine.
  EXPECT_TRUE(IssuedTicketBook::try_unpack_current(with_day(2024, 366)));
  EXPECT_TRUE(IssuedTicketBook::try_unpack_current(with_day(2023, 365)));
}

}  // namespace
}  // namespace tolvenmark::mixnet::credentials
