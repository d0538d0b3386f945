// Outfox packet building. Stage offsets and the little-endian payload length
// are shared with the nodes.
#include "mixnet/sphinx/outfox.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "crypto/chacha.h"
#include "crypto/lion.h"
#include "crypto/x25519.h"

namespace tolvenmark::mixnet::sphinx::outfox {
namespace {

// Builds Outfox packets in one buffer, with the stage headers in front and the payload at the end.
// OutfoxPacket::build places the message, then asks MixCreationParameters for each stage's range
// and lets encode_mix_layer encrypt it in place, from the last node outwards. Each layer seals the
// headers inside it and transforms the whole payload again, so the order cannot change. The
// serialized form puts the parameters before the buffer, and from_bytes uses them to check the
// size.
constexpr crypto::Array<12> kZeroNonce{};

}  // namespace

std::string OutfoxError::message() const {
  switch (kind) {
    case Kind::LenMismatch:
      return fmt::format("Lengths mismatch, expected: {}, got: {}", expected, got);
    case Kind::ChaCha20InvalidLength:
      return "Invalid Length";
    case Kind::ChaCha20Poly1305Error:
      return fmt::format("ChaCha20Poly1305 - {}", text);
    case Kind::InvalidKeyLength:
      return "Key length must be 32 bytes";
    case Kind::InvalidMessageLength:
      return fmt::format("Message length must be greater then {} bytes", kMinPacketSize);
    case Kind::TryFromSlice:
      return "could not convert slice to array";
    case Kind::InvalidHeaderLength:
      return fmt::format("Header length must be {}, got {}", kParametersLength, got);
    case Kind::InvalidMagicBytes:
      return fmt::format("Invalid magic bytes, expected: [{}], got: [{}]",
                         fmt::join(kMagicBytes, ", "), fmt::join(magic_got, ", "));
  }
  return "outfox error";
}

// Layer 0 is the innermost stage, for the last node, and starts deepest in the buffer. Each step
// outwards moves the start back by one stage header and adds one to the remaining headers, while
// the end stays at the packet's end. layer_number must be below kStageCount, or the subtraction
// wraps.
std::pair<ByteRange, MixStageParameters> MixCreationParameters::get_stage_params(
    std::size_t layer_number) const {
  const std::size_t start = (kStageCount - 1 - layer_number) * kStageHeaderSize;
  MixStageParameters stage;
  stage.routing_information_length = routing_information_length_by_stage[layer_number];
  stage.remaining_header_length = static_cast<std::uint16_t>(layer_number * kStageHeaderSize);
  stage.payload_length = payload_length;
  return {ByteRange{start, total_packet_length()}, stage};
}

crypto::Array<kParametersLength> MixCreationParameters::to_bytes() const {
  crypto::Array<kParametersLength> out;
  std::copy(routing_information_length_by_stage.begin(), routing_information_length_by_stage.end(),
            out.begin());
  // Low byte first: a payload length of 2064, 0x0810, is stored as 10 08.
  out[4] = static_cast<std::uint8_t>(payload_length & 0xFF);
  out[5] = static_cast<std::uint8_t>(payload_length >> 8);
  return out;
}

std::expected<MixCreationParameters, OutfoxError> MixCreationParameters::from_bytes(
    common::ByteSpan bytes) {
  if (bytes.size() != kParametersLength) {
    return std::unexpected(
        OutfoxError{OutfoxError::Kind::InvalidHeaderLength, 0, bytes.size(), {}, {}});
  }
  MixCreationParameters out;
  std::copy_n(bytes.begin(), kStageCount, out.routing_information_length_by_stage.begin());
  // Both bytes are widened to int before the shift, so the high byte is not lost.
  out.payload_length = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  return out;
}

// Works in place and checks the key before the message, so when both lengths are wrong the key
// error is reported. A refused length leaves the message untouched.
std::expected<void, OutfoxError> lion_transform(common::MutableByteSpan message,
                                                common::ByteSpan key,
                                                std::array<std::uint8_t, 3> labels) {
  if (key.size() != crypto::lion::kKeyLength) {
    return std::unexpected(OutfoxError{OutfoxError::Kind::InvalidKeyLength, 0, 0, {}, {}});
  }
  if (message.size() < crypto::lion::kMinMessageLength) {
    return std::unexpected(OutfoxError{OutfoxError::Kind::InvalidMessageLength, 0, 0, {}, {}});
  }
  if (auto ok = crypto::lion::transform(message, key, labels); !ok) {
    // Both limits were checked above; anything else is the library's.
    return std::unexpected(
        OutfoxError{OutfoxError::Kind::InvalidMessageLength, 0, 0, ok.error().message(), {}});
  }
  return {};
}

// Fills one stage laid out as ephemeral public key, tag, routing information, remaining headers
// and payload. The stage must already hold the finished inner layers, as they are encrypted where
// they lie. Returns the key shared with the node. The length checks on the stage come before any
// write, but a failure in the payload transform leaves the header part already changed.
std::expected<crypto::SecretArray<32>, OutfoxError> MixStageParameters::encode_mix_layer(
    common::MutableByteSpan stage,
    crypto::FixedSpan<32> ephemeral_private_key,
    crypto::FixedSpan<32> node_public_key,
    crypto::FixedSpan<32> routing_information) const {
  if (stage.size() != incoming_packet_length()) {
    return std::unexpected(OutfoxError::len_mismatch(incoming_packet_length(), stage.size()));
  }
  // The offsets below use the constant and not this field, so a different value would describe
  // another layout.
  if (routing_information_length != kRoutingInformationSize) {
    return std::unexpected(
        OutfoxError::len_mismatch(kRoutingInformationSize, routing_information_length));
  }
  crypto::Array<32> ephemeral_public = crypto::x25519::public_key(ephemeral_private_key);
  crypto::SecretArray<32> key = crypto::x25519::scalarmult(ephemeral_private_key, node_public_key);

  constexpr std::size_t kRoutingOffset = kGroupElementSize + kTagSize;
  std::copy(routing_information.begin(), routing_information.end(), stage.begin() + kRoutingOffset);
  const std::size_t sealed_len = kRoutingInformationSize + remaining_header_length;
  // The nonce is fixed, so the key must be new for each seal; build ensures this with a fresh
  // ephemeral key per layer. The seal covers the routing information and the inner headers, but
  // not the payload.
  crypto::Array<16> tag = crypto::chacha20_poly1305::seal_in_place(
      key.span(), kZeroNonce, stage.subspan(kRoutingOffset, sealed_len));
  // The tag and the public key lie in front of the sealed range, so writing them afterwards does
  // not disturb it.
  std::copy(tag.begin(), tag.end(), stage.begin() + kGroupElementSize);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), stage.begin());

  // The rest of the stage is the payload, which is transformed under the same shared key.
  if (auto ok = lion_transform(stage.subspan(kRoutingOffset + sealed_len), key); !ok) {
    return std::unexpected(ok.error());
  }
  return key;
}

// Checks the sizes, places the message at the end of a zeroed buffer, then wraps it once per node.
// An error in a layer discards the buffer, so no partly encrypted packet is returned.
std::expected<OutfoxPacket, OutfoxError> OutfoxPacket::build(common::ByteSpan message,
                                                             std::span<const Node> route,
                                                             const Destination& destination,
                                                             std::optional<std::size_t> packet_size,
                                                             crypto::Rng& rng) {
  if (route.size() != kStageCount) {
    return std::unexpected(OutfoxError{OutfoxError::Kind::TryFromSlice,
                                       0,
                                       0,
                                       {},
                                       {},
                                       common::ErrorSource("could not convert slice to array")});
  }
  std::size_t payload_length = kDefaultPayloadLength;
  // A requested size below the minimum is raised to it, and the magic bytes come on top. The
  // default length is used as it stands.
  if (packet_size)
    payload_length = std::max(*packet_size, kMinPacketSize) + kMagicBytes.size();
  // The length is stored in 16 bits, where 65536 would become 0. The reported limit leaves out the
  // magic bytes, to be comparable with the requested size.
  if (payload_length > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(OutfoxError::len_mismatch(
        std::numeric_limits<std::uint16_t>::max() - kMagicBytes.size(), *packet_size));
  }
  // A longer message would run into the header area.
  if (message.size() > payload_length - kMagicBytes.size()) {
    return std::unexpected(
        OutfoxError::len_mismatch(payload_length - kMagicBytes.size(), message.size()));
  }

  MixCreationParameters params;
  params.payload_length = static_cast<std::uint16_t>(payload_length);
  common::Bytes buffer(params.total_packet_length(), 0);
  // The message ends where the buffer ends, with the magic bytes directly before it. A shorter
  // message leaves zeros between the headers and the magic bytes.
  const std::size_t message_start = buffer.size() - message.size();
  std::copy(kMagicBytes.begin(), kMagicBytes.end(),
            buffer.begin() + (message_start - kMagicBytes.size()));
  std::copy(message.begin(), message.end(), buffer.begin() + message_start);

  for (std::size_t layer = 0; layer < kStageCount; ++layer) {
    auto [range, stage] = params.get_stage_params(layer);
    // Layers count from the inside and the route from the outside, so layer 0 takes the last node.
    const Node& node = route[kStageCount - 1 - layer];
    // The innermost stage carries the destination address; the others carry the address of the
    // node after their own. Layer 1 belongs to the second-to-last node and names the last.
    crypto::FixedSpan<32> routing =
        layer == 0 ? crypto::FixedSpan<32>(destination.address.bytes)
                   : crypto::FixedSpan<32>(route[kStageCount - layer].address.bytes);
    crypto::SecretArray<32> ephemeral = crypto::x25519::generate_private_key(rng);
    auto key = stage.encode_mix_layer(
        common::MutableByteSpan(buffer).subspan(range.begin, range.end - range.begin),
        ephemeral.span(), node.pub_key, routing);
    // The shared key is only checked for an error here and is not kept in the packet.
    if (!key)
      return std::unexpected(key.error());
  }
  return OutfoxPacket(params, std::move(buffer));
}

std::expected<OutfoxPacket, OutfoxError> OutfoxPacket::from_bytes(common::ByteSpan bytes) {
  // Has to come before first(), which requires at least that many bytes.
  if (bytes.size() < kParametersLength) {
    return std::unexpected(
        OutfoxError{OutfoxError::Kind::InvalidHeaderLength, 0, bytes.size(), {}, {}});
  }
  auto params = MixCreationParameters::from_bytes(bytes.first(kParametersLength));
  if (!params)
    return std::unexpected(params.error());
  common::ByteSpan rest = bytes.subspan(kParametersLength);
  // The size must match exactly, so both truncated input and trailing bytes are refused. The
  // layers themselves are not decrypted or verified here.
  if (rest.size() != params->total_packet_length()) {
    return std::unexpected(OutfoxError::len_mismatch(params->total_packet_length(), rest.size()));
  }
  return OutfoxPacket(*params, common::to_bytes(rest));
}

// Writes what from_bytes reads back: the parameters, then the buffer unchanged.
common::Bytes OutfoxPacket::to_bytes() const {
  common::Bytes out;
  out.reserve(len());
  auto params = params_.to_bytes();
  common::append(out, params);
  common::append(out, buffer_);
  return out;
}

}  // namespace tolvenmark::mixnet::sphinx::outfox
