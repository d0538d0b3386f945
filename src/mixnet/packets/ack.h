// Acknowledgements: the client's ack key, the encrypted fragment identifier
// an ack carries, and the SURB-ack embedded in every real fragment.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/route_provider.h"
#include "mixnet/packets/routing_address.h"
#include "mixnet/sphinx/header.h"
#include "mixnet/sphinx/zel_packet.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::size_t kAckIdentifierLength = 21;
inline constexpr std::size_t kSurbAckAddressLength = 19;
inline constexpr std::size_t kOutfoxAckPacketSize = 48;

// AES-128; never leaves this process. Wiped when dropped.
class AckKey {
 public:
  explicit AckKey(crypto::SecretArray<16> key) : key_(std::move(key)) {}
  static AckKey new_key(crypto::Rng& rng) { return AckKey(crypto::random_secret<16>(rng)); }
  const crypto::SecretArray<16>& inner() const { return key_; }

 private:
  crypto::SecretArray<16> key_;
};

// A fresh IV, then the five identifier bytes under AES-128-CTR.
crypto::Array<kAckIdentifierLength> prepare_identifier(
    crypto::Rng& rng,
    const AckKey& key,
    const crypto::Array<kFragmentIdentifierLength>& identifier);
// None unless exactly 21 bytes are given.
std::optional<crypto::Array<kFragmentIdentifierLength>> recover_identifier(const AckKey& key,
                                                                           common::ByteSpan bytes);

struct SurbAckRecoveryError {
  enum class Kind { InvalidPacketSize, InvalidAddress, ZelPacket };

  Kind kind;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;
};

struct PreparedSurbAck {
  sphinx::Delay expected_total_delay;
  common::Bytes bytes;  // zero-padded first hop, then the ack packet
};

class SurbAck {
 public:
  // An ack packet over three mix layers to `recipient`'s gateway (or the
  // gateway alone), carrying the encrypted identifier.
  static std::expected<SurbAck, ZelTopologyError> construct(
      crypto::Rng& rng,
      const Recipient& recipient,
      const AckKey& ack_key,
      const crypto::Array<kFragmentIdentifierLength>& identifier,
      std::chrono::nanoseconds average_delay,
      const ZelRouteProvider& route_provider,
      PacketType packet_type,
      bool use_legacy_sphinx_format,
      bool disable_mix_hops);

  // 405 bytes for a Sphinx ack, 396 for an Outfox one.
  static std::size_t len(PacketType packet_type);

  std::expected<PreparedSurbAck, SurbAckRecoveryError> prepare_for_sending() &&;

  sphinx::Delay expected_total_delay() const { return expected_total_delay_; }
  const ZelNodeRoutingAddress& first_hop_address() const { return first_hop_address_; }
  const sphinx::ZelPacket& surb_ack_packet() const { return packet_; }

 private:
  SurbAck(sphinx::ZelPacket packet, ZelNodeRoutingAddress first_hop, sphinx::Delay delay)
      : packet_(std::move(packet)), first_hop_address_(first_hop), expected_total_delay_(delay) {}

  sphinx::ZelPacket packet_;
  ZelNodeRoutingAddress first_hop_address_;
  sphinx::Delay expected_total_delay_;
};

// Sum of all delays but the last (the gateway's).
sphinx::Delay sum_without_last(std::span<const sphinx::Delay> delays);

// The route's first node as a routing address; route nodes are always made
// from one, so failure means a broken route.
std::expected<ZelNodeRoutingAddress, ZelTopologyError> first_hop_of(const Route& route);

}  // namespace tolvenmark::mixnet::packets
