// The chat-server choice and the route status commands: set_server,
// mixnet_route, mixnet_ping and app_resumed, with the process-wide records
// of what the chosen server said about itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/dispatcher.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::shell {

// A value behind its own plain mutex.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
  void reset() {
    std::lock_guard lock(mutex);
    value = T{};
  }
};

struct ServerTestnet {
  bool testnet = false;
  std::optional<std::string> text;
};

// What the state command learnt about the chosen server; emptied when the
// server changes.
extern Guarded<ServerTestnet> SERVER_TESTNET;
extern Guarded<std::optional<Json>> SERVER_CARD;
extern Guarded<std::optional<std::string>> SERVER_VERSION;
extern Guarded<std::optional<Json>> SERVER_UPDATE;

inline constexpr std::uint64_t kRoutePingDeadlineMs = 120'000;
inline constexpr std::uint64_t kResumePingDeadlineMs = 10'000;
inline constexpr std::uint64_t kLongPauseMs = 20'000;

boost::asio::awaitable<Answer> set_server(App& app,
                                          std::shared_ptr<transport::Transport> transport,
                                          std::string address);
boost::asio::awaitable<Answer> mixnet_route(App& app,
                                            std::shared_ptr<transport::Transport> transport);
boost::asio::awaitable<Answer> mixnet_ping(App& app,
                                           std::shared_ptr<transport::Transport> transport);

enum class ResumePath { kRebuild, kCheck };
struct ResumeChoice {
  ResumePath path;
  std::string_view reason;  // empty on the check path
  bool operator==(const ResumeChoice&) const = default;
};
// The path app_resumed takes for its arguments and the connected flag.
ResumeChoice resume_choice(std::optional<bool> force, std::uint64_t hidden_ms, bool connected);

boost::asio::awaitable<Answer> app_resumed(App& app,
                                           std::shared_ptr<transport::Transport> transport,
                                           std::uint64_t hidden_ms,
                                           std::optional<bool> force);

// Installs set_server, mixnet_route, mixnet_ping and app_resumed.
void install_route_bodies(CommandBodies& bodies);

}  // namespace tolvenmark::shell
