// The e-cash wallet and spending: tickets of an aggregated credential turned
// into a payment (randomised signatures, serial numbers, tags and the spend
// proof) bound to a pay info; plus the day arithmetic of expiry and spending.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "ecash/error.h"
#include "ecash/keys.h"
#include "ecash/params.h"
#include "ecash/spend_proof.h"
#include "ecash/withdrawal.h"

namespace tolvenmark::ecash {

inline constexpr std::size_t kWalletSize = 141;
inline constexpr std::size_t kValidityWindowDays = 7;
inline constexpr std::uint32_t kSecondsPerDay = 86400;

// 72 bytes binding a payment to a provider, a moment and fresh randomness.
struct PayInfo {
  std::array<std::uint8_t, kPayInfoSize> payinfo{};

  bool operator==(const PayInfo&) const = default;

  // randomness (32) | timestamp big-endian (8) | provider key (32).
  static PayInfo from_parts(std::span<const std::uint8_t, 32> randomness,
                            std::int64_t timestamp,
                            std::span<const std::uint8_t, 32> provider_public_key);
  // From the ticket book's pay-info record (fields `randomness`, `timestamp`,
  // `provider_public_key`).
  template <typename Zel>
  static PayInfo from(const Zel& zel) {
    return from_parts(zel.randomness, zel.timestamp, zel.provider_public_key);
  }
};

// A coin-index signature as the signer APIs return it.
struct AnnotatedCoinIndexSignature {
  Signature signature;
  std::uint64_t index = 0;
  bool operator==(const AnnotatedCoinIndexSignature&) const = default;
};

// An expiration-date signature for one spending day.
struct AnnotatedExpirationDateSignature {
  Signature signature;
  std::uint32_t expiration_timestamp = 0;
  std::uint32_t spending_timestamp = 0;
  bool operator==(const AnnotatedExpirationDateSignature&) const = default;
};

inline const Signature& signature_of(const Signature& s) {
  return s;
}
inline const Signature& signature_of(const AnnotatedCoinIndexSignature& s) {
  return s.signature;
}
inline const Signature& signature_of(const AnnotatedExpirationDateSignature& s) {
  return s.signature;
}

struct Payment {
  G2 kappa;
  G2 kappa_e;
  Signature sig;
  Signature sig_exp;
  std::vector<G2> kappa_k;
  std::vector<Signature> omega;
  std::vector<G1> ss;
  std::vector<G1> tt;
  std::vector<G1> aa;
  std::uint64_t spend_value = 0;
  G1 cc;
  std::uint8_t t_type = 0;
  SpendProof zk_proof;

  // Big-endian variable-length form: 683 + 474·k bytes for k tickets below 251.
  common::Bytes to_bytes() const;
  // The public statement of the proof, rebuilt from the payment's fields.
  SpendInstance instance() const;
};

class WalletSignatures {
 public:
  WalletSignatures() = default;
  WalletSignatures(const Signature& sig,
                   const Scalar& v,
                   std::uint32_t expiration_date_timestamp,
                   std::uint8_t t_type)
      : sig_(sig), v_(v), expiration_date_timestamp_(expiration_date_timestamp), t_type_(t_type) {}
  WalletSignatures(const WalletSignatures&) = default;
  WalletSignatures& operator=(const WalletSignatures&) = default;
  ~WalletSignatures() { zeroize(); }

  const Signature& sig() const { return sig_; }
  const Scalar& v() const { return v_; }
  std::uint32_t expiration_date_timestamp() const { return expiration_date_timestamp_; }
  std::uint8_t t_type() const { return t_type_; }
  Scalar encoded_expiration_date() const { return Scalar::from_u64(expiration_date_timestamp_); }

  // v, the expiration date and the type become zero; the signature stays.
  void zeroize();

  // Reads the signature lists only; the caller owns the spent counter.
  // The lists hold Signature or the annotated records; only the signatures are read.
  template <typename DateList, typename CoinList>
  std::expected<Payment, CompactEcashError> spend(const Parameters& params,
                                                  const VerificationKeyAuth& verification_key,
                                                  const SecretKeyUser& sk_user,
                                                  const PayInfo& pay_info,
                                                  std::uint64_t current_tickets_spent,
                                                  std::uint64_t spend_value,
                                                  const DateList& valid_dates_signatures,
                                                  const CoinList& coin_indices_signatures,
                                                  std::uint32_t spend_date_timestamp) const {
    std::vector<Signature> dates;
    for (const auto& s : valid_dates_signatures)
      dates.push_back(signature_of(s));
    std::vector<Signature> coins;
    for (const auto& s : coin_indices_signatures)
      coins.push_back(signature_of(s));
    return spend_signatures(params, verification_key, sk_user, pay_info, current_tickets_spent,
                            spend_value, dates, coins, spend_date_timestamp);
  }
  std::expected<Payment, CompactEcashError> spend_signatures(
      const Parameters& params,
      const VerificationKeyAuth& verification_key,
      const SecretKeyUser& sk_user,
      const PayInfo& pay_info,
      std::uint64_t current_tickets_spent,
      std::uint64_t spend_value,
      std::span<const Signature> valid_dates_signatures,
      std::span<const Signature> coin_indices_signatures,
      std::uint32_t spend_date_timestamp) const;

  // h | s | v | expiration (u32 big-endian) | t_type: 133 bytes.
  std::array<std::uint8_t, 133> to_fixed_bytes() const;
  // The variable-length big-endian form of issued ticket books.
  common::Bytes to_bytes() const;
  static std::expected<WalletSignatures, CompactEcashError> try_from_bytes(common::ByteSpan bytes);

  friend void PrintTo(const WalletSignatures&, std::ostream* os) { *os << "<secret>"; }

 private:
  Signature sig_;
  Scalar v_;
  std::uint32_t expiration_date_timestamp_ = 0;
  std::uint8_t t_type_ = 0;
};

struct Wallet {
  WalletSignatures signatures;
  std::uint64_t tickets_spent = 0;

  // spent + k <= total_coins, else SpendExceedsAllowance.
  static std::expected<void, CompactEcashError> ensure_allowance(const Parameters& params,
                                                                 std::uint64_t tickets_spent,
                                                                 std::uint64_t spend_value);

  // On success the spent count grows by spend_value; on failure nothing changes.
  template <typename DateList, typename CoinList>
  std::expected<Payment, CompactEcashError> spend(const Parameters& params,
                                                  const VerificationKeyAuth& verification_key,
                                                  const SecretKeyUser& sk_user,
                                                  const PayInfo& pay_info,
                                                  std::uint64_t spend_value,
                                                  const DateList& valid_dates_signatures,
                                                  const CoinList& coin_indices_signatures,
                                                  std::uint32_t spend_date_timestamp) {
    if (auto ok = ensure_allowance(params, tickets_spent, spend_value); !ok)
      return std::unexpected(std::move(ok.error()));
    auto payment =
        signatures.spend(params, verification_key, sk_user, pay_info, tickets_spent, spend_value,
                         valid_dates_signatures, coin_indices_signatures, spend_date_timestamp);
    if (payment)
      tickets_spent += spend_value;
    return payment;
  }

  // The 133-byte wallet signatures, then tickets_spent as u64 big-endian.
  std::array<std::uint8_t, kWalletSize> to_bytes() const;
};

// g2·r + alpha + Σ beta_g2[i]·attributes[i] over the shorter of the two lists.
G2 compute_kappa(const GroupParameters& grp,
                 const VerificationKeyAuth& verification_key,
                 std::span<const Scalar> attributes,
                 const Scalar& blinding_factor);
// hash_to_scalar(pay info | k as u64 little-endian); k is the ticket's position.
Scalar compute_pay_info_hash(const PayInfo& pay_info, std::uint64_t k);
// g1·(v + l + 1)^-1 and delta·(v + l + 1)^-1; UnluckiestError when not invertible.
std::expected<G1, CompactEcashError> pseudorandom_f_g_v(const GroupParameters& grp,
                                                        const Scalar& v,
                                                        std::uint64_t l);
std::expected<G1, CompactEcashError> pseudorandom_f_delta_v(const GroupParameters& grp,
                                                            const Scalar& v,
                                                            std::uint64_t l);

// Record forms used inside larger records.
void write_wallet_signatures(common::CodecWriter& w, const WalletSignatures& sigs);
common::CodecResult<WalletSignatures> read_wallet_signatures(common::CodecReader& r);
void write_payment(common::CodecWriter& w, const Payment& payment);

// E-cash time counts whole days. A date-time with a UTC offset: the local wall
// time and the offset (local = UTC + offset).
struct OffsetDateTime {
  std::chrono::local_time<std::chrono::nanoseconds> local;
  std::chrono::seconds offset{0};

  static OffsetDateTime from_utc(std::chrono::sys_time<std::chrono::nanoseconds> t,
                                 std::chrono::seconds offset = std::chrono::seconds(0));
  std::chrono::sys_time<std::chrono::nanoseconds> utc() const;
  bool operator==(const OffsetDateTime&) const = default;
};

// The same calendar date and offset at 00:00.
OffsetDateTime ecash_datetime(const OffsetDateTime& t);
// That date at 00:00 UTC.
OffsetDateTime ecash_datetime(std::chrono::year_month_day date);
std::chrono::year_month_day ecash_date(const OffsetDateTime& t);
// Unix seconds of ecash_datetime(t). Stops the process outside 1 to 2^32 - 1
// ("assertion failed: ts > 0" / "assertion failed: ts <= u32::MAX as i64"):
// callers pass today's date.
std::uint32_t ecash_unix_timestamp(const OffsetDateTime& t);

}  // namespace tolvenmark::ecash
