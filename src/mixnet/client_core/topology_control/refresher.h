// Keeping the shared topology fresh: one refresh step, the periodic
// "TopologyRefresher" task, the bounded start-up waits, and the start-up
// sequence that picks the provider, fetches once, checks and spawns the task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <vector>

#include "mixnet/client_core/error.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/client_core/topology_control/provider.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/task/shutdown.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::topology_control {

class TopologyRefresher {
 public:
  // Ten failed steps in a row keep the installed topology; from the eleventh
  // on each failed step empties it.
  static constexpr std::size_t kFailuresKept = 10;

  TopologyRefresher(std::unique_ptr<TopologyProvider> provider,
                    TopologyAccessor accessor,
                    runtime::Duration refresh_interval,
                    runtime::Clock& clock = runtime::Clock::system())
      : provider_(std::move(provider)),
        accessor_(std::move(accessor)),
        refresh_interval_(refresh_interval),
        clock_(&clock) {}

  boost::asio::awaitable<void> try_refresh();
  // The task body: a refresh every interval on a fixed beat, the first one
  // interval after the start. Runs until it is dropped.
  boost::asio::awaitable<void> run();

  boost::asio::awaitable<std::expected<void, ZelTopologyError>> ensure_topology_is_routable() const;
  boost::asio::awaitable<std::expected<void, ZelTopologyError>> ensure_contains_routable_egress(
      const packets::ed25519::PublicKey& gateway) const;

  // Refresh steps raced against one deadline, with a pause of one interval
  // after each step that left the wanted state missing.
  boost::asio::awaitable<std::expected<void, ZelTopologyError>> wait_for_initial_network(
      runtime::Duration limit);
  boost::asio::awaitable<std::expected<void, ZelTopologyError>> wait_for_gateway(
      const packets::ed25519::PublicKey& gateway,
      runtime::Duration limit);

  std::size_t consecutive_failures() const { return consecutive_failures_; }
  runtime::Duration refresh_interval() const { return refresh_interval_; }

 private:
  // One refresh step unless the deadline comes first; false on the deadline
  // (the step is then abandoned and has unwound).
  boost::asio::awaitable<bool> refresh_before(runtime::Instant deadline);

  std::unique_ptr<TopologyProvider> provider_;
  TopologyAccessor accessor_;
  runtime::Duration refresh_interval_;
  runtime::Clock* clock_;
  std::size_t consecutive_failures_ = 0;
};

// The custom provider when there is one; else the directory provider over the
// URLs and the client.
std::unique_ptr<TopologyProvider> setup_topology_provider(
    std::unique_ptr<TopologyProvider> custom_provider,
    const sdk::Topology& config,
    std::vector<directory_api::Url> urls,
    directory_api::Client client);

// The first fetch, the optional waits, the checks, then the refresher task
// (unless disabled). Fails with InsufficientNetworkTopology.
boost::asio::awaitable<std::expected<void, ClientCoreError>> start_topology_refresher(
    std::unique_ptr<TopologyProvider> provider,
    const sdk::Topology& config,
    TopologyAccessor accessor,
    packets::ed25519::PublicKey own_gateway,
    bool gateway_wait_enabled,
    bool network_wait_enabled,
    task::ShutdownTracker shutdown_tracker,
    runtime::Clock& clock = runtime::Clock::system());

}  // namespace tolvenmark::mixnet::client_core::topology_control
