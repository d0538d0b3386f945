// Node routing address byte forms.
#include "mixnet/packets/routing_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolvenmark::mixnet::packets {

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

std::optional<ZelNodeRoutingAddress> ZelNodeRoutingAddress::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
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
  out.push_back(static_cast<std::uint8_t>(port_ >> 8));
  out.push_back(static_cast<std::uint8_t>(port_ & 0xFF));
  common::append(out, octets());
  return out;
}

common::Bytes ZelNodeRoutingAddress::as_zero_padded_bytes(std::size_t length) const {
  common::Bytes out = as_bytes();
  if (out.size() < length)
    out.resize(length, 0);
  return out;
}

sphinx::NodeAddressBytes ZelNodeRoutingAddress::to_node_address_bytes() const {
  sphinx::NodeAddressBytes out;
  common::Bytes bytes = as_bytes();
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

std::expected<ZelNodeRoutingAddress, ZelNodeRoutingAddressError> ZelNodeRoutingAddress::try_from(
    const sphinx::NodeAddressBytes& bytes) {
  const auto& b = bytes.bytes;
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
  return std::unexpected(
      ZelNodeRoutingAddressError{ZelNodeRoutingAddressError::Kind::InvalidIpVersion, 0, b[0]});
}

std::string ZelNodeRoutingAddress::to_string() const {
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

sphinx::Node to_sphinx_node(const RoutingNode& node) {
  return sphinx::Node{node.mix_host.to_node_address_bytes(), node.sphinx_key.to_bytes()};
}

}  // namespace tolvenmark::mixnet::packets
