// Spending tickets from a wallet, the wallet's byte forms and e-cash dates.
#include "ecash/wallet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ecash/primitives.h"

namespace tolvenmark::ecash {

using common::ByteOrder;
using Kind = CompactEcashError::Kind;

namespace {

// Writes the low width bytes of v, most significant first: 0x0102 with width 4 becomes 00 00 01
// 02. Higher bytes are dropped, and width must not exceed 8, or the shift would pass the size of
// v.
void put_be(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    out[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

// (v + l + 1)^-1, or none when v + l + 1 is zero.
std::expected<Scalar, CompactEcashError> inverse_v_l(const Scalar& v, std::uint64_t l) {
  // The sum is taken in the scalar field, so it is zero exactly when v equals -(l + 1). Zero has
  // no inverse, hence the test before invert. For v = 4 and l = 2 the result is 1/7.
  const Scalar sum = v + Scalar::from_u64(l) + Scalar::one();
  if (sum.is_zero())
    return std::unexpected(CompactEcashError::of(Kind::UnluckiestError));
  return sum.invert();
}

// Aborts without unwinding, so no destructors run and nothing is wiped. It is for broken
// preconditions, not for errors a caller could handle.
[[noreturn]] void fatal(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

// The parts fill bytes 0 to 31, 32 to 39 and 40 to 71, all 72 in total. A negative timestamp is
// stored in two's complement, so -1 becomes eight ff bytes.
PayInfo PayInfo::from_parts(std::span<const std::uint8_t, 32> randomness,
                            std::int64_t timestamp,
                            std::span<const std::uint8_t, 32> provider_public_key) {
  PayInfo out;
  std::copy(randomness.begin(), randomness.end(), out.payinfo.begin());
  put_be(out.payinfo.data() + 32, static_cast<std::uint64_t>(timestamp), 8);
  std::copy(provider_public_key.begin(), provider_public_key.end(), out.payinfo.begin() + 40);
  return out;
}

// The destructor calls this, and plain assignments to a dying object may be optimised away, hence
// the wipe helpers. An object used afterwards acts as a wallet with v = 0 and expiration 0.
void WalletSignatures::zeroize() {
  wipe(v_);
  common::secure_wipe(&expiration_date_timestamp_, sizeof expiration_date_timestamp_);
  common::secure_wipe(&t_type_, sizeof t_type_);
}

G2 compute_kappa(const GroupParameters& grp,
                 const VerificationKeyAuth& verification_key,
                 std::span<const Scalar> attributes,
                 const Scalar& blinding_factor) {
  G2 kappa = verification_key.alpha + grp.g2_table() * blinding_factor;
  const std::size_t n = std::min(verification_key.beta_g2.size(), attributes.size());
  // The temporary shared pointer lives until the end of the statement, so the table stays valid
  // for this one multiplication.
  for (std::size_t i = 0; i < n; ++i)
    kappa += *g2_table_for(verification_key.beta_g2[i]) * attributes[i];
  return kappa;
}

// The position goes into bytes 72 to 79, low byte first, so k = 1 sets byte 72 to 01. It gives
// each ticket of a payment its own hash input although they share one pay info.
Scalar compute_pay_info_hash(const PayInfo& pay_info, std::uint64_t k) {
  std::array<std::uint8_t, kPayInfoSize + 8> message;
  std::copy(pay_info.payinfo.begin(), pay_info.payinfo.end(), message.begin());
  for (int i = 0; i < 8; ++i)
    message[kPayInfoSize + i] = static_cast<std::uint8_t>(k >> (8 * i));
  return hash_to_scalar(message);
}

std::expected<G1, CompactEcashError> pseudorandom_f_g_v(const GroupParameters& grp,
                                                        const Scalar& v,
                                                        std::uint64_t l) {
  auto inv = inverse_v_l(v, l);
  if (!inv)
    return std::unexpected(std::move(inv.error()));
  const G1 out = grp.g1_table() * *inv;
  // The inverse is as sensitive as v: with l known, v = 1/inv - l - 1.
  wipe(*inv);
  return out;
}

// Gives the same value as a ticket's serial number in spend_signatures, which computes it inline
// because it also needs the inverse for the tag and the witness.
std::expected<G1, CompactEcashError> pseudorandom_f_delta_v(const GroupParameters& grp,
                                                            const Scalar& v,
                                                            std::uint64_t l) {
  auto inv = inverse_v_l(v, l);
  if (!inv)
    return std::unexpected(std::move(inv.error()));
  const G1 out = grp.delta_table() * *inv;
  wipe(*inv);
  return out;
}

std::expected<void, CompactEcashError> Wallet::ensure_allowance(const Parameters& params,
                                                                std::uint64_t tickets_spent,
                                                                std::uint64_t spend_value) {
  const std::uint64_t total = params.total_coins();
  // A stored counter above the total leaves nothing, rather than wrapping.
  const std::uint64_t remaining = tickets_spent > total ? 0 : total - tickets_spent;
  // Comparing with the remainder avoids an overflow in spent + value. With 50 coins and 48 spent,
  // 2 passes and 3 is refused. The first test matters for a value of 0, which would otherwise pass
  // with a counter above the total.
  if (tickets_spent > total || spend_value > remaining)
    return std::unexpected(CompactEcashError::spend_exceeds_allowance(spend_value, remaining));
  return {};
}

// Leaves the spent counter alone: Wallet::spend advances it after success, and a direct caller
// must do so itself, or the next spend uses the same coin indices again.
std::expected<Payment, CompactEcashError> WalletSignatures::spend_signatures(
    const Parameters& params,
    const VerificationKeyAuth& verification_key,
    const SecretKeyUser& sk_user,
    const PayInfo& pay_info,
    std::uint64_t current_tickets_spent,
    std::uint64_t spend_value,
    std::span<const Signature> valid_dates_signatures,
    std::span<const Signature> coin_indices_signatures,
    std::uint32_t spend_date_timestamp) const {
  if (verification_key.beta_g2.empty())
    return std::unexpected(CompactEcashError::of(Kind::VerificationKeyTooShort));
  // The exact size keeps date_index, which runs from 0 to 6, inside the list.
  if (valid_dates_signatures.size() != kValidityWindowDays)
    return std::unexpected(CompactEcashError::of(Kind::InsufficientNumberOfExpirationSignatures));
  // Together with the allowance check below, this keeps each coin index l under the list size: the
  // highest is spent + value - 1, which is less than total_coins.
  if (coin_indices_signatures.size() != params.total_coins())
    return std::unexpected(CompactEcashError::of(Kind::InsufficientNumberOfIndexSignatures));
  if (auto ok = Wallet::ensure_allowance(params, current_tickets_spent, spend_value); !ok)
    return std::unexpected(std::move(ok.error()));

  const GroupParameters& grp = params.grp();
  const G1FixedBase& g1 = grp.g1_table();
  const G2FixedBase& g2 = grp.g2_table();
  const G1FixedBase& gamma1 = grp.gamma1_table();
  const std::shared_ptr<const G2FixedBase> beta0_table = g2_table_for(verification_key.beta_g2[0]);
  const G2FixedBase& beta0 = *beta0_table;

  SpendWitness witness;
  witness.attributes = {sk_user.sk(), v_, encoded_expiration_date()};
  const Scalar& t = witness.attributes[2];

  // The randomised signature and r belong together: kappa must use this same r. The local copy is
  // wiped once the witness, which cleans up after itself, holds it.
  auto [sig_prime, r] = sig_.blind_and_randomise();
  witness.r = r;
  wipe(r);
  const G2 kappa = compute_kappa(grp, verification_key, witness.attributes, witness.r);

  // The window runs from six days before the expiration day through that day.
  const std::uint32_t start = expiration_date_timestamp_ - 6 * kSecondsPerDay;
  // Must come before the subtraction below, which is unsigned: one second too early would wrap to
  // 4294967295 and be reported as too late.
  if (spend_date_timestamp < start)
    return std::unexpected(CompactEcashError::of(Kind::SpendDateTooEarly));
  // The last accepted second is 604799 after start, that is 23:59:59 on the expiration day when
  // the expiration timestamp is a midnight.
  if (spend_date_timestamp - start > kValidityWindowDays * kSecondsPerDay - 1)
    return std::unexpected(CompactEcashError::of(Kind::SpendDateTooLate));
  // Whole days since start: 302400 seconds, three and a half days, gives index 3. The date
  // signatures must therefore be ordered by spending day, earliest first.
  const std::size_t date_index = (spend_date_timestamp - start) / kSecondsPerDay;

  auto [sig_exp_prime, r_e] = valid_dates_signatures[date_index].blind_and_randomise();
  witness.r_e = r_e;
  wipe(r_e);
  const G2 kappa_e = verification_key.alpha + g2 * witness.r_e + beta0 * t;

  // One o_c serves the whole payment, since cc commits to v once. It enters the o_mu of every
  // ticket below.
  witness.o_c = GroupParameters::random_scalar();
  const G1 cc = g1 * witness.o_c + gamma1 * v_;

  Payment payment;
  std::vector<Scalar> pay_info_hashes;
  const std::size_t k = static_cast<std::size_t>(spend_value);
  pay_info_hashes.reserve(k);
  for (std::size_t j = 0; j < k; ++j) {
    // l is the coin index within the wallet and j the position within this payment. With 10
    // tickets spent and a value of 3, l runs from 10 to 12 while j runs from 0 to 2.
    const std::uint64_t l = current_tickets_spent + j;
    const Scalar l_scalar = Scalar::from_u64(l);
    witness.l.push_back(l_scalar);
    const Scalar r_j = compute_pay_info_hash(pay_info, j);
    pay_info_hashes.push_back(r_j);

    const Scalar o_a = GroupParameters::random_scalar();
    witness.o_a.push_back(o_a);
    payment.aa.push_back(g1 * o_a + gamma1 * l_scalar);

    // mu = (v + l + 1)^-1 gives the serial number delta·mu and the tag
    // g1·sk + (g1·mu)·R, computed here as g1·(sk + mu·R).
    auto mu = inverse_v_l(v_, l);
    // Abandons the whole payment, including tickets already built; the caller's counter has not
    // moved.
    if (!mu)
      return std::unexpected(std::move(mu.error()));
    payment.ss.push_back(grp.delta_table() * *mu);
    // Spending one coin index under two different R exposes g1·sk. With sk = 5, mu = 3 and R of 2
    // and 4, the tag scalars are 11 and 17, and (4·11 - 2·17) / (4 - 2) = 5.
    Scalar tag_scalar = sk_user.sk() + *mu * r_j;
    payment.tt.push_back(g1 * tag_scalar);
    wipe(tag_scalar);
    witness.mu.push_back(*mu);
    // Chosen to cancel the g1 part of (aa + cc + gamma1)·mu, so that the opening equation in
    // compute_instance_commitments comes out as gamma1.
    witness.o_mu.push_back(-((o_a + witness.o_c) * *mu));
    wipe(*mu);

    auto [omega, r_k] = coin_indices_signatures[l].blind_and_randomise();
    payment.omega.push_back(omega);
    payment.kappa_k.push_back(verification_key.alpha + g2 * r_k + beta0 * l_scalar);
    wipe(r_k);
  }

  payment.kappa = kappa;
  payment.kappa_e = kappa_e;
  payment.sig = sig_prime;
  payment.sig_exp = sig_exp_prime;
  payment.spend_value = spend_value;
  payment.cc = cc;
  payment.t_type = t_type_;
  // Must stay last: instance() copies the fields set above, and the proof covers their values at
  // this moment. Later changes to them would make it fail.
  payment.zk_proof = SpendProof::construct(payment.instance(), witness, verification_key,
                                           pay_info_hashes, pay_info.payinfo, spend_value);
  return payment;
}

SpendInstance Payment::instance() const {
  return SpendInstance{.kappa = kappa,
                       .cc = cc,
                       .aa = aa,
                       .ss = ss,
                       .tt = tt,
                       .kappa_k = kappa_k,
                       .kappa_e = kappa_e};
}

// The field order is the wire format and differs from that of SpendInstance::to_bytes, so the two
// cannot share a writer.
void write_payment(common::CodecWriter& w, const Payment& p) {
  write_g2(w, p.kappa);
  write_g2(w, p.kappa_e);
  write_signature(w, p.sig);
  write_signature(w, p.sig_exp);
  write_g2_list(w, p.kappa_k);
  w.write_length(p.omega.size());
  for (const Signature& s : p.omega)
    write_signature(w, s);
  write_g1_list(w, p.ss);
  write_g1_list(w, p.tt);
  write_g1_list(w, p.aa);
  w.write_u64(p.spend_value);
  write_g1(w, p.cc);
  w.write_u8(p.t_type);
  write_spend_proof(w, p.zk_proof);
}

common::Bytes Payment::to_bytes() const {
  return common::encode(ByteOrder::kBig, [&](common::CodecWriter& w) { write_payment(w, *this); });
}

// Offsets are 0 for h, 48 for s, 96 for v, 128 for the expiration and 132 for the type. Only the
// temporary copy of v is wiped; the returned array still contains v, so the caller has to wipe it,
// as Wallet::to_bytes does.
std::array<std::uint8_t, 133> WalletSignatures::to_fixed_bytes() const {
  std::array<std::uint8_t, 133> out;
  const auto h = sig_.h.to_compressed();
  const auto s = sig_.s.to_compressed();
  auto v = v_.to_bytes();
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 48);
  std::copy(v.begin(), v.end(), out.begin() + 96);
  common::secure_wipe(v.data(), v.size());
  put_be(out.data() + 128, expiration_date_timestamp_, 4);
  out[132] = t_type_;
  return out;
}

std::array<std::uint8_t, kWalletSize> Wallet::to_bytes() const {
  std::array<std::uint8_t, kWalletSize> out;
  auto fixed = signatures.to_fixed_bytes();
  std::copy(fixed.begin(), fixed.end(), out.begin());
  common::secure_wipe(fixed.data(), fixed.size());
  // The counter takes bytes 133 to 140, which completes the 141 of kWalletSize.
  put_be(out.data() + 133, tickets_spent, 8);
  return out;
}

void write_wallet_signatures(common::CodecWriter& w, const WalletSignatures& sigs) {
  write_signature(w, sigs.sig());
  write_scalar(w, sigs.v());
  w.write_u32(sigs.expiration_date_timestamp());
  w.write_u8(sigs.t_type());
}

// Reads in the order write_wallet_signatures writes. From the moment v is parsed, each return has
// to wipe the local copy; the failure before that has no secret to clear.
common::CodecResult<WalletSignatures> read_wallet_signatures(common::CodecReader& r) {
  auto sig = read_signature(r);
  if (!sig)
    return std::unexpected(std::move(sig.error()));
  auto v = read_scalar(r);
  if (!v)
    return std::unexpected(std::move(v.error()));
  auto exp = read_u32_field(r);
  if (!exp) {
    wipe(*v);
    return std::unexpected(std::move(exp.error()));
  }
  auto t = r.read_u8();
  if (!t) {
    wipe(*v);
    return std::unexpected(std::move(t.error()));
  }
  WalletSignatures out(*sig, *v, *exp, *t);
  wipe(*v);
  return out;
}

common::Bytes WalletSignatures::to_bytes() const {
  return common::encode(ByteOrder::kBig,
                        [&](common::CodecWriter& w) { write_wallet_signatures(w, *this); });
}

std::expected<WalletSignatures, CompactEcashError> WalletSignatures::try_from_bytes(
    common::ByteSpan bytes) {
  // The whole input must be one record: kRefuse asks decode to reject leftover bytes.
  auto sigs =
      common::decode(bytes, ByteOrder::kBig, common::Leftover::kRefuse, read_wallet_signatures);
  if (!sigs)
    return std::unexpected(
        CompactEcashError::binary_deserialisation_failure("WalletSignatures", sigs.error()));
  // The class declares copy operations and no move, so this copies; the source is wiped when its
  // destructor runs.
  return std::move(*sigs);
}

// Shifts the clock reading and keeps the offset, so utc() can undo it: 23:30 UTC with an offset of
// 3600 seconds becomes 00:30 on the next local day.
OffsetDateTime OffsetDateTime::from_utc(std::chrono::sys_time<std::chrono::nanoseconds> t,
                                        std::chrono::seconds offset) {
  return OffsetDateTime{
      std::chrono::local_time<std::chrono::nanoseconds>(t.time_since_epoch() + offset), offset};
}

std::chrono::sys_time<std::chrono::nanoseconds> OffsetDateTime::utc() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(local.time_since_epoch() - offset);
}

// Rounds the local time, not UTC, so the offset decides which day it is. floor rounds down before
// the epoch too, where truncation would move to the following day.
OffsetDateTime ecash_datetime(const OffsetDateTime& t) {
  return OffsetDateTime{std::chrono::floor<std::chrono::days>(t.local), t.offset};
}

OffsetDateTime ecash_datetime(std::chrono::year_month_day date) {
  return OffsetDateTime{std::chrono::local_days(date), std::chrono::seconds(0)};
}

std::chrono::year_month_day ecash_date(const OffsetDateTime& t) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t.local));
}

// Local midnight is converted back to UTC, so a non-zero offset gives a value off the 86400 grid:
// 00:30 at +01:00 on the day after the epoch day gives 86400 - 3600 = 82800.
std::uint32_t ecash_unix_timestamp(const OffsetDateTime& t) {
  const auto midnight = ecash_datetime(t).utc();
  const std::int64_t ts =
      std::chrono::floor<std::chrono::seconds>(midnight).time_since_epoch().count();
  // Midnight UTC of the epoch day itself gives 0 and stops here. Both checks come before the cast,
  // which would otherwise turn 2^32 into 0.
  if (ts <= 0)
    fatal("assertion failed: ts > 0");
  if (ts > std::int64_t(UINT32_MAX))
    fatal("assertion failed: ts <= u32::MAX as i64");
  return static_cast<std::uint32_t>(ts);
}

}  // namespace tolvenmark::ecash
