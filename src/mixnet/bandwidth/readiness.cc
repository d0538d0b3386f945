// The readiness model of the controller's waiting callers.
#include "mixnet/bandwidth/readiness.h"

#include <fmt/core.h>

#include "mixnet/bandwidth/debug_form.h"

namespace tolvenmark::mixnet::bandwidth {

// Decides whether a waiting caller can be answered now. A snapshot maps ticket types to statuses;
// evaluate_readiness reduces the caller's types to the worst one, and try_resolve turns that into
// a success, an error, or the request handed back for a later try. A request holds one reply
// handle, so try_resolve and cancel take the request by value and use it up when they answer.
std::string ReadinessStatus::debug() const {
  switch (kind) {
    case Kind::Ready:
      return "Ready";
    case Kind::InFlight:
      return "InFlight";
    case Kind::Unavailable:
      return "Unavailable";
    case Kind::FetchFailed:
      return fmt::format("FetchFailed({})", internal::quoted(failure));
  }
  return {};
}

std::optional<ReadinessStatus> ReadinessSnapshot::evaluate_readiness(
    const std::vector<TicketType>& types) const {
  std::optional<ReadinessStatus> worst;
  for (TicketType t : types) {
    auto it = tickets_readiness.find(t);
    ReadinessStatus s = it == tickets_readiness.end() ? ReadinessStatus::unavailable() : it->second;
    // Using >= rather than > matters for FetchFailed, where equal ranks can carry different texts:
    // with two failed types, the text of the one listed last is kept.
    if (!worst || s.rank() >= worst->rank())
      worst = std::move(s);
  }
  return worst;
}

std::string ReadinessSnapshot::debug_pretty() const {
  std::string out = fmt::format("ReadinessSnapshot {{\n    upgrade_mode: {},\n", upgrade_mode);
  if (tickets_readiness.empty()) {
    out += "    tickets_readiness: {},\n}";
    return out;
  }
  out += "    tickets_readiness: {\n";
  for (const auto& [type, status] : tickets_readiness)
    out += fmt::format("        {}: {},\n", type.debug_name(), status.debug());
  out += "    },\n}";
  return out;
}

std::optional<ReadinessRequest> ReadinessRequest::try_resolve(ReadinessRequest self,
                                                              const ReadinessSnapshot& snapshot) {
  using K = ReadinessStatus::Kind;
  ReadinessStatus outcome = ReadinessStatus::ready();
  // The emptiness test must stay: evaluate_readiness gives nothing for an empty list, and the
  // dereference needs a value. Upgrade mode skips the stock entirely, so even a FetchFailed type
  // resolves as Ready.
  if (!snapshot.upgrade_mode && !self.ticket_types_.empty())
    outcome = *snapshot.evaluate_readiness(self.ticket_types_);
  switch (outcome.kind) {
    case K::Ready:
      (void)std::move(self.return_sender_).send({});
      return std::nullopt;
    case K::InFlight:
      // No reply is sent on this path, so the handle is still unused in the returned request and
      // can answer against a later snapshot.
      return std::optional<ReadinessRequest>(std::move(self));
    case K::Unavailable:
      (void)std::move(self.return_sender_)
          .send(std::unexpected(BandwidthControllerError::of(
              BandwidthControllerError::Kind::TicketbooksUnavailable)));
      return std::nullopt;
    case K::FetchFailed:
      (void)std::move(self.return_sender_)
          .send(std::unexpected(BandwidthControllerError::with_text(
              BandwidthControllerError::Kind::TicketbookFetchFailed, outcome.failure)));
      return std::nullopt;
  }
  return std::nullopt;
}

void ReadinessRequest::cancel(ReadinessRequest self) {
  (void)std::move(self.return_sender_)
      .send(std::unexpected(
          BandwidthControllerError::of(BandwidthControllerError::Kind::TicketbooksUnavailable)));
}

}  // namespace tolvenmark::mixnet::bandwidth
