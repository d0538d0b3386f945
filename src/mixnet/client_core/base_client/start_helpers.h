// Small start-up pieces of a client core: the event-control task and the
// reply storage with its flush-on-shutdown task.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "crypto/rng.h"
#include "mixnet/bandwidth/orud.h"
#include "mixnet/bandwidth/requests.h"
#include "mixnet/client_core/client_io.h"
#include "mixnet/credential_storage/ephemeral_storage.h"
#include "mixnet/client_core/error.h"
#include "mixnet/storage/backend.h"
#include "mixnet/storage/reply_storage.h"
#include "mixnet/task/shutdown.h"
#include "mixnet/topology/key_rotation.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace asio = boost::asio;

// Spawns "EventControl": forwards each core event to `event_tx`, or drops it
// when there is none; ends on the token or when the channel closes.
void start_event_control(std::optional<EventSender> event_tx,
                         runtime::Receiver<MixnetClientEvent> events,
                         const task::ShutdownTracker& shutdown_tracker);

// The custom provider when one is given (the chain client and the credential
// store are then released); else spawns "BandwidthController" over the
// credential store, with a signer-data fetcher over the chain client when there
// is one, and returns its request sender. `clock` and `rng` (none: the calling
// thread's generator) must outlive the controller.
std::shared_ptr<const bandwidth::BandwidthTicketProvider> start_bandwidth_controller(
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> custom_provider,
    std::shared_ptr<const bandwidth::orud::OrudClient> chain_query_client,
    credential_storage::EphemeralStorage credential_store,
    const task::ShutdownTracker& shutdown_tracker,
    runtime::Clock& clock = runtime::Clock::system(),
    crypto::Rng* rng = nullptr);

// The oldest reply data worth loading: one epoch before the rotation the
// calendar says is current.
runtime::UtcTime reply_storage_cutoff(const topology::KeyRotationConfig& rotation,
                                      runtime::UtcTime now);

// Loads the reply storage and spawns "PersistentReplyStorage::flush_on_shutdown".
template <storage::ReplyStorageBackend B>
asio::awaitable<std::expected<storage::CombinedReplyStorage, ClientCoreError>>
setup_persistent_reply_storage(B backend,
                               topology::KeyRotationConfig rotation,
                               task::ShutdownTracker shutdown_tracker,
                               const runtime::Clock& clock = runtime::Clock::system()) {
  common::log::trace("[client_core] Setup persistent reply storage");
  auto loaded = co_await backend.load_surb_storage(reply_storage_cutoff(rotation, clock.utc_now()));
  if (!loaded)
    co_return std::unexpected(ClientCoreError::surb_storage_error(BoxedError::from(loaded.error())));
  storage::CombinedReplyStorage reply_storage = std::move(*loaded);
  storage::PersistentReplyStorage<B> persistent(std::move(backend));
  shutdown_tracker.try_spawn_named(
      storage::PersistentReplyStorage<B>::flush_on_shutdown(
          std::move(persistent), reply_storage, shutdown_tracker.clone_shutdown_token()),
      "PersistentReplyStorage::flush_on_shutdown");
  co_return reply_storage;
}

}  // namespace tolvenmark::mixnet::client_core::base_client
