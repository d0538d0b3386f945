// The transport's mix-network client interfaces implemented over the facade:
// each build is a new ephemeral client with the chosen entry gateway and the
// application's four traffic values.
#pragma once

#include <memory>
#include <optional>

#include "mixnet/network_defaults/network_details.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/sdk/mixnet_client.h"
#include "transport/mixnet_client.h"

namespace tolvenmark::mixnet::sdk {

struct TransportFactoryOptions {
  ConnectSeams seams;
  // None: the process's network details at each build.
  std::optional<network_defaults::ZelNetworkDetails> network_details;
  // Tuning the application does not override; the defaults otherwise.
  DebugConfig base_debug_config = DebugConfig::defaults();
};

// Each of the four values replaces its default, each delay at least 1 ms.
DebugConfig apply_traffic_overrides(DebugConfig base, const transport::TrafficOverrides& overrides);

std::shared_ptr<transport::MixnetClientFactory> make_transport_factory(
    TransportFactoryOptions options = {});

}  // namespace tolvenmark::mixnet::sdk
