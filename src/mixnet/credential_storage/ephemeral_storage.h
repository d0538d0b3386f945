// The in-memory credential store: one async read-write lock around all maps and
// counters, created empty with the client and lost with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mixnet/credential_storage/storage.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::credential_storage {

// All the changing state of MemoryEcachTicketbookManager, in one struct so that a single lock
// covers it. The id counters sit beside the maps because an id must be taken and its entry stored
// under the same write lock.
struct EcashCredentialManagerInner {
  // Ordered by id: a reservation takes the usable book with the lowest id.
  std::map<std::int64_t, RetrievedTicketbook> ticketbooks;
  // Keyed by epoch id; a later insert for the same epoch replaces the key.
  std::unordered_map<std::uint64_t, ecash::VerificationKeyAuth> master_verification_keys;
  // Keyed by epoch id. Each entry is a whole set of signatures, replaced as one and never merged.
  std::unordered_map<std::uint64_t, std::vector<ecash::AnnotatedCoinIndexSignature>>
      coin_index_signatures;
  // Keyed by (epoch id, days since 1970-01-01 of the expiration date).
  std::map<std::pair<std::uint64_t, std::int64_t>,
           std::vector<ecash::AnnotatedExpirationDateSignature>>
      expiration_date_signatures;
  // Keyed by the credential's typ. Each list grows at the back, so its front is the oldest entry
  // and has the lowest id.
  std::unordered_map<std::string, std::vector<EmergencyCredential>> emergency_credentials;
  // The next id to hand out, counting from 0. Clearing the books does not reset it.
  std::int64_t next_ticketbook_id = 0;
  std::int64_t next_emergency_credential_id = 0;
};

// Spelled as the rest of the system knows it.
class MemoryEcachTicketbookManager {
 public:
  // Keeps a pointer to the clock, so the clock must outlive the manager.
  explicit MemoryEcachTicketbookManager(const runtime::Clock& clock) : clock_(&clock) {}

  // Stores a copy of the book with used_tickets as its spent count, in place of the count the book
  // carries. The one error it returns is a failed copy.
  boost::asio::awaitable<StorageResult<void>> insert_new_ticketbook(const IssuedTicketBook& book,
                                                                    std::uint32_t total_tickets,
                                                                    std::uint32_t used_tickets);
  // Picks the first book that has not expired, is of the given type and has room for all of
  // `tickets`, then raises its spent count. A request for 0 can still return a book but leaves its
  // count as it was.
  boost::asio::awaitable<StorageResult<std::optional<RetrievedTicketbook>>>
  get_next_unspent_ticketbook_and_update(std::string_view ticketbook_type, std::uint32_t tickets);
  // Returns true if the count was lowered. Returns false, with nothing changed, if the id is
  // unknown, the count differs from the expected one, or withdrawn exceeds it.
  boost::asio::awaitable<bool> revert_ticketbook_withdrawal(
      std::int64_t ticketbook_id,
      std::uint32_t withdrawn,
      std::uint32_t expected_current_total_spent);
  boost::asio::awaitable<std::vector<BasicTicketbookInformation>> get_ticketbooks_info();
  boost::asio::awaitable<void> clear_ticketbooks();

  // Returns a copy of the key, or nullopt when none is stored for the epoch.
  boost::asio::awaitable<std::optional<ecash::VerificationKeyAuth>> get_master_verification_key(
      std::uint64_t epoch_id);
  boost::asio::awaitable<void> insert_master_verification_key(
      const bandwidth::EpochVerificationKey& key);
  boost::asio::awaitable<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>
  get_coin_index_signatures(std::uint64_t epoch_id);
  boost::asio::awaitable<void> insert_coin_index_signatures(
      const bandwidth::AggregatedCoinIndicesSignatures& signatures);
  // The date is the first argument here but the second part of the map key. Both must match: the
  // same date under another epoch is a separate entry.
  boost::asio::awaitable<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>
  get_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                 std::uint64_t epoch_id);
  boost::asio::awaitable<void> insert_expiration_date_signatures(
      const bandwidth::AggregatedExpirationDateSignatures& signatures);

  boost::asio::awaitable<void> insert_emergency_credential(
      const EmergencyCredentialContent& credential);
  // Returns the oldest credential of that typ without removing it, so repeated calls give the same
  // one until the credentials are cleared. Its expiration is not checked.
  boost::asio::awaitable<std::optional<EmergencyCredential>> get_emergency_credential(
      std::string_view typ);
  boost::asio::awaitable<void> clear_emergency_credentials();

 private:
  // Not owned. It is read when a reservation tests books for expiry.
  const runtime::Clock* clock_;
  // Lookups and the listing lock this for reading; inserts, clears, reservations and reverts lock
  // it for writing.
  runtime::RwLock<EcashCredentialManagerInner> inner_;
};

// A copy of a ticket book through its packed form, since a book's secrets have
// no plain copy; a failure (never seen for a book we packed) is InconsistentData.
StorageResult<IssuedTicketBook> hack_clone_ticketbook(const IssuedTicketBook& book);

// The Storage interface on top of a MemoryEcachTicketbookManager. Its methods forward to the
// manager, which does the locking, and turn the manager's plain results into successful
// StorageResults.
class EphemeralStorage final : public Storage {
 public:
  // `clock` decides which books have expired; it must outlive the store.
  explicit EphemeralStorage(const runtime::Clock& clock = runtime::Clock::system())
      : manager_(std::make_shared<MemoryEcachTicketbookManager>(clock)) {}
  // Each call makes a new, empty store on the system clock; stores made this way share no data
  // with each other.
  static EphemeralStorage make_default() { return EphemeralStorage(); }

  boost::asio::awaitable<StorageResult<void>> insert_issued_ticketbook(
      const IssuedTicketBook& ticketbook) override;
  boost::asio::awaitable<StorageResult<std::optional<RetrievedTicketbook>>>
  get_next_unspent_usable_ticketbook(std::string_view ticketbook_type,
                                     std::uint32_t tickets) override;
  boost::asio::awaitable<StorageResult<bool>> attempt_revert_ticketbook_withdrawal(
      std::int64_t ticketbook_id,
      std::uint32_t withdrawn,
      std::uint32_t expected_current_total_spent) override;
  boost::asio::awaitable<StorageResult<std::vector<BasicTicketbookInformation>>>
  get_ticketbooks_info() override;
  boost::asio::awaitable<StorageResult<void>> clear_ticketbooks() override;

  boost::asio::awaitable<StorageResult<std::optional<ecash::VerificationKeyAuth>>>
  get_master_verification_key(std::uint64_t epoch_id) override;
  boost::asio::awaitable<StorageResult<void>> insert_master_verification_key(
      const bandwidth::EpochVerificationKey& key) override;
  boost::asio::awaitable<
      StorageResult<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>>
  get_coin_index_signatures(std::uint64_t epoch_id) override;
  boost::asio::awaitable<StorageResult<void>> insert_coin_index_signatures(
      const bandwidth::AggregatedCoinIndicesSignatures& signatures) override;
  boost::asio::awaitable<
      StorageResult<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>>
  get_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                 std::uint64_t epoch_id) override;
  boost::asio::awaitable<StorageResult<void>> insert_expiration_date_signatures(
      const bandwidth::AggregatedExpirationDateSignatures& signatures) override;

  boost::asio::awaitable<StorageResult<void>> insert_emergency_credential(
      const EmergencyCredentialContent& credential) override;
  boost::asio::awaitable<StorageResult<std::optional<EmergencyCredential>>>
  get_emergency_credential(std::string_view typ) override;
  boost::asio::awaitable<StorageResult<void>> clear_emergency_credentials() override;

  boost::asio::awaitable<void> close() override;

 private:
  // Held by shared pointer, so a copy of the store works on the same books, keys and counters as
  // the original.
  std::shared_ptr<MemoryEcachTicketbookManager> manager_;
};

}  // namespace tolvenmark::mixnet::credential_storage
