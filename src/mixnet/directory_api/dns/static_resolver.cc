// The built-in address table and the cache of answers taken from it.
#include <map>
#include <mutex>

#include "common/log.h"
#include "mixnet/directory_api/dns/dns.h"

namespace tolvenmark::mixnet::directory_api::dns {

namespace log = common::log;

namespace {

// Answers host names from a fixed table and remembers which names it was asked for. A hit in
// resolve copies the addresses into a cache with an expiry time, and pre_resolve reads just that
// cache, so it finds nothing until resolve has succeeded for the name. Copies of a resolver share
// one state, guarded by a mutex for each map.
struct Entry {
  std::vector<IpAddress> addrs;
  runtime::Instant expires_at;
};

}  // namespace

struct StaticResolver::State {
  explicit State(runtime::Clock& c) : clock(&c) {}
  // Not owned; the clock must outlive the state and its copies.
  runtime::Clock* clock;
  // Locked in this order when both are needed; never held across a suspension.
  std::mutex table_mutex;
  std::map<std::string, std::vector<IpAddress>, std::less<>> fallback_table;
  std::mutex cache_mutex;
  std::map<std::string, Entry, std::less<>> answer_cache;  // records are overwritten, never removed
  runtime::Duration ttl = kTtl;
};

StaticResolver::StaticResolver(runtime::Clock& clock) : state_(std::make_shared<State>(clock)) {}

// Callable on a temporary, to chain after the constructor. A host listed twice keeps its last
// addresses.
StaticResolver StaticResolver::with_fallback(const StaticTable& table) && {
  {
    std::lock_guard lock(state_->table_mutex);
    for (const StaticEntry& e : table)
      state_->fallback_table[e.host] = e.addrs;
  }
  return std::move(*this);
}

std::optional<std::vector<IpAddress>> StaticResolver::pre_resolve(std::string_view name) const {
  std::lock_guard lock(state_->cache_mutex);
  auto it = state_->answer_cache.find(name);
  // A record is already expired at the exact moment of expires_at. It stays in the map until
  // resolve overwrites it.
  if (it == state_->answer_cache.end() || state_->clock->now() >= it->second.expires_at)
    return std::nullopt;
  log::debug("[dns] pre-resolve lookup hit for \"{}\" in static table resolver", name);
  return it->second.addrs;
}

std::expected<std::vector<IpAddress>, ResolveError> StaticResolver::resolve(
    std::string_view name) const {
  log::debug("[dns] looking up \"{}\" in static resolver", name);
  std::lock_guard table_lock(state_->table_mutex);
  std::lock_guard cache_lock(state_->cache_mutex);
  // Names match exactly, including letter case and a trailing dot.
  auto it = state_->fallback_table.find(name);
  if (it == state_->fallback_table.end())
    return std::unexpected(ResolveError::static_lookup_miss());
  log::debug("[dns] lookup hit for \"{}\" in static table resolver", name);
  // A repeated hit replaces the record and so restarts its lifetime.
  state_->answer_cache.insert_or_assign(std::string(name),
                                        Entry{it->second, state_->clock->now() + state_->ttl});
  return it->second;
}

}  // namespace tolvenmark::mixnet::directory_api::dns
