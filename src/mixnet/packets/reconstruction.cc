// Per-set buffers and the bounded walks along their links.
#include "mixnet/packets/reconstruction.h"

#include <algorithm>
#include <unordered_set>

#include "common/log.h"

namespace tolvenmark::mixnet::packets {

// Collects fragments by set id and, once a set is full, tries to join it with the sets linked
// before and after it. complete_chain walks the recorded links without changing anything, and only
// a whole chain is extracted, in order, and removed. Sets may fill up in any order, because the
// walk starts from whichever set was just completed. Partial sets and unfinished chains stay until
// cleanup_stale_buffers is called.
MessageReconstructor::MessageReconstructor()
    : now_([] { return std::chrono::steady_clock::now(); }) {}

std::optional<ReconstructedPayload> MessageReconstructor::insert_new_fragment(Fragment fragment) {
  const FragmentHeader& header = fragment.header();
  // Copied because `header` refers into `fragment`, which is moved into its slot before the id is
  // last used.
  const std::int32_t set_id = header.id;
  auto [it, created] = buffers_.try_emplace(set_id);
  Buffer& buffer = it->second;
  // The first fragment to arrive fixes the set's size, and later ones are held to it.
  if (created)
    buffer.fragments.resize(header.total_fragments);

  // A refused fragment leaves the buffer as it was, its age included, so
  // forged fragments cannot keep a partial set from going stale.
  if (header.total_fragments != buffer.fragments.size()) {
    common::log::warn("fragment {} of set {} claims {} fragments, but the set has {}; dropping it",
                      header.current_fragment, set_id, header.total_fragments,
                      buffer.fragments.size());
    return std::nullopt;
  }
  buffer.last_update = now_();
  // Fragments count from 1, so fragment 3 of 5 goes to slot 2. The number must lie between 1 and
  // the total.
  const std::size_t slot = header.current_fragment - 1;
  // A duplicate replaces the stored fragment but is not counted, or two copies of fragment 1 of 2
  // would make the set look full.
  if (buffer.fragments[slot]) {
    common::log::warn("duplicate fragment received! - frag - {} (set id: {})",
                      header.current_fragment, set_id);
  } else {
    ++buffer.filled;
  }
  buffer.fragments[slot] = std::move(fragment);

  if (buffer.filled == buffer.fragments.size()) {
    buffer.complete = true;
    // The backward link is read from the first fragment and the forward link from the last. Only a
    // set of the maximum size can have a successor; a shorter one ends its chain.
    buffer.previous = buffer.fragments.front()->header().previous_fragments_set_id;
    buffer.next = buffer.fragments.size() == kMaxFragmentsPerSet
                      ? buffer.fragments.back()->header().next_fragments_set_id
                      : std::nullopt;
  }
  if (!buffer.complete)
    return std::nullopt;

  // On failure the set stays buffered and complete, so a neighbour that fills up later can still
  // pick it up.
  auto chain = complete_chain(set_id);
  if (!chain)
    return std::nullopt;
  ReconstructedPayload out;
  for (std::int32_t id : *chain)
    common::append(out.message, extract_set_payload(id));
  out.set_ids = std::move(*chain);
  return out;
}

std::optional<std::vector<std::int32_t>> MessageReconstructor::complete_chain(
    std::int32_t set_id) const {
  // Each walk visits a set at most once and only steps to a neighbour that
  // links back, so forged links can neither loop nor splice chains.
  std::unordered_set<std::int32_t> visited{set_id};
  std::vector<std::int32_t> backwards;
  std::int32_t at = set_id;
  for (;;) {
    const Buffer& buffer = buffers_.at(at);
    if (!buffer.previous)
      break;
    auto prev = buffers_.find(*buffer.previous);
    // An absent `next` also compares unequal to `at`. A missing or partial neighbour gives the
    // same nullopt as a mismatched link, so the caller simply keeps waiting.
    if (prev == buffers_.end() || !prev->second.complete || prev->second.next != at ||
        !visited.insert(*buffer.previous).second)
      return std::nullopt;
    at = *buffer.previous;
    backwards.push_back(at);
  }
  // The backward walk collects the nearest set first. Starting from 9 with 8 and 7 before it, {8,
  // 7} is reversed to {7, 8} and 9 is appended.
  std::vector<std::int32_t> chain(backwards.rbegin(), backwards.rend());
  chain.push_back(set_id);
  at = set_id;
  for (;;) {
    const Buffer& buffer = buffers_.at(at);
    if (!buffer.next)
      break;
    auto next = buffers_.find(*buffer.next);
    if (next == buffers_.end() || !next->second.complete || next->second.previous != at ||
        !visited.insert(*buffer.next).second)
      return std::nullopt;
    at = *buffer.next;
    chain.push_back(at);
  }
  return chain;
}

// The set must exist and be full, since the node and each slot are dereferenced unchecked;
// complete_chain ensures both. Extracting removes the set from the map, while the node keeps its
// fragments alive until return.
common::Bytes MessageReconstructor::extract_set_payload(std::int32_t set_id) {
  auto node = buffers_.extract(set_id);
  Buffer& buffer = node.mapped();
  common::log::debug("Got {} fragments for set id {}", buffer.fragments.size(),
                     buffer.fragments.front()->header().id);
  common::Bytes out;
  std::size_t total = 0;
  for (const auto& f : buffer.fragments)
    total += f->payload().size();
  out.reserve(total);
  for (const auto& f : buffer.fragments)
    common::append(out, f->payload());
  return out;
}

void MessageReconstructor::cleanup_stale_buffers() {
  common::log::trace("Cleaning up stale buffers");
  const auto now = now_();
  std::erase_if(buffers_, [&](const auto& entry) {
    const Buffer& buffer = entry.second;
    // The age is cut to whole seconds, so a buffer goes once it has reached the limit in full.
    // Complete sets still waiting for a neighbour are dropped too.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - buffer.last_update) <
        kStaleBufferAge)
      return false;
    if (!buffer.fragments.empty() && buffer.fragments.front())
      common::log::debug("Removing stale buffer for set id {}",
                         buffer.fragments.front()->header().id);
    else
      common::log::debug("Removing stale buffer for set id {} (first fragment missing)",
                         entry.first);
    return true;
  });
}

}  // namespace tolvenmark::mixnet::packets
