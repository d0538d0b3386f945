// The chat server's side of uploads and staged pictures, behind the link the
// documents code uses: "upload.begin", "upload.chunk" and "image.chunk", with
// scripted drops, refusals and malformed replies. Exchanges behave as the
// transport's do: replies by "id", a string "error" ends the exchange, and
// requests left unanswered end it with the time-out text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "documents/chat_link.h"
#include "runtime/sync.h"

namespace tolvenmark::documents::fakes {

inline constexpr std::string_view kTimedOut = "upload timed out — reconnecting on the next attempt";
inline constexpr std::string_view kCancelled = "cancelled — Retry resumes the download";

// What the server does with one request of an exchange.
enum class Act {
  kAnswer,         // the normal reply
  kDrop,           // never answered
  kRefuse,         // {"error": "unknown image chunk"}
  kWrongSeq,       // a chunk reply whose "seq" lies past the picture
  kNoData,         // a chunk reply without "data"
  kCancel,         // the exchange is cancelled when it reaches this request
  kBare,           // a reply with nothing but its "id"
  kNegativeCount,  // an upload reply whose "received" is -1
};

struct Exchange {
  std::vector<Json> requests;
  std::uint64_t deadline_ms = 0;
  std::uint32_t surbs = 0;
  int ops_held = 0;  // operation locks held while it ran
};

class FakeChatServer : public ChatLink {
 public:
  using Script = std::function<Act(const Json& request, std::size_t exchange)>;

  // --- the server's state and the test's controls
  std::string address = "chat-server-address";
  std::optional<std::string> data_dir_failure;
  std::optional<std::string> round_trip_failure;
  std::map<std::string, std::vector<std::string>> images;  // staged pictures by ref
  // Replaces the reply to a single round trip (the "id" is set afterwards).
  std::function<Json(const Json& request)> reply_override;
  Script script;

  // --- what happened
  std::vector<Json> round_trips;
  std::vector<std::uint64_t> round_trip_deadlines;
  std::vector<std::uint32_t> round_trip_surbs;
  std::vector<Exchange> exchanges;
  std::vector<StagedDownload> staged_sets;
  std::map<std::string, std::map<std::uint64_t, std::string>> upload_chunks;
  int ops_held = 0;
  runtime::Mutex<> op;

  // Total chunk requests over all exchanges.
  std::size_t chunk_requests() const;
  // The "seq" values of one exchange, in order.
  std::vector<std::uint64_t> seqs(std::size_t exchange) const;

  boost::asio::awaitable<std::expected<std::string, std::string>> chat_server() override;
  boost::asio::awaitable<Reply> round_trip(std::string server,
                                           Json request,
                                           std::uint64_t deadline_ms,
                                           std::uint32_t surbs) override;
  boost::asio::awaitable<std::expected<ReplyMap, std::string>> collect_replies(
      std::string server,
      std::vector<Json> requests,
      std::uint64_t deadline_ms,
      std::uint32_t surbs,
      OnReply on_reply) override;
  boost::asio::awaitable<OpLock> begin_op() override;
  boost::asio::awaitable<void> set_staged_download(StagedDownload staged) override;

  // The server's reply to one request, as it would send it.
  Json answer(const Json& request);

 private:
  int next_upload_ = 1;
};

// Checks the envelope every request shares: "v" 1, the kind, a fresh 32-digit
// lower-case hex "id", then the kind's members in `members` order.
::testing::AssertionResult is_envelope(const Json& request,
                                       std::string_view kind,
                                       std::vector<std::string> members);

}  // namespace tolvenmark::documents::fakes
