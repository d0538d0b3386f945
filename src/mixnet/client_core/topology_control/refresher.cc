// The topology refresh step, its task and the start-up sequence.
#include "mixnet/client_core/topology_control/refresher.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "mixnet/client_core/duration_debug.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::client_core::topology_control {

namespace asio = boost::asio;
using Kind = ZelTopologyError::Kind;

// A failed step is not reported to the caller: it shows in the log, in the counter and in the
// shared topology. The start-up waits call this too, so their failures count towards the same
// limit.
asio::awaitable<void> TopologyRefresher::try_refresh() {
  common::log::trace("[topology] Refreshing the topology");
  auto topology = co_await provider_->get_new_topology();
  if (topology) {
    consecutive_failures_ = 0;
    co_await accessor_.update_global_topology(std::move(topology));
    co_return;
  }
  common::log::warn("[topology] failed to obtain new network topology");
  // Ten failures take the counter from 0 to 10. The eleventh finds 10, fails this test and
  // installs an empty topology below. The counter is not raised there, so later failures take the
  // same path until a success resets it.
  if (consecutive_failures_ < kFailuresKept) {
    common::log::warn(
        "[topology] we're going to keep on using the old topology for this iteration");
    ++consecutive_failures_;
    co_return;
  }
  co_await accessor_.update_global_topology(std::nullopt);
}

asio::awaitable<void> TopologyRefresher::run() {
  common::log::debug("[topology] Started TopologyRefresher with graceful shutdown support");
  // Missed ticks come back to back, so the steps catch up with the beat.
  runtime::Interval interval(*clock_, refresh_interval_, runtime::MissedTickBehavior::kBurst);
  // The first tick is immediate; start-up has just fetched.
  co_await interval.tick();
  for (;;) {
    // With a 60 s interval, a refresh that starts at 60 s and ends at 190 s finds the ticks of 120
    // s and 180 s overdue. Both fire at once, and if those refreshes are quick the next wait lasts
    // until 240 s.
    co_await interval.tick();
    co_await try_refresh();
  }
}

asio::awaitable<std::expected<void, ZelTopologyError>>
TopologyRefresher::ensure_topology_is_routable() const {
  // The permit lives until the function returns, so the topology is read under it for the whole
  // check.
  auto permit = co_await accessor_.get_read_permit();
  co_return permit->topology().ensure_minimally_routable();
}

asio::awaitable<std::expected<void, ZelTopologyError>>
TopologyRefresher::ensure_contains_routable_egress(
    const packets::ed25519::PublicKey& gateway) const {
  auto permit = co_await accessor_.get_read_permit();
  // An empty topology gets an error of its own, so the caller can tell it from a topology that
  // merely lacks this gateway.
  if (permit->topology().is_empty())
    co_return std::unexpected(ZelTopologyError::of(Kind::EmptyNetworkTopology));
  auto egress = permit->egress_by_identity(gateway);
  if (!egress)
    co_return std::unexpected(std::move(egress.error()));
  co_return std::expected<void, ZelTopologyError>{};
}

// The step runs as a task of its own so that the deadline can abort it without ending this
// coroutine. There are three ways out: true when the step won, false when the deadline did, and an
// exception when the caller was cancelled. False does not prove that nothing was installed,
// because a step that was also ready can lose the draw.
asio::awaitable<bool> TopologyRefresher::refresh_before(runtime::Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  runtime::JoinHandle step = runtime::spawn(ex, try_refresh());
  bool finished = false;
  bool cancelled = false;
  try {
    // Random order: when both are ready, either may win.
    auto r = co_await runtime::select_random(step.join_event(),
                                             runtime::sleep_until_event(*clock_, deadline));
    finished = r.index() == 0;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      throw;
    // Only noted here, because C++ allows no co_await inside a handler and the step still has to
    // be joined.
    cancelled = true;
  }
  if (!finished) {
    // The step uses this refresher: let it unwind before going on.
    step.abort();
    // Once this coroutine has been cancelled, its next co_await would throw again at once.
    // Clearing the state lets the join below wait for the step.
    if (cancelled)
      co_await asio::this_coro::reset_cancellation_state();
    co_await step.join();
    // The reset above wiped out the cancellation, so it is raised again here; otherwise the caller
    // would take it for a passed deadline.
    if (cancelled)
      throw boost::system::system_error(asio::error::operation_aborted, "refresh_before");
  }
  co_return finished;
}

asio::awaitable<std::expected<void, ZelTopologyError>> TopologyRefresher::wait_for_initial_network(
    runtime::Duration limit) {
  common::log::info("[topology] going to wait for at most {} for initial network to become online",
                    duration_debug(limit));
  // The deadline is set once, so pauses count against the limit. With quick steps, a 60 s interval
  // and a limit of 150 s, steps start at 0, 60 and 120 s, and the round at 180 s finds the
  // deadline passed.
  const runtime::Instant deadline = clock_->now() + limit;
  for (;;) {
    if (!co_await refresh_before(deadline))
      co_return std::unexpected(ZelTopologyError::of(Kind::TimedOutWaitingForTopology));
    // The check reads the shared topology, not the outcome of the step, so a failed refresh does
    // not end the wait.
    auto routable = co_await ensure_topology_is_routable();
    if (routable)
      co_return routable;
    common::log::info("[topology] network is still not routable...: {}",
                      routable.error().message());
    co_await runtime::sleep(*clock_, refresh_interval_);
  }
}

asio::awaitable<std::expected<void, ZelTopologyError>> TopologyRefresher::wait_for_gateway(
    const packets::ed25519::PublicKey& gateway,
    runtime::Duration limit) {
  // Encoded once, for the log lines and the timeout error. The key itself stays a reference across
  // the suspensions, so the caller must keep it alive until the wait ends.
  const std::string identity = gateway.to_base58_string();
  common::log::info("[topology] going to wait for at most {} for gateway '{}' to come online",
                    duration_debug(limit), identity);
  const runtime::Instant deadline = clock_->now() + limit;
  for (;;) {
    if (!co_await refresh_before(deadline))
      co_return std::unexpected(
          ZelTopologyError::with_identity(Kind::TimedOutWaitingForGateway, identity));
    auto usable = co_await ensure_contains_routable_egress(gateway);
    if (usable)
      co_return usable;
    common::log::info("[topology] gateway '{}' is still not online...", identity);
    co_await runtime::sleep(*clock_, refresh_interval_);
  }
}

std::unique_ptr<TopologyProvider> setup_topology_provider(
    std::unique_ptr<TopologyProvider> custom_provider,
    const sdk::Topology& config,
    std::vector<directory_api::Url> urls,
    directory_api::Client client) {
  // A custom provider takes over completely: config, urls and client are then left unused.
  if (custom_provider)
    return custom_provider;
  return ZelApiTopologyProvider::create(config, std::move(urls), std::move(client));
}

namespace {

// The shared pointer is held by value in this coroutine's frame and keeps the refresher alive
// while run, which has nothing but its this pointer, is suspended.
asio::awaitable<void> run_refresher(std::shared_ptr<TopologyRefresher> refresher) {
  co_await refresher->run();
}

}  // namespace

asio::awaitable<std::expected<void, ClientCoreError>> start_topology_refresher(
    std::unique_ptr<TopologyProvider> provider,
    const sdk::Topology& config,
    TopologyAccessor accessor,
    packets::ed25519::PublicKey own_gateway,
    bool gateway_wait_enabled,
    bool network_wait_enabled,
    task::ShutdownTracker shutdown_tracker,
    runtime::Clock& clock) {
  // The refresher keeps a pointer to the clock, so the clock has to outlive the spawned task and
  // not just this call.
  auto refresher = std::make_shared<TopologyRefresher>(std::move(provider), std::move(accessor),
                                                       config.refresh_interval, clock);
  if (config.refresher_disabled)
    common::log::info("[topology] The background topology refresher is not going to be started");

  common::log::info("[topology] Obtaining initial network topology");
  // A failure here does not stop the start-up by itself; the checks below judge whatever the
  // shared topology then holds. This fetch also happens when the background task is disabled.
  co_await refresher->try_refresh();

  auto fail = [](ZelTopologyError e) {
    return std::unexpected(ClientCoreError::insufficient_network_topology(std::move(e)));
  };

  // The wait is entered only if the first fetch left the network unroutable. Without the flag, the
  // same condition fails at the later check instead, with no wait.
  if (network_wait_enabled && !co_await refresher->ensure_topology_is_routable()) {
    auto waited = co_await refresher->wait_for_initial_network(config.network_wait_limit);
    if (!waited) {
      common::log::error(
          "[topology] the network did not come become online within the specified timeout: {}",
          waited.error().message());
      co_return fail(std::move(waited.error()));
    }
  }
  if (gateway_wait_enabled && !co_await refresher->ensure_contains_routable_egress(own_gateway)) {
    auto waited = co_await refresher->wait_for_gateway(own_gateway, config.gateway_wait_limit);
    if (!waited) {
      common::log::error(
          "[topology] the gateway did not come back online within the specified timeout: {}",
          waited.error().message());
      co_return fail(std::move(waited.error()));
    }
  }
  // Needed even after a successful wait: either wait may be switched off, and the refreshes made
  // while waiting for the gateway can have replaced the topology that passed before.
  if (auto routable = co_await refresher->ensure_topology_is_routable(); !routable) {
    common::log::error(
        "[topology] The current network topology seem to be insufficient to route any packets "
        "through - check if enough nodes and a gateway are online - source: {}",
        routable.error().message());
    co_return fail(std::move(routable.error()));
  }
  if (auto egress = co_await refresher->ensure_contains_routable_egress(own_gateway); !egress) {
    common::log::error(
        "[topology] the gateway we're supposedly connected to does not exist. We'll not be able "
        "to send any packets to ourselves: {}",
        egress.error().message());
    co_return fail(std::move(egress.error()));
  }

  if (!config.refresher_disabled) {
    common::log::info("[topology] Starting topology refresher...");
    // The last reference moves into the task, which then owns the refresher. If the task is
    // disabled, the refresher is destroyed when this function returns.
    shutdown_tracker.try_spawn_named_with_shutdown(run_refresher(std::move(refresher)),
                                                   "TopologyRefresher");
  }
  co_return std::expected<void, ClientCoreError>{};
}

}  // namespace tolvenmark::mixnet::client_core::topology_control
