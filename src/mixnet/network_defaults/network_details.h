// One deployment of the mix network: its operator chain, chain and directory
// endpoints, contract addresses and fronted directory URLs. The built-in main
// network holds placeholders; a deployment names its own through the network
// details file, which the shell installs as the process-wide default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mixnet/directory_api/client.h"

namespace tolvenmark::mixnet::network_defaults {

using directory_api::ApiUrl;

struct DenomDetails {
  std::string_view base_unit;
  std::string_view display_unit;
  std::uint32_t decimals = 0;
};

struct DenomDetailsOwned {
  std::string base_unit;
  std::string display_unit;
  std::uint32_t decimals = 0;  // one display unit is 10^decimals base units

  static DenomDetailsOwned from(const DenomDetails& d) {
    return {std::string(d.base_unit), std::string(d.display_unit), d.decimals};
  }
  friend bool operator==(const DenomDetailsOwned&, const DenomDetailsOwned&) = default;
};

struct ChainDetails {
  std::string account_prefix;
  DenomDetailsOwned mix_coin;
  DenomDetailsOwned stake_coin;

  static ChainDetails mainnet();
  friend bool operator==(const ChainDetails&, const ChainDetails&) = default;
};

struct ValidatorDetails {
  std::string chain_rpc_url;
  std::optional<std::string> directory_api_url;

  static ValidatorDetails make(std::string_view chain_rpc_url,
                               std::optional<std::string_view> directory_api_url) {
    return {std::string(chain_rpc_url),
            directory_api_url ? std::optional<std::string>(*directory_api_url) : std::nullopt};
  }
  friend bool operator==(const ValidatorDetails&, const ValidatorDetails&) = default;
};

// Nine contract addresses in the operator chain client's fixed order.
struct ZelContracts {
  static constexpr std::size_t kCount = 9;
  std::array<std::optional<std::string>, kCount> addresses;

  // The ninth: the key-generation contract.
  const std::optional<std::string>& key_generation() const { return addresses[8]; }
  friend bool operator==(const ZelContracts&, const ZelContracts&) = default;
};

struct ApiUrlConst {
  std::string_view url;
  std::optional<std::span<const std::string_view>> fronts;
};
ApiUrl api_url_from(const ApiUrlConst& c);

struct ZelNetworkDetails {
  std::string name;
  ChainDetails chain;
  std::vector<ValidatorDetails> validators;
  ZelContracts chain_contracts;
  std::optional<std::vector<ApiUrl>> fronted_directory_urls;

  static ZelNetworkDetails new_mainnet();
  // The network details file's network when the shell installed one, else the
  // built-in main network.
  static ZelNetworkDetails default_details();

  // Whether these are the built-in details while those are still
  // placeholders (hosts under ".invalid"), which reach no deployment.
  bool is_builtin_placeholder() const;
  // The validators' directory URLs, in order.
  std::vector<std::string> directory_api_urls() const;
};

bool operator==(const ZelNetworkDetails& a, const ZelNetworkDetails& b);

// Process-wide values the shell sets once at start-up, before any client exists.
void set_process_network_details(ZelNetworkDetails details);
// A PEM file of certification authorities that replaces the system's for the
// directory and DNS clients, and that the gateway link trusts besides its
// built-in ones; none removes it.
void set_process_trust_ca_file(std::optional<std::string> path);
std::optional<std::string> process_trust_ca_file();

// What is missing while the placeholders are in use: the start-up log line
// and the reason a client is not built.
inline constexpr std::string_view kPlaceholderDetails =
    "built-in network details are placeholders: set TOLVENMARK_NETWORK_DETAILS or start the "
    "program with scripts/run";

// Logs kPlaceholderDetails once per process, at error, for the placeholders.
void note_client_built_from(const ZelNetworkDetails& details);

}  // namespace tolvenmark::mixnet::network_defaults
