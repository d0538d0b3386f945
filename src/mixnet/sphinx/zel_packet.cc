// Building and serialising packets of either format.
#include "mixnet/sphinx/zel_packet.h"

// GCC 12 reports the vector inside a moved-from variant alternative as
// possibly uninitialised when an expected<ZelPacket> is built; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tolvenmark::mixnet::sphinx {

// Puts both packet formats behind one type, so callers can measure and serialise a packet without
// knowing which one it holds. Each build function hands the work to its format's own builder,
// wraps the result, and turns a failure into a ZelPacketError. Length and bytes are then found by
// visiting the held variant. The text made here puts a prefix before the inner error's message, or
// gives the prefix alone if no inner error is set.
std::string ZelPacketError::message() const {
  switch (kind) {
    case Kind::Sphinx:
      return "Sphinx error: " + (sphinx ? sphinx->message() : std::string());
    case Kind::Outfox:
      return "Outfox error: " + (outfox ? outfox->message() : std::string());
    case Kind::FromSlice:
      return "could not convert slice to array";
  }
  return "packet error";
}

std::expected<ZelPacket, ZelPacketError> ZelPacket::sphinx_build(bool use_legacy_sphinx_format,
                                                                 std::size_t size,
                                                                 common::ByteSpan message,
                                                                 std::span<const Node> route,
                                                                 const Destination& destination,
                                                                 std::span<const Delay> delays,
                                                                 crypto::Rng& rng) {
  SphinxPacketBuilder builder;
  // The builder keeps a pointer to rng, and both are used within this call. No initial secret is
  // set, so build_packet draws a fresh one from rng.
  builder.with_payload_size(size).with_legacy_sphinx_format(use_legacy_sphinx_format).with_rng(rng);
  auto packet = builder.build_packet(message, route, destination, delays);
  if (!packet)
    return std::unexpected(ZelPacketError::from(packet.error()));
  return ZelPacket(std::move(*packet));
}

std::expected<ZelPacket, ZelPacketError> ZelPacket::outfox_build(
    common::ByteSpan message,
    std::span<const Node> route,
    const Destination& destination,
    std::optional<std::size_t> packet_size,
    crypto::Rng& rng) {
  // The builder refuses a route of the wrong length before any work, as a
  // slice conversion would.
  auto packet = OutfoxPacket::build(message, route, destination, packet_size, rng);
  if (!packet) {
    // This kind becomes the fixed FromSlice error and its details are not passed on; other kinds
    // travel whole inside the ZelPacketError.
    if (packet.error().kind == OutfoxError::Kind::TryFromSlice) {
      return std::unexpected(ZelPacketError::from_slice());
    }
    return std::unexpected(ZelPacketError::from(packet.error()));
  }
  return ZelPacket(std::move(*packet));
}

std::size_t ZelPacket::len() const {
  return std::visit([](const auto& p) { return p.len(); }, packet_);
}

std::expected<common::Bytes, ZelPacketError> ZelPacket::to_bytes() const {
  // Both formats return plain bytes, which convert to the success value, so this call returns no
  // error.
  return std::visit([](const auto& p) { return p.to_bytes(); }, packet_);
}

}  // namespace tolvenmark::mixnet::sphinx
