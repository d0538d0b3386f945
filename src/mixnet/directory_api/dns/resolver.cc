// The resolution chain of DnsResolver and the slots it fills on first use.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "common/log.h"
#include "mixnet/directory_api/dns/internal.h"
#include "runtime/race.h"

namespace tolvenmark::mixnet::directory_api::dns {

namespace asio = boost::asio;
namespace log = common::log;
using internal::Engine;
using internal::Slots;

namespace {

// Resolves a host name by trying, in order, recent answers from the static table, encrypted DNS
// under an overall time limit, and the static table itself. The engine and the table are built on
// first use and kept in Slots, which copies of a resolver share. A resolver either owns its
// settings and slots or borrows them from a root, which is another resolver or the process-wide
// one. Each slot's mutex is held for short reads and writes, while the separate build lock covers
// the engine's construction.
constexpr std::uint8_t kNoSuchName = 3;  // NXDOMAIN

// Guards g_settings. The pointed-to Settings is const, so holders can read it without this lock.
std::mutex g_settings_mutex;
std::shared_ptr<const Settings> g_settings;

// Creates default settings when none were set. The caller gets shared ownership, so a later
// set_process_settings replaces the pointer without touching settings already in use.
std::shared_ptr<const Settings> process_settings() {
  std::lock_guard lock(g_settings_mutex);
  if (!g_settings)
    g_settings = std::make_shared<const Settings>();
  return g_settings;
}

std::expected<std::shared_ptr<Engine>, ResolveError> new_resolver(const Settings& settings) {
  auto servers = filter_ipv4(name_servers_for(settings.providers));
  log::info("[dns] building new configured resolver");
  if (log::enabled(log::Level::kDebug)) {
    // The opening bracket makes the size 1, so a size above 1 means an entry is present and a
    // separator is needed.
    std::string list = "[";
    for (const NameServer& s : servers)
      list += (list.size() > 1 ? ", " : "") + s.debug();
    list += "]";
    log::debug("[dns] configuring resolver with {}, {}", settings.options.debug(), list);
  }
  auto engine = Engine::build(std::move(servers), settings.options, settings);
  if (!engine)
    return std::unexpected(ResolveError::resolver(engine.error()));
  return std::move(*engine);
}

// Fills the slot's resolver once; concurrent callers wait for the build in
// progress, and a failed build leaves the slot for the next caller to try.
asio::awaitable<std::expected<std::shared_ptr<Engine>, ResolveError>> fill_engine(
    std::shared_ptr<Slots> slots) {
  {
    // Fast path: once the engine exists, lookups do not queue on the build lock.
    std::lock_guard lock(slots->mutex);
    if (slots->engine)
      co_return slots->engine;
  }
  // The mutex is released before this wait, because a std::mutex must not be held while the
  // coroutine is suspended.
  auto guard = co_await slots->build_lock.lock();
  {
    // Checked again, as another caller may have finished the build while this one waited; without
    // it a second engine would replace the first.
    std::lock_guard lock(slots->mutex);
    if (slots->engine)
      co_return slots->engine;
  }
  auto built = new_resolver(*slots->settings);
  if (!built)
    co_return std::unexpected(std::move(built.error()));
  std::lock_guard lock(slots->mutex);
  slots->engine = *built;
  co_return std::move(*built);
}

StaticResolver new_default_static_fallback(const Settings& settings) {
  return StaticResolver(*settings.clock).with_fallback(settings.static_addrs);
}

// Building the table does not suspend, so one lock covers both check and fill. The returned copy
// shares its state with the slot, so cached answers are common to the copies.
StaticResolver fill_static(Slots& slots) {
  std::lock_guard lock(slots.mutex);
  if (!slots.static_table)
    slots.static_table = new_default_static_fallback(*slots.settings);
  return *slots.static_table;
}

// One generator per thread, seeded on that thread's first use, so no lock is needed.
void shuffle(std::vector<IpAddress>& addrs) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(addrs.begin(), addrs.end(), rng);
}

// An IP literal, bare or in brackets, answers itself; anything else goes to
// DNS as an absolute name, or nowhere when it is not a valid one.
std::optional<std::string> dns_name(std::string_view host) {
  std::string_view bare = host;
  // "[::1]" becomes "::1", while "[]" is too short to be stripped.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(bare), ec);
  if (!ec)
    return ip.to_string();
  // Passes the original host, so brackets around something that is not an IP literal stay in the
  // name.
  return internal::absolute_name(host);
}

}  // namespace

// True for "invalid" and "foo.INVALID.", but false for "notinvalid", where the character before
// the last seven is "t" and not a dot.
bool never_resolves(std::string_view host) {
  constexpr std::string_view kTld = "invalid";
  if (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  if (host.size() < kTld.size())
    return false;
  const std::string_view tail = host.substr(host.size() - kTld.size());
  const bool same = std::equal(tail.begin(), tail.end(), kTld.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return same && (host.size() == kTld.size() || host[host.size() - kTld.size() - 1] == '.');
}

// The shared resolver takes its settings once, on first use, so a call after that does not change
// it.
void set_process_settings(Settings settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::make_shared<const Settings>(std::move(settings));
}

// The object is allocated once and not destroyed, so references to it stay valid through static
// destruction at exit.
const DnsResolver& shared_resolver() {
  static const DnsResolver* const shared = [] {
    log::debug("[dns] Initializing shared DNS resolver");
    return new DnsResolver(10s, std::make_shared<Slots>(process_settings()), false, nullptr);
  }();
  return *shared;
}

// Its own slots carry null settings, so settings, engine and table must come from the shared
// resolver.
DnsResolver::DnsResolver()
    : overall_timeout_(10s), slots_(std::make_shared<Slots>(nullptr)), use_shared_(true) {}

// With use_shared false, slots must hold settings. With it true, slots are a local cache, and a
// null root means the process-wide resolver.
DnsResolver::DnsResolver(runtime::Duration overall_timeout,
                         std::shared_ptr<Slots> slots,
                         bool use_shared,
                         std::shared_ptr<Slots> root)
    : overall_timeout_(overall_timeout),
      slots_(std::move(slots)),
      use_shared_(use_shared),
      root_(std::move(root)) {}

DnsResolver DnsResolver::with_settings(Settings settings) {
  auto s = std::make_shared<const Settings>(std::move(settings));
  // Read before s is moved into the slots on the next line.
  const auto overall = s->overall_timeout;
  return DnsResolver(overall, std::make_shared<Slots>(std::move(s)), false, nullptr);
}

// The new resolver has empty slots of its own and keeps the lender's slots alive as its root. The
// lender must own its settings, since they are read directly from those slots.
DnsResolver DnsResolver::borrowing(const DnsResolver& shared) {
  return DnsResolver(shared.overall_timeout_, std::make_shared<Slots>(nullptr), true,
                     shared.slots_);
}

runtime::Duration DnsResolver::overall_timeout() const {
  return overall_timeout_;
}

const Settings& DnsResolver::settings() const {
  if (!use_shared_)
    return *slots_->settings;
  return root_ ? *root_->settings : *shared_resolver().slots_->settings;
}

// A borrower fills the root's slots first and then remembers the engine in its own. Callers racing
// here store the same pointer, so the borrower needs no build lock.
asio::awaitable<std::expected<std::shared_ptr<Engine>, ResolveError>> DnsResolver::primary() const {
  if (!use_shared_)
    co_return co_await fill_engine(slots_);
  {
    std::lock_guard lock(slots_->mutex);
    if (slots_->engine)
      co_return slots_->engine;
  }
  auto root_slots = root_ ? root_ : shared_resolver().slots_;
  auto engine = co_await fill_engine(root_slots);
  if (!engine)
    co_return engine;
  std::lock_guard lock(slots_->mutex);
  slots_->engine = *engine;
  co_return engine;
}

StaticResolver DnsResolver::static_fallback() const {
  if (!use_shared_)
    return fill_static(*slots_);
  // This lock is held while fill_static takes the root's, so the order is own slots first, then
  // root.
  std::lock_guard lock(slots_->mutex);
  if (!slots_->static_table) {
    auto root_slots = root_ ? root_ : shared_resolver().slots_;
    slots_->static_table = fill_static(*root_slots);
  }
  return *slots_->static_table;
}

asio::awaitable<std::expected<std::vector<IpAddress>, ResolveError>> DnsResolver::resolve_str(
    std::string hostname) const {
  // chain takes a copy of the resolver and the name, so the returned awaitable stays valid after
  // this object is gone.
  return chain(*this, std::move(hostname));
}

asio::awaitable<std::expected<std::vector<IpAddress>, ResolveError>> DnsResolver::chain(
    DnsResolver self,
    std::string hostname) {
  // An engine that cannot be built ends the lookup here, before the static table is read.
  auto engine = co_await self.primary();
  if (!engine)
    co_return std::unexpected(std::move(engine.error()));
  const StaticResolver table = self.static_fallback();

  // Hits only if an earlier lookup stored this name from the static table; until that record
  // expires, DNS is not asked again.
  if (auto hit = table.pre_resolve(hostname))
    co_return std::move(*hit);

  // Holds the reason DNS gave no addresses. It is returned if the static table misses too, in
  // place of the table's own miss error.
  std::optional<ResolveError> pending;
  if (auto name = dns_name(hostname); !name) {
    pending = ResolveError::invalid_name(hostname);
  } else if (never_resolves(*name)) {
    // What a name server would say, said here: no query leaves for it.
    const bool v6 = self.settings().options.ip_strategy == LookupIpStrategy::kIpv6Only;
    pending = ResolveError::resolver(
        DnsError::no_records(fmt::format("{} {}", *name, v6 ? "AAAA" : "A"), kNoSuchName));
  } else {
    runtime::Clock& clock = *self.settings().clock;
    // The result is nested: the outer level tells whether the time limit passed, the inner one
    // what the lookup returned.
    auto r = co_await runtime::timeout(clock, self.overall_timeout_, (*engine)->lookup_ip(*name));
    if (!r) {
      pending = ResolveError::timeout();
    } else if (*r) {
      shuffle(**r);
      co_return std::move(**r);
    } else {
      // A reply without addresses is an answer about the name, not a DNS failure.
      if (r->error().kind != DnsError::Kind::kNoRecordsFound)
        log::warn("[dns] primary DNS failed w/ error: {}", r->error().message());
      pending = ResolveError::resolver(std::move(r->error()));
    }
  }

  log::debug("[dns] checking static");
  if (auto found = table.resolve(hostname))
    co_return std::move(*found);
  co_return std::unexpected(std::move(*pending));
}

namespace {

// Ports are set to 0, as a name lookup yields none; errors pass through unchanged.
asio::awaitable<std::expected<std::vector<SocketAddress>, ResolveError>> as_socket_addrs(
    asio::awaitable<std::expected<std::vector<IpAddress>, ResolveError>> lookup) {
  auto r = co_await std::move(lookup);
  if (!r)
    co_return std::unexpected(std::move(r.error()));
  std::vector<SocketAddress> out;
  out.reserve(r->size());
  for (const IpAddress& ip : *r)
    out.push_back(SocketAddress{ip, 0});
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<SocketAddress>, ResolveError>> DnsResolver::resolve(
    std::string name) const {
  return as_socket_addrs(chain(*this, std::move(name)));
}

}  // namespace tolvenmark::mixnet::directory_api::dns
