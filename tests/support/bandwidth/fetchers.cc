/*
 * Plays back scripted answers as coroutines. Public-data fetches wait at the gate first and read
 * the script afterwards, while a credential fetch takes its answer from the queue before waiting,
 * so call order, not release order, pairs calls with answers. No lock is held during a wait.
 */
#include "support/bandwidth/fetchers.h"

namespace tolvenmark::test_support::bandwidth {

FetcherErrorPtr fetcher_error(std::string text) {
  return std::make_shared<ScriptedFetcherError>(std::move(text));
}

boost::asio::awaitable<void> ScriptedPublicDataFetcher::pass_gate() const {
  // Copied out so the mutex is released before the co_await; holding it there would block set()
  // and the counters.
  bool gated;
  {
    std::lock_guard lock(mutex_);
    gated = script_.gated;
  }
  if (!gated)
    co_return;
  auto permit = co_await gate_.acquire(1);
  // Forgetting uses the permit up: release(2) lets two waiting fetches through, not a third.
  if (permit)
    permit->forget();
}

boost::asio::awaitable<FetchResult<EpochVerificationKey>>
ScriptedPublicDataFetcher::fetch_master_verification_key(std::uint64_t) const {
  co_await pass_gate();
  std::lock_guard lock(mutex_);
  // Counted after the gate, so waiting fetches are not included, and a set() made meanwhile
  // decides the answer.
  ++calls_[0];
  if (script_.key)
    co_return *script_.key;
  co_return std::unexpected(script_.error ? script_.error : fetcher_error("not scripted"));
}

boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>>
ScriptedPublicDataFetcher::fetch_coin_index_signatures(std::uint64_t) const {
  co_await pass_gate();
  std::lock_guard lock(mutex_);
  ++calls_[1];
  if (script_.coins)
    co_return *script_.coins;
  co_return std::unexpected(script_.error ? script_.error : fetcher_error("not scripted"));
}

boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
ScriptedPublicDataFetcher::fetch_expiration_date_signatures(std::chrono::year_month_day,
                                                            std::uint64_t) const {
  co_await pass_gate();
  std::lock_guard lock(mutex_);
  ++calls_[2];
  if (script_.dates)
    co_return *script_.dates;
  co_return std::unexpected(script_.error ? script_.error : fetcher_error("not scripted"));
}

namespace {
// Counts a fetch abandoned at the gate (its frame is destroyed unfinished).
struct AbandonGuard {
  std::mutex* mutex;
  int* abandoned;
  bool armed = true;
  ~AbandonGuard() {
    if (!armed)
      return;
    // Takes the fetcher's mutex, so a waiting fetch must not be destroyed by a thread already
    // holding it.
    std::lock_guard lock(*mutex);
    ++*abandoned;
  }
};
}  // namespace

boost::asio::awaitable<FetchResult<std::vector<ZelCredential>>>
ScriptedCredentialFetcher::fetch_credentials(mixnet::credentials::TicketType ticket_type) const {
  Answer answer{std::vector<ZelCredential>{}};
  {
    std::lock_guard lock(mutex_);
    // Counted before the gate, so abandoned fetches are included here and in requested_.
    ++fetch_calls_;
    requested_.push_back(ticket_type);
    auto& queue = answers_[ticket_type.to_repr()];
    if (!queue.empty()) {
      answer = std::move(queue.front());
      queue.pop_front();
    }
  }
  if (answer.gated) {
    AbandonGuard guard{&mutex_, &abandoned_};
    auto permit = co_await gate_.acquire(1);
    if (permit)
      permit->forget();
    // Reached only once the wait has ended; a frame destroyed at the co_await leaves the guard
    // armed.
    guard.armed = false;
  }
  // Checked after the gate, so a gated answer throws only once released.
  if (answer.throws)
    throw std::runtime_error("scripted fetch failure");
  if (auto* err = std::get_if<FetcherErrorPtr>(&answer.value))
    co_return std::unexpected(*err);
  co_return std::move(std::get<std::vector<ZelCredential>>(answer.value));
}

boost::asio::awaitable<void> ScriptedCredentialFetcher::shutdown() const {
  std::lock_guard lock(mutex_);
  ++shutdown_calls_;
  co_return;
}

}  // namespace tolvenmark::test_support::bandwidth
