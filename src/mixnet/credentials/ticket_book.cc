/*
 * Encodes and decodes ticket books, tracks how many of their tickets are spent, and builds the
 * data for each spend. A book comes from its constructor or from try_unpack_current, which reads
 * exactly the field order that pack writes, so the two must change together. Spending asks the
 * wallet signatures for a payment starting at the spent counter and raises that counter
 * afterwards, which makes the counter the book's one piece of changing state besides wiping.
 * Secrets are overwritten on destruction and when a book is moved from. Dates come from a
 * runtime::Clock passed in by the caller.
 */
#include "mixnet/credentials/ticket_book.h"

#include <utility>

#include "common/codec.h"
#include "crypto/rng.h"
#include "ecash/params.h"
#include "ecash/records.h"

namespace tolvenmark::mixnet::credentials {

namespace {

using namespace std::chrono;

// Bounds try_from_repr, parse and the variant index read while unpacking. The casts to Value rely
// on the codes running from 0 without gaps, so a new ticket type must take the next code and raise
// this count.
constexpr std::uint32_t kTicketTypeCount = 4;

// Writes the low `width` bytes of `v`, highest first, and drops anything above them: 258 with
// width 4 becomes 00 00 01 02.
void put_be(common::Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Counts from 1, so 1 January gives 1 and 1 March 2024 gives 31 + 29 + 1 = 61.
int day_of_year(year_month_day date) {
  return static_cast<int>((sys_days(date) - sys_days(date.year() / January / 1)).count()) + 1;
}

// Refuses ordinal dates that do not exist before any date arithmetic runs.
common::CodecResult<year_month_day> read_ordinal_date(common::CodecReader& r) {
  auto y = r.read_i32();
  if (!y)
    return std::unexpected(std::move(y.error()));
  // std::chrono::year holds only this range, and a value outside it would turn into an unspecified
  // year, so the check has to come before `yr` is built.
  if (*y < static_cast<int>(year::min()) || *y > static_cast<int>(year::max())) {
    return std::unexpected(
        common::CodecError{.kind = common::CodecError::Kind::kCustom,
                           .text = "the expiration year is outside the supported calendar range"});
  }
  auto d = r.read_u16();
  if (!d)
    return std::unexpected(std::move(d.error()));
  const year yr{*y};
  const unsigned days_in_year = yr.is_leap() ? 366 : 365;
  if (*d < 1 || *d > days_in_year) {
    return std::unexpected(common::CodecError{.kind = common::CodecError::Kind::kInvalidValue,
                                              .value = *d,
                                              .expected = days_in_year == 366
                                                              ? "a day of the year 1 <= d <= 366"
                                                              : "a day of the year 1 <= d <= 365"});
  }
  // Day 1 adds nothing to 1 January. Day 60 becomes 1 March in 2023 but 29 February in the leap
  // year 2024.
  return year_month_day(sys_days(yr / January / 1) + days(*d - 1));
}

}  // namespace

std::optional<TicketType> TicketType::try_from_repr(std::uint8_t code) {
  if (code >= kTicketTypeCount)
    return std::nullopt;
  return TicketType(static_cast<Value>(code));
}

// Compares against to_string for each code, so the accepted texts cannot drift from the printed
// ones.
std::optional<TicketType> TicketType::parse(std::string_view text) {
  for (std::uint8_t code = 0; code < kTicketTypeCount; ++code) {
    TicketType t(static_cast<Value>(code));
    if (t.to_string() == text)
      return t;
  }
  return std::nullopt;
}

std::string_view TicketType::to_string() const {
  switch (value_) {
    case V1MixnetEntry:
      return "v1-mixnet-entry";
    case V1MixnetExit:
      return "v1-mixnet-exit";
    case V1WireguardEntry:
      return "v1-wireguard-entry";
    case V1WireguardExit:
      return "v1-wireguard-exit";
  }
  return "";
}

std::string_view TicketType::debug_name() const {
  switch (value_) {
    case V1MixnetEntry:
      return "V1MixnetEntry";
    case V1MixnetExit:
      return "V1MixnetExit";
    case V1WireguardEntry:
      return "V1WireguardEntry";
    case V1WireguardExit:
      return "V1WireguardExit";
  }
  return "";
}

ecash::OffsetDateTime ecash_today(const runtime::Clock& clock) {
  auto now = time_point_cast<nanoseconds>(clock.utc_now());
  return ecash::ecash_datetime(ecash::OffsetDateTime::from_utc(sys_time<nanoseconds>(now)));
}

ZelPayInfo ZelPayInfo::generate(std::span<const std::uint8_t, 32> provider_public_key,
                                runtime::UtcTime timestamp) {
  ZelPayInfo out;
  crypto::thread_rng().fill(out.randomness);
  // floor rounds towards the past even before 1970, where a plain duration_cast would round
  // towards zero.
  out.timestamp = floor<seconds>(timestamp).time_since_epoch().count();
  std::copy(provider_public_key.begin(), provider_public_key.end(),
            out.provider_public_key.begin());
  return out;
}

std::uint32_t julian_day_number(year_month_day date) {
  // The Unix epoch is Julian day 2440588.
  return static_cast<std::uint32_t>(sys_days(date).time_since_epoch().count() + 2440588);
}

common::Bytes CredentialSpendingData::to_bytes() const {
  const common::Bytes payment_bytes = payment.to_bytes();
  common::Bytes out;
  // The fixed parts take 4 + 72 + 4 + 8 = 88 bytes; only the payment varies in length, which is
  // why its size is written first.
  out.reserve(88 + payment_bytes.size());
  put_be(out, payment_bytes.size(), 4);
  common::append(out, payment_bytes);
  common::append(out, pay_info.payinfo);
  put_be(out, julian_day_number(spend_date), 4);
  put_be(out, epoch_id, 8);
  return out;
}

IssuedTicketBook::IssuedTicketBook(ecash::WalletSignatures wallet_signatures,
                                   std::uint64_t tickets_spent,
                                   std::uint64_t epoch_id,
                                   ecash::SecretKeyUser user_secret,
                                   year_month_day expiration_date,
                                   TicketType ticket_type)
    : wallet_signatures_(std::move(wallet_signatures)),
      tickets_spent_(tickets_spent),
      epoch_id_(epoch_id),
      user_secret_(std::move(user_secret)),
      expiration_date_(expiration_date),
      ticket_type_(ticket_type) {}

// Copies the fields and then wipes the source, so the secrets stay in one book only. The source's
// spent counter and epoch are overwritten too, and it must not be used as a book afterwards.
IssuedTicketBook::IssuedTicketBook(IssuedTicketBook&& other) noexcept
    : wallet_signatures_(other.wallet_signatures_),
      tickets_spent_(other.tickets_spent_),
      epoch_id_(other.epoch_id_),
      user_secret_(other.user_secret_),
      expiration_date_(other.expiration_date_),
      ticket_type_(other.ticket_type_) {
  other.wipe();
}

IssuedTicketBook& IssuedTicketBook::operator=(IssuedTicketBook&& other) noexcept {
  // Without this test a self-assignment would wipe the book's own secrets.
  if (this != &other) {
    wallet_signatures_ = other.wallet_signatures_;
    tickets_spent_ = other.tickets_spent_;
    epoch_id_ = other.epoch_id_;
    user_secret_ = other.user_secret_;
    expiration_date_ = other.expiration_date_;
    ticket_type_ = other.ticket_type_;
    other.wipe();
  }
  return *this;
}

IssuedTicketBook::~IssuedTicketBook() {
  wipe();
}

// Leaves the expiration date and ticket type untouched, as they are not secret.
void IssuedTicketBook::wipe() {
  wallet_signatures_.zeroize();
  user_secret_.zeroize();
  common::secure_wipe(&tickets_spent_, sizeof tickets_spent_);
  common::secure_wipe(&epoch_id_, sizeof epoch_id_);
}

std::uint64_t IssuedTicketBook::params_total_tickets() {
  return ecash::ecash_parameters().total_coins();
}

bool IssuedTicketBook::expired(const runtime::Clock& clock) const {
  return sys_days(expiration_date_) < sys_days(ecash::ecash_date(ecash_today(clock)));
}

std::expected<CredentialSpendingData, Error> IssuedTicketBook::prepare_for_spending(
    const ecash::VerificationKeyAuth& verification_key,
    const ecash::PayInfo& pay_info,
    std::span<const ecash::AnnotatedCoinIndexSignature> coin_indices_signatures,
    std::span<const ecash::AnnotatedExpirationDateSignature> expiration_date_signatures,
    std::uint64_t tickets_to_spend,
    const runtime::Clock& clock) {
  const auto& params = ecash::ecash_parameters();
  // Read once, so the payment's timestamp and the spend date below agree even if midnight passes
  // during the call.
  const auto today = ecash_today(clock);
  // Checks the amount against the counter first, so a refused request returns before any payment
  // is computed.
  if (auto ok = ecash::Wallet::ensure_allowance(params, tickets_spent_, tickets_to_spend); !ok)
    return std::unexpected(Error::compact_ecash(std::move(ok.error())));
  auto payment = wallet_signatures_.spend(
      params, verification_key, user_secret_, pay_info, tickets_spent_, tickets_to_spend,
      expiration_date_signatures, coin_indices_signatures, ecash::ecash_unix_timestamp(today));
  if (!payment)
    return std::unexpected(Error::compact_ecash(std::move(payment.error())));
  // Reached only after both checks succeed. With 3 tickets spent and 2 requested, the payment
  // starts at 3 and the next one will start at 5.
  tickets_spent_ += tickets_to_spend;
  return CredentialSpendingData{std::move(*payment), pay_info, ecash::ecash_date(today), epoch_id_};
}

// The expiration date is stored as a signed year and a day of the year, the form read_ordinal_date
// expects.
PackedTicketBook IssuedTicketBook::pack() const {
  common::Bytes bytes = common::encode(common::ByteOrder::kBig, [&](common::CodecWriter& w) {
    ecash::write_wallet_signatures(w, wallet_signatures_);
    w.write_u64(tickets_spent_);
    w.write_u64(epoch_id_);
    ecash::write_secret_key_user(w, user_secret_);
    w.write_i32(static_cast<int>(expiration_date_.year()));
    w.write_u16(static_cast<std::uint16_t>(day_of_year(expiration_date_)));
    w.write_variant_index(ticket_type_.to_repr());
  });
  PackedTicketBook out{crypto::SecretBytes(bytes), kCurrentSerializationRevision};
  // The encoding buffer contains the user secret in the clear, so it is wiped once the SecretBytes
  // exists.
  common::secure_wipe(bytes.data(), bytes.size());
  return out;
}

// Takes bare bytes without a revision, so the caller must already know that they are in the
// current layout.
std::expected<IssuedTicketBook, Error> IssuedTicketBook::try_unpack_current(
    common::ByteSpan bytes) {
  auto read = [](common::CodecReader& r) -> common::CodecResult<IssuedTicketBook> {
    // Secrets decoded so far wipe themselves as these locals go out of scope.
    auto sigs = ecash::read_wallet_signatures(r);
    if (!sigs)
      return std::unexpected(std::move(sigs.error()));
    auto spent = r.read_u64();
    if (!spent)
      return std::unexpected(std::move(spent.error()));
    auto epoch = r.read_u64();
    if (!epoch)
      return std::unexpected(std::move(epoch.error()));
    auto secret = ecash::read_secret_key_user(r);
    if (!secret)
      return std::unexpected(std::move(secret.error()));
    auto date = read_ordinal_date(r);
    if (!date)
      return std::unexpected(std::move(date.error()));
    auto type = r.read_variant_index(kTicketTypeCount);
    if (!type)
      return std::unexpected(std::move(type.error()));
    return IssuedTicketBook(*sigs, *spent, *epoch, *secret, *date,
                            TicketType(static_cast<TicketType::Value>(*type)));
  };
  // Bytes left after the ticket type make the whole decode fail, as does any bad field; no partly
  // filled book is returned.
  auto book = common::decode(bytes, common::ByteOrder::kBig, common::Leftover::kRefuse, read);
  if (!book)
    return std::unexpected(Error::serialization_failure(std::move(book.error())));
  return std::move(*book);
}

bool operator==(const IssuedTicketBook& a, const IssuedTicketBook& b) {
  // The signatures are compared through their serialized bytes; the other fields are compared
  // directly.
  return a.wallet_signatures_.to_bytes() == b.wallet_signatures_.to_bytes() &&
         a.tickets_spent_ == b.tickets_spent_ && a.epoch_id_ == b.epoch_id_ &&
         a.user_secret_ == b.user_secret_ && a.expiration_date_ == b.expiration_date_ &&
         a.ticket_type_ == b.ticket_type_;
}

}  // namespace tolvenmark::mixnet::credentials
