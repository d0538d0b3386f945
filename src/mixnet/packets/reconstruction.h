// Reassembly of messages from fragments that arrive in any order, some twice,
// across sets linked to their neighbours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "mixnet/packets/fragment.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::chrono::seconds kStaleBufferAge{1800};

struct ReconstructedPayload {
  common::Bytes message;
  std::vector<std::int32_t> set_ids;  // message order
};

class MessageReconstructor {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  MessageReconstructor();
  // Tests drive the monotonic clock through `now`.
  explicit MessageReconstructor(Clock now) : now_(std::move(now)) {}

  // The whole message once its last missing fragment arrives. Every set
  // that contributed is removed. Fragments that disagree with their set's
  // first fragment, and chains whose links disagree or loop, never
  // complete; they go stale.
  std::optional<ReconstructedPayload> insert_new_fragment(Fragment fragment);
  void cleanup_stale_buffers();

  std::size_t buffered_sets() const { return buffers_.size(); }
  bool contains_set(std::int32_t set_id) const { return buffers_.contains(set_id); }

 private:
  struct Buffer {
    std::vector<std::optional<Fragment>> fragments;
    std::size_t filled = 0;
    std::optional<std::int32_t> previous;
    std::optional<std::int32_t> next;
    std::chrono::steady_clock::time_point last_update;
    bool complete = false;
  };

  // Set ids from the chain's start to its end, or none while any set of the
  // chain is missing, incomplete or inconsistent.
  std::optional<std::vector<std::int32_t>> complete_chain(std::int32_t set_id) const;
  common::Bytes extract_set_payload(std::int32_t set_id);

  Clock now_;
  std::unordered_map<std::int32_t, Buffer> buffers_;
};

}  // namespace tolvenmark::mixnet::packets
