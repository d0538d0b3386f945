// Single-use reply blocks: a header back to the creator, its first hop and
// the per-hop payload keys (full 192-byte keys or 16-byte seeds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/sphinx/error.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/packet.h"

namespace tolvenmark::mixnet::sphinx {

// Defines what a reply block is made from and what it holds. SURBMaterial collects the route,
// delays, destination and version, and construct_SURB turns them into a SURB. That SURB can be
// stored with to_bytes, restored with from_bytes, or spent by use_surb. The lengths here fix the
// byte layout: header, first-hop address, then the key entries.
inline constexpr std::size_t kSurbFixedLength = kHeaderLength + kNodeAddressLength;  // 380
// Fixed part plus a single seed, the shortest input from_bytes accepts.
inline constexpr std::size_t kMinSurbLength = kSurbFixedLength + 16;                 // 396
// From this length up, from_bytes reads the tail as full keys instead of seeds.
inline constexpr std::size_t kMinLegacySurbLength = kSurbFixedLength + 192;          // 572

struct LegacyFullKeys {
  std::vector<PayloadKey> keys;
  friend bool operator==(const LegacyFullKeys&, const LegacyFullKeys&) = default;
};
struct KeySeeds {
  std::vector<PayloadKeySeed> seeds;
  friend bool operator==(const KeySeeds&, const KeySeeds&) = default;
};
using PayloadKeysMaterial = std::variant<LegacyFullKeys, KeySeeds>;

// Declared early because construct_SURB names it in its return type before the class is defined.
class SURB;

struct SURBMaterial {
  // The front node becomes the first hop. create requires 1 to MAX_PATH_LENGTH nodes and exactly
  // as many delays.
  std::vector<Node> route;
  std::vector<Delay> delays;
  Destination destination;
  // Decides whether create stores full keys or seeds.
  std::uint16_t version = kDefaultVersion;

  static SURBMaterial new_material(std::vector<Node> route,
                                   std::vector<Delay> delays,
                                   Destination destination) {
    return SURBMaterial{std::move(route), std::move(delays), destination, kDefaultVersion};
  }
  SURBMaterial& with_version(std::uint16_t v) {
    version = v;
    return *this;
  }

  // A fresh initial key from `rng`.
  std::expected<SURB, Error> construct_SURB(crypto::Rng& rng = crypto::os_rng()) const;
};

class SURB {
 public:
  // `rng` supplies the header padding only.
  static std::expected<SURB, Error> create(crypto::FixedSpan<32> initial_secret,
                                           const SURBMaterial& material,
                                           crypto::Rng& rng = crypto::os_rng());

  common::Bytes to_bytes() const;
  static std::expected<SURB, Error> from_bytes(common::ByteSpan bytes);

  std::size_t materials_count() const;
  const SphinxHeader& header() const { return header_; }
  const NodeAddressBytes& first_hop_address() const { return first_hop_; }
  const PayloadKeysMaterial& payload_keys() const { return keys_; }

  // Single use: lays the message out under the stored keys behind the header.
  std::expected<std::pair<SphinxPacket, NodeAddressBytes>, Error> use_surb(
      common::ByteSpan plaintext_message,
      std::size_t payload_size) &&;

  friend bool operator==(const SURB&, const SURB&) = default;

 private:
  // Private, so outside code gets a new SURB through create or from_bytes.
  SURB(SphinxHeader header, NodeAddressBytes first_hop, PayloadKeysMaterial keys)
      : header_(std::move(header)), first_hop_(first_hop), keys_(std::move(keys)) {}

  SphinxHeader header_;
  // Kept beside the header because use_surb returns it together with the packet.
  NodeAddressBytes first_hop_;
  PayloadKeysMaterial keys_;
};

}  // namespace tolvenmark::mixnet::sphinx
