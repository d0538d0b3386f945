/*
 * Puts switchable failures in front of the in-memory store. Each operation except close looks for
 * its own name in the shared set before it touches the inner store, so an injected failure leaves
 * the stored data as it was. Otherwise arguments and results pass through unchanged. Names are
 * compared exactly, so a misspelt entry makes nothing fail.
 */
#include "support/bandwidth/failing_storage.h"

namespace tolvenmark::test_support::bandwidth {

// Kind and text are the same for every operation, so the error alone does not tell a test which
// call failed.
cs::StorageError FailingStorage::failure() {
  return cs::StorageError{.kind = cs::StorageError::Kind::InternalDatabaseError,
                          .text = "disk gone"};
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::insert_issued_ticketbook(
    const cs::IssuedTicketBook& ticketbook) {
  // Asio awaitables start lazily, so the set is read when the call is awaited, not when it is
  // made. The ticketbook is held by reference and must live until the await ends.
  if (fails("insert_issued_ticketbook"))
    co_return std::unexpected(failure());
  co_return co_await inner_.insert_issued_ticketbook(ticketbook);
}

boost::asio::awaitable<cs::StorageResult<std::optional<cs::RetrievedTicketbook>>>
FailingStorage::get_next_unspent_usable_ticketbook(std::string_view ticketbook_type,
                                                   std::uint32_t tickets) {
  // An injected failure arrives as an error, which a caller can tell apart from a successful
  // result holding an empty optional.
  if (fails("get_next_unspent_usable_ticketbook"))
    co_return std::unexpected(failure());
  co_return co_await inner_.get_next_unspent_usable_ticketbook(ticketbook_type, tickets);
}

boost::asio::awaitable<cs::StorageResult<bool>>
FailingStorage::attempt_revert_ticketbook_withdrawal(std::int64_t ticketbook_id,
                                                     std::uint32_t withdrawn,
                                                     std::uint32_t expected_current_total_spent) {
  // The plain name is tested first: with both this entry and the "=false" one in the set, the
  // caller gets the error.
  if (fails("attempt_revert_ticketbook_withdrawal"))
    co_return std::unexpected(failure());
  // A successful result whose value is false, so it exercises a different caller branch from the
  // error above. The inner store is not asked to revert anything.
  if (fails("attempt_revert_ticketbook_withdrawal=false"))
    co_return false;
  co_return co_await inner_.attempt_revert_ticketbook_withdrawal(ticketbook_id, withdrawn,
                                                                 expected_current_total_spent);
}

boost::asio::awaitable<cs::StorageResult<std::vector<cs::BasicTicketbookInformation>>>
FailingStorage::get_ticketbooks_info() {
  if (fails("get_ticketbooks_info"))
    co_return std::unexpected(failure());
  co_return co_await inner_.get_ticketbooks_info();
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::clear_ticketbooks() {
  // On failure the books stay in the inner store, where a test holding a copy of it can still find
  // them.
  if (fails("clear_ticketbooks"))
    co_return std::unexpected(failure());
  co_return co_await inner_.clear_ticketbooks();
}

boost::asio::awaitable<cs::StorageResult<std::optional<ecash::VerificationKeyAuth>>>
FailingStorage::get_master_verification_key(std::uint64_t epoch_id) {
  if (fails("get_master_verification_key"))
    co_return std::unexpected(failure());
  co_return co_await inner_.get_master_verification_key(epoch_id);
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::insert_master_verification_key(
    const mixnet::bandwidth::EpochVerificationKey& key) {
  // Reading and inserting have separate names, so a test can let the key lookup work while saving
  // the key fails.
  if (fails("insert_master_verification_key"))
    co_return std::unexpected(failure());
  co_return co_await inner_.insert_master_verification_key(key);
}

boost::asio::awaitable<
    cs::StorageResult<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>>
FailingStorage::get_coin_index_signatures(std::uint64_t epoch_id) {
  // The epoch plays no part in the match: once listed, the lookup fails for every epoch_id.
  if (fails("get_coin_index_signatures"))
    co_return std::unexpected(failure());
  co_return co_await inner_.get_coin_index_signatures(epoch_id);
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::insert_coin_index_signatures(
    const mixnet::bandwidth::AggregatedCoinIndicesSignatures& signatures) {
  if (fails("insert_coin_index_signatures"))
    co_return std::unexpected(failure());
  co_return co_await inner_.insert_coin_index_signatures(signatures);
}

boost::asio::awaitable<
    cs::StorageResult<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>>
FailingStorage::get_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                               std::uint64_t epoch_id) {
  if (fails("get_expiration_date_signatures"))
    co_return std::unexpected(failure());
  co_return co_await inner_.get_expiration_date_signatures(expiration_date, epoch_id);
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::insert_expiration_date_signatures(
    const mixnet::bandwidth::AggregatedExpirationDateSignatures& signatures) {
  if (fails("insert_expiration_date_signatures"))
    co_return std::unexpected(failure());
  co_return co_await inner_.insert_expiration_date_signatures(signatures);
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::insert_emergency_credential(
    const cs::EmergencyCredentialContent& credential) {
  if (fails("insert_emergency_credential"))
    co_return std::unexpected(failure());
  co_return co_await inner_.insert_emergency_credential(credential);
}

boost::asio::awaitable<cs::StorageResult<std::optional<cs::EmergencyCredential>>>
FailingStorage::get_emergency_credential(std::string_view typ) {
  // Fails for every `typ`, since only the operation's name is looked up.
  if (fails("get_emergency_credential"))
    co_return std::unexpected(failure());
  co_return co_await inner_.get_emergency_credential(typ);
}

boost::asio::awaitable<cs::StorageResult<void>> FailingStorage::clear_emergency_credentials() {
  if (fails("clear_emergency_credentials"))
    co_return std::unexpected(failure());
  co_return co_await inner_.clear_emergency_credentials();
}

// Has no failure switch: its result type has no place for a StorageError, so the call goes
// straight to the inner store.
boost::asio::awaitable<void> FailingStorage::close() {
  co_await inner_.close();
}

}  // namespace tolvenmark::test_support::bandwidth
