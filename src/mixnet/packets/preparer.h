// Turns fragments into mix packets: SURB-ack in front, the fragment encrypted
// for its recipient (or for a reply SURB's key), a route and delays; and
// makes batches of reply SURBs back to this client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/message.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"
#include "mixnet/packets/route_provider.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::size_t kPayloadKeyFieldLength = 32;

struct PreparedFragment {
  MixPacket mix_packet;
  sphinx::Delay total_delay;  // until the ack is expected back
  FragmentIdentifier fragment_identifier;
};

// SURB-ack bytes, 32-byte key field, encrypted fragment.
using ZelPayload = common::Bytes;

// The ephemeral public key in the key field; the fragment under the key it
// shares with `recipient_encryption_key`.
std::expected<ZelPayload, SurbAckRecoveryError> build_regular_payload(
    crypto::Rng& rng,
    const Fragment& fragment,
    SurbAck surb_ack,
    const x25519::PublicKey& recipient_encryption_key);
// The digest of the reply key in the key field; the fragment under that key.
std::expected<ZelPayload, SurbAckRecoveryError> build_reply_payload(const Fragment& fragment,
                                                                    SurbAck surb_ack,
                                                                    const SurbEncryptionKey& key);

struct MessagePreparerConfig {
  std::chrono::nanoseconds packet_delay_mean{0};
  std::chrono::nanoseconds ack_delay_mean{0};
  bool deterministic_route_selection = false;
  bool use_legacy_sphinx_format = false;
  bool no_mix_hops = false;
};

class MessagePreparer {
 public:
  // `rng` must outlive the preparer; production passes the OS source.
  MessagePreparer(crypto::Rng& rng, Recipient own_address, MessagePreparerConfig config);

  std::expected<PreparedFragment, ZelTopologyError> prepare_chunk_for_sending(
      const Fragment& fragment,
      const ZelRouteProvider& route_provider,
      const AckKey& ack_key,
      const Recipient& reply_address,
      const Recipient& packet_recipient,
      PacketType packet_type);

  // Every fragment's packet, in order, built side by side: one result per
  // fragment.
  std::vector<std::expected<PreparedFragment, ZelTopologyError>> prepare_chunks_for_sending(
      std::span<const Fragment> fragments,
      const ZelRouteProvider& route_provider,
      const AckKey& ack_key,
      const Recipient& reply_address,
      const Recipient& packet_recipient,
      PacketType packet_type);

  // The reply always travels as a Sphinx packet through the SURB.
  std::expected<PreparedFragment, ZelTopologyError> prepare_reply_chunk_for_sending(
      const Fragment& fragment,
      const ZelRouteProvider& route_provider,
      const AckKey& ack_key,
      ReplySurbWithKeyRotation reply_surb,
      const Recipient& reply_address,
      PacketType packet_type);

  std::expected<std::vector<ReplySurbWithKeyRotation>, ZelTopologyError> generate_reply_surbs(
      bool use_legacy_sphinx_format,
      std::size_t amount,
      const ZelRouteProvider& route_provider);

  // The 64-bit state a deterministic route for `header` is drawn from.
  std::int64_t deterministic_route_seed(const FragmentHeader& header) const;
  std::int32_t route_nonce() const { return route_nonce_; }
  void set_route_nonce(std::int32_t nonce) { route_nonce_ = nonce; }

 private:
  std::expected<PreparedFragment, ZelTopologyError> prepare_chunk_with(
      crypto::Rng& rng,
      const Fragment& fragment,
      const ZelRouteProvider& route_provider,
      const AckKey& ack_key,
      const Recipient& reply_address,
      const Recipient& packet_recipient,
      PacketType packet_type) const;

  crypto::Rng& rng_;
  Recipient own_address_;
  MessagePreparerConfig config_;
  std::int32_t route_nonce_;
};

// The class a finished fragment fills, in the format of `packet_type`;
// message-carrying classes only.
std::optional<PacketSize> size_class_for(std::size_t plaintext_size, PacketType packet_type);

}  // namespace tolvenmark::mixnet::packets
