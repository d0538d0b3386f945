// The reply stores' operations.
#include "mixnet/storage/reply_storage.h"

#include <algorithm>

#include "common/log.h"

namespace tolvenmark::mixnet::storage {

namespace log = common::log;
using packets::AnonymousSenderTag;

// Keeps sent reply keys, sender tags and received reply SURBs in sharded maps, and decides when a
// sender's SURBs may be taken. Work on a single entry runs as a function under its shard's lock,
// so lookup, check and change form one step. New SURBs join the back of the fresh queue; taking
// starts at the front of that queue and turns to the possibly stale one when it runs out. Taken
// SURBs that went unused can return through re_insert_reply_surbs. Copies of a handle share one
// state, which points to the clock it was given, so that clock must outlive them all.
SentReplyKeys::SentReplyKeys(const runtime::Clock& clock)
    : inner_(std::make_shared<Inner>(clock)) {}

void SentReplyKeys::insert_multiple(std::vector<packets::SurbEncryptionKey> keys) const {
  const UtcTime now = inner_->clock->utc_now();
  for (packets::SurbEncryptionKey& key : keys) {
    // The digest has to be computed first, because the key is moved into the map below.
    const KeyDigest digest = key.compute_digest();
    // The lock is taken anew for each key, as the digests may fall into different shards. A
    // concurrent reader can therefore see part of the list stored.
    inner_->map.write(digest, [&](auto& map) {
      map.insert_or_assign(digest, UsedReplyKey{std::move(key), now});
    });
  }
}

std::optional<UsedReplyKey> SentReplyKeys::try_pop(const KeyDigest& digest) const {
  // Find, move and erase run under one exclusive lock, so two callers with the same digest cannot
  // both get the key.
  return inner_->map.write(digest, [&](auto& map) -> std::optional<UsedReplyKey> {
    auto it = map.find(digest);
    if (it == map.end())
      return std::nullopt;
    UsedReplyKey out = std::move(it->second);
    map.erase(it);
    return out;
  });
}

// The predicate runs while a shard is locked exclusively. It must not call back into this store,
// since the thread could then try to lock the same shard twice.
void SentReplyKeys::retain(const std::function<bool(const KeyDigest&, UsedReplyKey&)>& keep) const {
  inner_->map.retain(keep);
}

// Shards are counted one after another, so under concurrent changes the sum may match no single
// moment.
std::size_t SentReplyKeys::size() const {
  return inner_->map.size();
}

UsedSenderTags::UsedSenderTags() : inner_(std::make_shared<Inner>()) {}

// A recipient that already has a tag gets the new one in its place.
void UsedSenderTags::insert_new(const packets::Recipient& recipient,
                                AnonymousSenderTag tag) const {
  const Key key = recipient.to_bytes();
  inner_->map.write(key, [&](auto& map) { map.insert_or_assign(key, tag); });
}

std::optional<AnonymousSenderTag> UsedSenderTags::try_get_existing(
    const packets::Recipient& recipient) const {
  return inner_->map.read(recipient.to_bytes(),
                          [](const AnonymousSenderTag* tag) -> std::optional<AnonymousSenderTag> {
                            if (!tag)
                              return std::nullopt;
                            // The tag is copied out while the shared lock is held; the pointer
                            // must not be used after that.
                            return *tag;
                          });
}

bool UsedSenderTags::exists(const packets::Recipient& recipient) const {
  return inner_->map.read(recipient.to_bytes(),
                          [](const AnonymousSenderTag* tag) { return tag != nullptr; });
}

ReceivedReplySurbs ReceivedReplySurbs::create(std::vector<packets::ReplySurbWithKeyRotation> surbs,
                                              UtcTime now) {
  ReceivedReplySurbs entry;
  // Set here as well because the insert below leaves the time untouched for an empty list, and the
  // entry would otherwise start without a proper reception time.
  entry.surbs_last_received_at = now;
  entry.insert_fresh_reply_surbs(std::move(surbs), now);
  return entry;
}

void ReceivedReplySurbs::insert_fresh_reply_surbs(
    std::vector<packets::ReplySurbWithKeyRotation> surbs,
    UtcTime now) {
  if (surbs.empty())
    return;
  log::trace("[storage] storing {} surbs in the storage", surbs.size());
  for (packets::ReplySurbWithKeyRotation& surb : surbs)
    fresh_surbs.push_back(ReceivedReplySurb{std::move(surb), now});
  surbs_last_received_at = now;
  log::trace("[storage] we now have {} surbs!", fresh_surbs.size());
}

// Returns fewer than n when both queues run out. With 2 fresh and 3 possibly stale, n = 4 gives
// the 2 fresh ones and then the 2 oldest stale ones. The flag records the source queue, so that
// re-insertion can find it again.
std::vector<RetrievedReplySurb> ReceivedReplySurbs::get_reply_surbs(std::size_t n) {
  std::vector<RetrievedReplySurb> out;
  out.reserve(n);
  while (out.size() < n && !fresh_surbs.empty()) {
    out.push_back(RetrievedReplySurb{std::move(fresh_surbs.front()), false});
    fresh_surbs.pop_front();
  }
  while (out.size() < n && !possibly_stale_surbs.empty()) {
    out.push_back(RetrievedReplySurb{std::move(possibly_stale_surbs.front()), true});
    possibly_stale_surbs.pop_front();
  }
  return out;
}

// No SURB is moved one by one; the queues trade places. With 5 fresh and none possibly stale, the
// result is 0 fresh and 5 possibly stale, and 5 is returned. Anything still in the possibly stale
// queue becomes fresh, so a caller that does not want this must drop it first.
std::size_t ReceivedReplySurbs::downgrade_freshness() {
  std::swap(fresh_surbs, possibly_stale_surbs);
  return possibly_stale_surbs.size();
}

void ReceivedReplySurbs::remove_stale_surbs(std::size_t n) {
  // Capped at the queue's length, because erasing past the end would be undefined.
  const std::size_t drop = std::min(n, possibly_stale_surbs.size());
  possibly_stale_surbs.erase(possibly_stale_surbs.begin(),
                             possibly_stale_surbs.begin() + static_cast<std::ptrdiff_t>(drop));
}

namespace {

using Map = std::unordered_map<AnonymousSenderTag, ReceivedReplySurbs>;

// Takes one SURB in the same order as get_reply_surbs. The caller must hold the shard's exclusive
// lock.
std::optional<RetrievedReplySurb> pop_one(ReceivedReplySurbs& entry) {
  if (!entry.fresh_surbs.empty()) {
    RetrievedReplySurb out{std::move(entry.fresh_surbs.front()), false};
    entry.fresh_surbs.pop_front();
    return out;
  }
  if (!entry.possibly_stale_surbs.empty()) {
    RetrievedReplySurb out{std::move(entry.possibly_stale_surbs.front()), true};
    entry.possibly_stale_surbs.pop_front();
    return out;
  }
  return std::nullopt;
}

}  // namespace

ReceivedReplySurbsMap::ReceivedReplySurbsMap(std::size_t min_surb_threshold,
                                             std::size_t max_surb_threshold,
                                             const runtime::Clock& clock)
    : inner_(std::make_shared<Inner>(min_surb_threshold, max_surb_threshold, clock)) {}

SurbsAndRemaining<RetrievedReplySurb> ReceivedReplySurbsMap::get_reply_surb(
    const AnonymousSenderTag& tag) const {
  const std::size_t min = inner_->min_surb_threshold;
  return inner_->map.write(tag, [&](Map& map) -> SurbsAndRemaining<RetrievedReplySurb> {
    auto it = map.find(tag);
    if (it == map.end())
      return {};
    const std::size_t total = it->second.total();
    // With a minimum of 10, a sender holding 10 gives one up and keeps 9, and the next call is
    // refused with 9 remaining. With a minimum of 0, an empty entry passes this check and pop_one
    // returns nothing.
    if (total < min)
      return {std::nullopt, total};
    auto surb = pop_one(it->second);
    return {std::move(surb), it->second.total()};
  });
}

// Differs from get_reply_surb only in skipping the minimum. An emptied entry stays in the map,
// with its pending count and reception time.
SurbsAndRemaining<RetrievedReplySurb> ReceivedReplySurbsMap::get_reply_surb_ignoring_threshold(
    const AnonymousSenderTag& tag) const {
  return inner_->map.write(tag, [&](Map& map) -> SurbsAndRemaining<RetrievedReplySurb> {
    auto it = map.find(tag);
    if (it == map.end())
      return {};
    auto surb = pop_one(it->second);
    return {std::move(surb), it->second.total()};
  });
}

SurbsAndRemaining<std::vector<RetrievedReplySurb>> ReceivedReplySurbsMap::get_reply_surbs(
    const AnonymousSenderTag& tag,
    std::size_t n) const {
  const std::size_t min = inner_->min_surb_threshold;
  return inner_->map.write(
      tag, [&](Map& map) -> SurbsAndRemaining<std::vector<RetrievedReplySurb>> {
        auto it = map.find(tag);
        if (it == map.end())
          return {};
        const std::size_t total = it->second.total();
        // Written so that a huge n cannot wrap the sum.
        if (total < min || total - min < n)
          return {std::nullopt, total};
        auto surbs = it->second.get_reply_surbs(n);
        return {std::move(surbs), it->second.total()};
      });
}

void ReceivedReplySurbsMap::re_insert_reply_surbs(const AnonymousSenderTag& tag,
                                                  std::vector<RetrievedReplySurb> surbs) const {
  log::error("[storage] re-inserting {} unused surbs", surbs.size());
  const UtcTime now = inner_->clock->utc_now();
  inner_->map.write(tag, [&](Map& map) {
    auto it = map.find(tag);
    if (it == map.end()) {
      log::error("[storage] attempting to return surbs to no longer existing entry {}",
                 tag.to_base58_string());
      // A recreated entry gets the current time as its last reception, while an existing entry
      // keeps its own.
      it = map.emplace(tag, ReceivedReplySurbs::create({}, now)).first;
    }
    // Walking backwards while pushing to the front restores the order: with A and B taken and C
    // still queued, B goes in first and then A, giving A, B, C.
    for (auto s = surbs.rbegin(); s != surbs.rend(); ++s) {
      auto& queue = s->from_possibly_stale ? it->second.possibly_stale_surbs
                                           : it->second.fresh_surbs;
      queue.push_front(std::move(s->surb));
    }
  });
}

void ReceivedReplySurbsMap::insert_fresh_surbs(
    const AnonymousSenderTag& tag,
    std::vector<packets::ReplySurbWithKeyRotation> surbs) const {
  const UtcTime now = inner_->clock->utc_now();
  const std::size_t min = inner_->min_surb_threshold;
  inner_->map.write(tag, [&](Map& map) {
    auto it = map.find(tag);
    if (it == map.end()) {
      // An entry is created even for an empty list. A first batch has no possibly stale SURBs
      // beside it, so nothing needs trimming.
      map.emplace(tag, ReceivedReplySurbs::create(std::move(surbs), now));
      return;
    }
    ReceivedReplySurbs& entry = it->second;
    entry.insert_fresh_reply_surbs(std::move(surbs), now);
    if (entry.possibly_stale_surbs.empty())
      return;
    const std::size_t fresh = entry.fresh_surbs.size();
    // Fresh SURBs above the minimum displace old ones one for one. With a minimum of 10, 14 fresh
    // and 6 possibly stale, the 4 oldest stale ones go and 2 remain; at 10 fresh or fewer, none
    // are dropped.
    const std::size_t excess = fresh > min ? fresh - min : 0;
    log::trace("[storage] will attempt to remove up to {} stale surbs", excess);
    if (fresh > min)
      entry.remove_stale_surbs(excess);
  });
}

std::size_t ReceivedReplySurbsMap::available_surbs(const AnonymousSenderTag& tag) const {
  return inner_->map.read(tag, [](const ReceivedReplySurbs* e) -> std::size_t {
    return e ? e->total() : 0;
  });
}

std::size_t ReceivedReplySurbsMap::available_fresh_surbs(const AnonymousSenderTag& tag) const {
  return inner_->map.read(tag, [](const ReceivedReplySurbs* e) -> std::size_t {
    return e ? e->fresh_surbs.size() : 0;
  });
}

// True for an entry with both queues empty too; available_surbs tells whether anything can be
// taken.
bool ReceivedReplySurbsMap::contains_surbs_for(const AnonymousSenderTag& tag) const {
  return inner_->map.read(tag, [](const ReceivedReplySurbs* e) { return e != nullptr; });
}

// Zero stands both for nothing pending and for an unknown sender.
std::uint32_t ReceivedReplySurbsMap::pending_reception(const AnonymousSenderTag& tag) const {
  return inner_->map.read(tag, [](const ReceivedReplySurbs* e) -> std::uint32_t {
    return e ? e->pending_reception : 0;
  });
}

std::optional<std::uint32_t> ReceivedReplySurbsMap::increment_pending_reception(
    const AnonymousSenderTag& tag,
    std::uint32_t amount) const {
  return inner_->map.write(tag, [&](Map& map) -> std::optional<std::uint32_t> {
    auto it = map.find(tag);
    // An unknown sender is reported as such and no entry is created, so the amount is not
    // recorded.
    if (it == map.end())
      return std::nullopt;
    it->second.pending_reception += amount;  // wraps, as unsigned arithmetic does
    return it->second.pending_reception;
  });
}

std::optional<std::uint32_t> ReceivedReplySurbsMap::decrement_pending_reception(
    const AnonymousSenderTag& tag,
    std::uint32_t amount) const {
  return inner_->map.write(tag, [&](Map& map) -> std::optional<std::uint32_t> {
    auto it = map.find(tag);
    if (it == map.end())
      return std::nullopt;
    std::uint32_t& pending = it->second.pending_reception;
    // Stops at zero instead of wrapping: 3 pending less 5 gives 0. More SURBs may arrive than were
    // counted as pending.
    pending = pending > amount ? pending - amount : 0;
    return pending;
  });
}

void ReceivedReplySurbsMap::reset_pending_reception(const AnonymousSenderTag& tag) const {
  inner_->map.write(tag, [&](Map& map) {
    auto it = map.find(tag);
    if (it != map.end())
      it->second.pending_reception = 0;
  });
}

std::optional<UtcTime> ReceivedReplySurbsMap::surbs_last_received_at(
    const AnonymousSenderTag& tag) const {
  return inner_->map.read(tag, [](const ReceivedReplySurbs* e) -> std::optional<UtcTime> {
    if (!e)
      return std::nullopt;
    return e->surbs_last_received_at;
  });
}

void ReceivedReplySurbsMap::retain(const EntryFn& keep) const {
  inner_->map.retain(keep);
}

// The function may edit entries in place but runs under a shard's exclusive lock, so like the
// predicate of retain it must not call this map.
void ReceivedReplySurbsMap::as_raw_iter_mut(
    const std::function<void(const AnonymousSenderTag&, ReceivedReplySurbs&)>& f) const {
  inner_->map.for_each_mut(f);
}

}  // namespace tolvenmark::mixnet::storage
