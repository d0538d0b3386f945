// The gateway link's set-up at client start.
#include "mixnet/client_core/base_client/transceiver_setup.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

using bandwidth::BandwidthTicketProvider;

// The gateway client owns its provider, while the start-up keeps the shared
// one; this hands the client a forwarding owner.
class SharedTicketProvider final : public BandwidthTicketProvider {
 public:
  // The inner provider must not be null, since every method dereferences it unchecked.
  explicit SharedTicketProvider(std::shared_ptr<const BandwidthTicketProvider> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<bandwidth::ControllerResult<std::optional<bandwidth::PreparedCredential>>>
  get_ecash_ticket(bandwidth::TicketType ticket_type,
                   bandwidth::GatewayId gateway_id,
                   std::uint32_t tickets_to_spend,
                   ecash::OffsetDateTime spend_time) const override {
    // Returns the inner provider's awaitable directly instead of awaiting it, so no coroutine of
    // this wrapper keeps inner_ alive; some owner of the provider must last until the call
    // completes.
    return inner_->get_ecash_ticket(ticket_type, gateway_id, tickets_to_spend, spend_time);
  }
  asio::awaitable<bandwidth::ControllerResult<std::optional<std::string>>> get_upgrade_mode_token()
      const override {
    return inner_->get_upgrade_mode_token();
  }
  asio::awaitable<bandwidth::ControllerResult<bool>> attempt_revert_spending(
      bandwidth::PreparedCredentialMetadata metadata) const override {
    return inner_->attempt_revert_spending(std::move(metadata));
  }
  // Acts on the shared provider itself, so a close through the gateway client also affects
  // everyone else who holds it.
  asio::awaitable<void> close() const override { return inner_->close(); }

 private:
  std::shared_ptr<const BandwidthTicketProvider> inner_;
};

// Authenticate, claim, listen; the first failure is returned.
asio::awaitable<std::expected<void, gateway_client::GatewayClientError>> bring_up(
    gateway_client::GatewayClient& client) {
  // The order is fixed: bandwidth is claimed on an authenticated connection, and listening starts
  // only once both have succeeded.
  auto authenticated = co_await client.perform_initial_authentication();
  if (!authenticated)
    co_return std::unexpected(std::move(authenticated.error()));
  auto claimed = co_await client.claim_initial_bandwidth();
  if (!claimed)
    co_return std::unexpected(std::move(claimed.error()));
  // Unlike the two steps before it, this is a plain call and is not awaited, so bring_up can
  // finish while the client goes on listening.
  auto listening = client.start_listening_for_mixnet_messages();
  if (!listening)
    co_return std::unexpected(std::move(listening.error()));
  co_return std::expected<void, gateway_client::GatewayClientError>{};
}

}  // namespace

// Gets a client by one of two routes, upgrading the registration's live one or creating a new one,
// then brings it up the same way. config and shutdown_tracker are references held across
// suspension points, so the caller must keep both alive until the awaitable completes.
asio::awaitable<TransceiverResult> start_gateway_client(
    const Config& config,
    init::InitialisationResult initialisation_result,
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> bandwidth_controller,
    gateway_client::PacketRouter packet_router,
    statistics::ClientStatsSender stats_reporter,
    gateway_client::ConnectionFdCallback connection_fd_callback,
    const task::ShutdownTracker& shutdown_tracker,
    gateway_client::GatewayClientConfig client_config) {
  const storage::GatewayDetails& details = initialisation_result.gateway_registration.details;
  // Points into initialisation_result, which therefore must not be moved as a whole while remote
  // is in use; taking out only its authenticated_client is fine.
  const storage::RemoteGatewayDetails* remote = details.as_remote();
  // Reached when the registration describes a custom gateway but the caller supplied no custom
  // transceiver.
  if (remote == nullptr)
    co_return std::unexpected(
        ClientCoreError::of(ClientCoreError::Kind::UnexpectedPersistedCustomGatewayDetails));
  const packets::ed25519::PublicKey gateway_id = remote->gateway_id;

  auto provider = std::make_unique<SharedTicketProvider>(std::move(bandwidth_controller));
  // Empty until one of the branches fills it, as the two obtain the client differently. Each
  // branch consumes the router, the provider and the callbacks, so exactly one may run.
  std::optional<gateway_client::GatewayClient> client;
  if (initialisation_result.authenticated_client) {
    // The registration's connection stays open and is reused.
    client.emplace(std::move(*initialisation_result.authenticated_client)
                       .upgrade(std::move(packet_router), std::move(provider),
                                std::move(stats_reporter), std::move(connection_fd_callback),
                                shutdown_tracker.clone_shutdown_token()));
    // A moved-from optional still counts as holding a value; the reset destroys the emptied client
    // now instead of at the end of the coroutine.
    initialisation_result.authenticated_client.reset();
  } else {
    // The setting is stored as a negative and flipped here: disabled_credentials_mode true gives
    // credentials_mode false.
    client_config.bandwidth.credentials_mode = !config.client.disabled_credentials_mode;
    client_config.gateway_response_timeout =
        config.debug.gateway_connection.gateway_response_timeout;
    // A new client is created on the executor this coroutine runs on, so the caller picks it by
    // where it spawns the start-up.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    client.emplace(gateway_client::GatewayClient::create(
        ex, std::move(client_config),
        gateway_client::GatewayConfig{remote->published_data.listeners, gateway_id},
        initialisation_result.client_keys.identity_keypair(), remote->shared_key,
        std::move(packet_router), std::move(provider), std::move(stats_reporter),
        std::move(connection_fd_callback), shutdown_tracker.clone_shutdown_token()));
  }

  // A reused client goes through the same three steps as a new one, whatever the registration did
  // on that connection before.
  auto up = co_await bring_up(*client);
  if (!up) {
    log::error("[client_core] Could not authenticate and start up the gateway connection - {}",
               up.error().message());
    // Drops the client before the failure is reported. The error is still readable afterwards
    // because up owns it.
    client.reset();
    co_return std::unexpected(ClientCoreError::gateway_client_error(
        gateway_id.to_base58_string(), BoxedError::from(up.error())));
  }
  co_return std::make_unique<RemoteGateway>(std::move(*client));
}

// Picks the route by whether a custom transceiver was given, and checks that the registration is
// of the same kind. A mismatch is an error in both directions: CustomGatewaySelectionExpected
// here, UnexpectedPersistedCustomGatewayDetails in start_gateway_client.
asio::awaitable<TransceiverResult> setup_gateway_transceiver(
    std::unique_ptr<ClientGatewayTransceiver> custom_gateway_transceiver,
    const Config& config,
    init::InitialisationResult initialisation_result,
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> bandwidth_controller,
    gateway_client::PacketRouter packet_router,
    statistics::ClientStatsSender stats_reporter,
    gateway_client::ConnectionFdCallback connection_fd_callback,
    const task::ShutdownTracker& shutdown_tracker,
    gateway_client::GatewayClientConfig client_config) {
  if (custom_gateway_transceiver) {
    if (initialisation_result.gateway_registration.details.as_custom() == nullptr)
      co_return std::unexpected(
          ClientCoreError::of(ClientCoreError::Kind::CustomGatewaySelectionExpected));
    // A custom transceiver was built without knowledge of this router, so it is handed over before
    // the transceiver is returned, and a refusal ends the set-up. The bandwidth provider,
    // statistics sender, descriptor callback and client settings are not used on this route.
    auto routed = custom_gateway_transceiver->set_packet_router(std::move(packet_router));
    if (!routed)
      co_return std::unexpected(
          ClientCoreError::erased_gateway_client_error(std::move(routed.error())));
    co_return std::move(custom_gateway_transceiver);
  }
  co_return co_await start_gateway_client(
      config, std::move(initialisation_result), std::move(bandwidth_controller),
      std::move(packet_router), std::move(stats_reporter), std::move(connection_fd_callback),
      shutdown_tracker, std::move(client_config));
}

}  // namespace tolvenmark::mixnet::client_core::base_client
