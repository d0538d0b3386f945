// The bodies of the gateway and traffic-setting commands, and of the
// storage commands that run on the blocking pool, as the dispatcher calls them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "shell/dispatcher.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::shell {

// The directory's entry gateways, sorted, as JSON objects.
boost::asio::awaitable<Answer> list_entry_gateways(transport::Transport& transport);

// Saves the trimmed choice (blank means none) in the wallet, then hands it to
// the transport, which drops its client. A failed save changes nothing.
boost::asio::awaitable<Answer> set_entry_gateway(App& app,
                                                 transport::Transport& transport,
                                                 std::optional<std::string> id);

boost::asio::awaitable<Answer> set_mixnet_perf(transport::Transport& transport,
                                               std::uint64_t cover_ms,
                                               std::uint64_t mix_ms,
                                               std::uint64_t send_ms,
                                               bool continuous);

// The network, wallet and storage bodies of this build.
void install_network_bodies(CommandBodies& bodies);
void install_storage_bodies(CommandBodies& bodies);

}  // namespace tolvenmark::shell
