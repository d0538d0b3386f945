// The running ticket-book fetches, at most one per ticket type. Each runs as a
// detached task with a root token of its own, so only the controller stops it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mixnet/bandwidth/credential_fetcher.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::bandwidth {

// Absent: the fetch was cancelled.
using FetchOutcome = std::optional<FetchResult<std::vector<ZelCredential>>>;

struct InFlightFetch {
  task::ShutdownToken cancel;
  runtime::OneshotReceiver<FetchOutcome> outcome;
};

class InFlightFetches {
 public:
  // A receive failure means the task ended without sending anything.
  using Result = std::pair<TicketType, std::expected<FetchOutcome, runtime::OneshotClosed>>;

  explicit InFlightFetches(boost::asio::any_io_executor ex = {}) : ex_(std::move(ex)) {}
  InFlightFetches(InFlightFetches&&) noexcept = default;
  InFlightFetches& operator=(InFlightFetches&&) = delete;
  ~InFlightFetches() { cancel_all(); }

  // Where fetch tasks run.
  void set_executor(boost::asio::any_io_executor ex) { ex_ = std::move(ex); }

  void spawn(TicketType ticket_type, std::shared_ptr<const CredentialFetcher> fetcher);
  bool contains(TicketType ticket_type) const { return fetches_.contains(ticket_type); }
  bool is_empty() const { return fetches_.empty(); }
  std::size_t len() const { return fetches_.size(); }

  class NextResultEvent {
   public:
    using Output = Result;
    explicit NextResultEvent(InFlightFetches* set) : set_(set) {}
    std::optional<Output> poll(const runtime::WakerPtr& w);

   private:
    InFlightFetches* set_;
  };
  // Never ready while the set is empty. The event borrows the set.
  NextResultEvent next_result_event() { return NextResultEvent(this); }
  boost::asio::awaitable<Result> next_result();

  // Entries stay until their (normally absent) outcome is collected.
  void cancel_all();
  boost::asio::awaitable<void> cancel_and_join();

 private:
  boost::asio::any_io_executor ex_;
  // Ordered by type, so the examination order is fixed.
  std::map<TicketType, InFlightFetch> fetches_;
};

}  // namespace tolvenmark::mixnet::bandwidth
