// Spending from a wallet: payments that the signer double accepts, the
// allowance and date rules, their order, and the payment's byte form.
#include <gtest/gtest.h>

#include "crypto/sha2.h"
#include "ecash/fixture.h"
#include "support/signers/json_records.h"

namespace tolvenmark::ecash {
namespace {

using testing::kExpiry;
using testing::pay_info;
using testing::withdrawn;
using Kind = CompactEcashError::Kind;

// Spends from one shared withdrawn wallet and hands the payments to the signer double, which
// checks them as a verifier would. The shared wallet, keys and signature lists are read-only, so a
// test copies the wallet before changing it, and copies the federation when it needs a private
// record of serial numbers. check_spend judges a payment on its own; verify_spend also records its
// serial numbers and refuses ones seen before. Other tests recompute the challenge, serial numbers
// and tags by hand, or pin the allowance, pay info, wallet bytes and day arithmetic.
constexpr std::uint32_t kDay = 86400;

class SpendTest : public ::testing::Test {
 protected:
  // This refers to one static object shared by the tests in this binary, so state must not leak
  // through it; copying its wallet or federation gives a test its own counter and record.
  const testing::Withdrawn& w = withdrawn();
  const Parameters& params = ecash_parameters();

  // The wallet is taken by reference because a successful spend advances its tickets_spent. A
  // caller that keeps the default fill has to verify with pay_info(7), since the payment is bound
  // to that value.
  std::expected<Payment, CompactEcashError> spend(Wallet& wallet,
                                                  std::uint64_t k,
                                                  std::uint32_t date = kExpiry,
                                                  std::uint8_t fill = 7) {
    return wallet.spend(params, w.federation.master_key(), w.keys.secret_key, pay_info(fill), k,
                        w.date_sigs, w.coin_sigs, date);
  }
};

TEST_F(SpendTest, PaymentsOfOneSeveralAndAllTicketsVerify) {
  auto federation = w.federation;  // fresh serial-number record
  Wallet wallet = w.wallet;
  // 1 + 3 + 46 empties the 50-ticket wallet exactly, and the payments fall on the first, middle
  // and last day of the window: expiry minus 6, 3 and 0 days.
  const std::uint64_t sizes[] = {1, 3, params.total_coins() - 4};
  std::uint32_t day = kExpiry - 6 * kDay;
  for (std::uint64_t k : sizes) {
    auto payment = spend(wallet, k, day);
    ASSERT_TRUE(payment.has_value()) << payment.error().message();
    // Without tickets a payment takes 683 bytes. Each ticket adds 474: one kappa_k (97), one omega
    // (98), one each of ss, tt and aa (3 * 49) and four proof scalars (4 * 33).
    EXPECT_EQ(payment->to_bytes().size(), 683 + 474 * k);
    EXPECT_TRUE(federation.verify_spend(*payment, pay_info(7), day).has_value());
    day += 3 * kDay;
  }
  EXPECT_EQ(wallet.tickets_spent, params.total_coins());
  EXPECT_EQ(federation.spent_serial_numbers(), params.total_coins());

  auto more = spend(wallet, 1);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().kind, Kind::SpendExceedsAllowance);
  EXPECT_EQ(more.error().message(),
            "trying to spend more than what's available. Spending : 1, available : 0");
}

TEST_F(SpendTest, DoubleSpendAndTamperingAreCaught) {
  auto federation = w.federation;
  Wallet first = w.wallet;
  auto payment = spend(first, 2);
  ASSERT_TRUE(payment.has_value());
  ASSERT_TRUE(federation.verify_spend(*payment, pay_info(7), kExpiry).has_value());

  // The same tickets again (a copy of the wallet before spending), other pay info.
  Wallet replayed = w.wallet;
  // A serial number depends on the wallet's v and the coin index, not on the pay info, so coin 0
  // gives the same one here as in the first payment. check_spend still passes because the payment
  // is valid by itself.
  auto again = spend(replayed, 1, kExpiry, 9);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(federation.check_spend(*again, pay_info(9), kExpiry).has_value());
  EXPECT_EQ(federation.verify_spend(*again, pay_info(9), kExpiry).error().kind,
            Kind::SpendDuplicateSerialNumber);

  // Bound to its pay info and its day.
  EXPECT_EQ(federation.check_spend(*payment, pay_info(8), kExpiry).error().kind,
            Kind::SpendZKProofVerification);
  EXPECT_EQ(federation.check_spend(*payment, pay_info(7), kExpiry - kDay).error().kind,
            Kind::ExpirationDateSignatureVerification);
  // Each forgery starts from the genuine payment and changes one part, so the error kind shows
  // which check covers that part.
  Payment forged = *payment;
  forged.t_type = 2;
  EXPECT_EQ(federation.check_spend(forged, pay_info(7), kExpiry).error().kind,
            Kind::SpendSignaturesVerification);
  forged = *payment;
  // Adding the generator leaves a valid group element, so the refusal comes from the proof and not
  // from decoding.
  forged.tt[1] = forged.tt[1] + ecash_group_parameters().g1();
  EXPECT_EQ(federation.check_spend(forged, pay_info(7), kExpiry).error().kind,
            Kind::SpendZKProofVerification);
  forged = *payment;
  forged.omega[1].s = forged.omega[1].s + ecash_group_parameters().g1();
  EXPECT_EQ(federation.check_spend(forged, pay_info(7), kExpiry).error().kind,
            Kind::CoinIndicesSignatureVerification);
  forged = *payment;
  // Repeats inside one payment are refused without the record, and the kind shows that this is
  // noticed before the proof, which the change breaks too.
  forged.ss[1] = forged.ss[0];
  EXPECT_EQ(federation.check_spend(forged, pay_info(7), kExpiry).error().kind,
            Kind::SpendDuplicateSerialNumber);
}

TEST_F(SpendTest, PaymentJsonCarriesEverythingTheVerifierNeeds) {
  Wallet wallet = w.wallet;
  auto payment = spend(wallet, 2);
  ASSERT_TRUE(payment.has_value());
  const std::string text = to_json_text(*payment);
  auto doc = common::JsonDocument::parse(text);
  ASSERT_TRUE(doc.has_value());
  auto back = test_support::signers::payment_from_json(doc->root());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->to_bytes(), payment->to_bytes());
  EXPECT_TRUE(w.federation.check_spend(*back, pay_info(7), kExpiry).has_value());
}

TEST_F(SpendTest, ExpirationWindowPicksTheDaySignature) {
  struct Case {
    std::int64_t offset;  // from kExpiry
    std::optional<Kind> error;
  };
  // The window runs from six days before expiry to the last second of the expiry day, both ends
  // included. A payment of zero tickets still needs a day signature, so the date rules apply while
  // no ticket is used.
  const Case cases[] = {
      {-6 * kDay - 1, Kind::SpendDateTooEarly},
      {-6 * kDay, std::nullopt},
      {0, std::nullopt},
      {kDay - 1, std::nullopt},
      {kDay, Kind::SpendDateTooLate},
  };
  auto federation = w.federation;
  for (const Case& c : cases) {
    Wallet wallet = w.wallet;
    // kDay is unsigned, so -6 * kDay is stored as 2^32 - 518400 = 4294448896. The cast back to 32
    // bits drops the extra 2^32 and leaves kExpiry - 518400.
    const auto date = static_cast<std::uint32_t>(kExpiry + c.offset);
    auto payment = spend(wallet, 0, date);
    if (c.error) {
      ASSERT_FALSE(payment.has_value()) << c.offset;
      EXPECT_EQ(payment.error().kind, *c.error) << c.offset;
      EXPECT_EQ(wallet.tickets_spent, 0u);
    } else {
      ASSERT_TRUE(payment.has_value()) << c.offset;
      // The day's signature is bound to the day (the day's start for kDay - 1).
      const std::uint32_t day_start = date - date % kDay;
      EXPECT_TRUE(federation.check_spend(*payment, pay_info(7), day_start).has_value()) << c.offset;
    }
  }

  // The window's start is computed in 32-bit unsigned arithmetic: for an expiry
  // less than six days after the epoch it wraps, and every date is too early.
  const WalletSignatures early(w.wallet.signatures.sig(), w.wallet.signatures.v(), kDay, 1);
  // With an expiry of 86400 the start is 86400 - 518400, which wraps to 4294535296, far above all
  // three dates.
  for (std::uint32_t date : {kDay, 0u, 7 * kDay}) {
    EXPECT_EQ(early
                  .spend(params, w.federation.master_key(), w.keys.secret_key, pay_info(1), 0, 1,
                         w.date_sigs, w.coin_sigs, date)
                  .error()
                  .kind,
              Kind::SpendDateTooEarly)
        << date;
  }
}

TEST_F(SpendTest, ZeroTicketsGiveAnEmptyPayment) {
  Wallet wallet = w.wallet;
  auto payment = spend(wallet, 0);
  ASSERT_TRUE(payment.has_value());
  EXPECT_EQ(wallet.tickets_spent, 0u);
  EXPECT_TRUE(payment->ss.empty() && payment->kappa_k.empty() && payment->omega.empty());
  EXPECT_TRUE(payment->zk_proof.responses_l.empty());
  EXPECT_EQ(payment->zk_proof.responses_attributes.size(), 3u);
  EXPECT_EQ(payment->to_bytes().size(), 683u);
  // Four single scalars and three attribute responses take 7 * 33 = 231 bytes, and the count bytes
  // of the six lists, five of them empty here, bring it to 237.
  EXPECT_EQ(payment->zk_proof.to_bytes().size(), 237u);
}

TEST_F(SpendTest, ProofListsAndTranscriptSizes) {
  Wallet wallet = w.wallet;
  auto payment = spend(wallet, 1);
  ASSERT_TRUE(payment.has_value());
  EXPECT_EQ(payment->to_bytes().size(), 1157u);
  // 247 bytes are kappa and kappa_e (97 each), cc (49) and four list counts; each ticket adds one
  // kappa_k (97) and three 49-byte points, together 244.
  EXPECT_EQ(payment->instance().to_bytes().size(), 491u);
  EXPECT_EQ(payment->zk_proof.to_bytes().size(), 369u);
  EXPECT_TRUE(payment->zk_proof.responses_r_k.empty());
  EXPECT_EQ(payment->t_type, 1);
  EXPECT_EQ(payment->spend_value, 1u);
  // The instance's binary form: kappa first, kappa_e last.
  const auto bytes = payment->instance().to_bytes();
  EXPECT_EQ(bytes[0], 0x60);
  EXPECT_EQ(bytes[bytes.size() - 97], 0x60);

  // 683 + 474·k: ten tickets.
  Wallet ten = w.wallet;
  auto payment10 = spend(ten, 10);
  ASSERT_TRUE(payment10.has_value());
  EXPECT_EQ(payment10->to_bytes().size(), 5423u);
  EXPECT_EQ(payment10->instance().to_bytes().size(), 247u + 244 * 10);
  EXPECT_EQ(payment10->zk_proof.to_bytes().size(), 237u + 132 * 10);
}

TEST_F(SpendTest, ChallengeHashesTheFifteenItemsInOrder) {
  Wallet wallet = w.wallet;
  auto payment = spend(wallet, 1);
  ASSERT_TRUE(payment.has_value());
  const auto& grp = ecash_group_parameters();
  const auto& vk = w.federation.master_key();
  const auto g1_at = [&](std::uint64_t n) { return grp.g1() * Scalar::from_u64(n); };
  const auto g2_at = [&](std::uint64_t n) { return grp.g2() * Scalar::from_u64(n); };
  // These commitments are small distinct multiples, not the prover's values; what matters is that
  // exchanging two of them would change the hash.
  InstanceCommitments cm{.kappa = g2_at(1),
                         .kappa_e = g2_at(2),
                         .cc = g1_at(3),
                         .aa = {g1_at(4)},
                         .ss = {g1_at(5)},
                         .kappa_k = {},
                         .mu = {g1_at(6)},
                         .tt = {g1_at(7)}};
  const PayInfo p = pay_info(7);
  common::Bytes all;
  common::append(all, grp.g1().to_compressed());
  common::append(all, grp.g2().to_compressed());
  common::append(all, grp.gammas_to_bytes());
  common::append(all, vk.to_bytes());
  common::append(all, payment->instance().to_bytes());
  for (std::uint64_t n : {1, 2})
    common::append(all, g2_at(n).to_compressed());
  // The multiples 3 to 7 follow the hashing order cc, aa, ss, mu, tt; the empty kappa_k adds no
  // bytes.
  for (std::uint64_t n : {3, 4, 5, 6, 7})
    common::append(all, g1_at(n).to_compressed());
  common::append(all, p.payinfo);
  const std::uint8_t count[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  common::append(all, count);
  EXPECT_EQ(all.size(), 48u + 96 + 192 + 680 + 491 + 2 * 96 + 5 * 48 + 72 + 8);
  EXPECT_EQ(spend_challenge(payment->instance(), vk, cm, p.payinfo, 1),
            challenge_from_digest(crypto::sha256(all)));
}

// With no tickets the per-ticket items add nothing: items 1 to 8, 14 and 15 only.
TEST_F(SpendTest, ChallengeOfZeroTicketsSkipsThePerTicketItems) {
  Wallet wallet = w.wallet;
  auto payment = spend(wallet, 0);
  ASSERT_TRUE(payment.has_value());
  const auto& grp = ecash_group_parameters();
  const auto& vk = w.federation.master_key();
  const InstanceCommitments cm{.kappa = grp.g2() * Scalar::from_u64(1),
                               .kappa_e = grp.g2() * Scalar::from_u64(2),
                               .cc = grp.g1() * Scalar::from_u64(3),
                               .aa = {},
                               .ss = {},
                               .kappa_k = {},
                               .mu = {},
                               .tt = {}};
  const PayInfo p = pay_info(9);
  const auto instance = payment->instance().to_bytes();
  EXPECT_EQ(instance.size(), 247u);
  common::Bytes all;
  common::append(all, grp.g1().to_compressed());
  common::append(all, grp.g2().to_compressed());
  common::append(all, grp.gammas_to_bytes());
  common::append(all, vk.to_bytes());
  common::append(all, instance);
  common::append(all, cm.kappa.to_compressed());
  common::append(all, cm.kappa_e.to_compressed());
  common::append(all, cm.cc.to_compressed());
  common::append(all, p.payinfo);
  // The count is hashed even when it is zero, as eight zero bytes; skipping it would give another
  // challenge.
  common::append(all, std::array<std::uint8_t, 8>{});
  EXPECT_EQ(all.size(), 48u + 96 + 192 + 680 + 247 + 96 + 96 + 48 + 72 + 8);
  EXPECT_EQ(spend_challenge(payment->instance(), vk, cm, p.payinfo, 0),
            challenge_from_digest(crypto::sha256(all)));
}

// Serial numbers and tags from the wallet's secrets: coin index l = spent + j,
// while the pay-info hash takes the ticket's position j.
TEST_F(SpendTest, SerialNumbersAndTagsFollowCoinIndexAndPosition) {
  Wallet wallet = w.wallet;
  // Starting at 10 separates the two indices: the tickets use coin indices 10 and 11 but positions
  // 0 and 1, so mixing them up would show.
  wallet.tickets_spent = 10;
  auto payment = spend(wallet, 2, kExpiry, 4);
  ASSERT_TRUE(payment.has_value());
  const auto& grp = ecash_group_parameters();
  const Scalar& v = w.wallet.signatures.v();
  const Scalar& sk = w.keys.secret_key.sk();
  for (std::uint64_t j = 0; j < 2; ++j) {
    // The inverse of v + l + 1 is shared by the serial number and the tag of one ticket. The tag
    // also takes in sk and the pay-info hash, so it changes with the pay info while the serial
    // number does not.
    const Scalar mu = (v + Scalar::from_u64(10 + j) + Scalar::one()).invert();
    EXPECT_EQ(payment->ss[j], grp.delta() * mu) << j;
    EXPECT_EQ(payment->tt[j], grp.g1() * (sk + mu * compute_pay_info_hash(pay_info(4), j))) << j;
  }
}

TEST_F(SpendTest, ChecksRunInTheirOrder) {
  // Several inputs are wrong at once and are corrected one call at a time, so each error names the
  // check that runs first among those still failing: key, date signatures, coin signatures,
  // allowance, date.
  VerificationKeyAuth no_betas = w.federation.master_key();
  no_betas.beta_g2.clear();
  std::vector<AnnotatedExpirationDateSignature> eight = w.date_sigs;
  eight.push_back(eight.back());
  std::vector<AnnotatedCoinIndexSignature> short_coins(w.coin_sigs.begin(), w.coin_sigs.end() - 1);
  const auto& vk = w.federation.master_key();
  const auto& sk = w.keys.secret_key;
  const auto& sigs = w.wallet.signatures;
  const std::uint64_t total = params.total_coins();

  EXPECT_EQ(
      sigs.spend(params, no_betas, sk, pay_info(1), 0, 1, eight, short_coins, kExpiry).error().kind,
      Kind::VerificationKeyTooShort);
  EXPECT_EQ(sigs.spend(params, vk, sk, pay_info(1), 0, 1, eight, short_coins, kExpiry).error().kind,
            Kind::InsufficientNumberOfExpirationSignatures);
  EXPECT_EQ(
      sigs.spend(params, vk, sk, pay_info(1), 0, 1, w.date_sigs, short_coins, kExpiry).error().kind,
      Kind::InsufficientNumberOfIndexSignatures);
  auto over = sigs.spend(params, vk, sk, pay_info(1), total - 2, 3, w.date_sigs, w.coin_sigs, 0);
  EXPECT_EQ(over.error().message(),
            "trying to spend more than what's available. Spending : 3, available : 2");
  EXPECT_EQ(sigs.spend(params, vk, sk, pay_info(1), 0, 1, w.date_sigs, w.coin_sigs, 0).error().kind,
            Kind::SpendDateTooEarly);

  // The wallet checks its allowance before anything else.
  Wallet empty = w.wallet;
  // The wallet is exhausted and the key has no G2 betas. Wallet::spend reports the allowance,
  // while the signatures' own spend, called below with the same count, gets to the key first.
  empty.tickets_spent = total;
  EXPECT_EQ(empty.spend(params, no_betas, sk, pay_info(1), 1, w.date_sigs, w.coin_sigs, kExpiry)
                .error()
                .kind,
            Kind::SpendExceedsAllowance);
  EXPECT_EQ(
      sigs.spend(params, no_betas, sk, pay_info(1), total, 1, w.date_sigs, w.coin_sigs, kExpiry)
          .error()
          .kind,
      Kind::VerificationKeyTooShort);
}

TEST_F(SpendTest, ShortKeysSumOnlyTheTermsTheyHave) {
  VerificationKeyAuth one = w.federation.master_key();
  one.beta_g2.resize(1);
  const Scalar attrs[] = {Scalar::from_u64(2), Scalar::from_u64(3), Scalar::from_u64(4)};
  const auto& grp = ecash_group_parameters();
  // One beta pairs with the first attribute, 2; the attributes 3 and 4 have no partner and drop
  // out instead of reading past the list.
  EXPECT_EQ(compute_kappa(grp, one, attrs, Scalar::from_u64(5)),
            grp.g2() * Scalar::from_u64(5) + one.alpha + one.beta_g2[0] * Scalar::from_u64(2));
  // Such a key still spends (the payment would not verify).
  EXPECT_TRUE(w.wallet.signatures
                  .spend(params, one, w.keys.secret_key, pay_info(1), 0, 1, w.date_sigs,
                         w.coin_sigs, kExpiry)
                  .has_value());
}

TEST_F(SpendTest, PlainSignatureListsSpendLikeAnnotatedOnes) {
  std::vector<Signature> dates, coins;
  for (const auto& d : w.date_sigs)
    dates.push_back(d.signature);
  for (const auto& c : w.coin_sigs)
    coins.push_back(c.signature);
  Wallet wallet = w.wallet;
  // Plain signatures carry no index or date, so list position has to stand in for both; starting
  // at 10 makes coins 10 and 11 the ones used, which a lookup from 0 would get wrong.
  wallet.tickets_spent = 10;
  auto payment = wallet.spend(params, w.federation.master_key(), w.keys.secret_key, pay_info(3), 2,
                              dates, coins, kExpiry);
  ASSERT_TRUE(payment.has_value());
  EXPECT_EQ(wallet.tickets_spent, 12u);
  EXPECT_TRUE(w.federation.check_spend(*payment, pay_info(3), kExpiry).has_value());
}

TEST(AllowanceTest, Boundaries) {
  const Parameters& params = ecash_parameters();
  EXPECT_TRUE(Wallet::ensure_allowance(params, 48, 2).has_value());
  auto e = Wallet::ensure_allowance(params, 48, 3);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().spending, 3u);
  EXPECT_EQ(e.error().remaining, 2u);
  // A corrupt counter above the total leaves nothing instead of wrapping.
  EXPECT_EQ(Wallet::ensure_allowance(params, 51, 0).error().remaining, 0u);
  // 1 + UINT64_MAX wraps to 0, so a test on the sum would let this through; comparing the request
  // with what is left does not.
  EXPECT_FALSE(Wallet::ensure_allowance(params, 1, UINT64_MAX).has_value());
}

TEST(PayInfoTest, HashesPositionsNotCoinIndices) {
  const PayInfo p = pay_info(5);
  EXPECT_EQ(compute_pay_info_hash(p, 0), compute_pay_info_hash(p, 0));
  EXPECT_FALSE(compute_pay_info_hash(p, 0) == compute_pay_info_hash(p, 1));
  common::Bytes message(p.payinfo.begin(), p.payinfo.end());
  const std::uint8_t one_le[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  common::append(message, one_le);
  EXPECT_EQ(compute_pay_info_hash(p, 1), hash_to_scalar(message));
}

TEST(PayInfoTest, FromTicketBookRecord) {
  struct Zel {
    std::array<std::uint8_t, 32> randomness;
    std::int64_t timestamp;
    std::array<std::uint8_t, 32> provider_public_key;
  } zel;
  zel.randomness.fill(0xaa);
  zel.provider_public_key.fill(0xbb);
  // Distinct byte values make the big-endian order visible. The timestamp takes bytes 32 to 39
  // between the two 32-byte arrays, 72 in all, and -1 further down gives 0xff in its first byte.
  zel.timestamp = 0x0102030405060708;
  const PayInfo p = PayInfo::from(zel);
  EXPECT_EQ(p.payinfo[0], 0xaa);
  EXPECT_EQ(p.payinfo[31], 0xaa);
  const std::uint8_t ts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(ts, ts + 8, p.payinfo.begin() + 32));
  EXPECT_EQ(p.payinfo[40], 0xbb);
  EXPECT_EQ(p.payinfo[71], 0xbb);
  zel.timestamp = -1;
  EXPECT_EQ(PayInfo::from(zel).payinfo[32], 0xff);
}

TEST(WalletBytesTest, FixedLayout) {
  Signature sig{ecash_group_parameters().g1(), ecash_group_parameters().delta()};
  Wallet wallet{WalletSignatures(sig, Scalar::from_u64(0x0102), 86400, 9), 3};
  const auto bytes = wallet.to_bytes();
  // 96 bytes of signature, 32 of v, 4 of expiry, 1 of type and 8 of spent count, with no length
  // bytes. v is little-endian, while expiry and count are big-endian: 86400 is 00 01 51 80.
  ASSERT_EQ(bytes.size(), 141u);
  const auto h = sig.h.to_compressed();
  EXPECT_TRUE(std::equal(h.begin(), h.end(), bytes.begin()));
  EXPECT_EQ(bytes[96], 0x02);
  EXPECT_EQ(bytes[97], 0x01);
  const std::uint8_t expiry[] = {0x00, 0x01, 0x51, 0x80};
  EXPECT_TRUE(std::equal(expiry, expiry + 4, bytes.begin() + 128));
  EXPECT_EQ(bytes[132], 9);
  const std::uint8_t spent[] = {0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_TRUE(std::equal(spent, spent + 8, bytes.begin() + 133));
}

TEST(PseudorandomTest, UnluckyValueHasNoInverse) {
  const auto& grp = ecash_group_parameters();
  // v = -(l + 1) makes v + l + 1 zero.
  const Scalar v = Scalar::zero() - Scalar::from_u64(6);
  // With v = -6 and l = 5 the sum is zero, and zero has no inverse, so both functions return an
  // error instead of a point.
  EXPECT_EQ(pseudorandom_f_g_v(grp, v, 5).error().kind, Kind::UnluckiestError);
  EXPECT_EQ(pseudorandom_f_delta_v(grp, v, 5).error().kind, Kind::UnluckiestError);
  auto ok = pseudorandom_f_delta_v(grp, v, 4);
  ASSERT_TRUE(ok.has_value());
  // (v + 5)^-1 = -1.
  EXPECT_EQ(*ok, -grp.delta());
}

TEST(EcashTimeTest, DaysInTheValuesOwnOffset) {
  using namespace std::chrono;
  const auto utc_midnight = sys_days(year{2026} / March / 4);
  // 2026-03-04 17:25 at +02:00.
  const OffsetDateTime t =
      OffsetDateTime::from_utc(utc_midnight + hours(15) + minutes(25), hours(2));
  const OffsetDateTime day = ecash_datetime(t);
  EXPECT_EQ(day.offset, hours(2));
  EXPECT_EQ(day.local, local_days(year{2026} / March / 4));
  EXPECT_EQ(ecash_date(t), year{2026} / March / 4);
  const std::uint32_t utc_ts = ecash_unix_timestamp(ecash_datetime(year{2026} / March / 4));
  EXPECT_EQ(utc_ts, 1772582400u);
  // Midnight at +02:00 is 22:00 UTC on the day before, 7200 seconds earlier than the UTC midnight
  // of the same date.
  EXPECT_EQ(ecash_unix_timestamp(t), utc_ts - 7200);
  EXPECT_EQ(ecash_datetime(year{2026} / March / 4).offset, seconds(0));

  // The day is the value's own calendar day, also where it differs from the UTC day.
  struct Case {
    sys_seconds utc;
    seconds offset;
    std::uint32_t midnight;
  };
  // 23:00 UTC on 3 March is already 01:00 on 4 March at +02:00. 03:00 UTC on 4 March is still
  // 22:00 on 3 March at -05:00, and that day's midnight is 05:00 UTC on 3 March.
  const Case cases[] = {
      {sys_days(year{2026} / March / 3) + hours(23), hours(2), utc_ts - 7200},
      {sys_days(year{2026} / March / 4) + hours(3), hours(-5), utc_ts - kDay + 5 * 3600},
      {sys_days(year{2026} / March / 4) + hours(23) + minutes(59), hours(0), utc_ts},
  };
  for (const Case& c : cases) {
    const OffsetDateTime t = OffsetDateTime::from_utc(c.utc, c.offset);
    EXPECT_EQ(ecash_unix_timestamp(t), c.midnight) << c.offset.count();
  }
}

TEST(EcashTimeDeathTest, OutOfRangeStops) {
  using namespace std::chrono;
  // The epoch gives 0, which the check excludes, and March 2106 lies past 2^32 - 1 seconds,
  // reached in February 2106. Both stop the process instead of returning a wrapped value.
  EXPECT_DEATH(ecash_unix_timestamp(ecash_datetime(year{1970} / January / 1)),
               "assertion failed: ts > 0");
  EXPECT_DEATH(ecash_unix_timestamp(ecash_datetime(year{2106} / March / 1)),
               "assertion failed: ts <= u32::MAX as i64");
}

}  // namespace
}  // namespace tolvenmark::ecash
