// The client core's configuration: the tuning record plus the client's
// identity record with its endpoint lists.
#pragma once

#include <string>
#include <vector>

#include "mixnet/directory_api/url.h"
#include "mixnet/sdk/config/debug_config.h"

namespace tolvenmark::mixnet::client_core::base_client {

struct Client {
  std::string id;
  std::string version;
  bool disabled_credentials_mode = true;
  std::vector<directory_api::Url> orud_urls;
  std::vector<directory_api::Url> zel_api_urls;
};

struct Config {
  sdk::DebugConfig debug;
  Client client;

  std::vector<directory_api::Url> get_zel_api_endpoints() const { return client.zel_api_urls; }
};

}  // namespace tolvenmark::mixnet::client_core::base_client
