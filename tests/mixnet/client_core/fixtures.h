// Small records for the client core's tests: fragments, a finished packet,
// keys and addresses.
#pragma once

#include <vector>

#include "crypto/rng.h"
#include "crypto/x25519.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/routing_address.h"
#include "mixnet/sphinx/zel_packet.h"

namespace tolvenmark::mixnet::client_core::testing {

// Writes the header and the payload as bytes and parses them back, so the fragment passes through
// the real parser. The total is fixed at 255, the largest value position can take, so position
// never exceeds it. The result is dereferenced unchecked: callers must pass a position and payload
// the parser accepts.
inline packets::Fragment make_fragment(std::int32_t set_id,
                                       std::uint8_t position,
                                       common::Bytes payload) {
  packets::FragmentHeader header;
  header.id = set_id;
  header.total_fragments = 255;
  header.current_fragment = position;
  common::Bytes bytes = header.to_bytes();
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return *packets::Fragment::try_from_bytes(bytes);
}

// The same seed gives the same key, so a test can build an expected key again instead of keeping
// it.
inline packets::ed25519::PublicKey identity_key(std::uint8_t seed) {
  crypto::Array<32> secret{};
  secret.fill(seed);
  return packets::ed25519::PrivateKey(secret).public_key();
}

// The third key uses seed + 1, so it differs from the first; the cast wraps 255 to 0. The third
// key of recipient(1) equals the first of recipient(2).
inline packets::Recipient recipient(std::uint8_t seed) {
  crypto::Array<32> enc{};
  enc.fill(seed);
  return packets::Recipient(identity_key(seed), packets::x25519::PublicKey(enc),
                            identity_key(static_cast<std::uint8_t>(seed + 1)));
}

// A regular-size Sphinx packet over one hop.
inline packets::MixPacket make_mix_packet() {
  // Built once, on the first call, and reused by later ones, so packets from this function carry
  // the same Sphinx bytes.
  static const sphinx::ZelPacket packet = [] {
    crypto::SecretArray<32> key;
    std::fill_n(key.data(), 32, 7);
    packets::ZelNodeRoutingAddress hop = packets::ZelNodeRoutingAddress::ipv4({127, 0, 0, 1}, 1789);
    std::vector<sphinx::Node> route{
        sphinx::Node{hop.to_node_address_bytes(), crypto::x25519::public_key(key.span())}};
    std::vector<sphinx::Delay> delays{sphinx::Delay::new_from_millis(1)};
    sphinx::Destination destination;
    destination.address.bytes.fill(0xDD);
    return *sphinx::ZelPacket::sphinx_build(false, 2065, common::as_bytes("test"), route,
                                            destination, delays);
  }();
  return packets::MixPacket(packets::ZelNodeRoutingAddress::ipv4({127, 0, 0, 1}, 1789), packet,
                            packets::PacketType::Mix, packets::SphinxKeyRotation::Odd);
}

inline std::vector<packets::MixPacket> mix_packets(std::size_t n) {
  return std::vector<packets::MixPacket>(n, make_mix_packet());
}

}  // namespace tolvenmark::mixnet::client_core::testing
