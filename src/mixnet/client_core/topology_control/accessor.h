// The one topology every task of a client reads: a route provider behind a
// fair async read-write lock, and the read permit that checks, before packets
// are built, that the topology can carry them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "mixnet/packets/recipient.h"
#include "mixnet/topology/topology.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::client_core::topology_control {

using topology::ZelRouteProvider;
using topology::ZelTopology;
using topology::ZelTopologyError;
using topology::ZelTopologyMetadata;

namespace detail {
using TopologyLock = runtime::RwLock<ZelRouteProvider>;
}

// A held read lock: the topology cannot be replaced while it lives.
class TopologyReadPermit {
 public:
  TopologyReadPermit(std::shared_ptr<detail::TopologyLock> lock,
                     runtime::ReadGuard<ZelRouteProvider> guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}

  const ZelRouteProvider& operator*() const { return *guard_; }
  const ZelRouteProvider* operator->() const { return &*guard_; }

  // Not empty, minimally routable, our own gateway and (when given) the
  // destination's gateway usable as egresses; the first failure otherwise.
  std::expected<const ZelRouteProvider*, ZelTopologyError> try_get_valid_topology_ref(
      const packets::Recipient& own_address,
      const packets::Recipient* destination = nullptr) const;

 private:
  std::shared_ptr<detail::TopologyLock> lock_;  // outlives the guard
  runtime::ReadGuard<ZelRouteProvider> guard_;
};

// Copies share one topology.
class TopologyAccessor {
 public:
  explicit TopologyAccessor(bool allow_any_egress_role)
      : inner_(std::make_shared<detail::TopologyLock>(
            ZelRouteProvider::new_empty(allow_any_egress_role))) {}

  // Installs the topology, or empties the provider without one; waits for
  // every permit in use to be dropped.
  boost::asio::awaitable<void> update_global_topology(std::optional<ZelTopology> topology) const;

  boost::asio::awaitable<TopologyReadPermit> get_read_permit() const;
  // None (the lock let go at once) while the topology is empty.
  boost::asio::awaitable<std::optional<TopologyReadPermit>> current_route_provider() const;
  boost::asio::awaitable<std::optional<std::uint32_t>> current_key_rotation_id() const;
  boost::asio::awaitable<std::optional<ZelTopologyMetadata>> current_metadata() const;
  // How often the topology was installed or emptied: what was built from it
  // earlier may name nodes or keys it no longer has.
  std::uint64_t updates() const { return updates_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::TopologyLock> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> updates_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tolvenmark::mixnet::client_core::topology_control
