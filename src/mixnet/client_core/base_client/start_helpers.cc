// The event-control task and the reply-storage cutoff.
#include "mixnet/client_core/base_client/start_helpers.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "common/log.h"
#include "mixnet/bandwidth/controller.h"
#include "mixnet/bandwidth/global_data_fetcher.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core::base_client {

namespace log = common::log;

namespace {

// Covers three separate needs of a starting client: relaying core events, providing bandwidth
// tickets and dating the oldest useful reply data. The event loop and the bandwidth controller run
// as tasks on the shutdown tracker, each with its own clone of the token. The ticket provider
// handed back is either the caller's own or a request sender to the spawned controller. The cutoff
// is plain arithmetic on the key rotation calendar and touches no shared state.
asio::awaitable<void> run_event_control(std::optional<EventSender> event_tx,
                                        runtime::Receiver<MixnetClientEvent> events,
                                        task::ShutdownToken shutdown) {
  for (;;) {
    // The token is listed first, so with a biased select it wins when both are ready, and events
    // still queued at shutdown are not forwarded.
    auto ready = co_await runtime::select_biased(shutdown.cancelled_event(), events.recv_event());
    if (ready.index() == 0)
      break;
    auto& event = std::get<1>(ready);
    if (!event)
      break;
    // Receiving goes on even without an event_tx, so unwanted events do not pile up in the
    // channel.
    if (event_tx)
      event_tx->send(*event);
  }
  log::debug("[client_core] EventControl: Exiting");
}

}  // namespace

void start_event_control(std::optional<EventSender> event_tx,
                         runtime::Receiver<MixnetClientEvent> events,
                         const task::ShutdownTracker& shutdown_tracker) {
  shutdown_tracker.try_spawn_named(
      run_event_control(std::move(event_tx), std::move(events),
                        shutdown_tracker.clone_shutdown_token()),
      "EventControl");
}

std::shared_ptr<const bandwidth::BandwidthTicketProvider> start_bandwidth_controller(
    std::shared_ptr<const bandwidth::BandwidthTicketProvider> custom_provider,
    std::shared_ptr<const bandwidth::orud::OrudClient> chain_query_client,
    credential_storage::EphemeralStorage credential_store,
    const task::ShutdownTracker& shutdown_tracker,
    runtime::Clock& clock,
    crypto::Rng* rng) {
  if (custom_provider)
    return custom_provider;
  // Both the store and the chain client are captured by reference and moved from inside, so this
  // lambda can be called only once.
  auto make_controller = [&]() {
    bandwidth::BandwidthController controller(std::move(credential_store), clock);
    if (!chain_query_client)
      return controller;
    return std::move(controller).with_credential_public_data_fetcher(
        std::make_shared<const bandwidth::OrudGlobalDataFetcher>(std::move(chain_query_client),
                                                                 clock, rng));
  };
  bandwidth::BandwidthController controller = make_controller();
  // The sender has to be taken now, because the controller is moved into its task by the next
  // statement.
  auto provider =
      std::make_shared<const bandwidth::BandwidthControllerRequestSender>(controller.request_sender());
  shutdown_tracker.try_spawn_named(
      bandwidth::BandwidthController::run(std::move(controller),
                                          shutdown_tracker.clone_shutdown_token()),
      "BandwidthController");
  return provider;
}

runtime::UtcTime reply_storage_cutoff(const topology::KeyRotationConfig& rotation,
                                      runtime::UtcTime now) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const topology::UtcInstant start =
      topology::to_instant(rotation.expected_current_key_rotation_start(now));
  const auto& epoch = rotation.epoch_duration();
  // Whole seconds first, so a far schedule cannot overflow the nanosecond clock;
  // the result is clamped to what the clock can hold.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // 128 bits keep the difference of two 64-bit second counts from overflowing before it is
  // clamped.
  __int128 secs = static_cast<__int128>(start.secs) - static_cast<__int128>(epoch.secs);
  std::int64_t nanos = static_cast<std::int64_t>(start.nanos) - epoch.nanos;
  // Borrows one second when the fraction goes negative. A start of 1000 s and 200,000,000 ns less
  // an epoch of 300 s and 500,000,000 ns gives 700 s and -300,000,000 ns, which becomes 699 s and
  // 700,000,000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // kLimit works out at 9,223,372,035 s, one less than the whole seconds that fit in 64-bit
  // nanoseconds. That spare second leaves room for the fraction added below, even when the seconds
  // were clamped.
  if (secs > kLimit)
    secs = kLimit;
  if (secs < -kLimit)
    secs = -kLimit;
  return runtime::UtcTime(std::chrono::duration_cast<runtime::UtcTime::duration>(
      seconds(static_cast<std::int64_t>(secs)) + nanoseconds(nanos)));
}

}  // namespace tolvenmark::mixnet::client_core::base_client
