// The SDK clients of the local network's own programs (its chat server, the
// probe, the benchmark's and the anonymity tool's peers).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "crypto/rng.h"
#include "mixnet/network_defaults/network_details.h"
#include "mixnet/sdk/config.h"
#include "mixnet/sdk/mixnet_client.h"

namespace tolvenmark::localnet {

class LocalNetwork;

// The SDK keeps one shutdown manager per process, with handles into the loop
// it was made on, so every client here runs on this one loop, which lives as
// long as the process, as in the application.
boost::asio::io_context& sdk_loop();

// The network's details as a client reads them from its file.
mixnet::network_defaults::ZelNetworkDetails details_of(const LocalNetwork& network);
// The base58 identity of the network's first gateway.
std::string first_gateway(LocalNetwork& network);

// An ephemeral client of the network through `gateway` (any when none) whose
// keys are drawn from `keys` (seeded, so the same seed gives the same
// address). Its ticks and gateway socket run on `link` when given (a node
// that stands for another machine keeps off this process's link thread).
std::unique_ptr<mixnet::sdk::DisconnectedMixnetClient> make_client(
    mixnet::network_defaults::ZelNetworkDetails details,
    mixnet::sdk::DebugConfig debug,
    std::optional<std::string> gateway,
    crypto::Rng& keys,
    std::optional<boost::asio::any_io_executor> link = std::nullopt);

}  // namespace tolvenmark::localnet
