// Installs the network details file's sections with their owners.
#include "shell/network_details.h"

#include <fmt/format.h>

#include <cstdlib>

#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/network_defaults/details_file.h"

namespace tolvenmark::shell {

namespace nd = mixnet::network_defaults;
namespace dapi = mixnet::directory_api;

std::optional<std::string> apply_network_details_from_env(transport::TransportOptions& options) {
  const char* path = std::getenv(kNetworkDetailsVariable);
  if (path == nullptr) {
    // Started without scripts/run or a deployment's file: every connect
    // would fail, so say why at once.
    nd::note_client_built_from(nd::ZelNetworkDetails::default_details());
    return std::nullopt;
  }
  auto file = nd::read_network_details_file(path);
  if (!file)
    return fmt::format("network details file {}: {}", path, file.error());

  nd::set_process_network_details(file->network);
  if (file->ca_file) {
    // Replaces the system store for the directory client; the gateway link
    // trusts it besides its built-in authorities.
    nd::set_process_trust_ca_file(*file->ca_file);
    std::string ca = *file->ca_file;
    dapi::registry::register_record(
        dapi::registry::ConfigRecord{1000, [ca](dapi::InnerClientConfig config) {
                                       config.ca_file = ca;
                                       return config;
                                     }});
  }
  if (file->dns || file->ca_file) {
    dapi::dns::Settings settings = file->dns.value_or(dapi::dns::Settings{});
    if (file->ca_file)
      settings.trust_store = *file->ca_file;
    dapi::dns::set_process_settings(std::move(settings));
  }
  if (file->gateway_directory) {
    options.origins.node_directory = file->gateway_directory->node_directory_origin;
    options.origins.node_status = file->gateway_directory->node_status_origin;
  }
  return std::nullopt;
}

}  // namespace tolvenmark::shell
