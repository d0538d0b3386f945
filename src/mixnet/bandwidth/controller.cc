// The bandwidth controller task: its event loop, request handling, fetched
// credentials, waiting callers, and the stock report.
#include "mixnet/bandwidth/controller.h"

#include <boost/asio/this_coro.hpp>

#include <set>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

constexpr const char* kTag = "[zel_bandwidth_controller::controller]";
using common::log::debug;
using common::log::error;
using common::log::info;
using common::log::warn;
using K = BandwidthControllerError::Kind;

BandwidthControllerError storage_error(credential_storage::StorageError e) {
  return BandwidthControllerError::storage_error(std::move(e));
}

}  // namespace

// Boxes the concrete storage so that the rest of the class works through the Storage interface
// alone.
BandwidthController::BandwidthController(credential_storage::EphemeralStorage storage,
                                         runtime::Clock& clock)
    : BandwidthController(
          std::make_unique<credential_storage::EphemeralStorage>(std::move(storage)),
          clock) {}

// Makes the request channel here and passes on both ends as a pair, so the constructor below can
// split it between two members.
BandwidthController::BandwidthController(std::unique_ptr<credential_storage::Storage> storage,
                                         runtime::Clock& clock)
    : BandwidthController(std::move(storage), runtime::unbounded_channel<Request>(), clock) {}

// The controller keeps a sender of its own, so the channel does not close merely because all
// outside senders are gone. The clock is held by pointer and must outlive the controller.
BandwidthController::BandwidthController(
    std::unique_ptr<credential_storage::Storage> storage,
    std::pair<RequestChannelSender, runtime::Receiver<Request>> channel,
    runtime::Clock& clock)
    : storage_(std::move(storage)),
      sender_(std::move(channel.first)),
      receiver_(std::move(channel.second)),
      clock_(&clock) {}

// Consumes the controller and returns it, for chaining on a temporary. It sets only the source of
// signer data; the credential fetcher is left as it was.
BandwidthController BandwidthController::with_credential_public_data_fetcher(
    std::shared_ptr<const CredentialPublicDataFetcher> fetcher) && {
  public_data_fetcher_ = std::move(fetcher);
  return std::move(*this);
}

// ---- the task ----

boost::asio::awaitable<void> BandwidthController::run(BandwidthController self,
                                                      task::ShutdownToken shutdown) {
  info("{} BandwidthController started successfully", kTag);
  // The executor is known only inside the running coroutine, and the fetch set needs it before the
  // loop can start a fetch.
  self.in_flight_.set_executor(co_await boost::asio::this_coro::executor);
  runtime::Interval interval(*self.clock_, self.config_.check_interval,
                             runtime::MissedTickBehavior::kDelay);
  for (;;) {
    // The argument order fixes the indices tested below: 0 shutdown, 1 tick, 2 finished fetch, 3
    // request. The fetch event takes part only while a fetch is in flight. Each handler is awaited
    // to its end before the next select, so handlers do not interleave and the members need no
    // lock; a slow handler also delays the reaction to shutdown.
    auto event = co_await runtime::select_biased(
        shutdown.cancelled_event(), interval.tick_event(),
        runtime::when(!self.in_flight_.is_empty(), self.in_flight_.next_result_event()),
        self.receiver_.recv_event());
    if (event.index() == 0) {
      debug("{} bandwidth controller received cancellation request; shutting down", kTag);
      break;
    }
    if (event.index() == 1) {
      co_await self.periodic_check();
    } else if (event.index() == 2) {
      auto [type, outcome] = std::move(std::get<2>(event));
      co_await self.on_fetch_complete(type, std::move(outcome));
    } else {
      auto request = std::move(std::get<3>(event));
      if (!request) {
        warn(
            "{} bandwidth controller request channel closed; this should never happen as we own "
            "a sender; shutting down",
            kTag);
        break;
      }
      co_await self.handle_request(std::move(*request));
    }
  }
  // Both ways out of the loop end here, so a closed channel gets the same cleanup as a
  // cancellation.
  co_await self.shutdown_steps();
}

boost::asio::awaitable<void> BandwidthController::shutdown_steps() {
  // Fetch tasks are joined first because they may still be using the fetcher. The fetcher follows,
  // and storage closes once neither can need it.
  co_await in_flight_.cancel_and_join();
  if (auto fetcher = std::exchange(credential_fetcher_, nullptr))
    co_await fetcher->shutdown();
  co_await storage_->close();
  // Waiters and queued requests go with the controller: their requesters see
  // ChannelClosed.
  pending_waiters_.clear();
}

boost::asio::awaitable<void> BandwidthController::periodic_check() {
  (void)co_await print_info();
  // Signer data for the books already held is looked after before new ones are requested. Failures
  // in there are only logged, so restocking is still reached.
  co_await ensure_global_data();
  co_await check_and_restock(AvailableTicketbooks::ticketbook_types());
}

// Gathers the distinct epochs and expiration dates of the stored books, then ensures the data for
// each once. Three books of epoch 7, two of them expiring on the same day, lead to one key call,
// one coin index call and two expiration date calls.
boost::asio::awaitable<void> BandwidthController::ensure_global_data() {
  auto listing = co_await storage_->get_ticketbooks_info();
  if (!listing) {
    warn("{} could not read ticketbooks to ensure global data: {}", kTag,
         listing.error().message());
    co_return;
  }
  // The listing holds the low 32 bits of the epoch, which is what it can offer.
  std::set<std::uint64_t> epochs;
  // Dates are held as days since 1970-01-01, so 1970-01-10 is 9. Epoch and day together form the
  // entry, because expiration signatures depend on both.
  std::set<std::pair<std::uint64_t, std::int64_t>> dated;
  for (const auto& row : *listing) {
    epochs.insert(row.epoch_id);
    dated.insert(
        {row.epoch_id, std::chrono::sys_days(row.expiration_date).time_since_epoch().count()});
  }
  // A failure is logged and the loop goes on, so one unreachable epoch does not hold back the
  // others.
  for (std::uint64_t epoch : epochs) {
    if (auto key = co_await ensure_master_verification_key(epoch); !key)
      warn("{} failed to ensure master verification key for epoch {}: {}", kTag, epoch,
           key.error().message());
    if (auto sigs = co_await ensure_coin_index_signatures(epoch); !sigs)
      warn("{} failed to ensure coin index signatures for epoch {}: {}", kTag, epoch,
           sigs.error().message());
  }
  for (const auto& [epoch, days] : dated) {
    // Turns the day count back into the calendar date the call expects.
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
    if (auto sigs = co_await ensure_expiration_date_signatures(epoch, date); !sigs)
      warn("{} failed to ensure expiration date signatures for epoch {}: {}", kTag, epoch,
           sigs.error().message());
  }
}

// ---- stock ----

boost::asio::awaitable<ControllerResult<AvailableTicketbooks>>
BandwidthController::get_available_ticketbooks() {
  auto listing = co_await storage_->get_ticketbooks_info();
  if (!listing)
    co_return std::unexpected(storage_error(std::move(listing.error())));
  co_return AvailableTicketbooks::from(*listing);
}

// Logs the stock and fails only when the listing cannot be read. The periodic check ignores that
// failure, while handle_get_available_ticketbooks passes it to its requester.
boost::asio::awaitable<ControllerResult<void>> BandwidthController::print_info() {
  auto books = co_await get_available_ticketbooks();
  if (!books)
    co_return std::unexpected(std::move(books.error()));
  info("{} Ticketbooks stored: {}", kTag, books->len_not_expired(*clock_));
  debug("{} Total ticketbooks stored: {}", kTag, books->len());
  while (auto book = books->next()) {
    // Expired books are listed at debug level only and skip the test for expiring soon.
    if (book->has_expired(*clock_)) {
      debug("{} Expired ticketbook: {}", kTag, book->display(*clock_));
      continue;
    }
    const auto now = ecash::OffsetDateTime::from_utc(clock_->utc_now());
    if (book->expired_soon(now, config_))
      info("{} Soon expired ticketbook: {}", kTag, book->display(*clock_));
    else
      info("{} Ticketbook: {}", kTag, book->display(*clock_));
  }
  co_return ControllerResult<void>{};
}

boost::asio::awaitable<ControllerResult<ReadinessSnapshot>>
BandwidthController::build_readiness_snapshot(std::optional<FetchFailure> last_failure) {
  // A failed token or stock read fails the whole snapshot, so waiters are not judged on half the
  // facts.
  auto token = co_await get_upgrade_mode_token();
  if (!token)
    co_return std::unexpected(std::move(token.error()));
  auto books = co_await get_available_ticketbooks();
  if (!books)
    co_return std::unexpected(std::move(books.error()));
  ReadinessSnapshot snapshot;
  // Only the presence of a token matters here; its text is not used.
  snapshot.upgrade_mode = token->has_value();
  for (TicketType type : AvailableTicketbooks::ticketbook_types()) {
    // The first match wins: enough tickets, then a running fetch, then the failure just reported.
    // A type with enough tickets is therefore ready even if its last fetch failed. The failure
    // covers one type and is not remembered, so a later snapshot without it shows that type as
    // unavailable.
    ReadinessStatus status = ReadinessStatus::unavailable();
    if (books->contains_minimal_tickets(type, config_, *clock_))
      status = ReadinessStatus::ready();
    else if (in_flight_.contains(type))
      status = ReadinessStatus::in_flight();
    else if (last_failure && last_failure->ticket_type == type)
      status = ReadinessStatus::fetch_failed(last_failure->error ? last_failure->error->message()
                                                                 : std::string());
    snapshot.tickets_readiness.insert_or_assign(type, std::move(status));
  }
  co_return snapshot;
}

// ---- requests ----

boost::asio::awaitable<void> BandwidthController::handle_request(Request request) {
  // The request is held by value in the coroutine frame, so the pointers taken from this variant
  // stay valid across the awaits below.
  auto& v = request.value;
  if (auto* r = std::get_if<Request::GetEcashTicket>(&v)) {
    const TicketType type = r->ticket_type;
    auto result =
        co_await prepare_ecash_ticket(type, r->gateway_id, r->tickets_to_spend, r->spend_time);
    // What comes back is the reply that could not be delivered. Only one with a ticket in it needs
    // reverting: for an error prepare_ecash_ticket has already tried, and an empty reply means no
    // book was found.
    auto undelivered = std::move(r->return_sender).send(std::move(result));
    // Nobody holds a ticket whose reply was not delivered: give it back to its book.
    if (undelivered && *undelivered && undelivered->value()) {
      const PreparedCredentialMetadata metadata = (*undelivered)->value().metadata;
      auto reverted = co_await attempt_revert_ticket_usage(metadata);
      if (!reverted || !*reverted)
        warn(
            "{} could not revert the withdrawal from ticketbook {}; its tickets stay counted as "
            "spent",
            kTag, metadata.ticketbook_id);
    }
    // Runs after every ticket request, whatever its result, since the withdrawal may have left
    // this type short. The reply has already gone out, so the requester does not wait for it.
    std::vector<TicketType> just_this{type};
    co_await check_and_restock(std::move(just_this));
  } else if (auto* r = std::get_if<Request::GetUpgradeModeToken>(&v)) {
    (void)std::move(r->return_sender).send(co_await get_upgrade_mode_token());
  } else if (auto* r = std::get_if<Request::AttemptRevertTicketUsage>(&v)) {
    (void)std::move(r->return_sender).send(co_await attempt_revert_ticket_usage(r->metadata));
  } else if (auto* r = std::get_if<Request::SetCredentialFetcher>(&v)) {
    // The reply follows the whole switch, including the stop of the old fetcher and the first
    // restocking with the new one.
    co_await handle_set_credential_fetcher(std::move(r->fetcher));
    (void)std::move(r->return_sender).send({});
  } else if (auto* r = std::get_if<Request::SetCredentialPublicDataFetcher>(&v)) {
    // Changes only where signer data comes from; running fetches and the credential fetcher carry
    // on.
    public_data_fetcher_ = std::move(r->fetcher);
    (void)std::move(r->return_sender).send({});
  } else if (auto* r = std::get_if<Request::Reset>(&v)) {
    (void)std::move(r->return_sender).send(co_await handle_reset());
  } else if (auto* r = std::get_if<Request::ClearEmergencyCredentials>(&v)) {
    // Unlike a reset, this leaves ticketbooks, fetches and waiting callers alone.
    auto cleared = co_await storage_->clear_emergency_credentials();
    // Starts out as success and is overwritten only if clearing failed.
    ControllerResult<void> reply;
    if (!cleared)
      reply = std::unexpected(storage_error(std::move(cleared.error())));
    (void)std::move(r->return_sender).send(std::move(reply));
  } else if (auto* r = std::get_if<Request::GetAvailableTicketbooks>(&v)) {
    (void)std::move(r->return_sender).send(co_await handle_get_available_ticketbooks());
  } else if (auto* r = std::get_if<Request::Restock>(&v)) {
    // Fetch results come in through the run loop, which is busy with this request until it ends.
    // The reply therefore does not mean that new books are stored; WaitForTicketbooks serves that
    // purpose.
    co_await check_and_restock(r->ticket_types);
    (void)std::move(r->return_sender).send({});
  } else if (auto* r = std::get_if<Request::WaitForTicketbooks>(&v)) {
    // The sender moves along with the request because the answer may come only after a later
    // fetch.
    co_await handle_wait_for_ticketbooks(std::move(r->ticket_types), std::move(r->return_sender));
  }
}

// An empty optional means that no book fits, which is not an error; the error side is kept for
// storage failures.
boost::asio::awaitable<ControllerResult<std::optional<credential_storage::RetrievedTicketbook>>>
BandwidthController::get_next_usable_ticketbook(TicketType ticket_type, std::uint32_t tickets) {
  auto book =
      co_await storage_->get_next_unspent_usable_ticketbook(ticket_type.to_string(), tickets);
  if (!book)
    co_return std::unexpected(storage_error(std::move(book.error())));
  co_return std::move(*book);
}

boost::asio::awaitable<ControllerResult<std::optional<PreparedCredential>>>
BandwidthController::prepare_ecash_ticket(TicketType ticket_type,
                                          const GatewayId& gateway_id,
                                          std::uint32_t tickets_to_spend,
                                          const ecash::OffsetDateTime& spend_time) {
  // This call already withdraws the tickets in storage, so from here on each failure has to try to
  // give them back.
  auto next = co_await get_next_usable_ticketbook(ticket_type, tickets_to_spend);
  if (!next)
    co_return std::unexpected(std::move(next.error()));
  if (!next->has_value())
    co_return std::optional<PreparedCredential>();
  credential_storage::RetrievedTicketbook book = std::move(**next);
  // Built before the preparation because the revert needs it too. With 10 tickets spent and 2
  // requested, tickets_withdrawn is 2 and used_tickets is 12, the count after this withdrawal.
  const PreparedCredentialMetadata metadata{
      .ticketbook_id = book.ticketbook_id,
      .tickets_withdrawn = tickets_to_spend,
      .used_tickets =
          static_cast<std::uint32_t>(book.ticketbook.tickets_spent()) + tickets_to_spend,
  };
  auto prepared =
      co_await prepare_ecash_ticket_inner(book, gateway_id, tickets_to_spend, spend_time, metadata);
  if (prepared)
    co_return std::optional<PreparedCredential>(std::move(*prepared));

  error("{} failed to prepare credential spending request. attempting to revert withdrawal...",
        kTag);
  // There are three outcomes. If the revert itself fails, its error is returned; if storage
  // declines it, a warning is logged and the preparation error is returned; if it succeeds, the
  // preparation error is returned alone.
  auto reverted = co_await attempt_revert_ticket_usage(metadata);
  if (!reverted) {
    // The revert's error is the reply; keep the first cause in the log.
    error("{} credential preparation failed before the revert: {}", kTag,
          prepared.error().message());
    co_return std::unexpected(std::move(reverted.error()));
  }
  if (!*reverted)
    warn("{} could not revert the withdrawal from ticketbook {}; its tickets stay counted as spent",
         kTag, metadata.ticketbook_id);
  co_return std::unexpected(std::move(prepared.error()));
}

// Collects all the signer data before the ticketbook is asked to spend, so a missing piece ends
// the attempt early. It reverts nothing itself: prepare_ecash_ticket does that for each error
// returned here.
boost::asio::awaitable<ControllerResult<PreparedCredential>>
BandwidthController::prepare_ecash_ticket_inner(credential_storage::RetrievedTicketbook& book,
                                                const GatewayId& gateway_id,
                                                std::uint32_t tickets_to_spend,
                                                const ecash::OffsetDateTime& spend_time,
                                                const PreparedCredentialMetadata& metadata) {
  auto& ticketbook = book.ticketbook;
  const std::uint64_t epoch = ticketbook.epoch_id();
  auto key = co_await ensure_master_verification_key(epoch);
  if (!key)
    co_return std::unexpected(std::move(key.error()));
  // These signatures depend on the epoch and the book's expiration date, whereas the key and the
  // coin index signatures depend on the epoch alone.
  auto expiration = co_await ensure_expiration_date_signatures(epoch, ticketbook.expiration_date());
  if (!expiration)
    co_return std::unexpected(std::move(expiration.error()));
  auto coins = co_await ensure_coin_index_signatures(epoch);
  if (!coins)
    co_return std::unexpected(std::move(coins.error()));
  // The pay info is derived from the gateway's identity and the spend time, so it belongs to this
  // one payment request.
  const auto zel_pay_info =
      credentials::IssuedTicketBook::generate_pay_info(gateway_id.to_bytes(), spend_time.utc());
  const auto pay_info = ecash::PayInfo::from(zel_pay_info);
  auto data = ticketbook.prepare_for_spending(*key, pay_info, *coins, *expiration, tickets_to_spend,
                                              *clock_);
  if (!data)
    co_return std::unexpected(BandwidthControllerError::from(std::move(data.error())));
  co_return PreparedCredential{std::move(*data), metadata};
}

// An empty optional means that no token is stored. Besides answering requests, this feeds
// build_readiness_snapshot, so an error here also keeps waiting callers in the queue.
boost::asio::awaitable<ControllerResult<std::optional<std::string>>>
BandwidthController::get_upgrade_mode_token() {
  auto stored = co_await storage_->get_emergency_credential(kUpgradeModeJwtType);
  if (!stored)
    co_return std::unexpected(storage_error(std::move(stored.error())));
  if (!stored->has_value())
    co_return std::optional<std::string>();
  const auto bytes = (*stored)->content.content.span();
  // The token is handed out as text, so stored bytes that are not UTF-8 are reported as malformed
  // and not passed off as a missing token.
  if (!common::is_utf8(bytes))
    co_return std::unexpected(BandwidthControllerError::of(K::MalformedUpgradeModeToken));
  co_return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

// True means the tickets were put back, false that storage did not do so, and an error that the
// attempt itself failed. Callers must tell false from an error.
boost::asio::awaitable<ControllerResult<bool>> BandwidthController::attempt_revert_ticket_usage(
    const PreparedCredentialMetadata& metadata) {
  auto reverted = co_await storage_->attempt_revert_ticketbook_withdrawal(
      metadata.ticketbook_id, metadata.tickets_withdrawn, metadata.used_tickets);
  if (!reverted)
    co_return std::unexpected(storage_error(std::move(reverted.error())));
  co_return *reverted;
}

boost::asio::awaitable<void> BandwidthController::handle_set_credential_fetcher(
    std::shared_ptr<const CredentialFetcher> fetcher) {
  // Fetches started with the old fetcher end before it is shut down, and the new one is installed
  // only after that, so the two never work side by side.
  co_await in_flight_.cancel_and_join();
  if (auto previous = std::exchange(credential_fetcher_, nullptr))
    co_await previous->shutdown();
  // A credential fetcher answers for signer data too; none clears both.
  public_data_fetcher_ = fetcher;
  // Comes after the copy above; moving first would leave the signer data source null.
  credential_fetcher_ = std::move(fetcher);
  // Starts on all types at once, so a new fetcher need not wait for the next tick.
  co_await check_and_restock(AvailableTicketbooks::ticketbook_types());
}

// Stops the fetches before wiping storage, so that a late result cannot put a book back. The
// public data fetcher stays, but fetching credentials again takes a new SetCredentialFetcher
// request.
boost::asio::awaitable<ControllerResult<void>> BandwidthController::handle_reset() {
  co_await in_flight_.cancel_and_join();
  if (credential_fetcher_) {
    co_await credential_fetcher_->shutdown();
    credential_fetcher_.reset();
  }
  // Waiters are cancelled before storage is touched, so they are released even if the clearing
  // fails.
  auto waiters = std::exchange(pending_waiters_, {});
  for (auto& waiter : waiters)
    ReadinessRequest::cancel(std::move(waiter));
  // The first failure ends the reset: if the ticketbooks cannot be cleared, the emergency
  // credentials are not tried.
  if (auto cleared = co_await storage_->clear_ticketbooks(); !cleared)
    co_return std::unexpected(storage_error(std::move(cleared.error())));
  if (auto cleared = co_await storage_->clear_emergency_credentials(); !cleared)
    co_return std::unexpected(storage_error(std::move(cleared.error())));
  co_return ControllerResult<void>{};
}

boost::asio::awaitable<ControllerResult<AvailableTicketbooks>>
BandwidthController::handle_get_available_ticketbooks() {
  // Storage is read once for the log and again for the reply, so the list returned is a fresh one
  // that the printing loop has not walked.
  if (auto printed = co_await print_info(); !printed)
    co_return std::unexpected(std::move(printed.error()));
  co_return co_await get_available_ticketbooks();
}

boost::asio::awaitable<void> BandwidthController::handle_wait_for_ticketbooks(
    std::vector<TicketType> ticket_types,
    ReturnSender<void> return_sender) {
  ReadinessRequest request(std::move(ticket_types), std::move(return_sender));
  // No fetch has just ended, so no failure is passed in. A type whose fetch failed earlier counts
  // as unavailable here.
  auto snapshot = co_await build_readiness_snapshot(std::nullopt);
  if (!snapshot) {
    warn("{} could not assess ticketbook readiness: {}", kTag, snapshot.error().message());
    // A storage problem does not fail the caller. It joins the queue and is judged again when the
    // next fetch ends.
    pending_waiters_.push_back(std::move(request));
    co_return;
  }
  debug("{} Readiness snapshot : {}", kTag, snapshot->debug_pretty());
  // try_resolve hands the request back only if it has to go on waiting; otherwise it is finished
  // and nothing is queued.
  if (auto waiting = ReadinessRequest::try_resolve(std::move(request), *snapshot))
    pending_waiters_.push_back(std::move(*waiting));
}

// ---- fetched credentials ----

boost::asio::awaitable<void> BandwidthController::on_fetch_complete(
    TicketType ticket_type,
    std::expected<FetchOutcome, runtime::OneshotClosed> outcome) {
  // Set only when the fetcher reported an error. After a cancelled or crashed task it stays empty,
  // so waiters are not told of a failed fetch.
  std::optional<FetchFailure> failure;
  const auto type = ticket_type.to_string();
  // The outcome has three layers: the outer error means the task died without reporting, an empty
  // optional means it was cancelled, and the inner value holds either the fetcher's error or the
  // credentials.
  if (!outcome) {
    error("{} a credential fetch task for {} terminated abnormally", kTag, type);
  } else if (!outcome->has_value()) {
    debug("{} fetch for {} ticketbooks was cancelled", kTag, type);
  } else if (!(*outcome)->has_value()) {
    // The pointer may be null. It is then logged as empty text, and build_readiness_snapshot makes
    // the same allowance.
    FetcherErrorPtr err = (*outcome)->error();
    warn("{} failed to fetch {} ticketbooks: {}", kTag, type, err ? err->message() : "");
    failure = FetchFailure{ticket_type, std::move(err)};
  } else {
    // Storing must finish before the waiters are looked at below, because the snapshot reads the
    // stock from storage.
    co_await store_fetched(std::move((*outcome)->value()));
    info("{} fetched and stored a {} ticketbook", kTag, type);
  }
  // Runs after every kind of outcome, since this is the only point where queued waiters are judged
  // again.
  co_await resolve_pending_waiters(std::move(failure));
}

boost::asio::awaitable<void> BandwidthController::store_fetched(
    std::vector<ZelCredential> credentials) {
  for (auto& credential : credentials) {
    // One fetch may bring several credentials of two kinds. A third kind in the variant would make
    // the std::get below throw, so it would need a branch of its own.
    if (auto* book = std::get_if<credentials::IssuedTicketBook>(&credential.value))
      co_await store_ticketbook(*book);
    else
      co_await store_upgrade_token(std::get<UpgradeModeToken>(credential.value));
  }
}

// Ensuring the signer data is best effort: the book is stored even if all three calls fail, since
// the periodic check and the spending path both ask for that data again.
boost::asio::awaitable<void> BandwidthController::store_ticketbook(
    const credentials::IssuedTicketBook& book) {
  const std::uint64_t epoch = book.epoch_id();
  if (auto key = co_await ensure_master_verification_key(epoch); !key)
    warn("{} failed to ensure master verification key for epoch {}: {}", kTag, epoch,
         key.error().message());
  if (auto sigs = co_await ensure_coin_index_signatures(epoch); !sigs)
    warn("{} failed to ensure coin index signatures for epoch {}: {}", kTag, epoch,
         sigs.error().message());
  if (auto sigs = co_await ensure_expiration_date_signatures(epoch, book.expiration_date()); !sigs)
    warn("{} failed to ensure expiration date signatures for epoch {}: {}", kTag, epoch,
         sigs.error().message());
  // A failure is logged and not returned, so store_fetched goes on with the remaining credentials.
  if (auto stored = co_await storage_->insert_issued_ticketbook(book); !stored)
    warn("{} failed to store ticketbook: {}", kTag, stored.error().message());
}

boost::asio::awaitable<void> BandwidthController::store_upgrade_token(
    const UpgradeModeToken& token) {
  // Filed under the same type that get_upgrade_mode_token looks up; changing one without the other
  // would make stored tokens impossible to find.
  credential_storage::EmergencyCredentialContent content{
      .typ = std::string(kUpgradeModeJwtType),
      .content = crypto::SecretBytes(common::as_bytes(token.token)),
      .expiration = token.expiry,
  };
  if (auto stored = co_await storage_->insert_emergency_credential(content); !stored)
    warn("{} failed to store emergency credential: {}", kTag, stored.error().message());
}

boost::asio::awaitable<void> BandwidthController::resolve_pending_waiters(
    std::optional<FetchFailure> failure) {
  // With nobody waiting, the storage reads behind a snapshot are saved and the failure is dropped.
  if (pending_waiters_.empty())
    co_return;
  auto snapshot = co_await build_readiness_snapshot(std::move(failure));
  if (!snapshot) {
    // Returns before the queue is touched, so all waiters stay for the next finished fetch.
    warn("{} could not assess ticketbook readiness: {}", kTag, snapshot.error().message());
    co_return;
  }
  debug("{} Readiness snapshot : {}", kTag, snapshot->debug_pretty());
  // The list is moved out first because the loop appends to the member, which would otherwise
  // invalidate the iteration. Those still waiting go back in their old order.
  auto waiters = std::exchange(pending_waiters_, {});
  for (auto& waiter : waiters)
    if (auto still = ReadinessRequest::try_resolve(std::move(waiter), *snapshot))
      pending_waiters_.push_back(std::move(*still));
}

}  // namespace tolvenmark::mixnet::bandwidth
