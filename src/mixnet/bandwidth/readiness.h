// Whether ticket types are ready, and the callers waiting until they are.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mixnet/bandwidth/fetcher.h"
#include "mixnet/bandwidth/return_sender.h"
#include "mixnet/bandwidth/ticketbooks.h"

namespace tolvenmark::mixnet::bandwidth {

struct ReadinessStatus {
  // By rank: higher is worse.
  enum class Kind { Ready = 0, InFlight = 1, Unavailable = 2, FetchFailed = 3 };
  Kind kind = Kind::Unavailable;
  std::string failure = {};  // FetchFailed: the failure's text

  static ReadinessStatus ready() { return {Kind::Ready}; }
  static ReadinessStatus in_flight() { return {Kind::InFlight}; }
  static ReadinessStatus unavailable() { return {Kind::Unavailable}; }
  static ReadinessStatus fetch_failed(std::string text) {
    return {Kind::FetchFailed, std::move(text)};
  }
  int rank() const { return static_cast<int>(kind); }
  // "Ready", ..., "FetchFailed(\"text\")".
  std::string debug() const;
  bool operator==(const ReadinessStatus&) const = default;
};

struct ReadinessSnapshot {
  bool upgrade_mode = false;
  std::map<TicketType, ReadinessStatus> tickets_readiness;

  // The worst status of the listed types (a type missing here is Unavailable);
  // among equal ranks the later one wins. Nothing for an empty list.
  std::optional<ReadinessStatus> evaluate_readiness(const std::vector<TicketType>& types) const;
  // The multi-line structure notation.
  std::string debug_pretty() const;
};

// The last failed ticket-book fetch.
struct FetchFailure {
  TicketType ticket_type;
  FetcherErrorPtr error;
};

class ReadinessRequest {
 public:
  ReadinessRequest(std::vector<TicketType> ticket_types, ReturnSender<void> return_sender)
      : ticket_types_(std::move(ticket_types)), return_sender_(std::move(return_sender)) {}
  ReadinessRequest(ReadinessRequest&&) noexcept = default;
  ReadinessRequest& operator=(ReadinessRequest&&) noexcept = default;

  // Answers the request, or hands it back while a fetch it needs is in flight.
  static std::optional<ReadinessRequest> try_resolve(ReadinessRequest self,
                                                     const ReadinessSnapshot& snapshot);
  // Answers TicketbooksUnavailable.
  static void cancel(ReadinessRequest self);

  const std::vector<TicketType>& ticket_types() const { return ticket_types_; }

 private:
  std::vector<TicketType> ticket_types_;
  ReturnSender<void> return_sender_;
};

}  // namespace tolvenmark::mixnet::bandwidth
