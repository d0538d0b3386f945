// Outfox packets: four header stages, each with its own ephemeral X25519 key
// and ChaCha20-Poly1305 tag, and a Lion layer over the payload per stage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::mixnet::sphinx::outfox {

inline constexpr std::array<std::uint8_t, 4> ROUTING_INFORMATION_LENGTH_BY_STAGE = {32, 32, 32, 32};
inline constexpr std::size_t kStageCount = 4;
inline constexpr std::size_t kGroupElementSize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRoutingInformationSize = 32;
inline constexpr std::size_t kStageHeaderSize =
    kGroupElementSize + kTagSize + kRoutingInformationSize;                     // 80
inline constexpr std::size_t kHeaderSize = kStageCount * kStageHeaderSize;      // 320
inline constexpr std::array<std::uint8_t, 3> kMagicBytes = {0x6F, 0x66, 0x78};  // "ofx"
inline constexpr std::size_t kMinPacketSize = 48;  // the smallest Lion block
inline constexpr std::size_t kDefaultPayloadLength = 1024 + kMagicBytes.size();
inline constexpr std::size_t kParametersLength = 6;

struct OutfoxError {
  enum class Kind {
    LenMismatch,
    ChaCha20InvalidLength,
    ChaCha20Poly1305Error,
    InvalidKeyLength,
    InvalidMessageLength,
    TryFromSlice,
    InvalidHeaderLength,
    InvalidMagicBytes,
  };

  Kind kind;
  std::size_t expected = 0;                 // LenMismatch
  std::size_t got = 0;                      // LenMismatch; InvalidHeaderLength's length
  std::string text = {};                    // ChaCha20Poly1305Error
  std::array<std::uint8_t, 3> magic_got{};  // InvalidMagicBytes
  // ChaCha20InvalidLength and TryFromSlice: the carried error.
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;

  static OutfoxError len_mismatch(std::size_t expected, std::size_t got) {
    return OutfoxError{Kind::LenMismatch, expected, got, {}, {}, std::nullopt};
  }
};

struct MixStageParameters {
  std::uint8_t routing_information_length = 32;
  std::uint16_t remaining_header_length = 0;  // 80·L
  std::uint16_t payload_length = 0;           // P

  std::size_t incoming_packet_length() const {
    return kStageHeaderSize + remaining_header_length + payload_length;
  }

  // Encodes stage bytes in place: routing information and inner headers
  // sealed under X25519(ephemeral, node) with a zero nonce, the ephemeral
  // public key in front, one Lion layer over the payload. Returns the key.
  std::expected<crypto::SecretArray<32>, OutfoxError> encode_mix_layer(
      common::MutableByteSpan stage,
      crypto::FixedSpan<32> ephemeral_private_key,
      crypto::FixedSpan<32> node_public_key,
      crypto::FixedSpan<32> routing_information) const;
};

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct MixCreationParameters {
  std::array<std::uint8_t, kStageCount> routing_information_length_by_stage =
      ROUTING_INFORMATION_LENGTH_BY_STAGE;
  std::uint16_t payload_length = static_cast<std::uint16_t>(kDefaultPayloadLength);

  std::size_t total_packet_length() const { return payload_length + kHeaderSize; }
  // layer_number below 4.
  std::pair<ByteRange, MixStageParameters> get_stage_params(std::size_t layer_number) const;
  // The four stage lengths, then P little-endian.
  crypto::Array<kParametersLength> to_bytes() const;
  static std::expected<MixCreationParameters, OutfoxError> from_bytes(common::ByteSpan bytes);

  friend bool operator==(const MixCreationParameters&, const MixCreationParameters&) = default;
};

// The Lion transform of the block under `key` with the given key-expansion labels.
std::expected<void, OutfoxError> lion_transform(common::MutableByteSpan message,
                                                common::ByteSpan key,
                                                std::array<std::uint8_t, 3> labels = {1, 2, 3});

class OutfoxPacket {
 public:
  // Exactly four hops. Only the destination's address is used. `rng`
  // supplies the four ephemeral keys.
  static std::expected<OutfoxPacket, OutfoxError> build(common::ByteSpan message,
                                                        std::span<const Node> route,
                                                        const Destination& destination,
                                                        std::optional<std::size_t> packet_size,
                                                        crypto::Rng& rng = crypto::os_rng());

  // The 6 parameter bytes, then the buffer.
  static std::expected<OutfoxPacket, OutfoxError> from_bytes(common::ByteSpan bytes);

  std::size_t len() const { return kParametersLength + buffer_.size(); }
  common::Bytes to_bytes() const;
  const MixCreationParameters& mix_params() const { return params_; }
  const common::Bytes& buffer() const { return buffer_; }

  friend bool operator==(const OutfoxPacket&, const OutfoxPacket&) = default;

 private:
  OutfoxPacket(MixCreationParameters params, common::Bytes buffer)
      : params_(params), buffer_(std::move(buffer)) {}

  MixCreationParameters params_;
  common::Bytes buffer_;
};

}  // namespace tolvenmark::mixnet::sphinx::outfox

namespace tolvenmark::mixnet::sphinx {
using outfox::OutfoxError;
using outfox::OutfoxPacket;
}  // namespace tolvenmark::mixnet::sphinx
