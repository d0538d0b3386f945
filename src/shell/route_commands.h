// The chat-server choice and the route status commands: set_server,
// mixnet_route, mixnet_ping and app_resumed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/dispatcher.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::shell {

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
