// A finished packet with its first hop, as handed to the gateway link, and
// its two forwarded byte forms.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/reply.h"
#include "mixnet/packets/routing_address.h"
#include "mixnet/sphinx/zel_packet.h"

namespace tolvenmark::mixnet::packets {

struct MixPacketFormattingError {
  // Declared in this order.
  enum class Kind {
    TooFewBytesProvided,
    InvalidPacketType,
    InvalidPacketSize,
    InvalidKeyRotation,
    InvalidAddress,
    MalformedSphinxPacket,
    Packet,
  };

  Kind kind;
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;
};

class MixPacket {
 public:
  MixPacket(ZelNodeRoutingAddress next_hop,
            sphinx::ZelPacket packet,
            PacketType packet_type,
            SphinxKeyRotation key_rotation)
      : next_hop_(next_hop),
        packet_(std::move(packet)),
        packet_type_(packet_type),
        key_rotation_(key_rotation) {}

  // A packet made with a reply SURB is always Sphinx, whatever the caller's
  // packet type; the key rotation is the one the SURB was built for.
  static MixPacket from_applied_surb(AppliedReplySurb applied, SphinxKeyRotation key_rotation);

  const ZelNodeRoutingAddress& next_hop() const { return next_hop_; }
  const sphinx::ZelPacket& packet() const { return packet_; }
  PacketType packet_type() const { return packet_type_; }
  SphinxKeyRotation key_rotation() const { return key_rotation_; }

  // Type byte, next hop, packet.
  std::expected<common::Bytes, MixPacketFormattingError> into_v1_bytes() &&;
  // Type byte, key rotation byte, next hop, packet.
  std::expected<common::Bytes, MixPacketFormattingError> into_v2_bytes() &&;

 private:
  ZelNodeRoutingAddress next_hop_;
  sphinx::ZelPacket packet_;
  PacketType packet_type_;
  SphinxKeyRotation key_rotation_;
};

}  // namespace tolvenmark::mixnet::packets
