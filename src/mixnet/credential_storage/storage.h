// The credential Storage interface the bandwidth controller is written against,
// and the records it hands out. Everything returned is a copy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"
#include "mixnet/bandwidth/fetcher.h"
#include "mixnet/credential_storage/error.h"
#include "mixnet/credentials/ticket_book.h"

namespace tolvenmark::mixnet::credential_storage {

using credentials::IssuedTicketBook;

// A ticket book with its storage id, which is what a later revert needs to find the entry again.
struct RetrievedTicketbook {
  std::int64_t ticketbook_id = 0;
  // When it comes from a reservation, its spent count is the one before that reservation. The
  // expected total for a revert is therefore this count plus the tickets reserved.
  IssuedTicketBook ticketbook;
  std::uint32_t total_tickets = 0;
};

// One row of the listing.
struct BasicTicketbookInformation {
  std::int64_t id = 0;
  std::string ticketbook_type;
  std::chrono::year_month_day expiration_date{};
  std::uint32_t epoch_id = 0;  // low 32 bits
  std::uint32_t total_tickets = 0;
  std::uint32_t used_tickets = 0;  // low 32 bits
  bool operator==(const BasicTicketbookInformation&) const = default;
};

// An emergency credential as the caller supplies it, before the store gives it an id.
struct EmergencyCredentialContent {
  // Groups credentials for lookup: a get must pass exactly the same string.
  std::string typ;
  // A bearer credential: wiped when released.
  crypto::SecretBytes content;
  // The producer's expiry, kept and returned unchanged.
  std::optional<ecash::OffsetDateTime> expiration;
};

struct EmergencyCredential {
  // Assigned by the store on insert, from a counter separate from the ticket book ids.
  std::int64_t id = 0;
  EmergencyCredentialContent content;
};

// Lookups nest an optional inside this, giving three outcomes: an error, a success with nothing
// found, and a success with a value. Check the result before looking at the optional.
template <typename T>
using StorageResult = std::expected<T, StorageError>;

// Methods return Boost.Asio awaitables, which do not start running until awaited. Arguments passed
// by reference or as string_view are not copied into the coroutine, so the caller must keep them
// alive until the await completes.
class Storage {
 public:
  // Virtual, so that a store can be deleted through a Storage pointer.
  virtual ~Storage() = default;

  virtual boost::asio::awaitable<StorageResult<void>> insert_issued_ticketbook(
      const IssuedTicketBook& ticketbook) = 0;
  // Reserves `tickets` in the first usable book of the type and returns the book
  // as it was before the reservation.
  virtual boost::asio::awaitable<StorageResult<std::optional<RetrievedTicketbook>>>
  get_next_unspent_usable_ticketbook(std::string_view ticketbook_type, std::uint32_t tickets) = 0;
  // Gives back reserved tickets only while the book's spent count still equals
  // expected_current_total_spent. A false result means the reservation stands; it is not an error.
  virtual boost::asio::awaitable<StorageResult<bool>> attempt_revert_ticketbook_withdrawal(
      std::int64_t ticketbook_id,
      std::uint32_t withdrawn,
      std::uint32_t expected_current_total_spent) = 0;
  virtual boost::asio::awaitable<StorageResult<std::vector<BasicTicketbookInformation>>>
  get_ticketbooks_info() = 0;
  virtual boost::asio::awaitable<StorageResult<void>> clear_ticketbooks() = 0;

  virtual boost::asio::awaitable<StorageResult<std::optional<ecash::VerificationKeyAuth>>>
  get_master_verification_key(std::uint64_t epoch_id) = 0;
  virtual boost::asio::awaitable<StorageResult<void>> insert_master_verification_key(
      const bandwidth::EpochVerificationKey& key) = 0;
  virtual boost::asio::awaitable<
      StorageResult<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>>
  get_coin_index_signatures(std::uint64_t epoch_id) = 0;
  virtual boost::asio::awaitable<StorageResult<void>> insert_coin_index_signatures(
      const bandwidth::AggregatedCoinIndicesSignatures& signatures) = 0;
  virtual boost::asio::awaitable<
      StorageResult<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>>
  get_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                 std::uint64_t epoch_id) = 0;
  virtual boost::asio::awaitable<StorageResult<void>> insert_expiration_date_signatures(
      const bandwidth::AggregatedExpirationDateSignatures& signatures) = 0;

  virtual boost::asio::awaitable<StorageResult<void>> insert_emergency_credential(
      const EmergencyCredentialContent& credential) = 0;
  virtual boost::asio::awaitable<StorageResult<std::optional<EmergencyCredential>>>
  get_emergency_credential(std::string_view typ) = 0;
  virtual boost::asio::awaitable<StorageResult<void>> clear_emergency_credentials() = 0;

  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace tolvenmark::mixnet::credential_storage
