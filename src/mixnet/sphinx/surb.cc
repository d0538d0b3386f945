// SURB construction, byte form and use.
#include "mixnet/sphinx/surb.h"

#include <fmt/format.h>

namespace tolvenmark::mixnet::sphinx {

// Creates a reply block from a route, stores and restores it as bytes, and later spends it to wrap
// a reply. Creation builds a header for the route and keeps the payload keys in full or as seeds,
// depending on the version. That choice steers the later steps: the byte form writes whichever
// entries are held, the reader tells them apart by length, and use_surb encrypts with them. This
// entry point draws a random initial secret and passes it to create along with the same generator.
std::expected<SURB, Error> SURBMaterial::construct_SURB(crypto::Rng& rng) const {
  crypto::SecretArray<32> initial_secret = crypto::random_secret<32>(rng);
  return SURB::create(initial_secret.span(), *this, rng);
}

std::expected<SURB, Error> SURB::create(crypto::FixedSpan<32> initial_secret,
                                        const SURBMaterial& material,
                                        crypto::Rng& rng) {
  // Checked before any header work; front() below also needs at least one node.
  if (material.route.empty()) {
    return std::unexpected(
        make_error(ErrorKind::InvalidSURB, "tried to create SURB for an empty route"));
  }
  if (material.route.size() != material.delays.size()) {
    return std::unexpected(make_error(
        ErrorKind::InvalidSURB,
        fmt::format("creating SURB for contradictory data: route has len {} while there are {} "
                    "delays generated",
                    material.route.size(), material.delays.size())));
  }
  if (material.route.size() > MAX_PATH_LENGTH) {
    return std::unexpected(make_error(
        ErrorKind::InvalidSURB, fmt::format("tried to create SURB for a route of {} hops, at most "
                                            "{} are supported",
                                            material.route.size(), MAX_PATH_LENGTH)));
  }
  auto built = SphinxHeader::new_versioned(initial_secret, material.route, material.delays,
                                           material.destination, material.version, rng);
  if (!built)
    return std::unexpected(built.error());
  // Starts as an empty LegacyFullKeys, the first alternative, until a branch assigns it. It must
  // be filled before into_header consumes built.
  PayloadKeysMaterial keys;
  if (uses_full_payload_keys(material.version)) {
    keys = LegacyFullKeys{built->legacy_full_payload_keys()};
  } else {
    keys = KeySeeds{built->payload_key_seeds()};
  }
  SphinxHeader header = std::move(*built).into_header();
  return SURB(std::move(header), material.route.front().address, std::move(keys));
}

// Neither a version nor a key count is written, so from_bytes has to infer the key form and the
// count from the total length.
common::Bytes SURB::to_bytes() const {
  common::Bytes out;
  auto header_bytes = header_.to_bytes();
  common::append(out, header_bytes);
  common::append(out, first_hop_.bytes);
  std::visit(
      [&](const auto& material) {
        if constexpr (std::is_same_v<std::decay_t<decltype(material)>, LegacyFullKeys>) {
          for (const auto& k : material.keys)
            common::append(out, k.span());
        } else {
          for (const auto& s : material.seeds)
            common::append(out, s.span());
        }
      },
      keys_);
  return out;
}

std::expected<SURB, Error> SURB::from_bytes(common::ByteSpan bytes) {
  // This minimum also keeps the fixed-size slices below in range.
  if (bytes.size() < kMinSurbLength) {
    return std::unexpected(
        make_error(ErrorKind::InvalidSURB, "not enough bytes provided to try to recover a SURB"));
  }
  auto header = SphinxHeader::from_bytes(bytes.first(kHeaderLength));
  if (!header)
    return std::unexpected(header.error());
  NodeAddressBytes first_hop =
      NodeAddressBytes::from_bytes(bytes.subspan(kHeaderLength).first<kNodeAddressLength>());
  common::ByteSpan rest = bytes.subspan(kSurbFixedLength);
  // Four seeds give 380 + 64 = 444 bytes and are read in steps of 16; one full key gives 572 and
  // is read in steps of 192. The split holds for up to 11 seeds (176 bytes), since 12 seeds take
  // as much room as one full key.
  const std::size_t entry = bytes.size() >= kMinLegacySurbLength ? 192 : 16;
  // A length of 588 leaves 208 bytes, and 208 % 192 = 16, so it is refused.
  if (rest.size() % entry != 0) {
    return std::unexpected(make_error(ErrorKind::InvalidSURB, "bytes of invalid length provided"));
  }
  PayloadKeysMaterial keys;
  if (entry == 192) {
    LegacyFullKeys full;
    for (std::size_t off = 0; off < rest.size(); off += 192) {
      full.keys.emplace_back(rest.subspan(off).first<192>());
    }
    keys = std::move(full);
  } else {
    KeySeeds seeds;
    for (std::size_t off = 0; off < rest.size(); off += 16) {
      seeds.seeds.emplace_back(rest.subspan(off).first<16>());
    }
    keys = std::move(seeds);
  }
  return SURB(std::move(*header), first_hop, std::move(keys));
}

std::size_t SURB::materials_count() const {
  return std::visit(
      [](const auto& material) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(material)>, LegacyFullKeys>) {
          return material.keys.size();
        } else {
          return material.seeds.size();
        }
      },
      keys_);
}

// A failed wrap, such as a message too long for payload_size, returns before anything is moved or
// cleared, so the header and keys are still in place after an error.
std::expected<std::pair<SphinxPacket, NodeAddressBytes>, Error> SURB::use_surb(
    common::ByteSpan plaintext_message,
    std::size_t payload_size) && {
  auto payload = std::visit(
      [&](const auto& material) -> std::expected<Payload, Error> {
        if constexpr (std::is_same_v<std::decay_t<decltype(material)>, LegacyFullKeys>) {
          // The key type is spelled out because it can't be deduced from a vector; once given, the
          // vector converts to a span.
          return Payload::encapsulate_message<PayloadKey>(plaintext_message, material.keys,
                                                          payload_size);
        } else {
          // Seeds are expanded to 192-byte keys one layer at a time inside encapsulate_message.
          return Payload::encapsulate_message<PayloadKeySeed>(plaintext_message, material.seeds,
                                                              payload_size);
        }
      },
      keys_);
  if (!payload)
    return std::unexpected(payload.error());
  // Drops the stored keys, so materials_count gives 0 from here on.
  keys_ = KeySeeds{};  // spent
  return std::pair{SphinxPacket{std::move(header_), std::move(*payload)}, first_hop_};
}

}  // namespace tolvenmark::mixnet::sphinx
