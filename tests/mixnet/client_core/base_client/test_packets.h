// A Sphinx packet of the regular size with every byte `fill`, for sends whose
// content nobody unwraps.
#pragma once

#include "mixnet/packets/mix_packet.h"
#include "mixnet/sphinx/packet.h"

namespace tolvenmark::mixnet::client_core::base_client::testing {

inline packets::MixPacket filler_packet(std::uint8_t fill = 7) {
  auto sphinx_packet =
      sphinx::SphinxPacket::from_bytes(common::Bytes(sphinx::kHeaderLength + 1024, fill));
  return packets::MixPacket(packets::ZelNodeRoutingAddress::ipv4({10, 0, 0, 1}, 1789),
                            sphinx::ZelPacket(*sphinx_packet), packets::PacketType::Mix,
                            packets::SphinxKeyRotation::Even);
}

}  // namespace tolvenmark::mixnet::client_core::base_client::testing
