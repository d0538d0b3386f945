// Transmission lanes label streams of real messages in the out-queue;
// LaneQueueLengths is where the out-queue publishes how much each lane holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/clock.h"

namespace tolvenmark::mixnet::task {

class TransmissionLane {
 public:
  enum class Kind : std::uint8_t {
    kGeneral = 0,
    kReplySurbRequest = 1,
    kAdditionalReplySurbs = 2,
    kRetransmission = 3,
    kConnectionId = 4,
  };

  static TransmissionLane General() { return TransmissionLane(Kind::kGeneral, 0); }
  static TransmissionLane ReplySurbRequest() {
    return TransmissionLane(Kind::kReplySurbRequest, 0);
  }
  static TransmissionLane AdditionalReplySurbs() {
    return TransmissionLane(Kind::kAdditionalReplySurbs, 0);
  }
  static TransmissionLane Retransmission() { return TransmissionLane(Kind::kRetransmission, 0); }
  static TransmissionLane ConnectionId(std::uint64_t id) {
    return TransmissionLane(Kind::kConnectionId, id);
  }

  Kind kind() const { return kind_; }
  // Only meaningful for kConnectionId.
  std::uint64_t connection_id() const { return id_; }

  bool operator==(const TransmissionLane&) const = default;

  // "General", ..., "ConnectionId(7)".
  std::string debug_text() const;

 private:
  TransmissionLane(Kind kind, std::uint64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  std::uint64_t id_;  // 0 for every kind but kConnectionId
};

}  // namespace tolvenmark::mixnet::task

template <>
struct std::hash<tolvenmark::mixnet::task::TransmissionLane> {
  std::size_t operator()(const tolvenmark::mixnet::task::TransmissionLane& lane) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(lane.connection_id());
    return h ^ (static_cast<std::size_t>(lane.kind()) * 0x9e3779b97f4a7c15ull);
  }
};

namespace tolvenmark::mixnet::task {

// Shared map lane -> queued count. Copies share the map; it starts empty, and
// an entry with count 0 is distinct from no entry.
class LaneQueueLengths {
 public:
  LaneQueueLengths();

  // With a count: insert or overwrite. Without: remove the entry, if any.
  void set(const TransmissionLane& lane, std::optional<std::size_t> count) const;

  // Not used by the client itself; for inspection and tests.
  std::optional<std::size_t> get(const TransmissionLane& lane) const;
  std::size_t size() const;

 private:
  struct LaneQueueLengthsInner {
    std::mutex mutex;
    std::unordered_map<TransmissionLane, std::size_t> lengths;
  };
  std::shared_ptr<LaneQueueLengthsInner> inner_;
};

// A lane whose last store lies more than this before now is stale.
inline constexpr std::chrono::seconds kStaleLaneAge{600};

inline bool is_stale_lane(runtime::Instant last_store_time, runtime::Instant now) {
  return now - last_store_time > kStaleLaneAge;
}

// The stale lanes of a transmission buffer's lane map (lane -> entry with a
// `last_store_time` member). The clock is read once per entry.
template <typename LaneMap>
std::vector<TransmissionLane> select_stale_lanes(const LaneMap& lanes,
                                                 const runtime::Clock& clock) {
  std::vector<TransmissionLane> stale;
  for (const auto& [lane, entry] : lanes)
    if (is_stale_lane(entry.last_store_time, clock.now()))
      stale.push_back(lane);
  return stale;
}

}  // namespace tolvenmark::mixnet::task
