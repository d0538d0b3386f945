// The Sphinx header: route hops, per-hop key material (current and legacy
// derivations), routing slots, filler, MACs and the 348-byte byte form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/sphinx/error.h"

namespace tolvenmark::mixnet::sphinx {

inline constexpr std::size_t MAX_PATH_LENGTH = 5;
inline constexpr std::size_t kSlotLength = 60;
inline constexpr std::size_t kRoutingInformationLength = MAX_PATH_LENGTH * kSlotLength;  // 300
inline constexpr std::size_t kStreamLength = kRoutingInformationLength + kSlotLength;    // 360
inline constexpr std::size_t kHeaderMacLength = 16;
inline constexpr std::size_t kGroupElementLength = 32;
inline constexpr std::size_t kHeaderLength =
    kGroupElementLength + kHeaderMacLength + kRoutingInformationLength;  // 348
inline constexpr std::size_t kNodeAddressLength = 32;
inline constexpr std::size_t kDestinationAddressLength = 32;
inline constexpr std::size_t kIdentifierLength = 16;
inline constexpr std::size_t kExpandedSharedSecretLength = 288;
inline constexpr std::size_t kFinalRoutingInformationLength = 52;

inline constexpr std::uint8_t kForwardHopFlag = 0x01;
inline constexpr std::uint8_t kFinalHopFlag = 0x02;

// Sphinx versions: the default, and the one set when the legacy format is
// asked for.
inline constexpr std::uint16_t kDefaultVersion = 0x0103;
inline constexpr std::uint16_t kLegacyFormatVersion = 0x0102;

// 0x0001 and 0x0101 use the scalar (unclamped, mod ℓ) per-hop derivation.
constexpr bool uses_legacy_key_derivation(std::uint16_t version) {
  return (version & 0xFEFF) == 1;
}
// 0x0001, 0x0101 and 0x0102 take their 192-byte payload keys straight from
// the shared secret; later versions derive them from a 16-byte seed.
constexpr bool uses_full_payload_keys(std::uint16_t version) {
  return version == 0x0001 || version == 0x0101 || version == 0x0102;
}

struct NodeAddressBytes {
  crypto::Array<kNodeAddressLength> bytes{};

  static NodeAddressBytes from_bytes(std::span<const std::uint8_t, kNodeAddressLength> b) {
    NodeAddressBytes out;
    std::copy(b.begin(), b.end(), out.bytes.begin());
    return out;
  }
  common::ByteSpan as_bytes() const { return bytes; }
  friend bool operator==(const NodeAddressBytes&, const NodeAddressBytes&) = default;
};

struct DestinationAddressBytes {
  crypto::Array<kDestinationAddressLength> bytes{};
  friend bool operator==(const DestinationAddressBytes&, const DestinationAddressBytes&) = default;
};

using SURBIdentifier = crypto::Array<kIdentifierLength>;

// One hop of a route.
struct Node {
  NodeAddressBytes address;
  crypto::Array<32> pub_key{};  // X25519
  friend bool operator==(const Node&, const Node&) = default;
};

struct Destination {
  DestinationAddressBytes address;
  SURBIdentifier identifier{};
  friend bool operator==(const Destination&, const Destination&) = default;
};

// A per-hop delay in nanoseconds.
class Delay {
 public:
  constexpr Delay() = default;
  static constexpr Delay new_from_nanos(std::uint64_t ns) { return Delay(ns); }
  static constexpr Delay new_from_millis(std::uint64_t ms) { return Delay(ms * 1'000'000); }

  constexpr std::uint64_t to_nanos() const { return nanos_; }
  std::chrono::nanoseconds to_duration() const {
    return std::chrono::seconds(nanos_ / 1'000'000'000) +
           std::chrono::nanoseconds(nanos_ % 1'000'000'000);
  }
  // Eight bytes, big-endian.
  crypto::Array<8> to_bytes() const;

  constexpr Delay operator+(Delay other) const { return Delay(nanos_ + other.nanos_); }
  friend constexpr bool operator==(Delay, Delay) = default;
  friend constexpr auto operator<=>(Delay, Delay) = default;

 private:
  constexpr explicit Delay(std::uint64_t ns) : nanos_(ns) {}
  std::uint64_t nanos_ = 0;
};

// 288 bytes expanded from one hop's shared secret.
class ExpandedSharedSecret {
 public:
  ExpandedSharedSecret() = default;
  explicit ExpandedSharedSecret(crypto::SecretArray<kExpandedSharedSecretLength> bytes)
      : bytes_(std::move(bytes)) {}

  crypto::FixedSpan<16> stream_key() const { return sub<0, 16>(); }
  crypto::FixedSpan<16> header_mac_key() const { return sub<16, 16>(); }
  crypto::FixedSpan<192> payload_key() const { return sub<32, 192>(); }
  crypto::FixedSpan<16> payload_key_seed() const { return sub<32, 16>(); }
  crypto::FixedSpan<32> blinding_factor() const { return sub<224, 32>(); }
  const crypto::SecretArray<kExpandedSharedSecretLength>& bytes() const { return bytes_; }

 private:
  template <std::size_t Offset, std::size_t Len>
  crypto::FixedSpan<Len> sub() const {
    return bytes_.span().subspan<Offset, Len>();
  }
  crypto::SecretArray<kExpandedSharedSecretLength> bytes_;
};

// HKDF-SHA256 of the shared secret with the fixed 97-byte info sentence.
ExpandedSharedSecret expand_shared_secret(crypto::FixedSpan<32> shared_secret);

// The AES-128-CTR keystream (encryption of zeros) from the given counter block.
common::Bytes generate_pseudorandom_bytes(crypto::FixedSpan<16> key,
                                          crypto::FixedSpan<16> iv,
                                          std::size_t length);

// HMAC-SHA256.
crypto::Array<32> compute_keyed_hmac(common::ByteSpan key, common::ByteSpan data);

struct KeyMaterial {
  std::vector<ExpandedSharedSecret> expanded_shared_secrets;          // route order
  crypto::Array<kGroupElementLength> initial_shared_group_element{};  // alpha

  // Chained X25519: every version except 0x0001 and 0x0101.
  static KeyMaterial derive(std::span<const Node> route, crypto::FixedSpan<32> initial_secret);
  // Scalars mod ℓ, unclamped: versions 0x0001 and 0x0101.
  static KeyMaterial derive_legacy(std::span<const Node> route,
                                   crypto::FixedSpan<32> initial_secret);
};

struct EncapsulatedRoutingInformation {
  crypto::Array<kRoutingInformationLength> enc_routing_information{};
  crypto::Array<kHeaderMacLength> integrity_mac{};
  friend bool operator==(const EncapsulatedRoutingInformation&,
                         const EncapsulatedRoutingInformation&) = default;
};

class BuiltHeader;

struct SphinxHeader {
  crypto::Array<kGroupElementLength> shared_secret{};  // alpha
  EncapsulatedRoutingInformation routing_info;

  // Preconditions (refused with InvalidRouting before any work): 1 to 5 hops
  // and one delay per hop. `rng` supplies the final slot's padding.
  static std::expected<BuiltHeader, Error> new_versioned(crypto::FixedSpan<32> initial_secret,
                                                         std::span<const Node> route,
                                                         std::span<const Delay> delays,
                                                         const Destination& destination,
                                                         std::uint16_t version,
                                                         crypto::Rng& rng = crypto::os_rng());

  crypto::Array<kHeaderLength> to_bytes() const;
  // Exactly 348 bytes, any content.
  static std::expected<SphinxHeader, Error> from_bytes(common::ByteSpan bytes);

  friend bool operator==(const SphinxHeader&, const SphinxHeader&) = default;
};

using PayloadKey = crypto::SecretArray<192>;
using PayloadKeySeed = crypto::SecretArray<16>;

// A header with the per-hop secrets needed for the payload keys.
class BuiltHeader {
 public:
  BuiltHeader(std::vector<ExpandedSharedSecret> secrets, SphinxHeader header, std::uint16_t version)
      : secrets_(std::move(secrets)), header_(std::move(header)), version_(version) {}

  const SphinxHeader& header() const { return header_; }
  std::uint16_t version() const { return version_; }
  const std::vector<ExpandedSharedSecret>& expanded_shared_secrets() const { return secrets_; }

  // The 192-byte key per hop, in the form the version prescribes.
  std::vector<PayloadKey> derive_payload_keys() const;
  std::vector<PayloadKeySeed> payload_key_seeds() const;
  std::vector<PayloadKey> legacy_full_payload_keys() const;

  // Keeps the header; the secrets are wiped.
  SphinxHeader into_header() &&;

 private:
  std::vector<ExpandedSharedSecret> secrets_;
  SphinxHeader header_;
  std::uint16_t version_;
};

}  // namespace tolvenmark::mixnet::sphinx
