// The paid requests kept for a replay without a second charge, in
// "pending_chat.json" under the wallet key: keep, find, bound, let go and
// delete. Blocking file work; the chat runs it off the loop.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::chat {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kPendingChatFile = "pending_chat.json";
// Kept requests of as many questions, the oldest let go first.
inline constexpr std::size_t kKeptTurns = 8;
// The replies of as many of a session's latest charged counters are what the
// server is known to keep (the local server keeps 16): a reply further back
// may be forgotten, and a free replay of it is not promised.
inline constexpr std::uint64_t kServerKeptCounters = 16;

// A paid request kept until the server's answer and its pictures are in: its
// turn key ("<session>:<hash>"), the page's name for the question (empty when
// none was given) and the request as sent.
struct KeptTurn {
  std::string key;
  std::string turn;
  Json request;
  // The newest counter of its session known used since it was kept; 0 none.
  std::uint64_t newest = 0;
  bool operator==(const KeptTurn&) const = default;

  std::string_view session() const;
};

// Whether the server is known to keep the reply to `kept`'s counter still:
// fewer of the session's counters were used since than it keeps.
bool promised(const KeptTurn& kept);

// `entry` takes the place of any request kept under its key or its name, and
// the oldest go beyond the bound. Written (synced) before this returns; a
// failure means the request must not be sent.
std::expected<void, std::string> keep_request(const std::filesystem::path& dir, KeptTurn entry);

// The request kept for the question named `turn` (when given) in `session`,
// else the one kept under `key`; none also for a file that cannot be read,
// which is told on standard error.
std::optional<KeptTurn> find_request(const std::filesystem::path& dir,
                                     const std::string& turn,
                                     const std::string& session,
                                     const std::string& key);

// `counter` of `session` is known used: the requests kept before it learn how
// far the session has gone since.
std::expected<void, std::string> bound_requests(const std::filesystem::path& dir,
                                                std::string_view session,
                                                std::uint64_t counter);

std::expected<void, std::string> let_go_request(const std::filesystem::path& dir,
                                                const std::string& key);
// Every request kept for one of `turns` (a deleted conversation's
// questions); the keys let go.
std::expected<std::vector<std::string>, std::string> let_go_turns(
    const std::filesystem::path& dir,
    const std::vector<std::string>& turns);
// All of them, the file with them (a deleted account).
std::expected<void, std::string> let_go_all(const std::filesystem::path& dir);

namespace internal {
// The kept requests of the file's plaintext, oldest first (a file of one
// {"key", "request"} is read as one without a name; an "overtaken" mark of
// earlier files is read and dropped), and its writing form; none for a text
// that is not one.
std::optional<std::vector<KeptTurn>> read_pending_chat(std::string_view plain);
std::string pending_chat_text(const std::vector<KeptTurn>& kept);
}  // namespace internal

}  // namespace tolvenmark::chat
