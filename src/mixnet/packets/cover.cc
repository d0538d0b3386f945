// Loop cover packets.
#include "mixnet/packets/cover.h"

#include <algorithm>

#include "mixnet/packets/keys.h"
#include "mixnet/packets/preparer.h"
#include "mixnet/sphinx/delays.h"

namespace tolvenmark::mixnet::packets {

// Builds a packet that the client sends to itself with a fixed marker in place of a message, and
// recognizes that marker again. generate_loop_cover_packet first makes a SURB-ack to the own
// address, then encrypts a padded body under a new shared key, joins ack, public key and body, and
// wraps them for a second route drawn separately. loop_cover_body writes the marker that is_cover
// looks for, so the two must agree on its place at the front.
std::string CoverMessageError::message() const {
  auto inner = [&] { return source ? source->text() : std::string(); };
  switch (kind) {
    case Kind::InvalidTopologyError:
      return "Could not construct cover message due to invalid topology - " +
             (topology ? topology->message() : std::string());
    case Kind::SurbAck:
      return "SurbAck: " + inner();
    case Kind::ZelPacket:
      return "ZelPacket: " + inner();
  }
  return {};
}

common::Bytes loop_cover_body(std::size_t length) {
  // Holds at least the marker and one more byte, so the writes below stay in bounds for a small
  // length too; the last resize then cuts the body to the length asked for.
  common::Bytes body(std::max(length, kLoopCoverMessage.size() + 1), 0);
  std::copy(kLoopCoverMessage.begin(), kLoopCoverMessage.end(), body.begin());
  // The body is the marker, a single 1 and zeros up to the end. The 1 shows where the padding
  // begins, so the trailing zeros can be told from content.
  body[kLoopCoverMessage.size()] = 1;
  body.resize(length);
  return body;
}

// The size test comes first so that equal does not read past the end. Only the front is compared,
// so padding after the marker does not matter.
bool is_cover(common::ByteSpan bytes) {
  return bytes.size() >= kLoopCoverMessage.size() &&
         std::equal(kLoopCoverMessage.begin(), kLoopCoverMessage.end(), bytes.begin());
}

std::expected<MixPacket, CoverMessageError> generate_loop_cover_packet(
    crypto::Rng& rng,
    bool use_legacy_sphinx_format,
    const ZelRouteProvider& route_provider,
    const AckKey& ack_key,
    const Recipient& own_address,
    std::chrono::nanoseconds ack_delay_mean,
    std::chrono::nanoseconds packet_delay_mean,
    PacketSize packet_size,
    PacketType packet_type) {
  auto topology_error = [](ZelTopologyError e) {
    return std::unexpected(
        CoverMessageError{CoverMessageError::Kind::InvalidTopologyError, std::move(e)});
  };
  // The final false keeps the mix hops in the ack's route. The identifier is the same for each
  // cover packet, but the random IV in prepare_identifier makes the encrypted bytes differ.
  auto surb_ack = SurbAck::construct(rng, own_address, ack_key, kCoverFragmentIdentifier.to_bytes(),
                                     ack_delay_mean, route_provider, packet_type,
                                     use_legacy_sphinx_format, false);
  if (!surb_ack)
    return topology_error(std::move(surb_ack.error()));
  auto ack = std::move(*surb_ack).prepare_for_sending();
  if (!ack)
    return std::unexpected(CoverMessageError{CoverMessageError::Kind::SurbAck, std::nullopt,
                                             common::ErrorSource(ack.error().message())});

  auto [ephemeral, key] = new_ephemeral_shared_key(rng, own_address.encryption_key());
  // The body fills what the ack and the key field leave: if 2000 bytes were available, with 405
  // for the ack and 32 for the key, it would get 1563. The sizes are unsigned, so the comparison
  // has to come before the subtraction.
  const std::size_t plaintext = packet_size.plaintext_size();
  const std::size_t used = ack->bytes.size() + kPayloadKeyFieldLength;
  // Ack classes leave no room for a cover body; their callers never pass them.
  common::Bytes body = loop_cover_body(plaintext > used ? plaintext - used : 0);
  // The fixed zero IV depends on the key being new for each packet; reusing the key would repeat
  // the keystream.
  stream_cipher::encrypt_in_place(key, stream_cipher::zero_iv(), body);
  // The order is ack, public key, body. The public key stays unencrypted because the receiver
  // needs it to derive the key for the body. used was computed earlier, since this move takes the
  // ack's bytes away.
  common::Bytes payload = std::move(ack->bytes);
  common::append(payload, ephemeral.public_key().to_bytes());
  common::append(payload, body);

  auto route = route_provider.random_route_to_egress(rng, own_address.gateway());
  if (!route)
    return topology_error(std::move(route.error()));
  auto delays = sphinx::generate_hop_delays(packet_delay_mean, route->size(), rng);
  const sphinx::Destination destination = own_address.as_sphinx_destination();
  const SphinxKeyRotation rotation = SphinxKeyRotation::from(route_provider.key_rotation_id());
  auto first_hop = first_hop_of(*route);
  if (!first_hop)
    return topology_error(std::move(first_hop.error()));
  // Here Mix selects Sphinx and other types Outfox, while SurbAck::construct tests for Outfox and
  // gives other types Sphinx. A further PacketType needs a decision in both places, or ack and
  // packet would differ in format.
  auto packet =
      packet_type == PacketType::Mix
          ? sphinx::ZelPacket::sphinx_build(use_legacy_sphinx_format, packet_size.payload_size(),
                                            payload, *route, destination, delays, rng)
          : sphinx::ZelPacket::outfox_build(payload, *route, destination,
                                            packet_size.plaintext_size(), rng);
  if (!packet)
    return std::unexpected(CoverMessageError{CoverMessageError::Kind::ZelPacket, std::nullopt,
                                             common::ErrorSource(packet.error().message())});
  return MixPacket(*first_hop, std::move(*packet), packet_type, rotation);
}

}  // namespace tolvenmark::mixnet::packets
