// Lane text and the shared lane-length map.
#include "mixnet/task/lane.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::task {

std::string TransmissionLane::debug_text() const {
  switch (kind_) {
    case Kind::kGeneral:
      return "General";
    case Kind::kReplySurbRequest:
      return "ReplySurbRequest";
    case Kind::kAdditionalReplySurbs:
      return "AdditionalReplySurbs";
    case Kind::kRetransmission:
      return "Retransmission";
    case Kind::kConnectionId:
      return fmt::format("ConnectionId({})", id_);
  }
  return {};
}

LaneQueueLengths::LaneQueueLengths() : inner_(std::make_shared<LaneQueueLengthsInner>()) {}

// A std::mutex cannot be poisoned, so the "failed to set" path of a poisoned
// lock does not exist here.
void LaneQueueLengths::set(const TransmissionLane& lane, std::optional<std::size_t> count) const {
  std::lock_guard lock(inner_->mutex);
  if (count)
    inner_->lengths[lane] = *count;
  else
    inner_->lengths.erase(lane);
}

std::optional<std::size_t> LaneQueueLengths::get(const TransmissionLane& lane) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->lengths.find(lane);
  if (it == inner_->lengths.end())
    return std::nullopt;
  return it->second;
}

std::size_t LaneQueueLengths::size() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->lengths.size();
}

}  // namespace tolvenmark::mixnet::task
