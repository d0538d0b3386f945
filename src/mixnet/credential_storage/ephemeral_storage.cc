// The in-memory credential store.
#include "mixnet/credential_storage/ephemeral_storage.h"

namespace tolvenmark::mixnet::credential_storage {
namespace {

// Gives the date half of the expiration_date_signatures key as whole days since 1970-01-01:
// 1970-01-02 becomes 1 and 2024-01-01 becomes 19723. Insert and lookup must both convert this way,
// or a stored entry would not be found.
std::int64_t day_key(std::chrono::year_month_day date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// Copies a stored entry so the caller gets a record of its own and not a reference into the locked
// map. Only the ticket book copy can fail; the id and total are plain numbers.
StorageResult<RetrievedTicketbook> clone_entry(const RetrievedTicketbook& entry) {
  auto book = hack_clone_ticketbook(entry.ticketbook);
  if (!book)
    return std::unexpected(book.error());
  return RetrievedTicketbook{entry.ticketbook_id, std::move(*book), entry.total_tickets};
}

}  // namespace

// Packs the book and parses those bytes into a second object. `packed` must stay alive until the
// parse is done, because the parser reads through a span over its bytes. The parser's own error is
// replaced by InconsistentData.
StorageResult<IssuedTicketBook> hack_clone_ticketbook(const IssuedTicketBook& book) {
  auto packed = book.pack();
  auto copy = IssuedTicketBook::try_unpack_current(packed.data.span());
  if (!copy)
    return std::unexpected(StorageError::of(StorageError::Kind::InconsistentData));
  return std::move(*copy);
}

// ---- manager ----

boost::asio::awaitable<StorageResult<void>> MemoryEcachTicketbookManager::insert_new_ticketbook(
    const IssuedTicketBook& book,
    std::uint32_t total_tickets,
    std::uint32_t used_tickets) {
  // Copying comes before the lock and the id, so a failed copy leaves the map and the id counter
  // untouched, and no one waits on the lock while the book is packed and parsed.
  auto copy = hack_clone_ticketbook(book);
  if (!copy)
    co_return std::unexpected(copy.error());
  copy->set_tickets_spent(used_tickets);
  auto guard = co_await inner_.write();
  // Taken and advanced under the write lock, so two concurrent inserts cannot get the same id and
  // emplace never meets an existing key. Books are not compared: inserting one twice makes two
  // entries with separate counts.
  const std::int64_t id = guard->next_ticketbook_id++;
  guard->ticketbooks.emplace(id, RetrievedTicketbook{id, std::move(*copy), total_tickets});
  co_return StorageResult<void>{};
}

boost::asio::awaitable<StorageResult<std::optional<RetrievedTicketbook>>>
MemoryEcachTicketbookManager::get_next_unspent_ticketbook_and_update(
    std::string_view ticketbook_type,
    std::uint32_t tickets) {
  // The write lock is held from the start, although the scan only reads: finding room and
  // recording the reservation must be one step, or two callers could reserve the same tickets.
  auto guard = co_await inner_.write();
  for (auto& [id, entry] : guard->ticketbooks) {
    IssuedTicketBook& book = entry.ticketbook;
    // Expired books are passed over but stay in the map, where they are still listed and can still
    // be reverted.
    if (book.expired(*clock_))
      continue;
    // In 64 bits: a spent count near the top of u64 must not wrap into "room".
    const std::uint64_t spent = book.tickets_spent();
    // The first test keeps the unsigned subtraction from going below zero. With a total of 50 and
    // 48 spent, 2 remain: a request for 2 passes and one for 3 moves on to the next book. A
    // request is not split across books.
    if (spent > entry.total_tickets || tickets > entry.total_tickets - spent)
      continue;
    if (book.ticket_type().to_string() != ticketbook_type)
      continue;
    // Copied before the count changes: with 10 spent and 5 requested, the caller's copy says 10
    // and the map then holds 15. A failed copy also returns before anything is reserved.
    auto copy = clone_entry(entry);
    if (!copy)
      co_return std::unexpected(copy.error());
    book.set_tickets_spent(spent + tickets);
    co_return std::optional<RetrievedTicketbook>(std::move(*copy));
  }
  // Finding no usable book is a success with an empty optional, not a StorageError.
  co_return std::optional<RetrievedTicketbook>();
}

// Undoes a reservation if the book's count has not moved since. After reserving 5 on a book at 10,
// the caller passes withdrawn 5 and expected 15, and the count goes back to 10. If another
// reservation has raised it to 20 meanwhile, nothing changes and the result is false.
boost::asio::awaitable<bool> MemoryEcachTicketbookManager::revert_ticketbook_withdrawal(
    std::int64_t ticketbook_id,
    std::uint32_t withdrawn,
    std::uint32_t expected_current_total_spent) {
  auto guard = co_await inner_.write();
  auto it = guard->ticketbooks.find(ticketbook_id);
  if (it == guard->ticketbooks.end())
    co_return false;
  IssuedTicketBook& book = it->second.ticketbook;
  if (book.tickets_spent() != expected_current_total_spent)
    co_return false;
  // Subtracting more than the count would go below zero: refuse instead.
  if (withdrawn > expected_current_total_spent)
    co_return false;
  // The count equals the expected one here and withdrawn is no larger, so the result is zero or
  // more.
  book.set_tickets_spent(book.tickets_spent() - withdrawn);
  co_return true;
}

// Rows come in ascending id order, the order of the map, with expired and fully spent books
// included.
boost::asio::awaitable<std::vector<BasicTicketbookInformation>>
MemoryEcachTicketbookManager::get_ticketbooks_info() {
  auto guard = co_await inner_.read();
  std::vector<BasicTicketbookInformation> rows;
  rows.reserve(guard->ticketbooks.size());
  for (const auto& [id, entry] : guard->ticketbooks) {
    const IssuedTicketBook& book = entry.ticketbook;
    rows.push_back(BasicTicketbookInformation{
        .id = id,
        .ticketbook_type = std::string(book.ticket_type().to_string()),
        .expiration_date = book.expiration_date(),
        .epoch_id = static_cast<std::uint32_t>(book.epoch_id()),
        .total_tickets = entry.total_tickets,
        .used_tickets = static_cast<std::uint32_t>(book.tickets_spent()),
    });
  }
  co_return rows;
}

boost::asio::awaitable<void> MemoryEcachTicketbookManager::clear_ticketbooks() {
  auto guard = co_await inner_.write();
  // The id counter is left alone so ids are not reused: after books 0 and 1 are cleared the next
  // is 2, and a late revert for book 1 finds nothing instead of changing a new book.
  guard->ticketbooks.clear();
}

boost::asio::awaitable<std::optional<ecash::VerificationKeyAuth>>
MemoryEcachTicketbookManager::get_master_verification_key(std::uint64_t epoch_id) {
  auto guard = co_await inner_.read();
  auto it = guard->master_verification_keys.find(epoch_id);
  if (it == guard->master_verification_keys.end())
    co_return std::nullopt;
  // The result is copied from the map before the guard, a local, is destroyed.
  co_return it->second;
}

boost::asio::awaitable<void> MemoryEcachTicketbookManager::insert_master_verification_key(
    const bandwidth::EpochVerificationKey& key) {
  // Copied before waiting for the lock, which keeps the locked part down to a move. `key` is read
  // again afterwards for its epoch_id, so it must outlive the wait.
  auto copy = key.key;
  auto guard = co_await inner_.write();
  guard->master_verification_keys.insert_or_assign(key.epoch_id, std::move(copy));
}

boost::asio::awaitable<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>
MemoryEcachTicketbookManager::get_coin_index_signatures(std::uint64_t epoch_id) {
  auto guard = co_await inner_.read();
  auto it = guard->coin_index_signatures.find(epoch_id);
  if (it == guard->coin_index_signatures.end())
    co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<void> MemoryEcachTicketbookManager::insert_coin_index_signatures(
    const bandwidth::AggregatedCoinIndicesSignatures& signatures) {
  auto copy = signatures.signatures;
  auto guard = co_await inner_.write();
  guard->coin_index_signatures.insert_or_assign(signatures.epoch_id, std::move(copy));
}

boost::asio::awaitable<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>
MemoryEcachTicketbookManager::get_expiration_date_signatures(
    std::chrono::year_month_day expiration_date,
    std::uint64_t epoch_id) {
  auto guard = co_await inner_.read();
  auto it = guard->expiration_date_signatures.find({epoch_id, day_key(expiration_date)});
  if (it == guard->expiration_date_signatures.end())
    co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<void> MemoryEcachTicketbookManager::insert_expiration_date_signatures(
    const bandwidth::AggregatedExpirationDateSignatures& signatures) {
  auto copy = signatures.signatures;
  auto guard = co_await inner_.write();
  guard->expiration_date_signatures.insert_or_assign(
      {signatures.epoch_id, day_key(signatures.expiration_date)}, std::move(copy));
}

boost::asio::awaitable<void> MemoryEcachTicketbookManager::insert_emergency_credential(
    const EmergencyCredentialContent& credential) {
  auto guard = co_await inner_.write();
  const std::int64_t id = guard->next_emergency_credential_id++;
  // The list for a type is created on its first insert. Appending keeps each list in id order,
  // which get_emergency_credential relies on to find the oldest.
  guard->emergency_credentials[credential.typ].push_back(EmergencyCredential{id, credential});
}

boost::asio::awaitable<std::optional<EmergencyCredential>>
MemoryEcachTicketbookManager::get_emergency_credential(std::string_view typ) {
  auto guard = co_await inner_.read();
  auto it = guard->emergency_credentials.find(std::string(typ));
  // The emptiness test protects front(), which is undefined on an empty vector.
  if (it == guard->emergency_credentials.end() || it->second.empty())
    co_return std::nullopt;
  co_return it->second.front();
}

boost::asio::awaitable<void> MemoryEcachTicketbookManager::clear_emergency_credentials() {
  auto guard = co_await inner_.write();
  guard->emergency_credentials.clear();
}

// ---- Storage over the manager ----

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::insert_issued_ticketbook(
    const IssuedTicketBook& ticketbook) {
  // The total comes from the ticket book parameters, while the spent count comes from the book
  // itself, so a partly used book continues where it stood.
  const auto total = static_cast<std::uint32_t>(IssuedTicketBook::params_total_tickets());
  const auto spent = static_cast<std::uint32_t>(ticketbook.tickets_spent());
  co_return co_await manager_->insert_new_ticketbook(ticketbook, total, spent);
}

boost::asio::awaitable<StorageResult<std::optional<RetrievedTicketbook>>>
EphemeralStorage::get_next_unspent_usable_ticketbook(std::string_view ticketbook_type,
                                                     std::uint32_t tickets) {
  co_return co_await manager_->get_next_unspent_ticketbook_and_update(ticketbook_type, tickets);
}

boost::asio::awaitable<StorageResult<bool>> EphemeralStorage::attempt_revert_ticketbook_withdrawal(
    std::int64_t ticketbook_id,
    std::uint32_t withdrawn,
    std::uint32_t expected_current_total_spent) {
  // A refused revert arrives as a successful result holding false.
  co_return co_await manager_->revert_ticketbook_withdrawal(ticketbook_id, withdrawn,
                                                            expected_current_total_spent);
}

boost::asio::awaitable<StorageResult<std::vector<BasicTicketbookInformation>>>
EphemeralStorage::get_ticketbooks_info() {
  co_return co_await manager_->get_ticketbooks_info();
}

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::clear_ticketbooks() {
  co_await manager_->clear_ticketbooks();
  co_return StorageResult<void>{};
}

boost::asio::awaitable<StorageResult<std::optional<ecash::VerificationKeyAuth>>>
EphemeralStorage::get_master_verification_key(std::uint64_t epoch_id) {
  co_return co_await manager_->get_master_verification_key(epoch_id);
}

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::insert_master_verification_key(
    const bandwidth::EpochVerificationKey& key) {
  co_await manager_->insert_master_verification_key(key);
  co_return StorageResult<void>{};
}

boost::asio::awaitable<
    StorageResult<std::optional<std::vector<ecash::AnnotatedCoinIndexSignature>>>>
EphemeralStorage::get_coin_index_signatures(std::uint64_t epoch_id) {
  co_return co_await manager_->get_coin_index_signatures(epoch_id);
}

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::insert_coin_index_signatures(
    const bandwidth::AggregatedCoinIndicesSignatures& signatures) {
  co_await manager_->insert_coin_index_signatures(signatures);
  co_return StorageResult<void>{};
}

boost::asio::awaitable<
    StorageResult<std::optional<std::vector<ecash::AnnotatedExpirationDateSignature>>>>
EphemeralStorage::get_expiration_date_signatures(std::chrono::year_month_day expiration_date,
                                                 std::uint64_t epoch_id) {
  co_return co_await manager_->get_expiration_date_signatures(expiration_date, epoch_id);
}

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::insert_expiration_date_signatures(
    const bandwidth::AggregatedExpirationDateSignatures& signatures) {
  co_await manager_->insert_expiration_date_signatures(signatures);
  co_return StorageResult<void>{};
}

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::insert_emergency_credential(
    const EmergencyCredentialContent& credential) {
  co_await manager_->insert_emergency_credential(credential);
  co_return StorageResult<void>{};
}

boost::asio::awaitable<StorageResult<std::optional<EmergencyCredential>>>
EphemeralStorage::get_emergency_credential(std::string_view typ) {
  co_return co_await manager_->get_emergency_credential(typ);
}

boost::asio::awaitable<StorageResult<void>> EphemeralStorage::clear_emergency_credentials() {
  co_await manager_->clear_emergency_credentials();
  co_return StorageResult<void>{};
}

// There is nothing to flush. The contents stay in place and remain usable until the manager is
// destroyed.
boost::asio::awaitable<void> EphemeralStorage::close() {
  co_return;
}

}  // namespace tolvenmark::mixnet::credential_storage
