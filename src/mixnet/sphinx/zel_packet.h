// A built packet of either format, as the rest of the client handles it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/rng.h"
#include "mixnet/sphinx/error.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/outfox.h"
#include "mixnet/sphinx/packet.h"

namespace tolvenmark::mixnet::sphinx {

struct ZelPacketError {
  enum class Kind { Sphinx, Outfox, FromSlice };

  Kind kind;
  std::optional<Error> sphinx = std::nullopt;
  std::optional<OutfoxError> outfox = std::nullopt;
  std::optional<common::ErrorSource> source = std::nullopt;  // the carried error

  // "Sphinx error: {}", "Outfox error: {}", "could not convert slice to array".
  std::string message() const;

  static ZelPacketError from(Error e) {
    common::ErrorSource source(e.message());
    return ZelPacketError{Kind::Sphinx, std::move(e), std::nullopt, std::move(source)};
  }
  static ZelPacketError from(OutfoxError e) {
    common::ErrorSource source(e.message(), e.source);
    return ZelPacketError{Kind::Outfox, std::nullopt, std::move(e), std::move(source)};
  }
  static ZelPacketError from_slice() {
    return ZelPacketError{Kind::FromSlice, std::nullopt, std::nullopt,
                          common::ErrorSource("could not convert slice to array")};
  }
};

class ZelPacket {
 public:
  explicit ZelPacket(SphinxPacket packet) : packet_(std::move(packet)) {}
  explicit ZelPacket(OutfoxPacket packet) : packet_(std::move(packet)) {}

  // Version 0x0102 when the legacy format is asked for, else the default.
  // `size` is the payload size.
  static std::expected<ZelPacket, ZelPacketError> sphinx_build(bool use_legacy_sphinx_format,
                                                               std::size_t size,
                                                               common::ByteSpan message,
                                                               std::span<const Node> route,
                                                               const Destination& destination,
                                                               std::span<const Delay> delays,
                                                               crypto::Rng& rng = crypto::os_rng());

  // Routes other than four hops fail with FromSlice before any work.
  static std::expected<ZelPacket, ZelPacketError> outfox_build(
      common::ByteSpan message,
      std::span<const Node> route,
      const Destination& destination,
      std::optional<std::size_t> packet_size,
      crypto::Rng& rng = crypto::os_rng());

  bool is_sphinx() const { return std::holds_alternative<SphinxPacket>(packet_); }
  bool is_outfox() const { return std::holds_alternative<OutfoxPacket>(packet_); }
  const SphinxPacket* sphinx() const { return std::get_if<SphinxPacket>(&packet_); }
  const OutfoxPacket* outfox() const { return std::get_if<OutfoxPacket>(&packet_); }

  std::size_t len() const;
  std::expected<common::Bytes, ZelPacketError> to_bytes() const;

 private:
  std::variant<SphinxPacket, OutfoxPacket> packet_;
};

}  // namespace tolvenmark::mixnet::sphinx
