// The Sphinx payload: per-hop Lioness layers over a zero-prefixed, 0x01-
// terminated plaintext.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "common/bytes.h"
#include "mixnet/sphinx/error.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::mixnet::sphinx {

inline constexpr std::size_t kSecurityParameter = 16;  // zero bytes in front
inline constexpr std::size_t kPayloadOverhead = kSecurityParameter + 1;
inline constexpr std::size_t kLionessBlockLength = 32;
inline constexpr std::size_t kDefaultPayloadSize = 1024;

// HKDF-SHA256 of the seed under the fixed payload-key salt and info.
PayloadKey derive_payload_key(crypto::FixedSpan<16> seed);

// Either form yields the 192-byte key of one layer.
inline const PayloadKey& payload_key(const PayloadKey& key) {
  return key;
}
inline PayloadKey payload_key(const PayloadKeySeed& seed) {
  return derive_payload_key(seed.span());
}

template <typename K>
concept SphinxPayloadKey = requires(const K& k) {
  { payload_key(k) } -> std::convertible_to<PayloadKey>;
};

class Payload {
 public:
  static std::expected<void, Error> validate_parameters(std::size_t payload_size,
                                                        std::size_t plaintext_length);

  // The first key's layer is outermost, so the first hop removes it.
  template <SphinxPayloadKey K>
  static std::expected<Payload, Error> encapsulate_message(common::ByteSpan plaintext,
                                                           std::span<const K> payload_keys,
                                                           std::size_t payload_size) {
    auto payload = set_final_payload(plaintext, payload_size);
    if (!payload)
      return std::unexpected(payload.error());
    for (std::size_t i = payload_keys.size(); i-- > 0;) {
      if (auto ok = payload->add_encryption_layer(payload_key(payload_keys[i])); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return payload;
  }

  // The plain layout: 16 zero bytes, the message, 0x01, zeros to the size.
  static std::expected<Payload, Error> set_final_payload(common::ByteSpan plaintext,
                                                         std::size_t payload_size);

  // One Lioness layer in place.
  std::expected<void, Error> add_encryption_layer(const PayloadKey& key);

  static Payload from_bytes(common::Bytes bytes) { return Payload(std::move(bytes)); }
  const common::Bytes& as_bytes() const { return bytes_; }
  common::Bytes into_bytes() && { return std::move(bytes_); }
  std::size_t len() const { return bytes_.size(); }

  friend bool operator==(const Payload&, const Payload&) = default;

 private:
  explicit Payload(common::Bytes bytes) : bytes_(std::move(bytes)) {}
  common::Bytes bytes_;
};

}  // namespace tolvenmark::mixnet::sphinx
