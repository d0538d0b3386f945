// A Sphinx packet (header then payload) and its builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/sphinx/error.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/payload.h"

namespace tolvenmark::mixnet::sphinx {

struct SphinxPacket {
  SphinxHeader header;
  Payload payload;

  std::size_t len() const { return kHeaderLength + payload.len(); }
  common::Bytes to_bytes() const;
  // Header bytes and at least a Lioness block of payload.
  static std::expected<SphinxPacket, Error> from_bytes(common::ByteSpan bytes);
};

class SphinxPacketBuilder {
 public:
  SphinxPacketBuilder() = default;

  SphinxPacketBuilder& with_payload_size(std::size_t payload_size) {
    payload_size_ = payload_size;
    return *this;
  }
  SphinxPacketBuilder& with_version(std::uint16_t version) {
    version_ = version;
    return *this;
  }
  // 0x0102 when on, the default version when off.
  SphinxPacketBuilder& with_legacy_sphinx_format(bool use_legacy_sphinx_format) {
    version_ = use_legacy_sphinx_format ? kLegacyFormatVersion : kDefaultVersion;
    return *this;
  }
  // Tests only; the client always draws a fresh key per packet.
  SphinxPacketBuilder& with_initial_secret(const crypto::SecretArray<32>& secret) {
    initial_secret_ = secret;
    return *this;
  }
  // The source of the packet key and the header padding (the OS by default).
  SphinxPacketBuilder& with_rng(crypto::Rng& rng) {
    rng_ = &rng;
    return *this;
  }

  std::size_t payload_size() const { return payload_size_; }
  std::uint16_t version() const { return version_; }

  std::expected<SphinxPacket, Error> build_packet(common::ByteSpan message,
                                                  std::span<const Node> route,
                                                  const Destination& destination,
                                                  std::span<const Delay> delays) const;

 private:
  std::size_t payload_size_ = kDefaultPayloadSize;
  std::optional<crypto::SecretArray<32>> initial_secret_;
  std::uint16_t version_ = kDefaultVersion;
  crypto::Rng* rng_ = &crypto::os_rng();
};

}  // namespace tolvenmark::mixnet::sphinx
