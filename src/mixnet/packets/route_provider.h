// What the packet builders ask of the network topology: routes that leave
// through a given gateway and the topology's key rotation id. The topology
// implements this interface; tests supply their own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/outfox.h"
#include "mixnet/sphinx/zel_packet.h"

namespace tolvenmark::mixnet::packets {

struct ZelTopologyError {
  enum class Kind {
    NonExistentNode,    // no node with the egress identity
    InvalidEgressRole,  // the egress holds a mix-layer role this epoch
    EmptyNetworkTopology,
    InsufficientMixLayers,
    PayloadBuilder,
    Outfox,       // carries `outfox`
    PacketError,  // carries `packet`
  };

  Kind kind;
  std::string identity = {};  // base58 of the egress identity
  std::optional<sphinx::OutfoxError> outfox = std::nullopt;
  std::optional<sphinx::ZelPacketError> packet = std::nullopt;

  std::string message() const;

  static ZelTopologyError from(sphinx::ZelPacketError e) {
    return ZelTopologyError{Kind::PacketError, {}, std::nullopt, std::move(e)};
  }
  static ZelTopologyError payload_builder() { return ZelTopologyError{Kind::PayloadBuilder}; }
};

using Route = std::vector<sphinx::Node>;

class ZelRouteProvider {
 public:
  virtual ~ZelRouteProvider() = default;

  // One node of each mix layer 1, 2 and 3 drawn with `rng`, then the egress
  // gateway. The provider applies its own epoch-role setting.
  virtual std::expected<Route, ZelTopologyError> random_route_to_egress(
      crypto::Rng& rng,
      const ed25519::PublicKey& egress_identity) const = 0;
  // The egress gateway alone.
  virtual std::expected<Route, ZelTopologyError> empty_route_to_egress(
      const ed25519::PublicKey& egress_identity) const = 0;
  virtual std::uint32_t key_rotation_id() const = 0;
};

}  // namespace tolvenmark::mixnet::packets
