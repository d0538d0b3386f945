// The chat-server route check: connect when needed, ping the chosen server
// through the mix network, try the server's other addresses when it stays
// silent, and report each step to the page as "mixnet-phase" events.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "wallet/wallet.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::shell {

inline constexpr std::string_view kPhaseEvent = "mixnet-phase";
inline constexpr std::uint64_t kProbeDeadlineMs = 15'000;
inline constexpr std::uint32_t kPingSurbs = 8;
inline constexpr int kFlagRetries = 40;
inline constexpr std::chrono::milliseconds kFlagRetryEvery{250};

// {"v": 1, "kind": "ping", "id": 16 fresh hex digits}.
Json ping_request();
// {"step", "detail"} and, when given, "srv".
Json phase_payload(std::string_view step,
                   std::string_view detail,
                   std::optional<bool> srv = std::nullopt);
// Whole up to 12 bytes, else the first 4, "…" and the last 5.
std::string shorten_address(std::string_view address);

// The wallet in `dir`, read on the blocking pool when the app has one.
boost::asio::awaitable<wallet::Wallet> load_wallet(App& app, std::filesystem::path dir);

// The check itself; the caller holds the rebuild flag, which is given back
// when the check ends, whatever its outcome.
boost::asio::awaitable<void> run_check(App& app, std::shared_ptr<transport::Transport> transport);

// The body of the server-check task: supersede the check waiting for a
// reply, wait a bounded time for the rebuild flag, then check.
boost::asio::awaitable<void> server_check(App& app,
                                          std::shared_ptr<transport::Transport> transport);

// Spawns server_check on `ex`; returns at once.
void spawn_server_check(const boost::asio::any_io_executor& ex,
                        App& app,
                        std::shared_ptr<transport::Transport> transport);

// Spawns a check on `ex` unless the route is live or a check runs; never
// waits. True when it started one.
bool spawn_rebuild(const boost::asio::any_io_executor& ex,
                   App& app,
                   std::shared_ptr<transport::Transport> transport);

}  // namespace tolvenmark::shell
