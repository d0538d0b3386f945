// A loopback directory for a small mix network, on the HTTP double: the
// key-rotation information, the rewarded set and the paged node listings
// under ".../api/", and for the application's gateway list the described
// nodes and the entry-gateway names. Every answer is written here from the records' wire
// descriptions as JSON; several directory URLs can share its one port on
// different 127.x hosts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http/http_server.h"

namespace tolvenmark::test::directory {

enum class Role { kMixnode, kEntryGateway, kExitGateway, kStandby };

struct ListedNode {
  std::uint32_t node_id = 0;
  std::array<std::uint8_t, 32> identity{};    // Ed25519 public key
  std::array<std::uint8_t, 32> sphinx_key{};  // X25519 public key
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  std::uint16_t mix_port = 1789;
  Role role = Role::kMixnode;
  std::uint8_t layer = 1;                // mix nodes: 1 to 3
  std::optional<std::uint16_t> ws_port;  // gateways: where clients connect
  std::optional<std::uint16_t> wss_port;
  std::optional<std::string> hostname;  // none: clients dial the address
  std::string performance = "1";
  // What the described-nodes service says of a gateway: a host name that is
  // not an address and a location, so the application may pick it.
  std::string described_host;
  std::string location = "Loopback";
  std::string moniker;
};

// Where the network stands in its epochs and key rotations.
struct EpochState {
  std::uint32_t absolute_epoch_id = 100;
  std::chrono::sys_seconds epoch_start{std::chrono::seconds(1'765'800'000)};
  std::chrono::seconds epoch_duration = std::chrono::hours(1);
  std::uint32_t validity_epochs = 24;
  std::uint32_t initial_epoch_id = 0;

  // The rotation in force now, and its first and last epochs.
  std::uint32_t rotation_id() const;
  std::uint32_t rotation_start() const;
  std::uint32_t rotation_end() const;
};

struct DirectoryOptions {
  std::vector<std::string> addresses = {"127.0.0.1"};
  std::size_t page_size = 50;
};

class DirectoryDouble {
 public:
  explicit DirectoryDouble(DirectoryOptions options = {});

  // "http://<host>:<port>/api/"
  std::string url(const std::string& host = "127.0.0.1") const;
  // "http://<host>:<port>", the origin of both gateway-list services.
  std::string origin(const std::string& host = "127.0.0.1") const;
  std::uint16_t port() const { return server_.port(); }
  // Re-sets every answer from the nodes and the epoch.
  void publish(const std::vector<ListedNode>& nodes, const EpochState& epoch);
  // The server itself, for faults and extra routes.
  http::HttpServer& server() { return server_; }

  // The bodies, for tests that change one of them.
  static std::string key_rotation_json(const EpochState& epoch);
  static std::string rewarded_set_json(const std::vector<ListedNode>& nodes,
                                       const EpochState& epoch);
  // The listing cut into pages of `page_size`; an empty listing is one page.
  static std::vector<std::string> listing_pages(const std::vector<ListedNode>& nodes,
                                                const EpochState& epoch,
                                                std::size_t page_size);
  static std::string described_json(const std::vector<ListedNode>& nodes);
  static std::string entry_names_json(const std::vector<ListedNode>& nodes);
  // Strict RFC 3339 in UTC, whole seconds.
  static std::string rfc3339(std::chrono::sys_seconds t);

 private:
  void route_listing(const std::string& path, const std::vector<std::string>& pages);

  DirectoryOptions options_;
  http::HttpServer server_;
};

}  // namespace tolvenmark::test::directory
