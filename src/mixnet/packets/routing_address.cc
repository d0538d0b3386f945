// Node routing address byte forms.
#include "mixnet/packets/routing_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolvenmark::mixnet::packets {

// Turns a node's socket address into the compact bytes carried in a Sphinx hop and back, and
// builds the websocket URLs under which clients reach an entry node. Both socket-address factories
// fix the version, and as_bytes writes the version first so that try_from can tell from that one
// byte how many octets follow. to_sphinx_node uses the same byte form for a route hop. The URL
// methods of RoutingNode read only the optional entry details and yield nothing when these are
// absent.
std::string ZelNodeRoutingAddressError::message() const {
  switch (kind) {
    case Kind::NoBytesProvided:
      return "Attempted to deserialize ZelNodeRoutingAddress without providing any bytes";
    case Kind::TooFewBytesProvided:
      return fmt::format(
          "Provided insufficient amount of few bytes to deserialize a valid "
          "ZelNodeRoutingAddress for IPv{} variant. Received {} and required {}",
          protocol_version, received, required);
    case Kind::InvalidIpVersion:
      return fmt::format(
          "{} is not a valid version of the Internet Protocol (IP). Expected either '4' or '6'",
          received);
    case Kind::TooSmallBytesRepresentation:
      return fmt::format(
          "Could not serialize ZelNodeRoutingAddress into NodeAddressBytes as that requires "
          "using at least {} bytes and only 32 are available",
          required);
  }
  return "invalid node routing address";
}

ZelNodeRoutingAddress ZelNodeRoutingAddress::ipv4(std::array<std::uint8_t, 4> octets,
                                                  std::uint16_t port) {
  ZelNodeRoutingAddress out;
  out.version_ = 4;
  out.port_ = port;
  // Only the first 4 of the 16 octets are written; the other 12 keep their zero initialiser. The
  // defaulted equality compares all 16, so two equal IPv4 addresses match only because that tail
  // is the same.
  std::copy(octets.begin(), octets.end(), out.octets_.begin());
  return out;
}

ZelNodeRoutingAddress ZelNodeRoutingAddress::ipv6(std::array<std::uint8_t, 16> octets,
                                                  std::uint16_t port) {
  ZelNodeRoutingAddress out;
  out.version_ = 6;
  out.port_ = port;
  out.octets_ = octets;
  return out;
}

// Accepts an IPv4 host or a bracketed IPv6 host, in both cases with a port. Host names fail
// because inet_pton resolves nothing.
std::optional<ZelNodeRoutingAddress> ZelNodeRoutingAddress::parse(std::string_view text) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:1789" gives
  // host "[::1]" and port 1789. An unbracketed "::1" splits into ":" and "1" and then fails as an
  // IPv4 host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars takes no sign and reports values over 65535 as out of range. It also stops quietly
  // at the first non-digit, so the end check is what rejects "80x".
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  // The length test keeps a lone "[" or "]" away from the size() - 2 below, which would wrap
  // around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    std::array<std::uint8_t, 16> octets;
    if (inet_pton(AF_INET6, h.c_str(), octets.data()) != 1)
      return std::nullopt;
    return ipv6(octets, port);
  }
  std::string h(host);
  std::array<std::uint8_t, 4> octets;
  if (inet_pton(AF_INET, h.c_str(), octets.data()) != 1)
    return std::nullopt;
  return ipv4(octets, port);
}

common::Bytes ZelNodeRoutingAddress::as_bytes() const {
  common::Bytes out;
  out.reserve(19);
  out.push_back(version_);
  // High byte first, whatever the host's byte order: port 1789 is 0x06FD and goes out as 06 FD.
  // try_from reverses this with the same shift.
  out.push_back(static_cast<std::uint8_t>(port_ >> 8));
  out.push_back(static_cast<std::uint8_t>(port_ & 0xFF));
  common::append(out, octets());
  return out;
}

common::Bytes ZelNodeRoutingAddress::as_zero_padded_bytes(std::size_t length) const {
  common::Bytes out = as_bytes();
  // The test matters because resize would also cut a longer form: an IPv6 address asked for 10
  // bytes still returns its 19.
  if (out.size() < length)
    out.resize(length, 0);
  return out;
}

sphinx::NodeAddressBytes ZelNodeRoutingAddress::to_node_address_bytes() const {
  sphinx::NodeAddressBytes out;
  common::Bytes bytes = as_bytes();
  // Writes 7 bytes for IPv4 or 19 for IPv6 at the front of the field. try_from reads exactly that
  // stretch for the same version.
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

std::expected<ZelNodeRoutingAddress, ZelNodeRoutingAddressError> ZelNodeRoutingAddress::try_from(
    const sphinx::NodeAddressBytes& bytes) {
  const auto& b = bytes.bytes;
  // The port sits at the same place for both versions, so it is read before the version is
  // checked. The array has a fixed size, so no length check is needed.
  const std::uint16_t port = static_cast<std::uint16_t>((b[1] << 8) | b[2]);
  if (b[0] == 4) {
    std::array<std::uint8_t, 4> octets;
    std::copy_n(b.begin() + 3, 4, octets.begin());
    return ipv4(octets, port);
  }
  if (b[0] == 6) {
    std::array<std::uint8_t, 16> octets;
    std::copy_n(b.begin() + 3, 16, octets.begin());
    return ipv6(octets, port);
  }
  // The rejected version byte travels in `received`, which message() prints: a first byte of 5
  // gives "5 is not a valid version...".
  return std::unexpected(
      ZelNodeRoutingAddressError{ZelNodeRoutingAddressError::Kind::InvalidIpVersion, 0, b[0]});
}

std::string ZelNodeRoutingAddress::to_string() const {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families. The
  // brackets in the IPv6 form let parse read the result back.
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    inet_ntop(AF_INET, octets_.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port_);
  }
  inet_ntop(AF_INET6, octets_.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port_);
}

std::ostream& operator<<(std::ostream& os, const ZelNodeRoutingAddress& address) {
  return os << address.to_string();
}

// The hop takes just the mix address and the Sphinx key; the node id and the identity key are not
// carried over.
sphinx::Node to_sphinx_node(const RoutingNode& node) {
  return sphinx::Node{node.mix_host.to_node_address_bytes(), node.sphinx_key.to_bytes()};
}

// --- IpAddress ---

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string and is strict: dotted quads without
  // leading zeros, IPv6 without zone ids.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // A string_view need not be terminated, hence the copy. The NUL test above matters because
  // inet_pton would stop at an embedded NUL and ignore the text after it; 64 characters is more
  // than the longest IPv6 text needs.
  std::string z(text);
  IpAddress ip;
  if (inet_pton(AF_INET, z.c_str(), ip.octets.data()) == 1)
    return ip;
  // No text is valid in both families, so the order of the attempts cannot change the result. The
  // v6 flag is set only once the IPv6 parse succeeds.
  if (inet_pton(AF_INET6, z.c_str(), ip.octets.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

IpAddress IpAddress::ipv4(std::array<std::uint8_t, 4> o) {
  IpAddress ip;
  std::copy(o.begin(), o.end(), ip.octets.begin());
  return ip;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

// --- entry addresses ---

namespace {

// An IPv6 address goes in brackets so the port stays apart.
std::string url_host(const IpAddress& ip) {
  return ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string();
}

std::string plain_ws(std::string_view host, std::uint16_t port) {
  return fmt::format("ws://{}:{}", host, port);
}

}  // namespace

// Needs a host name as well as a port; bare IP addresses are never offered in the secure form.
std::optional<std::string> RoutingNode::ws_entry_address_tls() const {
  if (!entry || !entry->hostname || !entry->wss_port)
    return std::nullopt;
  return fmt::format("wss://{}:{}", *entry->hostname, *entry->wss_port);
}

std::optional<std::string> RoutingNode::ws_entry_address_no_tls(bool ipv6_first) const {
  if (!entry)
    return std::nullopt;
  // A host name wins even when ipv6_first is set; that flag only chooses among the IP addresses.
  if (entry->hostname)
    return plain_ws(*entry->hostname, entry->ws_port);
  const auto& ips = entry->ip_addresses;
  if (ipv6_first) {
    auto v6 = std::find_if(ips.begin(), ips.end(), [](const IpAddress& ip) { return ip.v6; });
    if (v6 != ips.end())
      return plain_ws(url_host(*v6), entry->ws_port);
  }
  // Also reached when IPv6 was preferred but none is listed, so the preference falls back to the
  // first address of either family.
  if (ips.empty())
    return std::nullopt;
  return plain_ws(url_host(ips.front()), entry->ws_port);
}

std::optional<std::string> RoutingNode::ws_entry_address(bool ipv6_first) const {
  if (auto tls = ws_entry_address_tls())
    return tls;
  return ws_entry_address_no_tls(ipv6_first);
}

// Ranks the candidates, then returns the best two as plain ws URLs; the secure port is not
// consulted. With host name h and addresses [v4 a, v6 b], ipv6_first gives h and b, and adding
// no_hostname gives b and a.
std::pair<std::optional<std::string>, std::optional<std::string>>
RoutingNode::ws_entry_address_with_fallback(bool ipv6_first, bool no_hostname) const {
  if (!entry)
    return {};
  std::vector<std::string> candidates;
  if (entry->hostname && !no_hostname)
    candidates.push_back(*entry->hostname);
  if (ipv6_first) {
    // Two passes, IPv6 then IPv4, keep directory order within each family.
    for (bool want_v6 : {true, false})
      for (const auto& ip : entry->ip_addresses)
        if (ip.v6 == want_v6)
          candidates.push_back(url_host(ip));
  } else {
    for (const auto& ip : entry->ip_addresses)
      candidates.push_back(url_host(ip));
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (!candidates.empty())
    out.first = plain_ws(candidates[0], entry->ws_port);
  // With a single candidate the second stays empty; a second value never appears without a first.
  if (candidates.size() > 1)
    out.second = plain_ws(candidates[1], entry->ws_port);
  return out;
}

}  // namespace tolvenmark::mixnet::packets
