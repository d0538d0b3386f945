// The session's credit and last request counter, asked in one signed
// exchange with the chat server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace tolvenmark::account {
struct SessionKeys;
}
namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::chat {

inline constexpr std::uint64_t kStatusDeadlineMs = 120'000;
inline constexpr std::uint32_t kStatusSurbs = 8;

struct SessionStatus {
  std::uint64_t balance = 0;
  std::uint64_t counter = 0;
  // False when the reply had no unsigned "balance": the 0 above is no figure.
  bool balance_given = true;
  bool operator==(const SessionStatus&) const = default;
};

// {"v", "kind", "id", "sessionId", "sig"}: signed over counter 0 and the
// body "status", so the signature does not change with the counter.
nlohmann::ordered_json session_status_request(const account::SessionKeys& keys);

// Fails with the round trip's text; a missing or mistyped member is 0.
boost::asio::awaitable<std::expected<SessionStatus, std::string>> session_status(
    transport::Transport& transport,
    std::string server,
    const account::SessionKeys& keys);

}  // namespace tolvenmark::chat
