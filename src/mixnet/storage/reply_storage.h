// The three in-memory reply stores of a client, combined in
// CombinedReplyStorage: keys of the reply SURBs we handed out, the sender tag
// used towards each recipient, and the reply SURBs anonymous senders gave us.
// Each store is a shared handle; its map is split into shards, each behind
// its own read-write lock, and every change holds its shard exclusively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::storage {

using runtime::UtcTime;

namespace internal {

struct ArrayHash {
  template <std::size_t N>
  std::size_t operator()(const crypto::Array<N>& a) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  }
};

// A hash map in shards; callers pass functions that run under a shard's lock.
template <typename K, typename V, typename Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  template <typename F>
  auto read(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? nullptr : &it->second);
  }
  // `f` gets the shard's map and may insert or erase under the exclusive lock.
  template <typename F>
  auto write(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    return f(s.map);
  }
  // Shard by shard, each under its exclusive lock.
  template <typename F>
  void retain(F&& keep) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (keep(it->first, it->second))
          ++it;
        else
          it = s.map.erase(it);
      }
    }
  }
  template <typename F>
  void for_each_mut(F&& f) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      for (auto& [k, v] : s.map)
        f(k, v);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[Hash()(key) % kShards]; }
  const Shard& shard(const K& key) const { return shards_[Hash()(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace internal

using KeyDigest = crypto::Array<32>;

struct UsedReplyKey {
  packets::SurbEncryptionKey key;
  UtcTime sent_at;
};

// Reply keys of the SURBs this client handed out, by the BLAKE3 digest that
// a reply packet carries in front of its fragment.
class SentReplyKeys {
 public:
  explicit SentReplyKeys(const runtime::Clock& clock = runtime::Clock::system());

  // One time stamp for the whole list; a digest already present is replaced.
  void insert_multiple(std::vector<packets::SurbEncryptionKey> keys) const;
  // Removes and returns the key: each serves at most one reply packet.
  std::optional<UsedReplyKey> try_pop(const KeyDigest& digest) const;
  // Keeps only the entries the predicate accepts.
  void retain(const std::function<bool(const KeyDigest&, UsedReplyKey&)>& keep) const;
  std::size_t size() const;

 private:
  struct Inner {
    explicit Inner(const runtime::Clock& c) : clock(&c) {}
    const runtime::Clock* clock;
    internal::ShardedMap<KeyDigest, UsedReplyKey, internal::ArrayHash> map;
  };
  std::shared_ptr<Inner> inner_;
};

// The tag used towards each recipient, keyed by the recipient's byte form.
class UsedSenderTags {
 public:
  UsedSenderTags();

  void insert_new(const packets::Recipient& recipient, packets::AnonymousSenderTag tag) const;
  std::optional<packets::AnonymousSenderTag> try_get_existing(
      const packets::Recipient& recipient) const;
  bool exists(const packets::Recipient& recipient) const;

 private:
  using Key = crypto::Array<packets::kRecipientLength>;
  struct Inner {
    internal::ShardedMap<Key, packets::AnonymousSenderTag, internal::ArrayHash> map;
  };
  std::shared_ptr<Inner> inner_;
};

struct ReceivedReplySurb {
  packets::ReplySurbWithKeyRotation surb;
  UtcTime received_at;

  packets::SphinxKeyRotation key_rotation() const { return surb.key_rotation; }
};

struct RetrievedReplySurb {
  ReceivedReplySurb surb;
  bool from_possibly_stale = false;

  packets::SphinxKeyRotation key_rotation() const { return surb.key_rotation(); }
  packets::ReplySurbWithKeyRotation into_reply_surb() && { return std::move(surb.surb); }
};

// One anonymous sender's SURBs.
struct ReceivedReplySurbs {
  std::deque<ReceivedReplySurb> fresh_surbs;           // oldest first
  std::deque<ReceivedReplySurb> possibly_stale_surbs;  // oldest first
  UtcTime surbs_last_received_at;
  std::uint32_t pending_reception = 0;

  // An entry last received `now`, then the SURBs stored as fresh.
  static ReceivedReplySurbs create(std::vector<packets::ReplySurbWithKeyRotation> surbs,
                                   UtcTime now);

  // Nothing happens for an empty list, not even the time stamp.
  void insert_fresh_reply_surbs(std::vector<packets::ReplySurbWithKeyRotation> surbs,
                                UtcTime now);
  // min(n, fresh) fresh ones, then the rest from the possibly stale queue.
  std::vector<RetrievedReplySurb> get_reply_surbs(std::size_t n);
  // Swaps the queues; the new length of the possibly stale one.
  std::size_t downgrade_freshness();
  void drop_possibly_stale_surbs() { possibly_stale_surbs.clear(); }
  // Drops the oldest min(n, possibly stale).
  void remove_stale_surbs(std::size_t n);
  bool is_empty() const { return fresh_surbs.empty() && possibly_stale_surbs.empty(); }
  std::size_t total() const { return fresh_surbs.size() + possibly_stale_surbs.size(); }
};

template <typename T>
struct SurbsAndRemaining {
  std::optional<T> surbs;
  std::size_t remaining = 0;
};

class ReceivedReplySurbsMap {
 public:
  ReceivedReplySurbsMap(std::size_t min_surb_threshold,
                        std::size_t max_surb_threshold,
                        const runtime::Clock& clock = runtime::Clock::system());

  std::size_t min_surb_threshold() const { return inner_->min_surb_threshold; }
  std::size_t max_surb_threshold() const { return inner_->max_surb_threshold; }

  // One SURB, only while at least the minimum is held.
  SurbsAndRemaining<RetrievedReplySurb> get_reply_surb(const packets::AnonymousSenderTag& tag) const;
  // The reserve may be spent.
  SurbsAndRemaining<RetrievedReplySurb> get_reply_surb_ignoring_threshold(
      const packets::AnonymousSenderTag& tag) const;
  // n SURBs, only while n plus the minimum are held.
  SurbsAndRemaining<std::vector<RetrievedReplySurb>> get_reply_surbs(
      const packets::AnonymousSenderTag& tag,
      std::size_t n) const;
  // Puts taken SURBs back in front of their queues, in the order taken.
  void re_insert_reply_surbs(const packets::AnonymousSenderTag& tag,
                             std::vector<RetrievedReplySurb> surbs) const;
  void insert_fresh_surbs(const packets::AnonymousSenderTag& tag,
                          std::vector<packets::ReplySurbWithKeyRotation> surbs) const;

  std::size_t available_surbs(const packets::AnonymousSenderTag& tag) const;
  std::size_t available_fresh_surbs(const packets::AnonymousSenderTag& tag) const;
  bool contains_surbs_for(const packets::AnonymousSenderTag& tag) const;
  std::uint32_t pending_reception(const packets::AnonymousSenderTag& tag) const;
  std::optional<std::uint32_t> increment_pending_reception(const packets::AnonymousSenderTag& tag,
                                                           std::uint32_t amount) const;
  std::optional<std::uint32_t> decrement_pending_reception(const packets::AnonymousSenderTag& tag,
                                                           std::uint32_t amount) const;
  void reset_pending_reception(const packets::AnonymousSenderTag& tag) const;
  std::optional<UtcTime> surbs_last_received_at(const packets::AnonymousSenderTag& tag) const;

  using EntryFn = std::function<bool(const packets::AnonymousSenderTag&, ReceivedReplySurbs&)>;
  // Removes the entries for which `keep` answers false; `keep` may edit them.
  void retain(const EntryFn& keep) const;
  void as_raw_iter_mut(
      const std::function<void(const packets::AnonymousSenderTag&, ReceivedReplySurbs&)>& f) const;

 private:
  struct Inner {
    Inner(std::size_t min, std::size_t max, const runtime::Clock& c)
        : min_surb_threshold(min), max_surb_threshold(max), clock(&c) {}
    std::size_t min_surb_threshold;
    std::size_t max_surb_threshold;
    const runtime::Clock* clock;
    internal::ShardedMap<packets::AnonymousSenderTag, ReceivedReplySurbs> map;
  };
  std::shared_ptr<Inner> inner_;
};

class CombinedReplyStorage {
 public:
  CombinedReplyStorage(std::size_t min_surb_threshold,
                       std::size_t max_surb_threshold,
                       const runtime::Clock& clock = runtime::Clock::system())
      : sent_reply_keys_(clock),
        received_reply_surbs_(min_surb_threshold, max_surb_threshold, clock) {}

  SentReplyKeys key_storage() const { return sent_reply_keys_; }
  ReceivedReplySurbsMap surbs_storage() const { return received_reply_surbs_; }
  UsedSenderTags tags_storage() const { return used_tags_; }

 private:
  SentReplyKeys sent_reply_keys_;
  ReceivedReplySurbsMap received_reply_surbs_;
  UsedSenderTags used_tags_;
};

}  // namespace tolvenmark::mixnet::storage
