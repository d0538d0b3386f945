// TransmissionBuffer: items waiting to be sent, one queue per transmission
// lane, handed out by a random lane choice that favours short queues and,
// among long ones, the lanes served longest. Owned by one task; no locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/task/lane.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core {

// A lane with fewer items than this is small.
inline constexpr std::size_t kSmallLaneBound = 100;
inline constexpr std::size_t kOldestSetSize = 4;
// 2/3 of 2^64 as a double gives this; a draw below it picks from the oldest set.
inline constexpr std::uint64_t kOldestSetThreshold = 0xaaaaaaaaaaaaa800ull;

template <typename T>
struct LaneBufferEntry {
  std::deque<T> items;
  runtime::Instant last_store_time;
  std::size_t taken_count = 0;

  std::size_t len() const { return items.size(); }
};

template <typename T>
class TransmissionBuffer {
 public:
  using Lane = task::TransmissionLane;
  using Entry = LaneBufferEntry<T>;

  // The buffer's second source serves the oldest-set draws and the batch
  // pops. By default it is the calling thread's generator, looked up at each
  // use since the owning task may move between threads; tests pass a seeded one.
  explicit TransmissionBuffer(const runtime::Clock& clock = runtime::Clock::system(),
                              crypto::Rng* own_rng = nullptr)
      : clock_(&clock), own_rng_(own_rng) {}

  // Appends in order; refreshes an existing lane's store time. An empty list
  // makes no entry: an entry without items would be chosen and yield
  // nothing, and (not being a connection lane) never be pruned.
  void store(const Lane& lane, std::vector<T> items) {
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) {
      if (items.empty())
        return;
      it = lanes_.emplace(lane, Entry{{}, clock_->now(), 0}).first;
    } else {
      it->second.last_store_time = clock_->now();
    }
    for (T& item : items)
      it->second.items.push_back(std::move(item));
  }

  // Puts items back behind those still waiting; an existing lane keeps its
  // store time.
  void store_multiple(std::vector<std::pair<Lane, T>> items) {
    for (auto& [lane, item] : items) {
      auto it = lanes_.find(lane);
      if (it == lanes_.end())
        it = lanes_.emplace(lane, Entry{{}, clock_->now(), 0}).first;
      it->second.items.push_back(std::move(item));
    }
  }

  std::optional<std::size_t> lane_length(const Lane& lane) const {
    auto it = lanes_.find(lane);
    if (it == lanes_.end())
      return std::nullopt;
    return it->second.len();
  }

  std::size_t total_size() const {
    std::size_t total = 0;
    for (const auto& [lane, entry] : lanes_)
      total += entry.len();
    return total;
  }

  bool is_empty() const { return lanes_.empty(); }
  // Every lane with an entry, in the map's own order.
  std::vector<Lane> lanes() const {
    std::vector<Lane> all;
    all.reserve(lanes_.size());
    for (const auto& [lane, entry] : lanes_)
      all.push_back(lane);
    return all;
  }
  const Entry* entry(const Lane& lane) const {
    auto it = lanes_.find(lane);
    return it == lanes_.end() ? nullptr : &it->second;
  }

  std::optional<T> pop_front_from_lane(const Lane& lane) {
    auto it = lanes_.find(lane);
    if (it == lanes_.end() || it->second.items.empty())
      return std::nullopt;
    T item = std::move(it->second.items.front());
    it->second.items.pop_front();
    ++it->second.taken_count;
    if (it->second.items.empty())
      lanes_.erase(it);
    return item;
  }

  std::optional<Lane> pick_random_lane(crypto::Rng& rng) const {
    std::vector<Lane> all;
    all.reserve(lanes_.size());
    for (const auto& [lane, entry] : lanes_)
      all.push_back(lane);
    return choose(rng, all);
  }

  std::optional<Lane> pick_random_small_lane(crypto::Rng& rng) const {
    std::vector<Lane> small;
    for (const auto& [lane, entry] : lanes_)
      if (entry.len() < kSmallLaneBound)
        small.push_back(lane);
    return choose(rng, small);
  }

  // The lanes served most so far, most first; at most four.
  std::vector<Lane> get_oldest_set() const {
    std::vector<std::pair<Lane, std::size_t>> counts;
    counts.reserve(lanes_.size());
    for (const auto& [lane, entry] : lanes_)
      counts.emplace_back(lane, entry.taken_count);
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<Lane> oldest;
    for (auto it = counts.rbegin(); it != counts.rend() && oldest.size() < kOldestSetSize; ++it)
      oldest.push_back(it->first);
    return oldest;
  }

  std::optional<Lane> pick_random_old_lane(crypto::Rng& rng) const {
    if (local_rng().next_u64() < kOldestSetThreshold)
      return choose(local_rng(), get_oldest_set());
    return pick_random_lane(rng);
  }

  std::optional<std::pair<Lane, T>> pop_next_message_at_random(crypto::Rng& rng) {
    if (lanes_.empty())
      return std::nullopt;
    std::optional<Lane> lane = pick_random_small_lane(rng);
    if (!lane)
      lane = pick_random_old_lane(rng);
    if (!lane)
      lane = pick_random_lane(rng);
    if (!lane)
      return std::nullopt;
    std::optional<T> item = pop_front_from_lane(*lane);
    if (!item)
      return std::nullopt;
    common::log::trace("[client_core] picking to send from lane: {}", lane->debug_text());
    return std::pair<Lane, T>(*lane, std::move(*item));
  }

  // Nothing for a buffer without lanes; otherwise up to n items (an empty
  // list for n = 0), drawn with the buffer's own source.
  std::optional<std::vector<std::pair<Lane, T>>> pop_at_most_n_next_messages_at_random(
      std::size_t n) {
    if (lanes_.empty())
      return std::nullopt;
    std::vector<std::pair<Lane, T>> out;
    while (out.size() < n) {
      auto next = pop_next_message_at_random(local_rng());
      if (!next)
        break;
      out.push_back(std::move(*next));
    }
    return out;
  }

  // Removes one lane with its items, which come back to the caller.
  std::vector<T> remove_lane(const Lane& lane) {
    std::vector<T> items;
    auto it = lanes_.find(lane);
    if (it == lanes_.end())
      return items;
    for (T& item : it->second.items)
      items.push_back(std::move(item));
    lanes_.erase(it);
    return items;
  }

  // Drops the connection lanes idle for more than 600 s and returns what they
  // held. Other lanes stay however long they wait: their items are registered
  // elsewhere (acknowledgements) and must not vanish unseen.
  std::vector<std::pair<Lane, std::vector<T>>> prune_stale_connections() {
    std::vector<std::pair<Lane, std::vector<T>>> pruned;
    for (const Lane& lane : task::select_stale_lanes(lanes_, *clock_)) {
      if (lane.kind() != Lane::Kind::kConnectionId)
        continue;
      pruned.emplace_back(lane, remove_lane(lane));
    }
    return pruned;
  }

 private:
  static std::optional<Lane> choose(crypto::Rng& rng, const std::vector<Lane>& lanes) {
    if (lanes.empty())
      return std::nullopt;
    return lanes[crypto::uniform_index(rng, lanes.size())];
  }

  crypto::Rng& local_rng() const { return own_rng_ ? *own_rng_ : crypto::thread_rng(); }

  const runtime::Clock* clock_;
  crypto::Rng* own_rng_;
  std::unordered_map<Lane, Entry> lanes_;
};

}  // namespace tolvenmark::mixnet::client_core
