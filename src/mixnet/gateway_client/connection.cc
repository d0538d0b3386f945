// The connect: URL, addresses, one TCP socket per address under its limit,
// then TLS and the upgrade (websocket_plain.cc, websocket_tls.cc).
#include "mixnet/gateway_client/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

#include "mixnet/gateway_client/websocket_internal.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

namespace tolvenmark::mixnet::gateway_client {

namespace dns = directory_api::dns;
using boost::system::error_code;
using internal::tcp;

namespace {

// Expects a lower-case scheme, which parse_gateway_url provides. Being listed here does not make a
// scheme usable: open_websocket takes only ws and wss.
std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http")
    return 80;
  if (scheme == "wss" || scheme == "https")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The port is not carried over on its own; it appears in host_header when the URL named one. An
// IPv6 host has brackets in host_header but not in host.
internal::UpgradeTarget upgrade_target(const GatewayUrl& url) {
  internal::UpgradeTarget t;
  t.tls = url.scheme == "wss";
  t.host = url.host;
  t.host_is_ip = url.host_is_ipv4 || url.host_is_ipv6;
  t.host_header = url.host_header;
  t.target = url.target;
  return t;
}

// TLS for wss and the upgrade over a connected socket; other schemes fail here.
asio::awaitable<std::expected<internal::Upgraded, WsError>> open_websocket(
    tcp::socket socket,
    const GatewayUrl& url,
    const ConnectSettings& settings) {
  if (url.scheme == "ws")
    co_return co_await internal::open_plain(std::move(socket), upgrade_target(url),
                                            *settings.clock, settings.handshake_timeout);
  if (url.scheme != "wss")
    co_return std::unexpected(WsError::of(WsError::Kind::kUrl, "URL scheme not supported"));
  internal::TlsTrust trust;
  if (settings.extra_ca_file) {
    // Read again for each wss connection, so a replaced file takes effect at the next connect. An
    // unreadable file fails the connect instead of going on with the built-in authorities alone.
    trust.extra_pem = read_file(*settings.extra_ca_file);
    if (!trust.extra_pem)
      co_return std::unexpected(WsError::of(
          WsError::Kind::kTls, "cannot read the authority file " + *settings.extra_ca_file));
  }
  co_return co_await internal::open_tls(std::move(socket), upgrade_target(url), std::move(trust),
                                        *settings.clock, settings.handshake_timeout);
}

// One TCP connect under the limit; the socket is closed on failure.
asio::awaitable<std::expected<void, WsError>> connect_one(tcp::socket& socket,
                                                         const tcp::endpoint& ep,
                                                         const ConnectSettings& settings) {
  // The limit covers this address alone: with the default 10 s, three silent addresses can take
  // about 30 s before the caller gives up.
  auto r = co_await runtime::timeout(*settings.clock, settings.connect_timeout,
                                     socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)));
  error_code ignored;
  // A connect cancelled by the limit ends with a value, not as elapsed.
  if (!r || std::get<0>(*r) == asio::error::operation_aborted) {
    socket.close(ignored);
    co_return std::unexpected(WsError::timed_out("TCP connect"));
  }
  if (auto [ec] = *r; ec) {
    socket.close(ignored);
    co_return std::unexpected(WsError::from_code(ec));
  }
  // Packets leave one frame at a time on their own schedule; Nagle would hold
  // a frame's tail until the gateway acknowledged the data before it.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, WsError>{};
}

// Resolves with a DnsResolver and tries the addresses in order until a TCP connect succeeds.
// Parameters are taken by value because the coroutine still needs them after it suspends.
asio::awaitable<std::expected<Connected, GatewayClientError>> connect_own(
    std::string endpoint,
    ConnectionFdCallback callback,
    ConnectSettings settings) {
  dns::DnsResolver resolver = settings.resolver ? settings.resolver() : dns::DnsResolver();
  auto url = parse_gateway_url(endpoint);
  if (!url)
    co_return std::unexpected(GatewayClientError::invalid_url(endpoint));

  std::vector<tcp::endpoint> addresses;
  if (url->host_is_ipv4 || url->host_is_ipv6) {
    error_code ec;
    auto ip = asio::ip::make_address(url->host, ec);
    if (ec)
      co_return std::unexpected(GatewayClientError::invalid_url(endpoint));
    addresses.emplace_back(ip, url->port);
  } else {
    auto ips = co_await resolver.resolve_str(url->host);
    if (!ips)
      co_return std::unexpected(GatewayClientError::resolution_failed(std::move(ips.error())));
    for (const auto& ip : *ips)
      addresses.emplace_back(ip, url->port);
  }

  // The socket's I/O can be placed on another executor while this coroutine continues on its own.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (settings.link_executor)
    ex = *settings.link_executor;
  // Returned as it stands only when the address list is empty; otherwise the latest failed connect
  // replaces it.
  GatewayClientError running = GatewayClientError::no_endpoint(endpoint);
  std::optional<tcp::socket> connected;
  for (const auto& ep : addresses) {
    tcp::socket socket(ex);
    error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec)
      co_return std::unexpected(
          GatewayClientError::network_connection_failed(endpoint, WsError::from_code(ec)));
    // Runs before the connect, so the callback can act on the descriptor before any traffic. It is
    // called for each address tried, and a descriptor it was given is closed again when that
    // attempt fails.
    if (callback && *callback)
      (*callback)(socket.native_handle());
    auto r = co_await connect_one(socket, ep, settings);
    if (r) {
      connected.emplace(std::move(socket));
      break;
    }
    running = GatewayClientError::network_connection_failed(endpoint, std::move(r.error()));
  }
  if (!connected)
    co_return std::unexpected(std::move(running));

  // A failed TLS handshake or upgrade ends the connect; addresses after the one that accepted TCP
  // are not tried.
  auto opened = co_await open_websocket(std::move(*connected), *url, settings);
  if (!opened)
    co_return std::unexpected(
        GatewayClientError::network_connection_failed(endpoint, std::move(opened.error())));
  co_return Connected{std::move(opened->stream), std::move(opened->response)};
}

// getaddrinfo, for the standard road.
std::expected<std::vector<tcp::endpoint>, WsError> system_resolve(const std::string& host,
                                                                  std::uint16_t port) {
  // Both address families are asked for, and SOCK_STREAM keeps getaddrinfo from listing an address
  // once per socket type. The port goes in as the service, so the returned addresses already carry
  // it.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0)
    return std::unexpected(WsError::of(WsError::Kind::kIo, ::gai_strerror(rc)));
  std::vector<tcp::endpoint> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    tcp::endpoint ep;
    // Guards the copy below: an address longer than the endpoint's storage is skipped.
    if (p->ai_addrlen > ep.capacity())
      continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  return out;
}

// Resolves through the system instead. Unlike connect_own, it refuses schemes other than ws and
// wss before any lookup, and wraps its failures with GatewayClientError::from.
asio::awaitable<std::expected<Connected, GatewayClientError>> connect_standard(
    std::string endpoint,
    ConnectionFdCallback callback,
    ConnectSettings settings) {
  auto fail = [](WsError e) { return std::unexpected(GatewayClientError::from(std::move(e))); };
  auto url = parse_gateway_url(endpoint);
  if (!url)
    co_return fail(WsError::of(WsError::Kind::kUrl, "invalid URL"));
  if (url->scheme != "ws" && url->scheme != "wss")
    co_return fail(WsError::of(WsError::Kind::kUrl, "URL scheme not supported"));
  const std::string host = url->host;
  const std::uint16_t port = url->port;
  std::expected<std::vector<tcp::endpoint>, WsError> resolved;
  if (settings.blocking_pool) {
    resolved = co_await settings.blocking_pool->run([host, port] { return system_resolve(host, port); });
  } else {
    // Asio's resolver runs getaddrinfo on a thread of its own.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) {
      resolved = std::unexpected(WsError::from_code(ec));
    } else {
      std::vector<tcp::endpoint> eps;
      for (const auto& entry : results)
        eps.push_back(entry.endpoint());
      resolved = std::move(eps);
    }
  }
  if (!resolved)
    co_return fail(std::move(resolved.error()));

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (settings.link_executor)
    ex = *settings.link_executor;
  // Stands only if the lookup gave no addresses; each failed attempt overwrites it, so the caller
  // sees the last one.
  std::optional<WsError> last = WsError::of(WsError::Kind::kIo, "could not resolve to any address");
  std::optional<tcp::socket> connected;
  for (const auto& ep : *resolved) {
    tcp::socket socket(ex);
    error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec) {
      last = WsError::from_code(ec);
      continue;
    }
    auto r = co_await connect_one(socket, ep, settings);
    if (r) {
      connected.emplace(std::move(socket));
      break;
    }
    last = std::move(r.error());
  }
  if (!connected)
    co_return fail(std::move(*last));
  auto opened = co_await open_websocket(std::move(*connected), *url, settings);
  if (!opened)
    co_return fail(std::move(opened.error()));
  // Here the callback runs once, after TLS and the upgrade, and only for the socket that is kept;
  // connect_own calls it before connecting.
  if (callback && *callback && opened->stream.fd() >= 0)
    (*callback)(opened->stream.fd());
  co_return Connected{std::move(opened->stream), std::move(opened->response)};
}

}  // namespace

// Splits an absolute URL into what the connect, TLS and the upgrade request need, or gives
// nullopt. An unsupported scheme still parses; the connect functions refuse it.
std::optional<GatewayUrl> parse_gateway_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return std::nullopt;
  const auto& u = *parsed;
  GatewayUrl out;
  out.scheme = lower(u.scheme());
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      out.host_is_ipv4 = true;
      out.host = u.host_address();
      break;
    case boost::urls::host_type::ipv6:
      out.host_is_ipv6 = true;
      out.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      out.host = lower(u.host_address());
      break;
    default:
      return std::nullopt;
  }
  if (out.host.empty())
    return std::nullopt;
  // A colon with nothing after it counts as no port, so ws then gets 80 and host_header stays
  // without one.
  if (u.has_port() && !u.port().empty()) {
    const auto p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // Rejects a failed parse, trailing characters and values beyond 16 bits. 65536 still fits the
    // unsigned v, so without the range test the cast below would turn it into 0.
    if (ec != std::errc() || end != p.data() + p.size() || v > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
    out.explicit_port = true;
  } else {
    // ws gives 80 and wss 443; a scheme without an entry gets 443 merely to fill the field.
    out.port = special_default_port(out.scheme).value_or(443);
  }
  // Path and query stay percent-encoded, ready for the request line, and a fragment is left out.
  // An empty path with the query a=1 gives /?a=1.
  out.target = std::string(u.encoded_path());
  if (out.target.empty())
    out.target = "/";
  if (u.has_query())
    out.target += "?" + std::string(u.encoded_query());
  // IPv6 gets its brackets back, since its colons would otherwise run into the port. A written
  // port is kept even when it is the default: host gw with port 80 gives gw:80, without a port
  // just gw.
  out.host_header = out.host_is_ipv6 ? "[" + out.host + "]" : out.host;
  if (out.explicit_port)
    out.host_header += ":" + std::to_string(out.port);
  return out;
}

// Chooses how names are resolved; TCP connects and the upgrade go through connect_one and
// open_websocket on both roads.
asio::awaitable<std::expected<Connected, GatewayClientError>> connect_async_inner(
    std::string endpoint,
    ConnectionFdCallback connection_fd_callback,
    bool own_dns_resolution,
    ConnectSettings settings) {
  if (own_dns_resolution)
    co_return co_await connect_own(std::move(endpoint), std::move(connection_fd_callback),
                                   std::move(settings));
  co_return co_await connect_standard(std::move(endpoint), std::move(connection_fd_callback),
                                      std::move(settings));
}

}  // namespace tolvenmark::mixnet::gateway_client
