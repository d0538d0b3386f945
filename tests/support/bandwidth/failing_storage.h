// A Storage over the in-memory store whose operations can be made to fail by
// name ("get_ticketbooks_info", "attempt_revert_ticketbook_withdrawal", ...);
// "attempt_revert_ticketbook_withdrawal=false" makes every revert answer false.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mixnet/credential_storage/ephemeral_storage.h"

namespace tolvenmark::test_support::bandwidth {

namespace cs = mixnet::credential_storage;

// The test keeps its own pointer to the set of names and can edit it while a controller uses this
// storage. Inserting "clear_ticketbooks" makes the next such call fail, and erasing it lets later
// calls reach the inner store again. Entries are not used up: a listed operation fails each time
// until its name is removed.
class FailingStorage final : public cs::Storage {
 public:
  // Shares `inner`'s state, so a test can look at the store behind the controller.
  explicit FailingStorage(cs::EphemeralStorage inner,
                          std::shared_ptr<std::set<std::string>> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}

  boost::asio::awaitable<cs::StorageResult<void>> insert_issued_ticketbook(
      const cs::IssuedTicketBook& ticketbook) override;
  boost::asio::awaitable<cs::StorageResult<std::optional<cs::RetrievedTicketbook>>>
  get_next_unspent_usable_ticketbook(std::string_view ticketbook_type,
                                     std::uint32_t tickets) override;
  // Has three outcomes: the error when its name is listed, false when only the "=false" entry is,
  // and otherwise the inner store's own answer.
  boost::asio::awaitable<cs::StorageResult<bool>> attempt_revert_ticketbook_withdrawal(
      std::int64_t ticketbook_id,
      std::uint32_t withdrawn,
      std::uint32_t expected_current_total_spent) override;
  boost::asio::awaitable<cs::StorageResult<std::vector<cs::BasicTicketbookInformation>>>
  get_ticketbooks_info() override;
  boost::asio::awaitable<cs::StorageResult<void>> clear_ticketbooks() override;
  boost::asio::awaitable<cs::StorageResult<std::optional<ecash::VerificationKeyAuth>>>
  get_master_verification_key(std::uint64_t epoch_id) override;
  boost::asio::awaitable<cs::StorageResult<void>> insert_master_verification_key(
      const mixnet::bandwidth::EpochVerificationKey& key) override;
  // An injected failure fills the outer result's error and never shows up as an empty optional.
  boost::asio::awaitable<
      cs::StorageResult<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>>
  get_coin_index_signatures(std::uint64_t epoch_id) override;
  boost::asio::awaitable<cs::StorageResult<void>> insert_coin_index_signatures(
      const mixnet::bandwidth::AggregatedCoinIndicesSignatures& signatures) override;
  boost::asio::awaitable<
      cs::StorageResult<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>>
  get_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                 std::uint64_t epoch_id) override;
  boost::asio::awaitable<cs::StorageResult<void>> insert_expiration_date_signatures(
      const mixnet::bandwidth::AggregatedExpirationDateSignatures& signatures) override;
  boost::asio::awaitable<cs::StorageResult<void>> insert_emergency_credential(
      const cs::EmergencyCredentialContent& credential) override;
  boost::asio::awaitable<cs::StorageResult<std::optional<cs::EmergencyCredential>>>
  get_emergency_credential(std::string_view typ) override;
  boost::asio::awaitable<cs::StorageResult<void>> clear_emergency_credentials() override;
  // Cannot be made to fail; listing "close" has no effect.
  boost::asio::awaitable<void> close() override;

  // The error every failing operation returns.
  static cs::StorageError failure();

 private:
  // Reads the set without a lock, so a test must not edit it while an operation may be running on
  // another thread. The pointer must not be null.
  bool fails(const char* name) const { return failing_->contains(name); }
  // Moved in by the constructor, so a test that wants to inspect the store must keep its own copy
  // beforehand.
  cs::EphemeralStorage inner_;
  // Shared, not copied, so edits made after construction count. With an empty set, calls simply
  // pass through.
  std::shared_ptr<std::set<std::string>> failing_;
};

}  // namespace tolvenmark::test_support::bandwidth
