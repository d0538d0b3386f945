// The facade configuration's endpoint lists and the core configuration.
#include "mixnet/sdk/config.h"

namespace tolvenmark::mixnet::sdk {

// Builds the client core's configuration from the facade's settings and gathers endpoint URLs from
// the network's validators. The caller passes both URL lists in, so as_base_client_config does not
// derive them from network_details itself.
client_core::base_client::Config Config::as_base_client_config(
    std::vector<directory_api::Url> orud_urls,
    std::vector<directory_api::Url> zel_api_urls) const {
  client_core::base_client::Config out;
  out.debug = debug_config;
  // The credentials flag is stored inverted: the default enabled_credentials_mode of false puts
  // true in the record.
  out.client = client_core::base_client::Client{kSdkClientId, kSdkClientVersion,
                                                !enabled_credentials_mode, std::move(orud_urls),
                                                std::move(zel_api_urls)};
  return out;
}

std::vector<directory_api::Url> get_orud_endpoints(
    const network_defaults::ZelNetworkDetails& details) {
  std::vector<directory_api::Url> out;
  // An endpoint that does not parse is skipped without an error, so the list may be shorter than
  // the validator list, or empty.
  for (const auto& v : details.validators)
    if (auto url = directory_api::Url::parse(v.chain_rpc_url))
      out.push_back(std::move(*url));
  return out;
}

std::vector<directory_api::Url> get_api_endpoints(
    const network_defaults::ZelNetworkDetails& details) {
  std::vector<directory_api::Url> out;
  for (const auto& v : details.validators) {
    if (!v.directory_api_url)
      continue;
    if (auto url = directory_api::Url::parse(*v.directory_api_url))
      out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace tolvenmark::mixnet::sdk
