// The start of a client core: keys and gateway, the channels, then every task
// in its fixed order.
#include "mixnet/client_core/base_client/base_client.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "mixnet/client_core/base_client/bounded_shutdown.h"
#include "mixnet/client_core/base_client/directory_client.h"
#include "mixnet/client_core/base_client/real_messages_controller.h"
#include "mixnet/client_core/base_client/start_helpers.h"
#include "mixnet/client_core/base_client/transceiver_setup.h"
#include "mixnet/client_core/cover_traffic_stream/cover_traffic_stream.h"
#include "mixnet/client_core/mix_traffic.h"
#include "mixnet/client_core/received_buffer/received_buffer.h"
#include "mixnet/client_core/topology_control/refresher.h"
#include "mixnet/directory_api/models/api_ext/api_ext.h"
#include "mixnet/statistics/statistics_control.h"
#include "mixnet/statistics/stats_id.h"
#include "mixnet/topology/key_rotation.h"
#include "runtime/runtime.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace asio = boost::asio;
namespace log = common::log;

namespace {
// One message waits in the input; a second send waits for the listener.
constexpr std::size_t kInputCapacity = 1;
}  // namespace

// Gathers the options of one client core and then starts it. Each option method moves the builder
// out and back, so calls chain on a temporary and end in `start_base`, which keeps the builder
// alive while `start_tasks` runs and stops the spawned tasks if that fails. `start_tasks` first
// settles keys and gateway, then creates the channels and the shutdown tracker, and after that
// starts tasks that each take their ends of those channels. The order follows the data: the
// topology is refreshed before the gateway link is set up, and the link exists before the traffic
// tasks send through it.
BaseClientBuilder::BaseClientBuilder(
    Config config,
    Ephemeral client_store,
    std::shared_ptr<const bandwidth::orud::OrudClient> chain_query_client)
    : config_(std::move(config)),
      client_store_(std::move(client_store)),
      chain_query_client_(std::move(chain_query_client)) {}

// The `&&` qualifier means a named builder has to be passed through `std::move`. Afterwards that
// name is moved-from and only the returned builder may be used.
BaseClientBuilder BaseClientBuilder::with_gateway_setup(init::GatewaySetup setup) && {
  gateway_setup_ = std::move(setup);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_event_tx(EventSender event_tx) && {
  event_tx_ = std::move(event_tx);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_topology_provider(
    std::unique_ptr<topology_control::TopologyProvider> provider) && {
  custom_topology_provider_ = std::move(provider);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_gateway_transceiver(
    std::unique_ptr<ClientGatewayTransceiver> transceiver) && {
  custom_gateway_transceiver_ = std::move(transceiver);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_custom_bandwidth_provider(
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> provider) && {
  custom_bandwidth_provider_ = std::move(provider);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_shutdown(task::ShutdownTracker shutdown_tracker) && {
  // `start_tasks` spawns on a copy of this tracker instead of creating one, so a failed start is
  // also cancelled through the caller's tracker.
  shutdown_tracker_.emplace(std::move(shutdown_tracker));
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_connection_fd_callback(
    gateway_client::ConnectionFdCallback callback) && {
  connection_fd_callback_ = std::move(callback);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_derivation_material(
    packets::DerivationMaterial material) && {
  derivation_material_.emplace(std::move(material));
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_user_agent(directory_api::UserAgent user_agent) && {
  user_agent_ = std::move(user_agent);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_zel_api_urls(std::vector<directory_api::ApiUrl> urls) && {
  zel_api_urls_ = std::move(urls);
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_wait_for_gateway(bool enabled) && {
  gateway_wait_enabled_ = enabled;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_wait_for_network(bool enabled) && {
  network_wait_enabled_ = enabled;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_clock(runtime::Clock& clock) && {
  // Only the address is kept. The tasks receive the clock by reference, so it has to outlive the
  // builder and the started core as well.
  clock_ = &clock;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_rng(crypto::Rng& rng) && {
  // Kept by address like the clock, and used for key generation, endpoint shuffling and the
  // traffic tasks, so it has the same lifetime requirement.
  rng_ = &rng;
  return std::move(*this);
}
BaseClientBuilder BaseClientBuilder::with_gateway_client_config(
    gateway_client::GatewayClientConfig config) && {
  gateway_client_config_ = std::move(config);
  return std::move(*this);
}

asio::awaitable<std::expected<BaseClient, ClientCoreError>> BaseClientBuilder::start_base() && {
  // A coroutine holds `*this` by reference, and the builder is often a temporary. Moving it into
  // the coroutine frame keeps the members valid across every suspension, even if the awaitable is
  // stored first and awaited later.
  BaseClientBuilder self = std::move(*this);
  // Declared outside `start_tasks` so that the tracker survives that coroutine's early returns. It
  // stays empty when the start fails at the keys or the gateway, and then there is nothing to
  // stop.
  std::optional<task::ShutdownTracker> spawned_on;
  auto started = co_await self.start_tasks(spawned_on);
  if (!started && spawned_on) {
    // The tasks spawned so far would otherwise run on with nobody to stop them.
    task::ShutdownTracker tracker = *spawned_on;
    auto stopping = cancel_and_wait_bounded(std::move(tracker), *self.clock_);
    co_await std::move(stopping);
  }
  // The result of the bounded wait is dropped: the caller gets the error that ended the start,
  // even when some tasks outlasted the wait.
  co_return started;
}

asio::awaitable<std::expected<BaseClient, ClientCoreError>> BaseClientBuilder::start_tasks(
    std::optional<task::ShutdownTracker>& spawned_on) {
  using Failure = std::unexpected<ClientCoreError>;
  log::info("[client_core] Starting zel client");
  // The gateway socket lives with the ticks that write to it, on the link
  // thread unless the caller gave the client a thread of its own.
  if (!gateway_client_config_.link_executor)
    gateway_client_config_.link_executor = runtime::link_executor();

  // Keys, then the gateway.
  {
    auto loaded = co_await client_store_.key_store.load_keys();
    // Every load error leads here, whatever its cause. The new set is stored before going on
    // because `setup_gateway` below works from the same key store.
    if (!loaded) {
      log::info("[client_core] could not find valid client keys - a new set will be generated");
      std::optional<ClientKeys> fresh;
      // Derivation material selects keys derived from the master key. That path can fail and ends
      // the start, whereas plain generation reports no error.
      if (derivation_material_) {
        auto derived = ClientKeys::from_master_key(*rng_, *derivation_material_);
        if (!derived)
          co_return Failure(ClientCoreError::of(ClientCoreError::Kind::KeyDerivationFailure));
        fresh.emplace(std::move(*derived));
      } else {
        fresh.emplace(ClientKeys::generate_new(*rng_));
      }
      auto stored = co_await store_client_keys(std::move(*fresh), client_store_.key_store);
      if (!stored)
        co_return Failure(std::move(stored.error()));
    }
  }
  auto initialised = co_await init::setup_gateway(std::move(gateway_setup_), client_store_.key_store,
                                                  client_store_.gateway_details_store,
                                                  gateway_client_config_);
  if (!initialised)
    co_return Failure(std::move(initialised.error()));
  init::InitialisationResult init_result = std::move(*initialised);

  // This consumes `client_store_`, so it has to follow the last use of the key store and the
  // gateway details store. The credential and reply stores are taken from the result further down.
  RuntimeStores stores = std::move(client_store_).into_runtime_stores();

  // All these channels exist before the first task because their two ends go to tasks started at
  // different points. The packet router, for instance, gets `mixnet_tx` before the received buffer
  // takes `mixnet_rx`, and the unbounded queue holds whatever arrives in between.
  auto [mixnet_tx, mixnet_rx] = runtime::unbounded_channel<std::vector<common::Bytes>>();
  auto [buffer_request_tx, buffer_request_rx] = runtime::unbounded_channel<ReceivedBufferMessage>();
  // Statistics control gets a copy of `input_tx` and the returned client input gets the original,
  // so reports and user messages share the single slot.
  auto [input_tx, input_rx] = runtime::bounded_channel<InputMessage>(kInputCapacity);
  auto [event_tx, event_rx] = runtime::unbounded_channel<MixnetClientEvent>();
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<std::vector<common::Bytes>>();

  // One accessor serves the refresher, the real traffic controller, the cover stream and the
  // returned client state.
  topology_control::TopologyAccessor topology_accessor(
      config_.debug.topology.allow_any_egress_role);

  // `spawned_on` is filled before the first spawn below. From here on every failing return leaves
  // `start_base` a tracker to cancel.
  if (shutdown_tracker_) {
    spawned_on = *shutdown_tracker_;
  } else {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto created = task::create_sdk_shutdown_tracker(ex);
    if (!created)
      co_return Failure(ClientCoreError::task_registry_access(std::move(created.error())));
    spawned_on = std::move(*created);
  }
  const task::ShutdownTracker tracker = *spawned_on;

  // `event_tx_` is empty when the caller asked for no events. The receiving end is handed over
  // here, ahead of the mix traffic controller that takes the sending end.
  start_event_control(std::move(event_tx_), std::move(event_rx), tracker);

  // The sender is shared by the received buffer, the real traffic controller and the returned
  // client state, while the receiver goes to the real traffic controller alone.
  auto [reply_controller_sender, reply_controller_receiver] = new_control_channels();

  // The address and the three keys are read out now because `init_result` is moved into the
  // transceiver setup later.
  const packets::Recipient address = init_result.client_address();
  auto ack_key = init_result.client_keys.ack_key();
  auto encryption_keys = init_result.client_keys.encryption_keypair();
  auto identity_keys = init_result.client_keys.identity_keypair();

  const std::vector<directory_api::Url> endpoints = config_.get_zel_api_endpoints();
  auto directory = construct_zel_api_client(endpoints, zel_api_urls_, user_agent_, *rng_);
  if (!directory)
    co_return Failure(std::move(directory.error()));

  // No retry: without the schedule no reply key or packet can be dated.
  std::optional<topology::KeyRotationConfig> key_rotation;
  {
    // The client is queried here while this function still owns it, since the topology provider
    // setup below takes it over.
    auto info = co_await directory_api::zel_api::get_key_rotation_info(*directory);
    if (!info)
      co_return Failure(ClientCoreError::from(std::move(info.error())));
    // A reply can arrive intact and still hold details that make no valid schedule. That is
    // reported as an inconsistent response, together with the URL that gave it.
    auto rotation = topology::KeyRotationConfig::from_details(info->details);
    if (!rotation)
      co_return Failure(ClientCoreError::from(directory_api::HttpClientError::
                                                  internal_response_inconsistency(
                                                      directory->current_url().as_str(),
                                                      std::move(rotation.error()))));
    key_rotation.emplace(std::move(*rotation));
  }

  auto provider = topology_control::setup_topology_provider(
      std::move(custom_topology_provider_), config_.debug.topology, endpoints,
      std::move(*directory));

  // The client's statistics id is generated from its public identity key. The reporter is created
  // this early because the transceiver, the received buffer and both traffic tasks take it as an
  // argument.
  statistics::ClientStatsSender stats_reporter = statistics::start_statistics_control(
      config_.debug.stats_reporting, user_agent_,
      statistics::generate_client_stats_id(identity_keys->public_key()), input_tx, tracker,
      *clock_);

  // This precedes the transceiver setup, which needs the ticket provider. The custom provider is
  // passed along with the chain query client, and the choice is made inside the call.
  auto ticket_provider = start_bandwidth_controller(
      std::move(custom_bandwidth_provider_), std::move(chain_query_client_),
      std::move(stores.credential_store), tracker, *clock_, rng_);

  {
    // Awaited to its end before the gateway link is set up, so a start without a usable topology
    // fails here. The two wait flags are handed on to this step.
    auto refresher = topology_control::start_topology_refresher(
        std::move(provider), config_.debug.topology, topology_accessor, address.gateway(),
        gateway_wait_enabled_, network_wait_enabled_, tracker, *clock_);
    auto refreshed = co_await std::move(refresher);
    if (!refreshed)
      co_return Failure(std::move(refreshed.error()));
  }

  std::optional<std::int32_t> gateway_ws_fd;
  std::unique_ptr<ClientGatewayTransceiver> transceiver;
  {
    // The router gets separate senders for acknowledgements and mixnet messages. Their receivers
    // go to the real traffic controller and the received buffer.
    gateway_client::PacketRouter packet_router(ack_tx, mixnet_tx,
                                               tracker.clone_shutdown_token());
    auto setting_up = setup_gateway_transceiver(
        std::move(custom_gateway_transceiver_), config_, std::move(init_result), ticket_provider,
        std::move(packet_router), stats_reporter, connection_fd_callback_, tracker,
        gateway_client_config_);
    auto set_up = co_await std::move(setting_up);
    if (!set_up)
      co_return Failure(std::move(set_up.error()));
    transceiver = std::move(*set_up);
    // Read now because the transceiver is moved into the mix traffic controller below. The value
    // stays empty if the transceiver has no descriptor to give.
    gateway_ws_fd = transceiver->ws_fd();
  }

  std::optional<storage::CombinedReplyStorage> reply_storage;
  {
    // Loading needs the key rotation schedule, which is why the directory query comes first.
    // `key_rotation` is certain to hold a value by this point.
    auto loading = setup_persistent_reply_storage(std::move(stores.reply_store), *key_rotation,
                                                  tracker, *clock_);
    auto loaded = co_await std::move(loading);
    if (!loaded)
      co_return Failure(std::move(loaded.error()));
    reply_storage.emplace(std::move(*loaded));
  }

  // Takes the key storage out of the same `reply_storage` that the real traffic controller
  // receives below, so the storage has to be loaded before either starts.
  received_buffer::start_received_messages_buffer_controller(
      encryption_keys, std::move(buffer_request_rx), std::move(mixnet_rx),
      reply_storage->key_storage(), reply_controller_sender, stats_reporter, tracker, {}, *clock_);

  // On the link's thread, with the out-queue's ticks and the gateway socket.
  auto [mix_tx, client_request_tx] = start_mix_traffic_controller<GatewayClientLink>(
      std::move(transceiver), tracker.on(*gateway_client_config_.link_executor),
      EventSender(std::move(event_tx)));

  auto [connection_command_tx, connection_command_rx] =
      runtime::unbounded_channel<ConnectionCommand>();
  // Passed to the real traffic controller and also returned in `ClientState`, for use by the
  // holder of the client.
  task::LaneQueueLengths lane_queue_lengths;

  start_real_traffic_controller(
      RealMessagesConfig{
          .traffic = config_.debug.traffic,
          .cover_traffic = config_.debug.cover_traffic,
          .reply_surbs = config_.debug.reply_surbs,
          .acknowledgements = config_.debug.acknowledgements,
          .ack_key = ack_key,
          .self_address = address,
      },
      *key_rotation,
      RealTrafficInputs{
          .ack_receiver = std::move(ack_rx),
          .input_receiver = std::move(input_rx),
          .mix_sender = mix_tx,
          .topology_access = topology_accessor,
          .reply_storage = *reply_storage,
          .reply_controller_sender = reply_controller_sender,
          .reply_controller_receiver = std::move(reply_controller_receiver),
          .lane_queue_lengths = lane_queue_lengths,
          .client_connection_rx = std::move(connection_command_rx),
          .stats_tx = stats_reporter,
      },
      tracker, *clock_, *rng_, *gateway_client_config_.link_executor);

  // `mix_tx` was copied into the real traffic inputs, so this is the last use of the local sender.
  // Both branches move it away, and no spare sender stays open in this frame.
  if (!config_.debug.cover_traffic.disable_loop_cover_stream) {
    cover_traffic_stream::start_cover_traffic_stream(
        config_.debug, ack_key, address, topology_accessor, std::move(mix_tx), stats_reporter,
        tracker, *clock_, *rng_, *gateway_client_config_.link_executor);
  } else {
    // The out-queue stays the only packet-batch sender.
    auto released = std::move(mix_tx);
  }

  log::debug("[client_core] Core client startup finished!");
  log::debug("[client_core] The address of this client is: {}", address.to_string());

  // On success nothing is cancelled. The caller receives the tracker and the remaining channel
  // ends, and from then on stopping the tasks is up to the caller.
  co_return BaseClient{
      .address = address,
      .identity_keys = std::move(identity_keys),
      .client_input = ClientInputStatus<GatewayClientLink>(ClientInput<GatewayClientLink>{
          .connection_command_sender = std::move(connection_command_tx),
          .input_sender = std::move(input_tx),
          .client_request_sender = std::move(client_request_tx),
      }),
      .client_output = ClientOutputStatus(ClientOutput{
          .received_buffer_request_sender = std::move(buffer_request_tx),
      }),
      .client_state =
          ClientState{
              .shared_lane_queue_lengths = std::move(lane_queue_lengths),
              .reply_controller_sender = std::move(reply_controller_sender),
              .topology_accessor = std::move(topology_accessor),
              .gateway_ws_fd = gateway_ws_fd,
          },
      .stats_reporter = std::move(stats_reporter),
      .shutdown_tracker = tracker,
      .forget_me = config_.debug.forget_me,
      .remember_me = config_.debug.remember_me,
  };
}

}  // namespace tolvenmark::mixnet::client_core::base_client
