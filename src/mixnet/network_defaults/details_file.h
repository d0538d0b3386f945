// The network details file: a JSON document that points the whole program at
// one deployment (or at 127.0.0.1 in tests). Read once at start-up; every key
// must be a known field, every URL an http or https URL.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/network_defaults/network_details.h"

namespace tolvenmark::mixnet::network_defaults {

// The application's gateway directory, kept as texts so this layer does not
// know the application.
struct GatewayDirectoryOrigins {
  std::string node_directory_origin;
  std::string node_status_origin;
};

struct NetworkDetailsFile {
  ZelNetworkDetails network;
  // Keys left out keep the resolver's defaults.
  std::optional<directory_api::dns::Settings> dns;
  // A PEM file of certification authorities that replaces the system store.
  std::optional<std::string> ca_file;
  std::optional<GatewayDirectoryOrigins> gateway_directory;
};

// The reason of a refusal carries the reader's line and column.
std::expected<NetworkDetailsFile, std::string> parse_network_details(std::string_view text);
// The file's text, or the I/O error's description.
std::expected<NetworkDetailsFile, std::string> read_network_details_file(const std::string& path);

}  // namespace tolvenmark::mixnet::network_defaults
