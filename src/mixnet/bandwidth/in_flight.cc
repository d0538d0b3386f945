// Ticket-book fetch tasks and the collection of their outcomes.
#include "mixnet/bandwidth/in_flight.h"

#include "common/log.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

// Runs one fetch to its end or its cancellation and reports either way: an empty outcome when the
// token was cancelled, otherwise the credentials or the fetch error. The coroutine owns its share
// of the fetcher, so the fetcher outlives the caller's own pointer while the task runs.
boost::asio::awaitable<void> fetch_task(std::shared_ptr<const CredentialFetcher> fetcher,
                                        task::ShutdownToken token,
                                        runtime::OneshotSender<FetchOutcome> tx,
                                        TicketType ticket_type) {
  auto fetch = fetcher->fetch_credentials(ticket_type);
  auto result = co_await token.run_until_cancelled(std::move(fetch));
  FetchOutcome outcome;
  if (result)
    outcome.emplace(std::move(*result));
  // A gone receiver drops what was fetched.
  (void)std::move(tx).send(std::move(outcome));
}

}  // namespace

void InFlightFetches::spawn(TicketType ticket_type,
                            std::shared_ptr<const CredentialFetcher> fetcher) {
  // Must come before anything is started: emplace keeps an existing entry, so the new token and
  // receiver would be dropped and the second task could be neither cancelled nor collected.
  if (contains(ticket_type)) {
    common::log::warn(
        "[zel_bandwidth_controller::controller] a {} fetch is already in flight; not spawning a "
        "duplicate",
        ticket_type.to_string());
    return;
  }
  if (!ex_) {
    common::log::error("[zel_bandwidth_controller::controller] no executor for a {} fetch",
                       ticket_type.to_string());
    return;
  }
  task::ShutdownToken token;
  auto [tx, rx] = runtime::oneshot<FetchOutcome>();
  (void)runtime::spawn(ex_, fetch_task(std::move(fetcher), token, std::move(tx), ticket_type));
  fetches_.emplace(ticket_type, InFlightFetch{std::move(token), std::move(rx)});
}

std::optional<InFlightFetches::Result> InFlightFetches::NextResultEvent::poll(
    const runtime::WakerPtr& w) {
  for (auto it = set_->fetches_.begin(); it != set_->fetches_.end(); ++it) {
    auto ev = it->second.outcome.recv_event();
    auto got = ev.poll(w);
    if (!got)
      continue;
    // The type is copied out first because erase invalidates the iterator. Once erased, spawn
    // accepts this type again.
    TicketType type = it->first;
    set_->fetches_.erase(it);
    return Result(type, std::move(*got));
  }
  return std::nullopt;
}

boost::asio::awaitable<InFlightFetches::Result> InFlightFetches::next_result() {
  return runtime::wait(next_result_event());
}

void InFlightFetches::cancel_all() {
  for (auto& [type, fetch] : fetches_)
    fetch.cancel.cancel();
}

boost::asio::awaitable<void> InFlightFetches::cancel_and_join() {
  cancel_all();
  // Cancelled entries leave the set only through next_result. The emptiness test guards each wait,
  // since waiting on an empty set would never finish.
  while (!is_empty())
    (void)co_await next_result();
}

}  // namespace tolvenmark::mixnet::bandwidth
