// The bandwidth controller: the single owner of a mix client's ticket books,
// run as one task and reached only through its request channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mixnet/bandwidth/credential_fetcher.h"
#include "mixnet/bandwidth/in_flight.h"
#include "mixnet/bandwidth/readiness.h"
#include "mixnet/bandwidth/requests.h"
#include "mixnet/bandwidth/ticketbooks.h"
#include "mixnet/credential_storage/ephemeral_storage.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::bandwidth {

// The emergency-credential type of the upgrade-mode token.
inline constexpr std::string_view kUpgradeModeJwtType = "UPGRADE_MODE_JWT";

// Holds the ticket store, both ends of its request channel, the record of running fetches and the
// callers still waiting for stock. Callers take handles from `request_sender`, and the controller
// is then moved into `run`, whose task works on these members from then on. Requests go through
// `handle_request`, and finished fetches come back through `on_fetch_complete`. Most operations
// are coroutines that report trouble in a `ControllerResult`, while those returning plain `void`
// give their caller no error to inspect.
class BandwidthController {
 public:
  // The client's store; `clock` drives the check interval and every expiry test
  // and must outlive the controller.
  explicit BandwidthController(credential_storage::EphemeralStorage storage,
                               runtime::Clock& clock = runtime::Clock::system());
  // Any store, for persistent stores and tests.
  explicit BandwidthController(std::unique_ptr<credential_storage::Storage> storage,
                               runtime::Clock& clock = runtime::Clock::system());
  // Move construction is what lets `run` take the controller by value. The moved-from object has a
  // null `storage_` and must not be used again.
  BandwidthController(BandwidthController&&) noexcept = default;
  BandwidthController& operator=(BandwidthController&&) = delete;

  // Callable only on an rvalue, as in
  // `std::move(controller).with_credential_public_data_fetcher(f)`. Continue with the returned
  // controller, not the one it was called on.
  BandwidthController with_credential_public_data_fetcher(
      std::shared_ptr<const CredentialPublicDataFetcher> fetcher) &&;
  // Copies `sender_`, so several handles can feed the same receiver. Take the handles before the
  // controller is moved into `run`.
  BandwidthControllerRequestSender request_sender() const {
    return BandwidthControllerRequestSender(sender_);
  }

  // Serves events until `shutdown` fires, then stops its fetches, shuts its
  // credential fetcher down and closes the store.
  static boost::asio::awaitable<void> run(BandwidthController controller,
                                          task::ShutdownToken shutdown);

  const BandwidthControllerConfig& config() const { return config_; }

  // Stock operations.
  boost::asio::awaitable<ControllerResult<AvailableTicketbooks>> get_available_ticketbooks();
  boost::asio::awaitable<ControllerResult<void>> print_info();
  boost::asio::awaitable<ControllerResult<ReadinessSnapshot>> build_readiness_snapshot(
      std::optional<FetchFailure> last_failure);

  // Restocking and signer data.
  boost::asio::awaitable<void> check_and_restock(std::vector<TicketType> ticket_types);
  // Not a coroutine, so it cannot await the store or a fetch, and its return does not mean that
  // stock has arrived.
  void ensure_stocked(TicketType ticket_type);
  boost::asio::awaitable<ControllerResult<ecash::VerificationKeyAuth>>
  ensure_master_verification_key(std::uint64_t epoch_id);
  boost::asio::awaitable<ControllerResult<std::vector<ecash::AnnotatedCoinIndexSignature>>>
  ensure_coin_index_signatures(std::uint64_t epoch_id);
  // Expiration signatures are requested by epoch and date together, unlike the coin index
  // signatures, which need the epoch alone.
  boost::asio::awaitable<ControllerResult<std::vector<ecash::AnnotatedExpirationDateSignature>>>
  ensure_expiration_date_signatures(std::uint64_t epoch_id,
                                    std::chrono::year_month_day expiration_date);

  const InFlightFetches& in_flight() const { return in_flight_; }

 private:
  using Request = BandwidthControllerRequest;

  // Takes both channel ends as one pair so that `sender_` and `receiver_` come from the same
  // channel.
  BandwidthController(std::unique_ptr<credential_storage::Storage> storage,
                      std::pair<RequestChannelSender, runtime::Receiver<Request>> channel,
                      runtime::Clock& clock);

  boost::asio::awaitable<void> periodic_check();
  boost::asio::awaitable<void> ensure_global_data();
  boost::asio::awaitable<void> handle_request(Request request);
  // An empty optional is a successful answer without a credential, distinct from an error. The
  // reference arguments must stay alive until the awaitable completes, because the coroutine can
  // suspend while holding them.
  boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>> prepare_ecash_ticket(
      TicketType ticket_type,
      const GatewayId& gateway_id,
      std::uint32_t tickets_to_spend,
      const ecash::OffsetDateTime& spend_time);
  boost::asio::awaitable<ControllerResult<std::optional<credential_storage::RetrievedTicketbook>>>
  get_next_usable_ticketbook(TicketType ticket_type, std::uint32_t tickets);
  // `book` is a mutable reference, so the caller must keep it alive and expect it to change.
  // Success here always carries a credential, so finding no book has to be settled beforehand.
  boost::asio::awaitable<ControllerResult<PreparedCredential>> prepare_ecash_ticket_inner(
      credential_storage::RetrievedTicketbook& book,
      const GatewayId& gateway_id,
      std::uint32_t tickets_to_spend,
      const ecash::OffsetDateTime& spend_time,
      const PreparedCredentialMetadata& metadata);
  boost::asio::awaitable<ControllerResult<std::optional<std::string>>> get_upgrade_mode_token();
  boost::asio::awaitable<ControllerResult<bool>> attempt_revert_ticket_usage(
      const PreparedCredentialMetadata& metadata);
  boost::asio::awaitable<void> handle_set_credential_fetcher(
      std::shared_ptr<const CredentialFetcher> fetcher);
  boost::asio::awaitable<ControllerResult<void>> handle_reset();
  boost::asio::awaitable<ControllerResult<AvailableTicketbooks>> handle_get_available_ticketbooks();
  // Owns `return_sender`, so the answer travels through it and not through the awaitable, which
  // yields nothing.
  boost::asio::awaitable<void> handle_wait_for_ticketbooks(std::vector<TicketType> ticket_types,
                                                           ReturnSender<void> return_sender);
  // The outer `OneshotClosed` error means the fetch's channel closed without delivering any
  // outcome; it is separate from whatever `FetchOutcome` reports.
  boost::asio::awaitable<void> on_fetch_complete(
      TicketType ticket_type,
      std::expected<FetchOutcome, runtime::OneshotClosed> outcome);
  boost::asio::awaitable<void> store_fetched(std::vector<ZelCredential> credentials);
  boost::asio::awaitable<void> store_ticketbook(const credentials::IssuedTicketBook& book);
  boost::asio::awaitable<void> store_upgrade_token(const UpgradeModeToken& token);
  boost::asio::awaitable<void> resolve_pending_waiters(std::optional<FetchFailure> failure);
  boost::asio::awaitable<void> shutdown_steps();

  std::unique_ptr<credential_storage::Storage> storage_;
  RequestChannelSender sender_;
  runtime::Receiver<Request> receiver_;
  BandwidthControllerConfig config_;
  std::shared_ptr<const CredentialPublicDataFetcher> public_data_fetcher_;
  // Shared ownership lets a running fetch hold its own reference to the fetcher even if this
  // pointer is replaced.
  std::shared_ptr<const CredentialFetcher> credential_fetcher_;
  InFlightFetches in_flight_;
  std::vector<ReadinessRequest> pending_waiters_;
  // Not owned; moving the controller copies the address, so both objects refer to the same clock.
  runtime::Clock* clock_;
};

}  // namespace tolvenmark::mixnet::bandwidth
