// Loop cover packets: forward packets to ourselves that look like real
// traffic and are recognised and dropped on return.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/route_provider.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::string_view kLoopCoverMessage = "The cake is a lie!";

struct CoverMessageError {
  enum class Kind { InvalidTopologyError, SurbAck, ZelPacket };

  Kind kind;
  std::optional<ZelTopologyError> topology = std::nullopt;
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;
};

// Always a random route through the mix layers to our own gateway; the ack
// names set 0, index 0.
std::expected<MixPacket, CoverMessageError> generate_loop_cover_packet(
    crypto::Rng& rng,
    bool use_legacy_sphinx_format,
    const ZelRouteProvider& route_provider,
    const AckKey& ack_key,
    const Recipient& own_address,
    std::chrono::nanoseconds ack_delay_mean,
    std::chrono::nanoseconds packet_delay_mean,
    PacketSize packet_size,
    PacketType packet_type);

// The cover text and the 0x01 marker, then zeros: `length` bytes.
common::Bytes loop_cover_body(std::size_t length);

bool is_cover(common::ByteSpan bytes);

}  // namespace tolvenmark::mixnet::packets
