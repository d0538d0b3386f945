// What the upload and staged-picture code needs from the shell and the one
// Transport, as a small interface the shell binds to the real ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::documents {

using Json = nlohmann::ordered_json;
// A command's answer: the JSON value for the page, or the failure text.
using Answer = std::expected<Json, std::string>;
using Reply = std::expected<Json, std::string>;
using ReplyMap = std::map<std::string, Json>;
using OnReply = std::function<void(const Json& reply)>;
// Held until dropped; the shell wraps the transport's operation-lock guard.
using OpLock = std::shared_ptr<void>;

// An interrupted download of server-staged pictures, kept for Retry. The same
// fields as the transport's slot holds.
struct StagedDownload {
  std::string key;
  Json reply;
  std::map<std::string, std::vector<std::optional<std::string>>> chunk_cache;
};

class ChatLink {
 public:
  virtual ~ChatLink() = default;

  // The chat server in use (data directory, wallet, server choice); fails
  // only with the data directory's text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> chat_server() = 0;

  // Transport::round_trip: one request, its reply matched by "id"; a reply of
  // kind "error" fails with its text.
  virtual boost::asio::awaitable<Reply> round_trip(std::string server,
                                                   Json request,
                                                   std::uint64_t deadline_ms,
                                                   std::uint32_t surbs) = 0;

  // Transport::collect_replies: every request in flight at once, `on_reply`
  // called once per accepted reply; the replies by request id, or the
  // exchange's failure text.
  virtual boost::asio::awaitable<std::expected<ReplyMap, std::string>> collect_replies(
      std::string server,
      std::vector<Json> requests,
      std::uint64_t deadline_ms,
      std::uint32_t surbs,
      OnReply on_reply) = 0;

  // Transport::begin_op: the operation lock shared with the chat and the
  // payment operations.
  virtual boost::asio::awaitable<OpLock> begin_op() = 0;

  // Transport::set_staged_download: replaces whatever the slot held.
  virtual boost::asio::awaitable<void> set_staged_download(StagedDownload staged) = 0;
};

// App::emit: posts a page event; false when it could not (callers ignore it).
using EmitEvent = std::function<bool(std::string_view event, const Json& payload)>;

// A whole number that is not negative: parsed JSON gives unsigned, values
// built in code may carry a signed type.
bool is_unsigned_integer(const Json& value);

}  // namespace tolvenmark::documents
