// The records that travel between the sending side's tasks: a sent fragment
// waiting for its acknowledgement, where it goes, and a finished packet
// waiting in the out-queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "mixnet/packets/fragment.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"

namespace tolvenmark::mixnet::client_core {

class PacketDestination {
 public:
  // A reply through an anonymous sender's SURBs.
  struct Anonymous {
    packets::AnonymousSenderTag recipient_tag;
    // The reply fragment also asks its recipient for more SURBs.
    bool extra_surb_request = false;
  };
  // A known address, shared: it is the largest part of the record.
  struct KnownRecipient {
    std::shared_ptr<const packets::Recipient> recipient;
  };

  explicit PacketDestination(Anonymous a) : value_(std::move(a)) {}
  explicit PacketDestination(KnownRecipient k) : value_(std::move(k)) {}

  const Anonymous* anonymous() const { return std::get_if<Anonymous>(&value_); }
  const KnownRecipient* known_recipient() const { return std::get_if<KnownRecipient>(&value_); }

 private:
  std::variant<Anonymous, KnownRecipient> value_;
};

// Owned by the action controller; every other holder keeps a weak reference.
struct PendingAcknowledgement {
  packets::Fragment message_chunk;
  std::uint64_t delay = 0;  // nanoseconds: total delay of the fragment's latest packet
  PacketDestination destination;
  std::uint32_t retransmissions = 0;
  std::optional<std::uint32_t> max_retransmissions = std::nullopt;

  static PendingAcknowledgement new_known(packets::Fragment fragment,
                                          std::uint64_t delay,
                                          std::shared_ptr<const packets::Recipient> recipient,
                                          std::optional<std::uint32_t> max_retransmissions) {
    return PendingAcknowledgement{std::move(fragment), delay,
                                  PacketDestination(PacketDestination::KnownRecipient{
                                      std::move(recipient)}),
                                  0, max_retransmissions};
  }
  static PendingAcknowledgement new_anonymous(packets::Fragment fragment,
                                              std::uint64_t delay,
                                              packets::AnonymousSenderTag recipient_tag,
                                              bool extra_surb_request,
                                              std::optional<std::uint32_t> max_retransmissions) {
    return PendingAcknowledgement{
        std::move(fragment), delay,
        PacketDestination(PacketDestination::Anonymous{recipient_tag, extra_surb_request}), 0,
        max_retransmissions};
  }

  packets::FragmentIdentifier inner_fragment_identifier() const {
    return message_chunk.fragment_identifier();
  }
  // A copy for building the packet again.
  packets::Fragment fragment_data() const { return message_chunk; }

  // Reached when `retransmissions` is at either the given limit or the
  // record's own maximum; never without both.
  bool reached_max_retransmissions(std::optional<std::uint32_t> limit) const {
    if (limit && retransmissions >= *limit)
      return true;
    return max_retransmissions && retransmissions >= *max_retransmissions;
  }
};

struct RealMessage {
  packets::MixPacket mix_packet;
  // Absent for ready-made packets.
  std::optional<packets::FragmentIdentifier> fragment_id = std::nullopt;

  std::size_t packet_size() const { return mix_packet.packet().len(); }
};

}  // namespace tolvenmark::mixnet::client_core
