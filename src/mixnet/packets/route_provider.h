// What the packet builders ask of the network topology: routes that leave
// through a given gateway and the topology's key rotation id. The topology
// implements this interface; tests supply their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/outfox.h"
#include "mixnet/sphinx/zel_packet.h"

namespace tolvenmark::mixnet::packets {

// The error of every topology question.
struct ZelTopologyError {
  enum class Kind {
    EmptyNetworkTopology,
    NonExistentNode,    // no node with the egress identity
    InvalidEgressRole,  // the egress holds a mix-layer role this epoch
    InsufficientMixingNodes,
    NoGatewaysAvailable,
    NoMixnodesAvailable,
    NonExistentGatewayError,    // `identity`
    TimedOutWaitingForGateway,  // `identity`
    TimedOutWaitingForTopology,
    InvalidNumberOfHopsError,  // `available`, `requested`
    EmptyMixLayer,             // `layer`
    UnevenLayerDistribution,   // `layer`, `nodes`, the bounds, `total_nodes`, the breakdown
    PayloadBuilder,
    Outfox,        // carries `outfox`
    FromSlice,     // `text`
    PacketError,   // carries `packet`
    RequestError,  // `text`
    VarError,      // `text`
  };

  Kind kind;
  std::string identity = {};  // base58 of a node identity, or a gateway's identity text
  std::optional<sphinx::OutfoxError> outfox = std::nullopt;
  std::optional<sphinx::ZelPacketError> packet = std::nullopt;
  std::size_t available = 0;
  std::size_t requested = 0;
  std::uint8_t layer = 0;
  std::size_t nodes = 0;
  std::size_t lower_bound = 0;
  std::size_t upper_bound = 0;
  std::size_t total_nodes = 0;
  std::vector<std::pair<std::uint8_t, std::size_t>> layer_distribution = {};
  std::string text = {};  // the inner error's text

  std::string message() const;

  static ZelTopologyError from(sphinx::ZelPacketError e) {
    return ZelTopologyError{Kind::PacketError, {}, std::nullopt, std::move(e)};
  }
  static ZelTopologyError payload_builder() { return ZelTopologyError{Kind::PayloadBuilder}; }
  static ZelTopologyError of(Kind kind) { return ZelTopologyError{kind}; }
  static ZelTopologyError with_identity(Kind kind, std::string identity) {
    return ZelTopologyError{kind, std::move(identity)};
  }
};

using Route = std::vector<sphinx::Node>;

// Called from several threads at once (the pieces of one message are built
// side by side), each with its own random source.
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
