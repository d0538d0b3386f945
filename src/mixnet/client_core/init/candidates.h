// Candidate entry gateways: the directory's entry listing filtered for a new
// client, and the three ways of picking one (uniformly, by identity, weighted
// by measured latency over WebSocket pings).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/client_core/error.h"
#include "mixnet/directory_api/client.h"
#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/directory_api/models/models.h"
#include "mixnet/gateway_client/websocket.h"
#include "mixnet/packets/routing_address.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::init {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using packets::RoutingNode;

template <typename T>
using Result = asio::awaitable<std::expected<T, ClientCoreError>>;

// What the probes and the TLS filter ask of a candidate.
std::optional<std::string> clients_address(const RoutingNode& node, bool ipv6_first);
bool is_wss(const RoutingNode& node);

struct GatewayWithLatency {
  const RoutingNode* gateway = nullptr;
  std::chrono::nanoseconds latency{0};
};

// How probes connect. The defaults are the process's clock, a fresh default
// resolver per connect and the built-in authorities; tests seam theirs in.
struct ProbeSettings {
  runtime::Clock* clock = &runtime::Clock::system();
  std::function<directory_api::dns::DnsResolver()> resolver;
  std::optional<std::string> extra_ca_file;
  runtime::Duration connect_timeout = 1500ms;
  runtime::Duration round_timeout = 1s;
  // Each TCP attempt and the TLS-plus-upgrade step of connect_async on its own.
  runtime::Duration socket_timeout = 10s;
};

// The entry listing walked in full, with the first page's metadata.
Result<std::pair<directory_api::models::NodesResponseMetadata,
                 std::vector<directory_api::models::SkimmedNodeV1>>>
get_all_basic_entry_nodes_with_metadata(const directory_api::Client& client);

Result<std::vector<RoutingNode>> gateways_for_init(
    std::vector<directory_api::Url> zel_api_urls,
    std::optional<directory_api::UserAgent> user_agent,
    std::uint8_t gateway_performance_floor,
    bool accept_mixnode_capable_gateways,
    std::optional<std::size_t> retry_count = std::nullopt);

std::expected<std::vector<const RoutingNode*>, ClientCoreError> filter_by_tls(
    std::span<const RoutingNode> gateways,
    bool must_use_tls);

std::expected<RoutingNode, ClientCoreError> uniformly_random_gateway(
    crypto::Rng& rng,
    std::span<const RoutingNode> gateways,
    bool must_use_tls);

std::expected<RoutingNode, ClientCoreError> get_specified_gateway(
    const std::string& gateway_identity,
    std::span<const RoutingNode> gateways,
    bool must_use_tls);

// The weighted draw among measured candidates: weight 1 / latency in seconds.
std::expected<const GatewayWithLatency*, ClientCoreError> choose_weighted_by_latency(
    crypto::Rng& rng,
    std::span<const GatewayWithLatency> measured);

// At most this many probes run at once.
inline constexpr std::size_t kConcurrentProbes = 20;

Result<RoutingNode> choose_gateway_by_latency(crypto::Rng& rng,
                                              std::span<const RoutingNode> gateways,
                                              bool must_use_tls,
                                              ProbeSettings settings = {});

Result<GatewayWithLatency> measure_latency(const RoutingNode& gateway, ProbeSettings settings = {});

// An open WebSocket to `address`; the server's upgrade answer is dropped.
Result<gateway_client::WsStream> connect_async(std::string address, ProbeSettings settings = {});

}  // namespace tolvenmark::mixnet::client_core::init
