// Packet size classes, packet types and key rotations with their byte forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace tolvenmark::mixnet::packets {

inline constexpr std::size_t kSphinxHeaderOverhead = 348;
inline constexpr std::size_t kSphinxPlaintextOverhead = 365;  // header + 17 payload bytes
inline constexpr std::size_t kOutfoxPayloadOverhead = 6;
inline constexpr std::size_t kOutfoxPlaintextOverhead = 329;

struct InvalidPacketSize {
  // Declared in this order.
  enum class Kind { UnknownPacketTag, UnknownExtendedPacketVariant, UnknownPacketSize };

  Kind kind;
  std::uint8_t received_tag = 0;      // UnknownPacketTag
  std::string received_variant = {};  // UnknownExtendedPacketVariant
  std::size_t received_size = 0;      // UnknownPacketSize

  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const InvalidPacketSize&, const InvalidPacketSize&) = default;
};

struct InvalidPacketType {
  std::uint8_t received;
  std::string message() const;  // "{received} is not a valid packet type tag"
  std::string debug_string() const;
  friend bool operator==(const InvalidPacketType&, const InvalidPacketType&) = default;
};

struct InvalidSphinxKeyRotation {
  std::uint8_t received;
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const InvalidSphinxKeyRotation&,
                         const InvalidSphinxKeyRotation&) = default;
};

// The packet format: Sphinx (`Mix`) or Outfox. 1 names no type.
class PacketType {
 public:
  enum Value : std::uint8_t { Mix = 0, Outfox = 2 };

  constexpr PacketType(Value v) : value_(v) {}  // NOLINT: implicit, like the enumerators
  constexpr operator Value() const { return value_; }

  constexpr std::uint8_t to_byte() const { return value_; }
  static std::expected<PacketType, InvalidPacketType> try_from_byte(std::uint8_t byte);
  // "Mix", "Outfox".
  std::string_view to_string() const;

 private:
  Value value_;
};

class PacketSize {
 public:
  // Tag order is not size order.
  enum Value : std::uint8_t {
    Regular = 1,
    Ack = 2,
    Extended32 = 3,
    Extended8 = 4,
    Extended16 = 5,
    OutfoxRegular = 6,
    OutfoxAck = 7,
  };

  constexpr PacketSize(Value v) : value_(v) {}  // NOLINT: implicit, like the enumerators
  constexpr operator Value() const { return value_; }

  // Total bytes on the wire.
  std::size_t size() const;
  std::size_t payload_size() const;
  std::size_t plaintext_size() const;
  bool is_sphinx() const { return value_ <= Extended16; }
  bool is_outfox() const { return !is_sphinx(); }

  constexpr std::uint8_t to_byte() const { return value_; }
  static std::expected<PacketSize, InvalidPacketSize> try_from_byte(std::uint8_t tag);

  // The class whose packet a plaintext of this length fills. Only the total
  // is matched, so the class found need not be of `packet_type`'s format.
  static std::expected<PacketSize, InvalidPacketSize> get_type_from_plaintext(
      std::size_t plaintext_size,
      PacketType packet_type);

  // "regular", "ack", "extended32", ...
  std::string_view to_string() const;
  // "regular (2413 bytes / 2048 plaintext)".
  std::string debug_string() const;

 private:
  Value value_;
};

// Which generation of node keys a packet is built for.
class SphinxKeyRotation {
 public:
  enum Value : std::uint8_t { Unknown = 0, Odd = 1, Even = 2 };

  constexpr SphinxKeyRotation(Value v) : value_(v) {}  // NOLINT
  constexpr operator Value() const { return value_; }

  // 0 and all bits set are Unknown; otherwise by parity.
  static constexpr SphinxKeyRotation from(std::uint32_t rotation_id) {
    if (rotation_id == 0 || rotation_id == 0xFFFFFFFFu)
      return Unknown;
    return rotation_id % 2 == 1 ? Odd : Even;
  }

  constexpr std::uint8_t to_byte() const { return value_; }
  static std::expected<SphinxKeyRotation, InvalidSphinxKeyRotation> try_from_byte(
      std::uint8_t byte);
  std::string_view to_string() const;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& os, PacketSize size);
std::ostream& operator<<(std::ostream& os, PacketType type);
std::ostream& operator<<(std::ostream& os, SphinxKeyRotation rotation);

}  // namespace tolvenmark::mixnet::packets
