// Sphinx packet building and byte form.
#include "mixnet/sphinx/packet.h"

#include <fmt/format.h>

namespace tolvenmark::mixnet::sphinx {

// Turns a message into a layered packet, and moves packets to and from flat bytes with the header
// first and the payload behind it. Building starts with the header, because the per-hop payload
// keys come out of that step, and then wraps the message under those keys. The byte form has no
// length field: the reader splits at the fixed header length and takes the rest as payload.
common::Bytes SphinxPacket::to_bytes() const {
  common::Bytes out;
  out.reserve(len());
  auto header_bytes = header.to_bytes();
  common::append(out, header_bytes);
  common::append(out, payload.as_bytes());
  return out;
}

std::expected<SphinxPacket, Error> SphinxPacket::from_bytes(common::ByteSpan bytes) {
  // Equality is refused too, so the payload has at least 33 bytes, matching the strict bound in
  // add_encryption_layer.
  if (bytes.size() <= kHeaderLength + kLionessBlockLength) {
    return std::unexpected(make_error(
        ErrorKind::InvalidPacket,
        fmt::format("tried to recover a packet from {} bytes, which is too few", bytes.size())));
  }
  auto header = SphinxHeader::from_bytes(bytes.first(kHeaderLength));
  if (!header)
    return std::unexpected(header.error());
  return SphinxPacket{*header, Payload::from_bytes(common::to_bytes(bytes.subspan(kHeaderLength)))};
}

std::expected<SphinxPacket, Error> SphinxPacketBuilder::build_packet(
    common::ByteSpan message,
    std::span<const Node> route,
    const Destination& destination,
    std::span<const Delay> delays) const {
  crypto::SecretArray<32> initial_secret =
      initial_secret_ ? *initial_secret_ : crypto::random_secret<32>(*rng_);
  auto built = SphinxHeader::new_versioned(initial_secret.span(), route, delays, destination,
                                           version_, *rng_);
  if (!built)
    return std::unexpected(built.error());
  // Taken before into_header, which consumes built.
  std::vector<PayloadKey> keys = built->derive_payload_keys();
  SphinxHeader header = std::move(*built).into_header();
  auto payload = Payload::encapsulate_message<PayloadKey>(message, keys, payload_size_);
  if (!payload)
    return std::unexpected(payload.error());
  return SphinxPacket{std::move(header), std::move(*payload)};
}

}  // namespace tolvenmark::mixnet::sphinx
