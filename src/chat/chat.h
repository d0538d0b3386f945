// The chat command: one conversation turn to the chat server, free or paid
// with the session key, with credit redeemed when the session runs dry, the
// pending request kept for a replay without a second charge, staged pictures
// fetched and the charge checked against the client's own price.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/kept_requests.h"
#include "credit/host.h"
#include "documents/chat_link.h"

namespace tolvenmark::account {
struct SessionKeys;
}
namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::chat {

using Json = nlohmann::ordered_json;

// The reply deadline when the catalogue names no longer one...
inline constexpr std::uint64_t kChatDeadlineMs = 120'000;
// ...and the longest one the catalogue may name: the wait holds the
// operation lock, so a server's figure must not block the payment commands
// for longer than this.
inline constexpr std::uint64_t kLongestChatDeadlineMs = 600'000;
inline constexpr std::uint32_t kChatSurbs = 30;
// Redemptions inside one turn's send loop.
inline constexpr std::uint32_t kMaxRedeemRounds = 64;
inline constexpr std::uint64_t kRedeemTickets = 100;
// Key of a free turn's slots.
inline constexpr std::string_view kFreeKey = "free";

inline constexpr std::string_view kNoAccount = "no account — create one and buy credit";
inline constexpr std::string_view kFlaggedNoRedeem =
    "this server was flagged as dishonest — not redeeming more credit into it. Switch servers (or "
    "restart the app) to retry.";
inline constexpr std::string_view kNoCredit = "no KELVO credit — buy credit first";
inline constexpr std::string_view kServerError = "server error";
inline constexpr std::string_view kNotEnoughKelvo = "not enough KELVO";
// Before the keeping's own failure text.
inline constexpr std::string_view kNotKept =
    "the paid request could not be kept on this device, so it was not sent and nothing was "
    "charged: ";
// After the download's failure text, once a kept answer can no longer be
// completed.
inline constexpr std::string_view kPicturesGone =
    " — this answer's pictures can no longer be fetched, so it is no longer kept";

// The page's arguments of one turn; "bigReply" is read by the shell and has
// no effect.
struct ChatArgs {
  std::string model;
  Json messages;
  std::optional<std::uint64_t> max_tokens;
  bool free = false;
  bool live = false;
  std::optional<std::uint64_t> thinking_budget;
  bool retry = false;
  std::optional<std::string> image_size;
  // The page's name for the question: a paid request is kept under it, and
  // a Retry naming it replays that request whatever the other arguments say.
  std::optional<std::string> turn;
};

// {"model", "messages", "maxTokens" or null} as compact JSON: the bytes the
// session signature covers.
std::expected<std::string, std::string> signed_body(const ChatArgs& args);

// The key a turn's pending request and staged download are kept under: the
// session id (or "free"), ":" and the hex SHA-256 of the signed body without
// the messages' "attachments", which a Retry does not resend.
std::expected<std::string, std::string> turn_key(const ChatArgs& args, std::string_view session);

// The first catalogue entry naming the model decides: its "timeoutMs" when an
// unsigned integer above the default, capped; else the default.
std::uint64_t chat_deadline_ms(const std::optional<Json>& models, std::string_view model);

// Keys in the wire order; the optional ones only when given.
Json free_chat_request(const ChatArgs& args, std::string id);

Json paid_chat_request(const ChatArgs& args,
                       std::string id,
                       const account::SessionKeys& keys,
                       std::uint64_t counter,
                       std::string sig);

// {"text", "usage", "images"}, each the reply's value or null.
Json free_chat_answer(const Json& reply);

// What a turn reaches outside itself: the shell's data directory, pool and
// held credit; the one Transport; the picture download's view of it; and the
// page's event sink (a failed emit is ignored).
struct ChatContext {
  const credit::Host& host;
  transport::Transport& transport;
  documents::ChatLink& link;
  documents::EmitEvent emit;
};

// The free or the paid answer, or the failure text for the page.
boost::asio::awaitable<std::expected<Json, std::string>> chat(ChatContext context, ChatArgs args);

// {"model"} of the request kept for the question named `turn` under the
// wallet's current session while the server is known to keep its reply, or
// null: whether a Retry of it is a replay at no second charge.
boost::asio::awaitable<std::expected<Json, std::string>> kept_turn(const credit::Host& host,
                                                                  std::string turn);

// Lets go of the requests kept for `turns` (a deleted conversation's
// questions) and of the staged download of one of them.
boost::asio::awaitable<void> let_go_questions(const credit::Host& host,
                                              transport::Transport& transport,
                                              std::vector<std::string> turns);

}  // namespace tolvenmark::chat
