// Forwarded packet byte forms.
#include "mixnet/packets/mix_packet.h"

namespace tolvenmark::mixnet::packets {

std::string MixPacketFormattingError::message() const {
  // Without a source this gives an empty string, so the message then ends right after its colon.
  // Kinds that don't call it drop any source they carry.
  auto inner = [&] { return source ? source->text() : std::string(); };
  switch (kind) {
    case Kind::TooFewBytesProvided:
      return "too few bytes provided to recover from bytes";
    case Kind::InvalidPacketType:
      return "provided packet mode is invalid: " + inner();
    case Kind::InvalidPacketSize:
      return "received request had an invalid packet size: " + inner();
    case Kind::InvalidKeyRotation:
      return "provided key rotation is invalid: " + inner();
    case Kind::InvalidAddress:
      return "address field was incorrectly encoded";
    case Kind::MalformedSphinxPacket:
      return "received sphinx packet was malformed";
    case Kind::Packet:
      return "Packet: " + inner();
  }
  return {};
}

MixPacket MixPacket::from_applied_surb(AppliedReplySurb applied, SphinxKeyRotation key_rotation) {
  // Only the packet member is moved out, so the order in which the arguments are evaluated does
  // not matter to first_hop_address.
  return MixPacket(applied.first_hop_address, sphinx::ZelPacket(std::move(applied.packet)),
                   PacketType::Mix, key_rotation);
}

namespace {

// Shared tail of both byte forms: head holds the leading bytes and is extended with the address
// and the packet. The packet is serialized first, so a failure returns its text under Kind::Packet
// and no partial output.
std::expected<common::Bytes, MixPacketFormattingError> forward_bytes(
    const ZelNodeRoutingAddress& next_hop,
    const sphinx::ZelPacket& packet,
    common::Bytes head) {
  auto bytes = packet.to_bytes();
  if (!bytes)
    return std::unexpected(MixPacketFormattingError{MixPacketFormattingError::Kind::Packet,
                                                    common::ErrorSource(bytes.error().message())});
  common::append(head, next_hop.as_bytes());
  common::append(head, *bytes);
  return head;
}

}  // namespace

// This form drops the key rotation, so a reader cannot recover it from these bytes.
std::expected<common::Bytes, MixPacketFormattingError> MixPacket::into_v1_bytes() && {
  return forward_bytes(next_hop_, packet_, {packet_type_.to_byte()});
}

std::expected<common::Bytes, MixPacketFormattingError> MixPacket::into_v2_bytes() && {
  // One byte longer than the v1 form: the address starts at offset 2 instead of 1, so a reader has
  // to know which form it was given.
  return forward_bytes(next_hop_, packet_, {packet_type_.to_byte(), key_rotation_.to_byte()});
}

}  // namespace tolvenmark::mixnet::packets
