// Size arithmetic and byte forms of the packet classes.
#include "mixnet/packets/packet_size.h"

#include <fmt/format.h>

#include <array>

namespace tolvenmark::mixnet::packets {
namespace {

// Total length by tag − 1; the other sizes follow from it.
constexpr std::array<std::size_t, 7> kTotalSizes = {2413, 386, 33133, 8557, 16749, 2377, 377};
// Indexed by tag − 1 like kTotalSizes, so both tables must keep the same order as
// PacketSize::Value.
constexpr std::array<std::string_view, 7> kNames = {
    "regular", "ack", "extended32", "extended8", "extended16", "outfox_regular", "outfox_ack"};
// The Outfox regular payload length, accepted as well as the class's total.
constexpr std::size_t kOutfoxRegularPayloadLength = 2371;

}  // namespace

std::string InvalidPacketSize::message() const {
  switch (kind) {
    case Kind::UnknownPacketTag:
      return fmt::format("{} is not a valid packet size tag", received_tag);
    case Kind::UnknownExtendedPacketVariant:
      return fmt::format("{} is not a valid extended packet size variant", received_variant);
    case Kind::UnknownPacketSize:
      return fmt::format("{} does not correspond with any known packet size", received_size);
  }
  return "invalid packet size";
}

// Doubled braces are fmt's escape for literal ones: an unknown tag 9 prints as UnknownPacketTag {
// received: 9 }.
std::string InvalidPacketSize::debug_string() const {
  switch (kind) {
    case Kind::UnknownPacketTag:
      return fmt::format("UnknownPacketTag {{ received: {} }}", received_tag);
    case Kind::UnknownExtendedPacketVariant:
      return fmt::format("UnknownExtendedPacketVariant {{ received: \"{}\" }}", received_variant);
    case Kind::UnknownPacketSize:
      return fmt::format("UnknownPacketSize {{ received: {} }}", received_size);
  }
  return "InvalidPacketSize";
}

std::string InvalidPacketType::message() const {
  return fmt::format("{} is not a valid packet type tag", received);
}
std::string InvalidPacketType::debug_string() const {
  return fmt::format("InvalidPacketType {{ received: {} }}", received);
}

std::string InvalidSphinxKeyRotation::message() const {
  return fmt::format("{} is not a valid encoding of a sphinx key rotation", received);
}
std::string InvalidSphinxKeyRotation::debug_string() const {
  return fmt::format("InvalidSphinxKeyRotation {{ received: {} }}", received);
}

std::expected<PacketType, InvalidPacketType> PacketType::try_from_byte(std::uint8_t byte) {
  switch (byte) {
    case Mix:
      return PacketType(Mix);
    case Outfox:
      return PacketType(Outfox);
    default:
      return std::unexpected(InvalidPacketType{byte});
  }
}

std::string_view PacketType::to_string() const {
  return value_ == Mix ? "Mix" : "Outfox";
}

// There is no bounds check: the value must be 1 to 7, which holds for the enumerators and for
// whatever try_from_byte accepts. A 0 would wrap the index.
std::size_t PacketSize::size() const {
  return kTotalSizes[value_ - 1];
}

// Regular gives 2413 - 348 = 2065 and OutfoxRegular 2377 - 6 = 2371, the length
// get_type_from_plaintext also accepts.
std::size_t PacketSize::payload_size() const {
  return is_sphinx() ? size() - kSphinxHeaderOverhead : size() - kOutfoxPayloadOverhead;
}

// Regular and OutfoxRegular both come to 2048 (2413 - 365 and 2377 - 329). The ack classes are the
// tightest, with 21 and 48 bytes left, so a new class must be larger than its overhead or the
// unsigned subtraction wraps.
std::size_t PacketSize::plaintext_size() const {
  return is_sphinx() ? size() - kSphinxPlaintextOverhead : size() - kOutfoxPlaintextOverhead;
}

std::expected<PacketSize, InvalidPacketSize> PacketSize::try_from_byte(std::uint8_t tag) {
  // The range is checked before the cast because the table lookups in size() and to_string() rely
  // on it.
  if (tag < Regular || tag > OutfoxAck) {
    return std::unexpected(InvalidPacketSize{InvalidPacketSize::Kind::UnknownPacketTag, tag});
  }
  return PacketSize(static_cast<Value>(tag));
}

// Reverses plaintext_size by adding the overhead back and looking for an exact total; nothing is
// rounded up to the next class. 2048 gives Regular for Mix (2413) and OutfoxRegular for Outfox
// (2377), while 12 with Mix gives 377 and so OutfoxAck.
std::expected<PacketSize, InvalidPacketSize> PacketSize::get_type_from_plaintext(
    std::size_t plaintext_size,
    PacketType packet_type) {
  const std::size_t total =
      plaintext_size +
      (packet_type == PacketType::Mix ? kSphinxPlaintextOverhead : kOutfoxPlaintextOverhead);
  // 2371 is not in kTotalSizes, so the loop would miss it. An Outfox plaintext of 2042 bytes gets
  // here, as 2042 + 329 = 2371.
  if (total == kOutfoxRegularPayloadLength)
    return PacketSize(OutfoxRegular);
  for (std::uint8_t tag = Regular; tag <= OutfoxAck; ++tag) {
    // The seven totals are all different, so at most one tag matches and the search order does not
    // matter. A new class needs a total of its own.
    if (kTotalSizes[tag - 1] == total)
      return PacketSize(static_cast<Value>(tag));
  }
  // The size reported includes the overhead: a plaintext of 100 with Mix is reported as 465.
  return std::unexpected(
      InvalidPacketSize{InvalidPacketSize::Kind::UnknownPacketSize, 0, {}, total});
}

std::string_view PacketSize::to_string() const {
  return kNames[value_ - 1];
}

std::string PacketSize::debug_string() const {
  return fmt::format("{} ({} bytes / {} plaintext)", to_string(), size(), plaintext_size());
}

std::expected<SphinxKeyRotation, InvalidSphinxKeyRotation> SphinxKeyRotation::try_from_byte(
    std::uint8_t byte) {
  // Unknown is 0 and the byte is unsigned, so an upper bound is enough. Unlike from(), which maps
  // a rotation id of 3 to Odd by parity, this refuses 3.
  if (byte > Even)
    return std::unexpected(InvalidSphinxKeyRotation{byte});
  return SphinxKeyRotation(static_cast<Value>(byte));
}

std::string_view SphinxKeyRotation::to_string() const {
  switch (value_) {
    case Unknown:
      return "Unknown";
    case Odd:
      return "Odd";
    case Even:
      return "Even";
  }
  return "Unknown";
}

// Prints the name; without this overload the implicit conversion to Value would let the stream
// print the raw tag instead.
std::ostream& operator<<(std::ostream& os, PacketSize size) {
  return os << size.to_string();
}
std::ostream& operator<<(std::ostream& os, PacketType type) {
  return os << type.to_string();
}
std::ostream& operator<<(std::ostream& os, SphinxKeyRotation rotation) {
  return os << rotation.to_string();
}

}  // namespace tolvenmark::mixnet::packets
