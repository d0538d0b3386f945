// The encrypted-DNS resolver: answer cache, name servers asked a few at a
// time, A and AAAA in parallel.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/core.h>

#include "mixnet/directory_api/dns/internal.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/race.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::directory_api::dns::internal {

namespace asio = boost::asio;

namespace {

// Each thread keeps its own generator, seeded on that thread's first call, so concurrent callers
// need no lock.
std::uint16_t random_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xffff)(rng));
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 may have.
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Which failure of a query says most about it: a server's answer beats a
// broken reply, which beats a transport failure, which beats silence.
int rank(const DnsError& e) {
  // Only the order of the numbers matters. query() replaces its kept error on a strictly greater
  // rank, so equal ranks keep the earlier one.
  switch (e.kind) {
    case DnsError::Kind::kNoRecordsFound:
      return 4;
    case DnsError::Kind::kProto:
      return 3;
    case DnsError::Kind::kIo:
      return 2;
    case DnsError::Kind::kTimeout:
      return 1;
    default:
      return 0;
  }
}

template <typename T>
using Attempt = std::expected<T, DnsError>;

template <typename T>
using Outcome = std::pair<std::size_t, std::optional<Attempt<T>>>;  // empty: stopped

template <typename T>
asio::awaitable<void> run_attempt(std::size_t index,
                                  asio::awaitable<Attempt<T>> op,
                                  runtime::CancellationToken stop,
                                  runtime::Sender<Outcome<T>> tx) {
  // A stopped attempt still sends its outcome, with an empty optional, because gather() counts one
  // message per attempt before it returns.
  auto r = co_await runtime::run_until(std::move(op), stop.cancelled_event());
  (void)tx.try_send(Outcome<T>(index, r ? std::optional<Attempt<T>>(std::move(*r)) : std::nullopt));
}

// Runs the n operations at once and returns their results by index; with
// `first_wins`, the first success stops the others. Waits for every operation
// to end, also when the caller is cancelled, so none outlives what it uses.
template <typename T, typename MakeOp>
asio::awaitable<std::vector<std::optional<Attempt<T>>>> gather(std::size_t n,
                                                               MakeOp make_op,
                                                               bool first_wins) {
  auto ex = co_await asio::this_coro::executor;
  runtime::CancellationToken stop;
  auto [tx, rx] = runtime::unbounded_channel<Outcome<T>>();
  // gather() keeps a sender of its own, so the end of the attempts does not close the channel; the
  // loops below stop by counting `left` down.
  for (std::size_t i = 0; i < n; ++i)
    runtime::spawn(ex, run_attempt<T>(i, make_op(i), stop, tx));

  std::vector<std::optional<Attempt<T>>> results(n);
  std::size_t left = n;
  bool cancelled = false;
  try {
    while (left > 0) {
      auto m = co_await rx.recv();
      // Counted only after recv() has returned. A receive that throws on cancellation leaves
      // `left` untouched, so the drain below waits for exactly the outcomes still due.
      --left;
      if (!m)
        continue;
      // This test must come before the move below, which empties m->second. The loop keeps
      // receiving after stop, since the losers still have to report.
      if (first_wins && m->second && *m->second)
        stop.cancel();
      results[m->first] = std::move(m->second);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      throw;
    // co_await is not allowed inside a catch handler, so the handler only sets a flag and the
    // waiting happens after it.
    cancelled = true;
  }
  if (cancelled) {
    stop.cancel();
    // Without this reset the coroutine would still count as cancelled, and the next co_await would
    // throw again instead of draining the channel.
    co_await asio::this_coro::reset_cancellation_state();
    while (left > 0) {
      co_await rx.recv();
      --left;
    }
    // Thrown again only once the attempts have ended, so the caller still sees its cancellation.
    throw boost::system::system_error(asio::error::operation_aborted, "gather");
  }
  co_return results;
}

// The first success among n attempts, or every failure.
template <typename T, typename MakeOp>
asio::awaitable<std::expected<T, std::vector<DnsError>>> first_success(std::size_t n,
                                                                       MakeOp make_op) {
  auto results = co_await gather<T>(n, std::move(make_op), /*first_wins=*/true);
  std::vector<DnsError> errors;
  // Results are read by index, not by arrival. If attempts 0 and 1 both succeeded before the stop
  // took hold, attempt 0 is returned even when 1 finished first.
  for (auto& r : results) {
    if (!r)
      continue;
    if (*r)
      co_return std::move(**r);
    errors.push_back(std::move(r->error()));
  }
  co_return std::unexpected(std::move(errors));
}

}  // namespace

std::optional<std::vector<IpAddress>> AnswerCache::get(const std::string& key,
                                                       runtime::Instant now) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end())
    return std::nullopt;
  // An entry is already stale at the exact instant it expires, and it is removed here on lookup,
  // not by a timer.
  if (now >= it->second->expires_at) {
    order_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  // Moves the record to the front as most recently used. splice keeps list iterators valid, so the
  // one stored in index_ needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->addrs;
}

void AnswerCache::put(const std::string& key,
                      std::vector<IpAddress> addrs,
                      runtime::Instant expires_at) {
  if (capacity_ == 0)
    return;
  std::lock_guard lock(mutex_);
  // A repeated key drops its old record first; emplace would otherwise keep the old iterator and
  // leave two records for one key.
  if (auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.push_front(Record{key, std::move(addrs), expires_at});
  index_.emplace(key, order_.begin());
  while (order_.size() > capacity_) {
    // The index entry goes first because its key is read from the record that pop_back destroys.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

// The clock is kept as a pointer, so it must outlive the engine.
Engine::Engine(std::vector<NameServer> servers,
               ResolverOptions options,
               runtime::Clock& clock,
               std::shared_ptr<TlsClient> tls)
    : servers_(std::move(servers)),
      options_(options),
      clock_(&clock),
      tls_(std::move(tls)),
      cache_(options.cache_size) {}

std::expected<std::shared_ptr<Engine>, DnsError> Engine::build(std::vector<NameServer> servers,
                                                               ResolverOptions options,
                                                               const Settings& settings) {
  auto tls = make_tls_client(settings.trust_store);
  if (!tls)
    return std::unexpected(tls.error());
  // The engine must be owned by a shared_ptr, since lookup_ip() and query() call
  // shared_from_this().
  return std::shared_ptr<Engine>(
      new Engine(std::move(servers), options, *settings.clock, std::move(*tls)));
}

asio::awaitable<std::expected<std::vector<IpAddress>, DnsError>> Engine::lookup_ip(
    std::string fqdn) {
  boost::system::error_code ec;
  // A literal address is its own answer and needs no query.
  if (auto ip = asio::ip::make_address(fqdn, ec); !ec)
    co_return std::vector<IpAddress>{ip};
  std::vector<IpAddress> out;
  switch (options_.ip_strategy) {
    case LookupIpStrategy::kIpv4Only:
      co_return co_await query(fqdn, kTypeA);
    case LookupIpStrategy::kIpv6Only:
      co_return co_await query(fqdn, kTypeAaaa);
    case LookupIpStrategy::kIpv4AndIpv6:
      break;
  }
  // Both families at once; either one's addresses make an answer.
  auto self = shared_from_this();
  // With first_wins off, one family's success does not stop the other, so both slots hold a result
  // and can be dereferenced below.
  auto both = co_await gather<std::vector<IpAddress>>(
      2, [&](std::size_t i) { return self->query(fqdn, i == 0 ? kTypeA : kTypeAaaa); },
      /*first_wins=*/false);
  auto& v4 = *both[0];
  auto& v6 = *both[1];
  // When both families fail, the A query's error is the one reported.
  if (!v4 && !v6)
    co_return std::unexpected(std::move(v4.error()));
  if (v4)
    out = std::move(*v4);
  // IPv4 addresses come first. A family that failed is left out without an error as long as the
  // other succeeded.
  if (v6)
    out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

asio::awaitable<std::expected<std::vector<IpAddress>, DnsError>> Engine::query(
    std::string fqdn,
    std::uint16_t qtype) {
  // DNS names compare without regard to case, so spellings share one entry; the type keeps A and
  // AAAA answers apart.
  const std::string key = lower(fqdn) + " " + type_name(qtype);
  if (auto hit = cache_.get(key, clock_->now()))
    co_return std::move(*hit);
  if (servers_.empty())
    co_return std::unexpected(DnsError::of(DnsError::Kind::kNoConnections));

  auto self = shared_from_this();
  // At least 1, because a step of 0 would never advance the loop below.
  const std::size_t batch = std::max<std::size_t>(1, options_.num_concurrent_reqs);
  std::optional<Answer> answer;
  std::optional<DnsError> best;
  // Five servers with a batch of 2 are asked as 0-1, 2-3, then 4. A batch starts only after the
  // whole previous one failed, so silent servers cost timeout × (retries + 1) per batch.
  for (std::size_t first = 0; first < servers_.size() && !answer; first += batch) {
    const std::size_t n = std::min(batch, servers_.size() - first);
    auto r = co_await first_success<Answer>(
        n, [&](std::size_t i) { return ask(self, servers_[first + i], fqdn, qtype); });
    if (r) {
      answer = std::move(*r);
      break;
    }
    for (DnsError& e : r.error())
      if (!best || rank(e) > rank(*best))
        best = std::move(e);
  }
  if (!answer)
    co_return std::unexpected(best ? std::move(*best) : DnsError::of(DnsError::Kind::kTimeout));
  // An answer without addresses ends the search but is not cached, so the next lookup asks again.
  if (answer->addrs.empty())
    co_return std::unexpected(
        DnsError::no_records(fmt::format("{} {}", fqdn, type_name(qtype)), answer->rcode));
  // With a minimum of 1800 s, a TTL of 60 s is kept for 1800 s. The minimum must not exceed the
  // maximum, or std::clamp is undefined.
  const runtime::Duration ttl = std::clamp<runtime::Duration>(
      std::chrono::seconds(answer->min_ttl), options_.positive_min_ttl, options_.positive_max_ttl);
  cache_.put(key, answer->addrs, clock_->now() + ttl);
  co_return std::move(answer->addrs);
}

// Arguments are taken by value so the coroutine owns them while it is suspended. It returns the
// last attempt's failure, not the highest ranked: SERVFAIL followed by a timeout gives the
// timeout.
asio::awaitable<std::expected<Answer, DnsError>> Engine::ask(std::shared_ptr<Engine> self,
                                                             NameServer server,
                                                             std::string fqdn,
                                                             std::uint16_t qtype) {
  DnsError last = DnsError::of(DnsError::Kind::kTimeout);
  // `retries` counts extra attempts, so 0 still asks once.
  for (unsigned attempt = 0; attempt <= self->options_.retries; ++attempt) {
    // RFC 8484 asks for id 0 so that identical queries cache alike.
    const std::uint16_t id = server.protocol == Protocol::kHttps ? 0 : random_id();
    Wire wire = build_query(fqdn, qtype, id, self->options_.edns0);
    auto exchange = server.protocol == Protocol::kTls
                        ? exchange_tls(server, self->tls_, std::move(wire))
                        : exchange_https(server, self->tls_, std::move(wire));
    auto r = co_await runtime::timeout(*self->clock_, self->options_.timeout, std::move(exchange));
    // Two layers of result: the outer is empty when time ran out, the inner holds the exchange's
    // own failure.
    if (!r) {
      last = DnsError::of(DnsError::Kind::kTimeout);
      continue;
    }
    if (!*r) {
      last = std::move(r->error());
      continue;
    }
    auto answer = parse_answer(**r, id, fqdn, qtype);
    if (!answer) {
      last = std::move(answer.error());
      continue;
    }
    // NOERROR and NXDOMAIN settle the question; another server may do better
    // than SERVFAIL or REFUSED.
    if (answer->rcode == kRcodeNoError || answer->rcode == kRcodeNxDomain)
      co_return std::move(*answer);
    last = DnsError::no_records(fmt::format("{} {}", fqdn, type_name(qtype)), answer->rcode);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace tolvenmark::mixnet::directory_api::dns::internal
