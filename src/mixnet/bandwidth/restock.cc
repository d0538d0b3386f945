// Restocking ticket books and ensuring the signer data that spending needs.
#include "common/log.h"
#include "mixnet/bandwidth/controller.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

// Keeps the controller supplied with what spending needs. check_and_restock reads the stock once
// and calls ensure_stocked for the types that run low; that starts a fetch through in_flight_ and
// does not wait for it. The three methods for signer data share one pattern: look in storage, fall
// back to the public data fetcher, store what was fetched, then return it. They return the first
// error they meet, whereas a failed stock check is only logged.
constexpr const char* kTag = "[zel_bandwidth_controller::controller]";
using K = BandwidthControllerError::Kind;

}  // namespace

// The list is taken by value so that it survives the wait on the stock. If the stock cannot be
// read, no type is restocked in this round.
boost::asio::awaitable<void> BandwidthController::check_and_restock(
    std::vector<TicketType> ticket_types) {
  auto stock = co_await get_available_ticketbooks();
  if (!stock) {
    common::log::warn("{} could not assess ticket stock for restocking: {}", kTag,
                      stock.error().message());
    co_return;
  }
  for (TicketType type : ticket_types) {
    common::log::debug("{} Checking credential stock for {} ticket", kTag, type.to_string());
    if (stock->needs_restock(type, config_, *clock_)) {
      common::log::debug("{} {} tickets need a restock", kTag, type.to_string());
      // The stock is not read again inside the loop, so a type listed twice gets here twice; the
      // in-flight test in ensure_stocked is what prevents a second fetch.
      ensure_stocked(type);
    }
  }
}

void BandwidthController::ensure_stocked(TicketType ticket_type) {
  if (in_flight_.contains(ticket_type)) {
    common::log::debug("{} {} ticket restock already in flight", kTag, ticket_type.to_string());
    return;
  }
  // Having no fetcher is treated as a normal state: it is logged at debug level and the caller is
  // not told.
  if (!credential_fetcher_) {
    common::log::debug("{} No credential fetcher set. No restock possible", kTag);
    return;
  }
  common::log::debug("{} requesting more {} ticketbooks", kTag, ticket_type.to_string());
  in_flight_.spawn(ticket_type, credential_fetcher_);
}

boost::asio::awaitable<ControllerResult<ecash::VerificationKeyAuth>>
BandwidthController::ensure_master_verification_key(std::uint64_t epoch_id) {
  auto stored = co_await storage_->get_master_verification_key(epoch_id);
  if (!stored)
    co_return std::unexpected(BandwidthControllerError::storage_error(std::move(stored.error())));
  // stored has two layers: an expected for storage errors and, inside it, an optional for absence.
  // The double dereference needs both tests to have passed.
  if (*stored)
    co_return std::move(**stored);
  // Tested only after storage, so a stored key is served even when no fetcher is set.
  if (!public_data_fetcher_)
    co_return std::unexpected(
        BandwidthControllerError::missing(K::MissingVerificationKey, epoch_id));
  // Keep the fetcher alive across the wait, whatever a later request installs.
  auto fetcher = public_data_fetcher_;
  auto fetched = co_await fetcher->fetch_master_verification_key(epoch_id);
  if (!fetched)
    co_return std::unexpected(BandwidthControllerError::fetcher_error(std::move(fetched.error())));
  // The insert must come before the move below, which can empty the key in fetched. If it fails
  // the whole call fails, although the key was fetched.
  if (auto inserted = co_await storage_->insert_master_verification_key(*fetched); !inserted)
    co_return std::unexpected(BandwidthControllerError::storage_error(std::move(inserted.error())));
  co_return std::move(fetched->key);
}

boost::asio::awaitable<ControllerResult<std::vector<ecash::AnnotatedCoinIndexSignature>>>
BandwidthController::ensure_coin_index_signatures(std::uint64_t epoch_id) {
  auto stored = co_await storage_->get_coin_index_signatures(epoch_id);
  if (!stored)
    co_return std::unexpected(BandwidthControllerError::storage_error(std::move(stored.error())));
  if (*stored)
    co_return std::move(**stored);
  if (!public_data_fetcher_)
    co_return std::unexpected(
        BandwidthControllerError::missing(K::MissingCoinIndexSignatures, epoch_id));
  // No wait lies between the null test and this copy, so the pointer copied is the one that was
  // tested.
  auto fetcher = public_data_fetcher_;
  auto fetched = co_await fetcher->fetch_coin_index_signatures(epoch_id);
  if (!fetched)
    co_return std::unexpected(BandwidthControllerError::fetcher_error(std::move(fetched.error())));
  if (auto inserted = co_await storage_->insert_coin_index_signatures(*fetched); !inserted)
    co_return std::unexpected(BandwidthControllerError::storage_error(std::move(inserted.error())));
  co_return std::move(fetched->signatures);
}

boost::asio::awaitable<ControllerResult<std::vector<ecash::AnnotatedExpirationDateSignature>>>
BandwidthController::ensure_expiration_date_signatures(
    std::uint64_t epoch_id,
    std::chrono::year_month_day expiration_date) {
  // Storage and fetcher take the date first and the epoch second, the reverse of this method's
  // parameters.
  auto stored = co_await storage_->get_expiration_date_signatures(expiration_date, epoch_id);
  if (!stored)
    co_return std::unexpected(BandwidthControllerError::storage_error(std::move(stored.error())));
  if (*stored)
    co_return std::move(**stored);
  // The error carries the epoch alone; the date that was looked up is not part of it.
  if (!public_data_fetcher_)
    co_return std::unexpected(
        BandwidthControllerError::missing(K::MissingExpirationDateSignatures, epoch_id));
  auto fetcher = public_data_fetcher_;
  auto fetched = co_await fetcher->fetch_expiration_date_signatures(expiration_date, epoch_id);
  if (!fetched)
    co_return std::unexpected(BandwidthControllerError::fetcher_error(std::move(fetched.error())));
  if (auto inserted = co_await storage_->insert_expiration_date_signatures(*fetched); !inserted)
    co_return std::unexpected(BandwidthControllerError::storage_error(std::move(inserted.error())));
  co_return std::move(fetched->signatures);
}

}  // namespace tolvenmark::mixnet::bandwidth
