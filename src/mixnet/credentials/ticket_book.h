// Issued e-cash ticket books, their packed form, and the spending data one
// spend of their tickets produces.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "crypto/secret.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"
#include "mixnet/credentials/error.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::credentials {

// The kind of bandwidth a ticket book buys; ordered by code.
class TicketType {
 public:
  enum Value : std::uint8_t {
    V1MixnetEntry = 0,
    V1MixnetExit = 1,
    V1WireguardEntry = 2,
    V1WireguardExit = 3,
  };

  constexpr TicketType(Value v) : value_(v) {}
  static std::optional<TicketType> try_from_repr(std::uint8_t code);
  // Exactly one of the four texts, byte for byte.
  static std::optional<TicketType> parse(std::string_view text);

  constexpr std::uint8_t to_repr() const { return value_; }
  constexpr operator Value() const { return value_; }
  // "v1-mixnet-entry", ...
  std::string_view to_string() const;
  // "V1MixnetEntry", ...
  std::string_view debug_name() const;

  friend constexpr auto operator<=>(TicketType, TicketType) = default;

 private:
  Value value_;
};

// Today's UTC date at 00:00, offset zero.
ecash::OffsetDateTime ecash_today(const runtime::Clock& clock = runtime::Clock::system());

// The pay info before it becomes the scheme's 72 bytes.
struct ZelPayInfo {
  crypto::Array<32> randomness{};
  std::int64_t timestamp = 0;  // Unix seconds
  crypto::Array<32> provider_public_key{};

  static ZelPayInfo generate(std::span<const std::uint8_t, 32> provider_public_key,
                             runtime::UtcTime timestamp);
  friend bool operator==(const ZelPayInfo&, const ZelPayInfo&) = default;
};

struct CredentialSpendingData {
  ecash::Payment payment;
  ecash::PayInfo pay_info;
  std::chrono::year_month_day spend_date;
  std::uint64_t epoch_id = 0;

  // n (u32) | payment (n) | pay info (72) | Julian day (u32) | epoch (u64), big-endian.
  common::Bytes to_bytes() const;
};

// Days since 24 November 4714 BC (proleptic Gregorian); 2024-01-01 is 2460311.
std::uint32_t julian_day_number(std::chrono::year_month_day date);

// Packed bytes with their serialization revision kept beside them.
struct PackedTicketBook {
  crypto::SecretBytes data;
  std::uint8_t revision = kCurrentSerializationRevision;
};

class IssuedTicketBook {
 public:
  IssuedTicketBook(ecash::WalletSignatures wallet_signatures,
                   std::uint64_t tickets_spent,
                   std::uint64_t epoch_id,
                   ecash::SecretKeyUser user_secret,
                   std::chrono::year_month_day expiration_date,
                   TicketType ticket_type);
  // No plain copies (pack and unpack make one); a move wipes the source.
  IssuedTicketBook(IssuedTicketBook&& other) noexcept;
  IssuedTicketBook& operator=(IssuedTicketBook&& other) noexcept;
  IssuedTicketBook(const IssuedTicketBook&) = delete;
  IssuedTicketBook& operator=(const IssuedTicketBook&) = delete;
  ~IssuedTicketBook();

  const ecash::WalletSignatures& wallet_signatures() const { return wallet_signatures_; }
  std::uint64_t tickets_spent() const { return tickets_spent_; }
  std::uint64_t epoch_id() const { return epoch_id_; }
  const ecash::SecretKeyUser& user_secret() const { return user_secret_; }
  std::chrono::year_month_day expiration_date() const { return expiration_date_; }
  TicketType ticket_type() const { return ticket_type_; }
  // Handing spent tickets back after a refused claim belongs to the store.
  void set_tickets_spent(std::uint64_t n) { tickets_spent_ = n; }

  static std::uint64_t params_total_tickets();
  static ZelPayInfo generate_pay_info(std::span<const std::uint8_t, 32> provider_public_key,
                                      runtime::UtcTime timestamp) {
    return ZelPayInfo::generate(provider_public_key, timestamp);
  }

  // Still usable on the expiration day itself.
  bool expired(const runtime::Clock& clock = runtime::Clock::system()) const;

  // Spends `tickets_to_spend` tickets dated today; the spent counter rises only on success.
  std::expected<CredentialSpendingData, Error> prepare_for_spending(
      const ecash::VerificationKeyAuth& verification_key,
      const ecash::PayInfo& pay_info,
      std::span<const ecash::AnnotatedCoinIndexSignature> coin_indices_signatures,
      std::span<const ecash::AnnotatedExpirationDateSignature> expiration_date_signatures,
      std::uint64_t tickets_to_spend,
      const runtime::Clock& clock = runtime::Clock::system());

  PackedTicketBook pack() const;
  static std::expected<IssuedTicketBook, Error> try_unpack_current(common::ByteSpan bytes);

  friend bool operator==(const IssuedTicketBook& a, const IssuedTicketBook& b);
  friend void PrintTo(const IssuedTicketBook&, std::ostream* os) { *os << "<ticket book>"; }

 private:
  void wipe();

  ecash::WalletSignatures wallet_signatures_;
  std::uint64_t tickets_spent_;
  std::uint64_t epoch_id_;
  ecash::SecretKeyUser user_secret_;
  std::chrono::year_month_day expiration_date_;
  TicketType ticket_type_;
};

}  // namespace tolvenmark::mixnet::credentials

template <>
struct std::hash<tolvenmark::mixnet::credentials::TicketType> {
  std::size_t operator()(tolvenmark::mixnet::credentials::TicketType t) const noexcept {
    return std::hash<std::uint8_t>()(t.to_repr());
  }
};
