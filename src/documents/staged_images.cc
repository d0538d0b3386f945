// The staged picture download: passes of at most eight chunk requests, the
// chunk list shared with the exchange's reply callback, and the state saved
// in the transport when a pass is interrupted.
#include "documents/staged_images.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/rand_hex.h"

namespace tolvenmark::documents {
namespace {

namespace asio = boost::asio;

using Slots = std::vector<std::optional<std::string>>;

// The unsigned integer member, or nothing when absent or of another type.
std::optional<std::uint64_t> unsigned_member(const Json& entry, std::string_view key) {
  if (!entry.is_object())
    return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !is_unsigned_integer(*it))
    return std::nullopt;
  return it->get<std::uint64_t>();
}

// Looser than downloadable(): a "ref" of whatever type marks the reply as staged, though only an
// entry that also passes downloadable() is fetched.
bool has_ref(const Json& entry) {
  return entry.is_object() && entry.contains("ref");
}

// Entries that fail this test are copied into the answer as they stand. Later code reads "ref" as
// a string and dereferences the "chunks" count without checking again, so both tests must stay
// here.
bool downloadable(const Json& entry) {
  if (!entry.is_object())
    return false;
  auto ref = entry.find("ref");
  return ref != entry.end() && ref->is_string() && unsigned_member(entry, "chunks").has_value();
}

Json progress(std::uint64_t done, std::uint64_t total) {
  Json p = Json::object();
  p["done"] = done;
  p["total"] = total;
  return p;
}

// An empty `emit` is allowed, and its result is dropped: progress that can't be delivered doesn't
// stop the download.
void emit_progress(const EmitEvent& emit, std::uint64_t done, std::uint64_t total) {
  if (emit)
    (void)emit("image-progress", progress(done, total));
}

// The total is summed from the server's figures before over_limits() has seen them, so it must not
// wrap. With a two below the maximum and b = 5, 5 > 2 and the sum stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Each request gets a fresh random id, so a chunk asked for again in a later pass is a new
// request; "ref" and "seq" say which chunk is meant.
Json chunk_request(const std::string& ref, std::uint64_t seq) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "image.chunk";
  r["id"] = common::rand_hex(16);
  r["ref"] = ref;
  r["seq"] = seq;
  return r;
}

// The current picture's chunks, shared by the pass loop and the reply
// callback; never held across a wait.
struct Picture {
  // Guards the three members below, which must change together.
  std::mutex mutex;
  // Indexed by "seq"; an empty optional is a chunk still to be fetched, while an empty string
  // counts as arrived.
  Slots slots;
  std::uint64_t present = 0;
  std::uint64_t present_bytes = 0;
};

// Rebuilds both counters for a list taken from the cache, which stores only the chunks.
std::uint64_t count_present(const Slots& slots, std::uint64_t* bytes) {
  std::uint64_t n = 0;
  *bytes = 0;
  for (const auto& s : slots) {
    if (s) {
      ++n;
      *bytes += s->size();
    }
  }
  return n;
}

// Checks the server's figures before any list is made for them.
std::optional<std::string> over_limits(const Json& images, const StagedLimits& limits) {
  // Covers every picture before the first request goes out, so one oversized entry refuses the
  // whole reply. The limits are inclusive: 65536 chunks pass the default, 65537 don't.
  for (const Json& entry : images) {
    if (!downloadable(entry))
      continue;
    std::uint64_t n = *unsigned_member(entry, "chunks");
    if (n > limits.max_chunks)
      return fmt::format(
          "image download failed: the server staged {} chunks for one picture, above the limit "
          "of {}",
          n, limits.max_chunks);
    // An unannounced length counts as 0 and passes here; the pass loop then bounds the bytes that
    // really arrive.
    std::uint64_t bytes = unsigned_member(entry, "bytes").value_or(0);
    if (bytes > limits.max_bytes)
      return fmt::format(
          "image download failed: the server announced {} bytes for one picture, above the "
          "limit of {}",
          bytes, limits.max_bytes);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Reply> fetch_staged_images(Json reply,
                                           EmitEvent emit,
                                           ChatLink& link,
                                           std::string server,
                                           std::string key,
                                           StagedLimits limits) {
  bool staged = false;
  if (reply.is_object()) {
    auto images = reply.find("images");
    if (images != reply.end() && images->is_array()) {
      for (const Json& entry : *images)
        staged = staged || has_ref(entry);
    }
  }
  if (!staged)
    co_return reply;
  // A first attempt starts with an empty chunk cache; a resumed one enters
  // finish_staged_download() directly with the cache it saved.
  StagedDownload download{std::move(key), std::move(reply), {}};
  co_return co_await finish_staged_download(std::move(download), std::move(emit), link,
                                            std::move(server), limits);
}

// Works through the pictures one at a time, in list order. For each it takes over the cached
// chunks, requests the missing ones in passes until none is left, then joins them into one entry.
// "images" is replaced only after the last picture, so an early exit returns no partial reply.
asio::awaitable<Reply> finish_staged_download(StagedDownload staged,
                                              EmitEvent emit,
                                              ChatLink& link,
                                              std::string server,
                                              StagedLimits limits) {
  if (!staged.reply.is_object())
    co_return std::move(staged.reply);
  auto found = staged.reply.find("images");
  if (found == staged.reply.end() || !found->is_array())
    co_return std::move(staged.reply);
  // The saved reply stays as the server sent it, so a Retry rebuilds the
  // whole list.
  const Json images = *found;

  std::uint64_t total = 0;
  for (const Json& entry : images) {
    if (has_ref(entry))
      total = saturating_add(total, unsigned_member(entry, "chunks").value_or(0));
  }
  if (auto refused = over_limits(images, limits))
    co_return std::unexpected(std::move(*refused));

  // Chunks of the pictures already completed; added to the current picture's count, it lets
  // progress run on across the whole reply.
  std::uint64_t finished = 0;
  Json fresh = Json::array();
  for (const Json& entry : images) {
    if (!downloadable(entry)) {
      fresh.push_back(entry);
      continue;
    }
    const std::string ref = entry["ref"].get<std::string>();
    const std::uint64_t n = *unsigned_member(entry, "chunks");
    const std::uint64_t bytes = unsigned_member(entry, "bytes").value_or(0);

    // The reply callback holds its own reference, so the list lives as long as either side uses
    // it.
    auto picture = std::make_shared<Picture>();
    {
      Slots& cached = staged.chunk_cache[ref];
      // Cached chunks are kept only if the count still matches. A ref not seen before has an empty
      // list, which becomes n empty slots here.
      if (cached.size() != n)
        cached.assign(n, std::nullopt);
      picture->slots = std::move(cached);
      cached.clear();
      picture->present = count_present(picture->slots, &picture->present_bytes);
    }
    // Sent before the first request, so a resumed download starts at what it already holds: 5
    // cached chunks of 20 report 5 of 20.
    emit_progress(emit, finished + picture->present, total);

    OnReply on_reply = [picture, emit, finished, total, n](const Json& reply) {
      // A reply without an unsigned "seq" and string "data" is ignored and emits nothing.
      auto seq = unsigned_member(reply, "seq");
      auto data = reply.is_object() ? reply.find("data") : reply.end();
      if (!seq || data == reply.end() || !data->is_string())
        return;
      std::uint64_t present;
      {
        std::lock_guard lock(picture->mutex);
        // The server chooses "seq", so it is bounded before it is used as an index. One outside
        // the list stores nothing, but the unchanged count is still emitted.
        if (*seq < n) {
          auto& slot = picture->slots[*seq];
          // A repeated chunk replaces the earlier one without being counted twice: 100 bytes
          // resent as 120 add 20 to the bytes and nothing to `present`.
          if (slot)
            picture->present_bytes -= slot->size();
          else
            ++picture->present;
          slot = data->get<std::string>();
          picture->present_bytes += slot->size();
        }
        present = picture->present;
      }
      // Emitted after the lock is released, so the page's handler never runs under the mutex.
      emit_progress(emit, finished + present, total);
    };

    std::optional<std::string> failure;
    bool stalled = false;
    unsigned idle_passes = 0;
    for (;;) {
      std::vector<Json> requests;
      std::uint64_t before;
      {
        std::lock_guard lock(picture->mutex);
        // Takes the lowest missing chunks first. With 20 chunks and 0 to 4 present, this pass asks
        // for 5 to 12; whatever fails to arrive is asked for again in the next.
        for (std::uint64_t i = 0; i < n && requests.size() < kImagePassSize; ++i) {
          if (!picture->slots[i])
            requests.push_back(chunk_request(ref, i));
        }
        before = picture->present;
      }
      // The only way out of the loop with a complete picture. A fully cached picture, or one of
      // zero chunks, gets here without sending anything.
      if (requests.empty())
        break;
      // Copies, because the call consumes its arguments and the next pass needs them again.
      std::string to = server;
      OnReply callback = on_reply;
      auto result = co_await link.collect_replies(
          std::move(to), std::move(requests), kImageDeadlineMs, kImageSurbs, std::move(callback));
      // Chunks stored before the exchange failed stay in the list and are saved for Retry below.
      if (!result) {
        failure = std::move(result.error());
        break;
      }
      std::uint64_t after, held;
      {
        std::lock_guard lock(picture->mutex);
        after = picture->present;
        held = picture->present_bytes;
      }
      if (held > limits.max_bytes)
        co_return std::unexpected(
            fmt::format("image download failed: the picture's chunks exceed the limit of {} bytes",
                        limits.max_bytes));
      // Passes that make progress are not limited; a server that keeps
      // answering without the missing chunks is.
      if (after > before) {
        // Only idle passes in a row count: with the default of four, three idle passes followed by
        // one new chunk start again from zero.
        idle_passes = 0;
      } else if (++idle_passes >= limits.max_idle_passes) {
        stalled = true;
        break;
      }
    }

    Slots slots;
    {
      std::lock_guard lock(picture->mutex);
      slots = std::move(picture->slots);
    }

    // Final: nothing is saved, so there is no download to resume. The case is recognised by the
    // error's wording, which must keep this phrase.
    if (failure && failure->find("unknown image chunk") != std::string::npos)
      co_return std::unexpected(fmt::format("image download failed: {}", *failure));
    if (failure || stalled) {
      std::string text;
      if (failure) {
        text = fmt::format("image download interrupted: {} — Retry resumes it", *failure);
      } else {
        // Names the first gap, counted from zero: with chunks 0 to 6 of 12 present, the text says
        // 7/12.
        std::uint64_t missing = 0;
        while (missing < n && slots[missing])
          ++missing;
        text = fmt::format("image chunk {}/{} never arrived", missing, n);
      }
      // Back into the cache before the copy is made, so the saved download includes what this
      // attempt fetched.
      staged.chunk_cache[ref] = std::move(slots);
      StagedDownload saved{staged.key, staged.reply, staged.chunk_cache};
      co_await link.set_staged_download(std::move(saved));
      co_return std::unexpected(std::move(text));
    }

    // Both failure cases have returned by now, so every slot is filled and can be dereferenced.
    std::string data;
    data.reserve(bytes);
    for (const auto& slot : slots)
      data += *slot;
    // A length of 0 means none was announced, and then there is nothing to compare.
    if (bytes != 0 && data.size() != bytes)
      co_return std::unexpected(
          fmt::format("image download incomplete ({} of {} bytes)", data.size(), bytes));
    finished += n;

    // Built anew with just the type and the data, so the staging members such as "ref" and
    // "chunks" don't reach the page.
    Json done = Json::object();
    auto mime = entry.find("mimeType");
    done["mimeType"] = mime == entry.end() ? Json("image/jpeg") : *mime;
    done["data"] = std::move(data);
    fresh.push_back(std::move(done));
  }

  staged.reply["images"] = std::move(fresh);
  co_return std::move(staged.reply);
}

}  // namespace tolvenmark::documents
