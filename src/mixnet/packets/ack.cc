// Acknowledgement identifiers and SURB-acks.
#include "mixnet/packets/ack.h"

#include <cstdlib>

#include <fmt/core.h>

#include "common/log.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/delays.h"

namespace tolvenmark::mixnet::packets {

// Builds the small packet that brings a fragment's identifier back through the network, and reads
// the identifier out of a returned one. prepare_identifier and recover_identifier are inverses
// under the same AckKey. SurbAck::construct draws a route to the recipient's gateway, encrypts the
// identifier and builds the packet around it; prepare_for_sending then uses up the object and lays
// out the first hop's address and the packet as bytes. first_hop_of also serves the cover packets.
crypto::Array<kAckIdentifierLength> prepare_identifier(
    crypto::Rng& rng,
    const AckKey& key,
    const crypto::Array<kFragmentIdentifierLength>& identifier) {
  crypto::Array<kAckIdentifierLength> out;
  // The key is reused from ack to ack, and counter mode repeats its keystream for a repeated key
  // and IV, so each call needs a new IV. It stays in clear at the front because recover_identifier
  // reads it there: 16 bytes of IV and 5 of identifier make 21.
  auto iv = crypto::random_array<stream_cipher::kIvLength>(rng);
  std::copy(iv.begin(), iv.end(), out.begin());
  std::copy(identifier.begin(), identifier.end(), out.begin() + stream_cipher::kIvLength);
  stream_cipher::encrypt_in_place(key.inner(), iv,
                                  common::MutableByteSpan(out).subspan(stream_cipher::kIvLength));
  return out;
}

std::optional<crypto::Array<kFragmentIdentifierLength>> recover_identifier(const AckKey& key,
                                                                           common::ByteSpan bytes) {
  // Acks arrive among every short packet the gateway delivers; anything but
  // an exact identifier is not one.
  if (bytes.size() != kAckIdentifierLength)
    return std::nullopt;
  stream_cipher::Iv iv;
  std::copy_n(bytes.begin(), iv.size(), iv.begin());
  crypto::Array<kFragmentIdentifierLength> id;
  std::copy_n(bytes.begin() + iv.size(), id.size(), id.begin());
  // Counter mode XORs a keystream, so encrypting a second time decrypts. A result says only that
  // the length fitted: any 21 bytes give some identifier, and matching it to a sent fragment is
  // left to the caller.
  stream_cipher::encrypt_in_place(key.inner(), iv, id);
  return id;
}

std::string SurbAckRecoveryError::message() const {
  // Without a source, the message ends after its prefix.
  auto inner = [&] { return source ? source->text() : std::string(); };
  switch (kind) {
    case Kind::InvalidPacketSize:
      return fmt::format(
          "received an invalid number of bytes to deserialize the SURB-Ack. Got {}, expected {}",
          received, expected);
    case Kind::InvalidAddress:
      return "could not extract first hop address information - " + inner();
    case Kind::ZelPacket:
      return "packet: " + inner();
  }
  return {};
}

sphinx::Delay sum_without_last(std::span<const sphinx::Delay> delays) {
  sphinx::Delay total;
  // Written as i + 1 < size because size - 1 would wrap around for an empty span. Delays of 10,
  // 20, 30 and 40 ms add up to 60 ms; one delay or none adds nothing.
  for (std::size_t i = 0; i + 1 < delays.size(); ++i)
    total = total + delays[i];
  return total;
}

std::expected<ZelNodeRoutingAddress, ZelTopologyError> first_hop_of(const Route& route) {
  // front() on an empty route is undefined, so this test comes first. Both failures here log and
  // end the process, so a caller that gets a result gets an address.
  if (route.empty()) {
    common::log::error("the route provider returned an empty route");
    std::abort();
  }
  auto address = ZelNodeRoutingAddress::try_from(route.front().address);
  if (!address) {
    common::log::error("route node without a routing address: {}", address.error().message());
    std::abort();
  }
  return *address;
}

std::size_t SurbAck::len(PacketType packet_type) {
  // Of the 405 bytes for a Sphinx ack, 19 are the address field and 386 the packet.
  return kSurbAckAddressLength + (packet_type == PacketType::Outfox
                                      ? PacketSize(PacketSize::OutfoxAck).size()
                                      : PacketSize(PacketSize::Ack).size());
}

std::expected<SurbAck, ZelTopologyError> SurbAck::construct(
    crypto::Rng& rng,
    const Recipient& recipient,
    const AckKey& ack_key,
    const crypto::Array<kFragmentIdentifierLength>& identifier,
    std::chrono::nanoseconds average_delay,
    const ZelRouteProvider& route_provider,
    PacketType packet_type,
    bool use_legacy_sphinx_format,
    bool disable_mix_hops) {
  auto route = disable_mix_hops ? route_provider.empty_route_to_egress(recipient.gateway())
                                : route_provider.random_route_to_egress(rng, recipient.gateway());
  if (!route)
    return std::unexpected(route.error());
  // One delay is drawn per hop, so the count has to come from the route just chosen. Route,
  // delays, identifier IV and packet draw from rng in this order, and a seeded generator repeats
  // an ack only while the order stays.
  auto delays = sphinx::generate_hop_delays(average_delay, route->size(), rng);
  const sphinx::Destination destination = recipient.as_sphinx_destination();
  const auto payload = prepare_identifier(rng, ack_key, identifier);
  // The Outfox build takes no delays. They are still drawn, and their sum still becomes the
  // expected total delay below.
  std::expected<sphinx::ZelPacket, sphinx::ZelPacketError> packet =
      packet_type == PacketType::Outfox
          ? sphinx::ZelPacket::outfox_build(payload, *route, destination, kOutfoxAckPacketSize, rng)
          : sphinx::ZelPacket::sphinx_build(use_legacy_sphinx_format,
                                            PacketSize(PacketSize::Ack).payload_size(), payload,
                                            *route, destination, delays, rng);
  if (!packet)
    return std::unexpected(ZelTopologyError::from(std::move(packet.error())));
  auto first_hop = first_hop_of(*route);
  if (!first_hop)
    return std::unexpected(first_hop.error());
  return SurbAck(std::move(*packet), *first_hop, sum_without_last(delays));
}

std::expected<PreparedSurbAck, SurbAckRecoveryError> SurbAck::prepare_for_sending() && {
  // The address is padded to a fixed 19 bytes, so the packet starts at offset 19 however short the
  // address is.
  common::Bytes bytes = first_hop_address_.as_zero_padded_bytes(kSurbAckAddressLength);
  auto packet = packet_.to_bytes();
  if (!packet)
    return std::unexpected(SurbAckRecoveryError{SurbAckRecoveryError::Kind::ZelPacket, 0, 0,
                                                common::ErrorSource(packet.error().message())});
  common::append(bytes, *packet);
  return PreparedSurbAck{expected_total_delay_, std::move(bytes)};
}

}  // namespace tolvenmark::mixnet::packets
