// A Sphinx packet of the regular size with every byte `fill`, for sends whose
// content nobody unwraps.
#pragma once

#include "mixnet/packets/mix_packet.h"
#include "mixnet/sphinx/packet.h"

namespace tolvenmark::testing {

inline mixnet::packets::MixPacket filler_packet(std::uint8_t fill = 7) {
  auto sphinx_packet = mixnet::sphinx::SphinxPacket::from_bytes(
      common::Bytes(mixnet::sphinx::kHeaderLength + 1024, fill));
  return mixnet::packets::MixPacket(
      mixnet::packets::ZelNodeRoutingAddress::ipv4({10, 0, 0, 1}, 1789),
      mixnet::sphinx::ZelPacket(*sphinx_packet), mixnet::packets::PacketType::Mix,
      mixnet::packets::SphinxKeyRotation::Even);
}

}  // namespace tolvenmark::testing
