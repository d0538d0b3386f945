// Pictures the chat server staged instead of sending: fetched chunk by chunk
// before the chat answers the page, resumable on Retry after an interruption.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "documents/chat_link.h"

namespace tolvenmark::documents {

inline constexpr std::uint64_t kImageDeadlineMs = 120'000;
inline constexpr std::uint32_t kImageSurbs = 64;
inline constexpr std::size_t kImagePassSize = 8;

// The server names the chunk count and the length of a picture; both are
// bounded before anything is allocated. Far above a 4K picture's base64.
inline constexpr std::uint64_t kMaxImageChunks = 1u << 16;
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{256} << 20;
// Passes in a row that bring no new chunk before the download gives up.
inline constexpr unsigned kMaxIdlePasses = 4;

struct StagedLimits {
  std::uint64_t max_chunks = kMaxImageChunks;
  std::uint64_t max_bytes = kMaxImageBytes;
  unsigned max_idle_passes = kMaxIdlePasses;
};

// The reply with its staged pictures fetched into "images", or the failure
// text. A reply that names no staged picture comes back unchanged, with
// nothing sent and nothing emitted.
boost::asio::awaitable<Reply> fetch_staged_images(Json reply,
                                                  EmitEvent emit,
                                                  ChatLink& link,
                                                  std::string server,
                                                  std::string key,
                                                  StagedLimits limits = {});

// Does the download; also resumes one the chat took back for Retry. An
// interruption, or chunks that never arrive, leave the download in the link's
// staged slot.
boost::asio::awaitable<Reply> finish_staged_download(StagedDownload staged,
                                                     EmitEvent emit,
                                                     ChatLink& link,
                                                     std::string server,
                                                     StagedLimits limits = {});

}  // namespace tolvenmark::documents
