// The attachment upload commands: announce an upload, send one chunk, or send
// every chunk of an upload in one pipelined exchange with progress events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "documents/chat_link.h"

namespace tolvenmark::documents {

inline constexpr std::uint64_t kUploadDeadlineMs = 120'000;
inline constexpr std::uint32_t kUploadSurbs = 8;

// {"uploadId": the server's id, or null}. Takes no operation lock.
boost::asio::awaitable<Answer> upload_begin(ChatLink& link,
                                            std::string mime_type,
                                            std::uint64_t total_bytes);

// {"received": the server's count, or null}. Takes no operation lock.
boost::asio::awaitable<Answer> upload_chunk(ChatLink& link,
                                            std::string upload_id,
                                            std::uint64_t seq,
                                            std::string data);

// {"uploaded": number of chunks}, under the operation lock; every reply with
// a "received" count emits "upload-progress" with it.
boost::asio::awaitable<Answer> upload_pipeline(ChatLink& link,
                                               EmitEvent emit,
                                               std::string upload_id,
                                               std::vector<std::string> chunks);

}  // namespace tolvenmark::documents
