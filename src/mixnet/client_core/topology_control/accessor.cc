// The shared topology accessor and its read permit.
#include "mixnet/client_core/topology_control/accessor.h"

namespace tolvenmark::mixnet::client_core::topology_control {

namespace asio = boost::asio;

// Gives tasks access to one route provider behind an async read-write lock. Updates swap or clear
// the topology under the write lock and count the change, while readers hold a permit that owns a
// read guard. The rotation id and metadata lookups go through current_route_provider and so give
// none for an empty topology. The pointer returned by the validity check is borrowed from the
// permit and must not outlive it.
std::expected<const ZelRouteProvider*, ZelTopologyError>
TopologyReadPermit::try_get_valid_topology_ref(const packets::Recipient& own_address,
                                               const packets::Recipient* destination) const {
  const ZelRouteProvider& provider = *guard_;
  // Checked first, so an empty topology is reported as such and not as a routing failure.
  if (auto r = provider.topology().ensure_not_empty(); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = provider.topology().ensure_minimally_routable(); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = provider.egress_by_identity(own_address.gateway()); !r)
    return std::unexpected(std::move(r.error()));
  if (destination) {
    if (auto r = provider.egress_by_identity(destination->gateway()); !r)
      return std::unexpected(std::move(r.error()));
  }
  return &provider;
}

asio::awaitable<void> TopologyAccessor::update_global_topology(
    std::optional<ZelTopology> topology) const {
  auto guard = co_await inner_->write();
  if (topology)
    guard->update(std::move(*topology));
  else
    guard->clear_topology();
  // Counted while the write guard is still held, so the next reader to get the lock sees the new
  // count.
  updates_->fetch_add(1, std::memory_order_acq_rel);
}

asio::awaitable<TopologyReadPermit> TopologyAccessor::get_read_permit() const {
  auto guard = co_await inner_->read();
  // Sharing ownership of the lock lets a permit outlive the accessor it came from.
  co_return TopologyReadPermit(inner_, std::move(guard));
}

asio::awaitable<std::optional<TopologyReadPermit>> TopologyAccessor::current_route_provider()
    const {
  auto permit = co_await get_read_permit();
  if (permit->topology().is_empty())
    co_return std::nullopt;
  co_return std::optional<TopologyReadPermit>(std::move(permit));
}

asio::awaitable<std::optional<std::uint32_t>> TopologyAccessor::current_key_rotation_id() const {
  auto permit = co_await current_route_provider();
  if (!permit)
    co_return std::nullopt;
  // Copied out before the permit is dropped, so an update may already have replaced it when the
  // caller looks.
  co_return (*permit)->topology().metadata().rotation_id;
}

asio::awaitable<std::optional<ZelTopologyMetadata>> TopologyAccessor::current_metadata() const {
  auto permit = co_await current_route_provider();
  if (!permit)
    co_return std::nullopt;
  // One call yields fields from a single topology; separate lookups could straddle an update.
  co_return (*permit)->topology().metadata();
}

}  // namespace tolvenmark::mixnet::client_core::topology_control
