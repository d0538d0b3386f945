// Node socket addresses as they travel inside Sphinx routing information, and
// the conversion of a topology node into a Sphinx route hop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::mixnet::packets {

struct ZelNodeRoutingAddressError {
  // Declared in this order.
  enum class Kind {
    NoBytesProvided,
    TooFewBytesProvided,
    InvalidIpVersion,
    TooSmallBytesRepresentation,
  };

  Kind kind;
  std::uint8_t protocol_version = 0;  // TooFewBytesProvided
  std::size_t received = 0;           // TooFewBytesProvided; InvalidIpVersion's byte
  std::size_t required = 0;           // TooFewBytesProvided, TooSmallBytesRepresentation

  std::string message() const;
};

// An IPv4 or IPv6 socket address. Flow information and scope id are never
// written; an address read from bytes has both 0.
class ZelNodeRoutingAddress {
 public:
  static ZelNodeRoutingAddress ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static ZelNodeRoutingAddress ipv6(std::array<std::uint8_t, 16> octets, std::uint16_t port);
  // "1.2.3.4:1789" or "[::1]:1789".
  static std::optional<ZelNodeRoutingAddress> parse(std::string_view text);

  bool is_ipv4() const { return version_ == 4; }
  std::uint16_t port() const { return port_; }
  // 4 or 16 octets in network order.
  common::ByteSpan octets() const { return common::ByteSpan(octets_.data(), is_ipv4() ? 4 : 16); }

  // Version byte (4 or 6), port big-endian, octets: 7 or 19 bytes.
  common::Bytes as_bytes() const;
  // as_bytes, then zeros up to `length`; never shortened.
  common::Bytes as_zero_padded_bytes(std::size_t length) const;
  // Cannot fail: 19 bytes is the longest form.
  sphinx::NodeAddressBytes to_node_address_bytes() const;
  // Bytes after the address are ignored.
  static std::expected<ZelNodeRoutingAddress, ZelNodeRoutingAddressError> try_from(
      const sphinx::NodeAddressBytes& bytes);

  std::string to_string() const;
  friend bool operator==(const ZelNodeRoutingAddress&, const ZelNodeRoutingAddress&) = default;

 private:
  ZelNodeRoutingAddress() = default;
  std::uint8_t version_ = 4;
  std::uint16_t port_ = 0;
  std::array<std::uint8_t, 16> octets_{};
};

std::ostream& operator<<(std::ostream& os, const ZelNodeRoutingAddress& address);

// An IPv4 or IPv6 address in network order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // the first 4 for IPv4

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress ipv4(std::array<std::uint8_t, 4> o);
  static IpAddress ipv6(std::array<std::uint8_t, 16> o) { return IpAddress{true, o}; }
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// How clients reach a node that takes client connections.
struct EntryDetails {
  std::vector<IpAddress> ip_addresses;  // in directory order
  std::optional<std::string> hostname;
  std::uint16_t ws_port = 0;
  std::optional<std::uint16_t> wss_port;
  friend bool operator==(const EntryDetails&, const EntryDetails&) = default;
};

// What a node declares it can do; `exit` needs both exit services.
struct RoutingRoles {
  bool mixnode = false;
  bool entry = false;
  bool exit = false;
  friend bool operator==(const RoutingRoles&, const RoutingRoles&) = default;
};

// A usable topology node. Route building reads the first four fields.
struct RoutingNode {
  std::uint32_t node_id = 0;
  ZelNodeRoutingAddress mix_host;
  ed25519::PublicKey identity_key;
  x25519::PublicKey sphinx_key;
  std::optional<EntryDetails> entry = std::nullopt;
  RoutingRoles supported_roles = {};

  // "wss://host:port" when the entry has a host name and a secure port.
  std::optional<std::string> ws_entry_address_tls() const;
  // "ws://" with the host name, else the first IPv6 address (when asked
  // first) or the first address, and the plain port.
  std::optional<std::string> ws_entry_address_no_tls(bool ipv6_first) const;
  // The secure form when there is one, else the plain one.
  std::optional<std::string> ws_entry_address(bool ipv6_first) const;
  // Plain addresses from the host name (unless `no_hostname`) and then the IP
  // addresses (IPv6 first when asked): the first two candidates.
  std::pair<std::optional<std::string>, std::optional<std::string>> ws_entry_address_with_fallback(
      bool ipv6_first,
      bool no_hostname) const;
};

// Never fails: every IPv4 and IPv6 address fits in 32 bytes.
sphinx::Node to_sphinx_node(const RoutingNode& node);

}  // namespace tolvenmark::mixnet::packets
