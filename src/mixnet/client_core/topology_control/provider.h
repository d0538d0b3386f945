// Where fresh topologies come from: the provider interface, and its
// implementation over the directory API with its checks, performance floors
// and rotation through the configured base URLs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "mixnet/client_core/error.h"
#include "mixnet/directory_api/client.h"
#include "mixnet/directory_api/url.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/topology/topology.h"

namespace tolvenmark::mixnet::client_core::topology_control {

using topology::ZelTopology;

class TopologyProvider {
 public:
  virtual ~TopologyProvider() = default;
  // None when no usable topology could be had this time; the provider logs why.
  virtual boost::asio::awaitable<std::optional<ZelTopology>> get_new_topology() = 0;
};

class ZelApiTopologyProvider final : public TopologyProvider {
 public:
  // Shuffles the URLs with the OS source and hands them to the client without
  // fronts. With an empty list the client keeps the URLs it was built with.
  static std::unique_ptr<ZelApiTopologyProvider> create(
      const sdk::Topology& config,
      std::vector<directory_api::Url> urls,
      directory_api::Client client);

  boost::asio::awaitable<std::optional<ZelTopology>> get_new_topology() override;

  const std::vector<directory_api::Url>& urls() const { return urls_; }
  std::size_t current_url_index() const { return current_url_index_; }
  const directory_api::Client& client() const { return client_; }

  // One fetch with its retry and the routability check.
  boost::asio::awaitable<std::optional<ZelTopology>> get_current_compatible_topology();
  boost::asio::awaitable<std::expected<ZelTopology, directory_api::HttpClientError>>
  get_current_compatible_topology_inner();
  boost::asio::awaitable<std::expected<ZelTopology, directory_api::HttpClientError>>
  try_get_active_topology();
  boost::asio::awaitable<std::expected<ZelTopology, directory_api::HttpClientError>>
  try_get_extended_topology();
  void use_next_zel_api();

 private:
  ZelApiTopologyProvider(const sdk::Topology& config,
                         std::vector<directory_api::Url> urls,
                         directory_api::Client client);

  directory_api::Client client_;
  std::vector<directory_api::Url> urls_;
  std::size_t current_url_index_ = 0;
  bool use_full_node_listing_;
  std::uint8_t mix_node_performance_floor_;
  std::uint8_t gateway_performance_floor_;
};

}  // namespace tolvenmark::mixnet::client_core::topology_control
