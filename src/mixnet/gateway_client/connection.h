// Opening one WebSocket connection to one gateway address, on our own name
// resolution (one TCP connect per resolved address) or on the standard road
// (the operating system's resolver).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/gateway_client/error.h"
#include "mixnet/gateway_client/websocket.h"
#include "runtime/clock.h"

namespace tolvenmark::runtime {
class BlockingPool;
}

namespace tolvenmark::mixnet::gateway_client {

using namespace std::chrono_literals;

// Called with each new socket's descriptor before it connects; any thread.
using ConnectionFdCallback = std::shared_ptr<const std::function<void(int)>>;

// What a connect needs besides the URL. Every network wait is bounded.
struct ConnectSettings {
  runtime::Clock* clock = &runtime::Clock::system();
  // Per address; then the next one is tried. Linux resends a SYN after 1, 3
  // and 7 s, so a reachable gateway is not cut off.
  runtime::Duration connect_timeout = 10s;
  // TLS and the WebSocket upgrade together.
  runtime::Duration handshake_timeout = 10s;
  // A PEM file of authorities trusted besides the built-in ones.
  std::optional<std::string> extra_ca_file;
  // Where names are resolved; none: a fresh DnsResolver() per connect.
  std::function<directory_api::dns::DnsResolver()> resolver;
  // The standard road's resolver runs here; none: Asio's resolver thread.
  runtime::BlockingPool* blocking_pool = nullptr;
  // Where the socket's I/O runs; none: the executor of the connecting task.
  std::optional<asio::any_io_executor> link_executor;
};

struct Connected {
  WsStream stream;
  UpgradeResponse response;
};

asio::awaitable<std::expected<Connected, GatewayClientError>> connect_async_inner(
    std::string endpoint,
    ConnectionFdCallback connection_fd_callback,
    bool own_dns_resolution,
    ConnectSettings settings);

// The URL's port: explicit, else its scheme's default, else 443.
struct GatewayUrl {
  std::string scheme;
  std::string host;  // lower-cased name, or an address without brackets
  bool host_is_ipv4 = false;
  bool host_is_ipv6 = false;
  std::uint16_t port = 0;
  bool explicit_port = false;
  std::string target;       // path and query, "/" at least
  std::string host_header;  // host[:port] as written
};
std::optional<GatewayUrl> parse_gateway_url(std::string_view text);

}  // namespace tolvenmark::mixnet::gateway_client
