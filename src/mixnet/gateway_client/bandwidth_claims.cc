// The cutoff check before sending and the bandwidth claims: the free testnet
// claim, and the e-cash claim that spends one ticket and gives it back when
// the claim fails for any reason but a replay.
#include "common/byte_size.h"
#include "common/log.h"
#include "mixnet/gateway_client/client.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;
using K = GatewayClientError::Kind;
using credentials::TicketType;

// Without a cutoff every balance passes. The cutoff itself is still allowed: with a cutoff of 100,
// a balance of 100 passes and 99 fails. The error carries both amounts as readable sizes.
std::expected<void, GatewayClientError> BandwidthTickets::ensure_above_cutoff(
    std::int64_t remaining) const {
  if (cutoff && remaining < *cutoff)
    return std::unexpected(GatewayClientError::below_cutoff(
        common::format_byte_size(static_cast<double>(remaining)),
        common::format_byte_size(static_cast<double>(*cutoff))));
  return {};
}

// Claims only when the balance is under the threshold yet not below the cutoff. With a threshold
// of 100 and a cutoff of 20, a balance of 100 returns at once, 50 leads to a claim and 10 is an
// error.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::claim_initial_bandwidth() {
  using Result = std::expected<void, GatewayClientError>;
  if (!authenticated_)
    co_return std::unexpected(GatewayClientError::of(K::NotAuthenticated));
  // Read once, so that both tests judge the same value.
  const std::int64_t remaining = bandwidth_.remaining();
  if (remaining >= cfg_.bandwidth.remaining_bandwidth_threshold)
    co_return Result{};
  if (auto above = cfg_.bandwidth.ensure_above_cutoff(remaining); !above)
    co_return std::unexpected(std::move(above.error()));
  log::info("[gateway_client] Claiming more bandwidth with existing credentials. Stop the process "
            "now if you don't want that to happen.");
  co_return co_await claim_bandwidth();
}

// Makes one claim at a time, with or without a credential depending on the configuration. The
// checks that can fail without cost come before a ticket is withdrawn, so they leave nothing to
// give back.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::claim_bandwidth() {
  using Result = std::expected<void, GatewayClientError>;
  if (!authenticated_)
    co_return std::unexpected(GatewayClientError::of(K::NotAuthenticated));
  if (!shared_key_)
    co_return std::unexpected(GatewayClientError::of(K::NoSharedKeyAvailable));
  // Held until this returns, on every road.
  auto guard = bandwidth_.begin_bandwidth_claim();
  // Success here means that another claim is under way, not that bandwidth was added. Callers that
  // need the new balance have to read it themselves.
  if (!guard) {
    log::debug("[gateway_client] there's already an existing bandwidth claim ongoing");
    co_return Result{};
  }
  log::warn("[gateway_client] Not enough bandwidth. Trying to get more bandwidth, this might take "
            "a while");
  if (!cfg_.bandwidth.credentials_mode) {
    log::info("[gateway_client] The client is running in disabled credentials mode - attempting "
              "to claim bandwidth without a credential");
    co_return co_await try_claim_testnet_bandwidth();
  }

  // A version that was never negotiated is refused like one that is too old. Without the first
  // test, an empty optional would be dereferenced.
  if (!negotiated_protocol_ || *negotiated_protocol_ < 2)
    co_return std::unexpected(GatewayClientError::outdated_credential_version(negotiated_protocol_));
  const auto spend_time = ecash::OffsetDateTime::from_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(cfg_.clock->utc_now()));
  auto ticket = co_await ticket_provider_->get_ecash_ticket(
      TicketType::V1MixnetEntry, gateway_.gateway_identity, 1, spend_time);
  // The result has two layers: an error from the provider, and a successful answer that holds no
  // ticket, which means there are none left to spend.
  if (!ticket)
    co_return std::unexpected(GatewayClientError::bandwidth_controller(std::move(ticket.error())));
  if (!*ticket)
    co_return std::unexpected(GatewayClientError::of(K::NoMoreBandwidthCredentials));

  // Copied before the ticket is moved into the claim, because the revert further down needs it
  // after the ticket itself is gone.
  const bandwidth::PreparedCredentialMetadata metadata = (*ticket)->metadata;
  auto claimed = co_await claim_ecash_bandwidth(std::move(**ticket));
  if (claimed) {
    stats_reporter_.report(statistics::ConnectionStatsEvent::ticket_spent(
        TicketType(TicketType::V1MixnetEntry).to_repr(), 1));
    co_return Result{};
  }
  // Taken out before the revert, so that the caller gets the reason the claim failed once the
  // ticket has been given back.
  GatewayClientError e = std::move(claimed.error());
  log::error("[gateway_client] failed to claim ecash bandwidth with the gateway...: {}",
             e.message());
  // A replayed ticket is not given back, since handing it out again would only present the gateway
  // with a ticket it has already seen.
  if (e.is_ticket_replay()) {
    log::warn("[gateway_client] this was due to our ticket being replayed! have you messed with "
              "the database file?");
    co_return std::unexpected(std::move(e));
  }
  log::info("[gateway_client] attempting to revert ticket withdrawal...");
  // Also reached when the request couldn't be built or no answer came. If the revert itself fails,
  // its error replaces the claim's, which then remains only in the log above.
  auto reverted = co_await ticket_provider_->attempt_revert_spending(metadata);
  if (!reverted)
    co_return std::unexpected(
        GatewayClientError::bandwidth_controller(std::move(reverted.error())));
  co_return std::unexpected(std::move(e));
}

asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::try_claim_testnet_bandwidth() {
  using Result = std::expected<void, GatewayClientError>;
  ClientControlRequest request(ClientControlRequest::ClaimFreeTestnetBandwidth{});
  auto granted = co_await wait_for_bandwidth_response(std::move(request));
  if (!granted)
    co_return std::unexpected(std::move(granted.error()));
  log::info("[gateway_client] managed to claim testnet bandwidth");
  bandwidth_.update_and_log(granted->first, granted->second);
  co_return Result{};
}

// Expects claim_bandwidth to have checked the shared key, which is dereferenced here to encrypt
// the credential. It doesn't undo the withdrawal on failure; that is left to the caller, which
// holds the metadata.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::claim_ecash_bandwidth(
    bandwidth::PreparedCredential ticket) {
  using Result = std::expected<void, GatewayClientError>;
  auto request = ClientControlRequest::new_enc_ecash_credential(std::move(ticket.data), *shared_key_);
  if (!request)
    co_return std::unexpected(GatewayClientError::request_error(std::move(request.error())));
  auto granted = co_await wait_for_bandwidth_response(std::move(*request));
  if (!granted)
    co_return std::unexpected(std::move(granted.error()));
  log::info("[gateway_client] managed to claim ecash bandwidth");
  // The first value is the total now available, not the amount added, so it must not be summed
  // with the old balance.
  bandwidth_.update_and_log(granted->first, granted->second);
  co_return Result{};
}

// Shared by both kinds of claim. Returns the available total and the upgrade flag, and leaves the
// stored balance alone, so each caller updates it after a grant.
asio::awaitable<std::expected<std::pair<std::int64_t, bool>, GatewayClientError>>
GatewayClient::wait_for_bandwidth_response(ClientControlRequest request) {
  auto answer = co_await send_websocket_message_with_non_send_response(std::move(request));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  if (const auto* b = answer->as<gateway_requests::BandwidthResponse>()) {
    if (b->upgrade_mode)
      log::info("[gateway_client] the system is currently undergoing an upgrade. our bandwidth "
                "shouldn't have been metered");
    co_return std::pair<std::int64_t, bool>{b->available_total, b->upgrade_mode};
  }
  if (const auto* e = answer->as<ServerResponse::Error>())
    co_return std::unexpected(GatewayClientError::gateway_error(e->message));
  // The typed error is passed on as a value, while a plain error has just its message text.
  if (const auto* t = answer->as<ServerResponse::TypedError>())
    co_return std::unexpected(GatewayClientError::typed_gateway_error(t->error));
  co_return std::unexpected(GatewayClientError::unexpected_response(answer->name()));
}

}  // namespace tolvenmark::mixnet::gateway_client
