// Building, connecting, sending through, receiving from and disconnecting a
// mix-network client.
#include "mixnet/sdk/mixnet_client.h"

#include <boost/asio/co_spawn.hpp>

#include <chrono>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/bandwidth/orud.h"
#include "mixnet/client_core/base_client/bounded_shutdown.h"
#include "mixnet/client_core/init/setup.h"
#include "mixnet/client_core/key_manager.h"
#include "runtime/race.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::sdk {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using client_core::ClientCoreError;
using client_core::base_client::cancel_and_wait_bounded;
using client_core::init::GatewaySelection;
using client_core::init::GatewaySetup;

// Bounds two separate waits in disconnect_inner: first for room in the request channel, then a
// pause after the request. A disconnect that has a request to send can so spend up to 2 s + 2 s =
// 4 s before the shutdown itself begins.
constexpr runtime::Duration kControlRequestPause = std::chrono::seconds(2);

std::unexpected<Error> core_error(ClientCoreError e) {
  return std::unexpected(Error::client_core(std::move(e)));
}

// Moves the core's batches into the bounded hold until the core's delivery
// side goes or the client's token fires.
asio::awaitable<void> hold_received(client_core::ReconstructedMessagesReceiver rx,
                                    std::shared_ptr<ReceivedBatches> held,
                                    task::ShutdownToken token) {
  for (;;) {
    auto r = co_await runtime::select_biased(rx.recv_event(), token.cancelled_event());
    // Index 1 is the token. Index 0 is a receive, and an empty value there means that the core's
    // delivery side has gone, so either one leaves the loop.
    if (r.index() == 1)
      break;
    auto batch = std::move(std::get<0>(r));
    if (!batch)
      break;
    // push does not wait for a reader. A slow reader therefore costs the oldest messages once the
    // bound is passed, but never stalls this loop.
    held->push(std::move(*batch));
  }
  // Both ways out of the loop come here. Without this call a reader already waiting in next()
  // would not be woken, since no further push comes.
  held->end();
}

// Takes the sender and the request by value, so the coroutine owns them while it waits under the
// timeout. True means that the channel took the request, not that the gateway has answered it.
asio::awaitable<bool> queue_request(runtime::Sender<gateway_requests::ClientRequest> tx,
                                    gateway_requests::ClientRequest request) {
  auto sent = co_await tx.send(std::move(request));
  co_return sent.has_value();
}

}  // namespace

// --- sending

asio::awaitable<std::expected<void, Error>> MixnetMessageSender::send_message(
    packets::Recipient address,
    common::Bytes message,
    ReplyOption reply) {
  const auto lane = task::TransmissionLane::General();
  // The reply option alone decides the kind of message. own_address() gives a regular message;
  // surbs(10) gives an anonymous one with n = 10, and surbs(0) is still anonymous, with a count of
  // 0. The variant has just these two alternatives, so std::get cannot fail in the second branch.
  InputMessage input =
      std::holds_alternative<ReplyOption::OwnAddress>(reply.value)
          ? InputMessage::new_regular(address, std::move(message), lane, packet_type())
          : InputMessage::new_anonymous(address, std::move(message),
                                        std::get<ReplyOption::SurbCount>(reply.value).n, lane,
                                        packet_type());
  // send is virtual: the same code serves the connected client and its split senders, each with
  // its own channel handle and stop check.
  co_return co_await send(std::move(input));
}

// A cancelled token and a refused send give the same error, so a caller cannot tell them apart.
// Success means the message was queued for the core, not that it was delivered.
asio::awaitable<std::expected<void, Error>> MixnetClientSender::send(InputMessage message) {
  // A stopped core may not have closed its channel yet.
  if (token_.is_cancelled())
    co_return std::unexpected(Error::message_sending_failure());
  auto sent = co_await input_.send(std::move(message));
  if (!sent)
    co_return std::unexpected(Error::message_sending_failure());
  co_return std::expected<void, Error>{};
}

// --- the connected client

MixnetClient::MixnetClient(client_core::base_client::BaseClient core,
                           ClientInput input,
                           client_core::ClientOutput output,
                           client_core::ReconstructedMessagesReceiver receiver,
                           runtime::Clock& clock)
    : own_address_(core.address),
      identity_keys_(std::move(core.identity_keys)),
      client_input_(std::move(input)),
      client_output_(std::move(output)),
      client_state_(std::move(core.client_state)),
      reconstructed_receiver_(std::make_shared<ReceivedBatches>()),
      stats_sender_(std::move(core.stats_reporter)),
      shutdown_tracker_(std::move(core.shutdown_tracker)),
      forget_me_(core.forget_me),
      remember_me_(core.remember_me),
      clock_(&clock) {
  // Started here so that the core's batches are drained even before anyone calls
  // wait_for_messages. The coroutine gets its own share of the hold and its own token, and no
  // pointer to this client, so it may finish after the client is destroyed.
  auto hold = hold_received(std::move(receiver), reconstructed_receiver_,
                            shutdown_tracker_.clone_shutdown_token());
  // Nobody awaits this coroutine and its outcome is discarded; the reader learns of the end
  // through ReceivedBatches::end().
  asio::co_spawn(shutdown_tracker_.executor(), std::move(hold), [](std::exception_ptr) {});
}

// A destructor cannot await, so it only cancels. The token is the one hold_received watches, so
// that loop stops as well. After a disconnect the flag is set and there is nothing left to cancel.
MixnetClient::~MixnetClient() {
  if (!disconnected_)
    shutdown_tracker_.clone_shutdown_token().cancel();
}

// Follows the same rule as MixnetClientSender::send, with the token taken from the client's own
// tracker.
asio::awaitable<std::expected<void, Error>> MixnetClient::send(InputMessage message) {
  if (shutdown_tracker_.clone_shutdown_token().is_cancelled())
    co_return std::unexpected(Error::message_sending_failure());
  auto sent = co_await client_input_.send(std::move(message));
  if (!sent)
    co_return std::unexpected(Error::message_sending_failure());
  co_return std::expected<void, Error>{};
}

// The sender gets copies and a token, not a reference to the client, so it may outlive it. Once
// the client is disconnected or destroyed the token is cancelled and further sends fail.
MixnetClientSender MixnetClient::split_sender() const {
  return MixnetClientSender(client_input_, packet_type_, shutdown_tracker_.clone_shutdown_token());
}

// Subject to the hold's rule of one reader at a time. Batches held when the core stops are still
// handed out, oldest first, before the empty answer.
asio::awaitable<std::optional<std::vector<ReconstructedMessage>>>
MixnetClient::wait_for_messages() {
  co_return co_await reconstructed_receiver_->next();
}

// The parameter keeps the client alive in this coroutine's frame until disconnect_inner is
// through, and destroys it afterwards. A null client is accepted and does nothing.
asio::awaitable<void> MixnetClient::disconnect(std::unique_ptr<MixnetClient> client) {
  if (client)
    co_await client->disconnect_inner();
}

// The control request has to go out before the cancel, because the core that carries it to the
// gateway stops with the token. Failures on the way are logged and do not stop the shutdown.
asio::awaitable<void> MixnetClient::disconnect_inner() {
  std::optional<gateway_requests::ClientRequest> request;
  const char* what = nullptr;
  // At most one request is sent, and forget-me wins. With forget_me_.stats and remember_me_.stats
  // both set, the request is ForgetMe{false, true} and remember-me is not sent. With no flag set
  // there is no request and no pause.
  if (forget_me_.client || forget_me_.stats) {
    log::debug("[sdk] Sending forget me request: {}", forget_me_.debug_string());
    request.emplace(gateway_requests::ClientRequest::ForgetMe{forget_me_.client, forget_me_.stats});
    what = "forget me";
  } else if (remember_me_.stats) {
    log::debug("[sdk] Sending remember me request: {}", remember_me_.debug_string());
    request.emplace(gateway_requests::ClientRequest::RememberMe{remember_me_.session_type});
    what = "remember me";
  }
  if (request) {
    // A full request channel of a stuck core must not hold the disconnect.
    auto queued = co_await runtime::timeout(
        *clock_, kControlRequestPause,
        queue_request(client_input_.client_request_sender, std::move(*request)));
    // The result has two layers: an empty outer value means the 2 s ran out, and an inner false
    // means that the channel was closed.
    if (!queued || !*queued) {
      const char* cause = queued ? "sending on a closed channel" : "timed out waiting for room";
      log::error("[sdk] Failed to send {} request: {}", what, cause);
      log::error("[sdk] Failed to send {} request: {}", what,
                 Error::message_sending_failure().message());
    }
    // Queued is not yet sent: the pause leaves the core time to pass the request on before its
    // tasks are cancelled.
    co_await runtime::sleep(*clock_, kControlRequestPause);
  }
  // From here on the cancel is the job of the call below, so the destructor must not repeat it.
  disconnected_ = true;
  co_await cancel_and_wait_bounded(shutdown_tracker_, *clock_);
}

// --- connecting

DisconnectedMixnetClient::DisconnectedMixnetClient(Config config,
                                                   client_core::base_client::Ephemeral storage,
                                                   ForgetMe forget_me,
                                                   RememberMe remember_me,
                                                   bool must_use_tls,
                                                   bool no_hostname,
                                                   bool wait_for_gateway,
                                                   bool wait_for_network,
                                                   ConnectSeams seams)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      forget_me_(forget_me),
      remember_me_(remember_me),
      must_use_tls_(must_use_tls),
      no_hostname_(no_hostname),
      wait_for_gateway_(wait_for_gateway),
      wait_for_network_(wait_for_network),
      seams_(std::move(seams)) {}

// The order matters. Registering with a gateway reads the keys from the store, so they are set up
// first; starting the core moves the storage away, so it comes last. The parameter owns the
// object, which is gone on every return, so another attempt needs a newly built client.
asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, Error>>
DisconnectedMixnetClient::connect_to_mixnet(std::unique_ptr<DisconnectedMixnetClient> client) {
  auto keys = co_await client->setup_client_keys();
  if (!keys)
    co_return std::unexpected(std::move(keys.error()));
  auto gateway = co_await client->setup_gateway();
  if (!gateway)
    co_return std::unexpected(std::move(gateway.error()));
  auto orud_urls = get_orud_endpoints(client->config_.network_details);
  auto zel_api_urls = get_api_endpoints(client->config_.network_details);
  auto core_config =
      client->config_.as_base_client_config(std::move(orud_urls), std::move(zel_api_urls));
  co_return co_await client->connect_to_mixnet_common(std::move(core_config));
}

// Any failed load counts as having no keys: the load error is dropped and a new set is generated.
// Only a failure to store that set is reported.
asio::awaitable<std::expected<void, Error>> DisconnectedMixnetClient::setup_client_keys() {
  auto loaded = co_await client_core::load_client_keys(storage_.key_store);
  if (loaded)
    co_return std::expected<void, Error>{};
  log::debug("[sdk] Generating new client keys");
  auto fresh = client_core::ClientKeys::generate_new(crypto::os_rng());
  // The keys are handed on through the store and not through a member: setup_gateway and the core
  // both work from storage_.
  auto stored = co_await client_core::store_client_keys(std::move(fresh), storage_.key_store);
  if (!stored)
    co_return core_error(std::move(stored.error()));
  co_return std::expected<void, Error>{};
}

// Keeps no result, so each call asks the directory again. The performance floor and the mixnode
// switch come from the debug configuration, which thereby also narrows the gateways a connect can
// choose from.
asio::awaitable<std::expected<std::vector<packets::RoutingNode>, Error>>
DisconnectedMixnetClient::available_gateways() const {
  const auto& topology = config_.debug_config.topology;
  auto urls = get_api_endpoints(config_.network_details);
  auto got = co_await client_core::init::gateways_for_init(
      std::move(urls), std::nullopt, topology.gateway_performance_floor,
      topology.accept_mixnode_capable_gateways, std::nullopt);
  if (!got)
    co_return core_error(std::move(got.error()));
  co_return std::move(*got);
}

asio::awaitable<std::expected<GatewaySetup, Error>> DisconnectedMixnetClient::new_gateway_setup()
    const {
  using Choice = GatewaySelection;
  // A gateway named through entry_gateway() becomes a Specified selection with that identity;
  // otherwise the choice is left to client_core. Both carry the TLS and hostname flags.
  Choice selection =
      config_.user_chosen_gateway
          ? Choice{Choice::Specified{must_use_tls_, no_hostname_, *config_.user_chosen_gateway}}
          : Choice{Choice::UniformRemote{must_use_tls_, no_hostname_}};
  auto candidates = co_await available_gateways();
  if (!candidates)
    co_return std::unexpected(std::move(candidates.error()));
  // Logged before the return below moves the list away.
  for (const auto& node : *candidates)
    log::debug("[sdk] node_id={}, identity_key={}", node.node_id,
               node.identity_key.to_base58_string());
  co_return GatewaySetup{GatewaySetup::New{std::move(selection), std::move(*candidates), {}}};
}

asio::awaitable<std::expected<void, Error>> DisconnectedMixnetClient::setup_gateway() {
  auto& store = storage_.gateway_details_store;
  // A new client's store is empty; nothing stored is reused.
  auto all = co_await store.all_gateways();
  // Only the errors of these two reads count. A store that cannot be read ends the connect here,
  // before the directory is asked for anything.
  if (!all)
    co_return core_error(client_core::init::internal::store_error(all.error()));
  auto active = co_await store.active_gateway();
  if (!active)
    co_return core_error(client_core::init::internal::store_error(active.error()));

  auto setup = co_await new_gateway_setup();
  if (!setup)
    co_return std::unexpected(std::move(setup.error()));
  // Relies on setup_client_keys having filled the key store.
  auto result = co_await client_core::init::setup_gateway(std::move(*setup), storage_.key_store,
                                                          store, seams_.gateway_client_config);
  if (!result)
    co_return core_error(std::move(result.error()));

  // The first candidate list was moved into the setup, so a fresh one is fetched for the refresh.
  // A failure in this block ends the connect before the gateway is marked active.
  if (result->exipred_details(*seams_.clock)) {
    auto candidates = co_await available_gateways();
    if (!candidates)
      co_return std::unexpected(std::move(candidates.error()));
    auto refreshed = co_await client_core::init::refresh_gateway_published_data(
        store, result->gateway_registration, std::move(*candidates), must_use_tls_, no_hostname_);
    if (!refreshed)
      co_return core_error(std::move(refreshed.error()));
  }
  // The choice reaches the core by way of this store, which moves along inside storage_;
  // connect_to_mixnet_common gets no gateway argument.
  auto set =
      co_await client_core::set_active_gateway(store, result->gateway_id().to_base58_string());
  if (!set)
    co_return core_error(std::move(set.error()));
  // The registration's connection is dropped here: the core connects again
  // and authenticates with the stored key.
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, Error>>
DisconnectedMixnetClient::connect_to_mixnet_common(client_core::base_client::Config core_config) {
  const auto& fronted = config_.network_details.fronted_directory_urls;
  log::debug("[sdk] SDK: Passing zel_api_urls to BaseClientBuilder (has {} zel_api_urls)",
             fronted ? fronted->size() : 0);
  // MixnetClient reads both settings back from the started core when it disconnects, so they
  // travel in the core's configuration. They replace whatever the debug configuration held in
  // these two fields.
  core_config.debug.forget_me = forget_me_;
  core_config.debug.remember_me = remember_me_;
  // Credentials mode pays for bandwidth with tickets, whose signer data
  // comes from the operator chain.
  std::shared_ptr<const bandwidth::orud::OrudClient> chain;
  // With the mode off the builder is given a null chain. With it on, a failed connect returns
  // before the storage has been moved.
  if (config_.enabled_credentials_mode) {
    auto connected = bandwidth::orud::connect_from_network_details(config_.network_details);
    if (!connected)
      co_return std::unexpected(
          Error::of(Error::Kind::BadValidatorDetails, connected.error().message()));
    chain = std::move(*connected);
  }
  // Moves storage_ away, which is why this object can serve one connect only.
  client_core::base_client::BaseClientBuilder builder(std::move(core_config), std::move(storage_),
                                                      std::move(chain));
  if (fronted)
    builder = std::move(builder).with_zel_api_urls(*fronted);
  // The with_ calls work on an rvalue builder, so the result has to be assigned back.
  builder = std::move(builder)
                .with_wait_for_gateway(wait_for_gateway_)
                .with_wait_for_network(wait_for_network_)
                .with_clock(*seams_.clock)
                .with_gateway_client_config(seams_.gateway_client_config);
  auto started = co_await std::move(builder).start_base();
  if (!started)
    co_return core_error(std::move(started.error()));

  client_core::base_client::BaseClient core = std::move(*started);
  // The channel ends are taken while core is still whole; the return below moves it into the
  // client.
  ClientInput input = core.client_input.register_producer();
  client_core::ClientOutput output = core.client_output.register_consumer();
  auto receiver = output.register_receiver();
  if (!receiver) {
    // The core runs already: stop it rather than leave its tasks behind.
    co_await cancel_and_wait_bounded(core.shutdown_tracker, *seams_.clock);
    co_return core_error(std::move(receiver.error()));
  }
  // The client keeps a plain pointer to the clock and uses it for its waits in disconnect, so the
  // clock must outlive the client.
  co_return std::make_unique<MixnetClient>(std::move(core), std::move(input), std::move(output),
                                           std::move(*receiver), *seams_.clock);
}

// --- building

MixnetClientBuilder MixnetClientBuilder::new_ephemeral() {
  MixnetClientBuilder b;
  // The constructor is private and leaves storage_ empty. Since it is filled only here, an empty
  // storage_ in build() means that a build has already taken place.
  b.storage_.emplace(client_core::base_client::Ephemeral::make_default());
  return b;
}

std::expected<std::unique_ptr<DisconnectedMixnetClient>, Error> MixnetClientBuilder::build() {
  // A client is never connected twice: its storage goes with the first build.
  if (!storage_)
    return std::unexpected(Error::of(Error::Kind::AlreadyRegistered));
  auto storage = std::move(*storage_);
  // Moving the value out leaves the optional engaged, so it must be reset for the check above to
  // work: the first build() returns a client, the second AlreadyRegistered. The configuration and
  // seams are moved out below, so read config() before building.
  storage_.reset();
  return std::make_unique<DisconnectedMixnetClient>(
      std::move(config_), std::move(storage), forget_me_, remember_me_, must_use_tls_, no_hostname_,
      wait_for_gateway_, wait_for_network_, std::move(seams_));
}

}  // namespace tolvenmark::mixnet::sdk
