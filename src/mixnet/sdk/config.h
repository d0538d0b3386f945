// The facade's configuration: the tuning, the network, the chosen entry
// gateway, and how it becomes the client core's configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mixnet/client_core/base_client/config.h"
#include "mixnet/directory_api/url.h"
#include "mixnet/network_defaults/network_details.h"
#include "mixnet/sdk/config/debug_config.h"

namespace tolvenmark::mixnet::sdk {

inline constexpr const char* kSdkClientId = "_default-zel-sdk-client";
inline constexpr const char* kSdkClientVersion = "1.21.4";

struct Config {
  DebugConfig debug_config = DebugConfig::defaults();
  network_defaults::ZelNetworkDetails network_details =
      network_defaults::ZelNetworkDetails::default_details();
  // Base58 identity of the entry gateway the application chose.
  std::optional<std::string> user_chosen_gateway;
  bool enabled_credentials_mode = false;

  // The tuning copied whole plus the client identity record with both lists.
  client_core::base_client::Config as_base_client_config(
      std::vector<directory_api::Url> orud_urls,
      std::vector<directory_api::Url> zel_api_urls) const;
};

// Every validator's chain endpoint that parses, in entry order.
std::vector<directory_api::Url> get_orud_endpoints(
    const network_defaults::ZelNetworkDetails& details);
// Every validator's directory endpoint that is present and parses, in order.
std::vector<directory_api::Url> get_api_endpoints(
    const network_defaults::ZelNetworkDetails& details);

}  // namespace tolvenmark::mixnet::sdk
