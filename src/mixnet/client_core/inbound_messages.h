// InputMessage, a request to the client core, and the facade's connection
// commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/reply.h"
#include "mixnet/task/lane.h"

namespace tolvenmark::mixnet::client_core {

struct InputMessage {
  // Ready-made packets, sent as they are.
  struct Premade {
    std::vector<packets::MixPacket> msgs;
    task::TransmissionLane lane;
  };
  struct Regular {
    packets::Recipient recipient;
    common::Bytes data;
    task::TransmissionLane lane;
    std::optional<std::uint32_t> max_retransmissions;
  };
  // Carries `reply_surbs` SURBs so the recipient can answer without learning
  // who wrote.
  struct Anonymous {
    packets::Recipient recipient;
    common::Bytes data;
    std::uint32_t reply_surbs;
    task::TransmissionLane lane;
    std::optional<std::uint32_t> max_retransmissions;
  };
  struct Reply {
    packets::AnonymousSenderTag recipient_tag;
    common::Bytes data;
    task::TransmissionLane lane;
    std::optional<std::uint32_t> max_retransmissions;
  };
  // Another message sent with the given packet type; never wraps a wrapper.
  struct MessageWrapper {
    std::unique_ptr<InputMessage> message;
    packets::PacketType packet_type;
  };

  using Value = std::variant<Premade, Regular, Anonymous, Reply, MessageWrapper>;
  Value value;

  template <typename V>
  requires(!std::same_as<std::remove_cvref_t<V>, InputMessage> &&
           std::constructible_from<Value, V &&>)
  InputMessage(V v) : value(std::move(v)) {}  // NOLINT: implicit, like an enum variant

  // Without a packet type the message itself, else wrapped with it.
  static InputMessage new_regular(packets::Recipient recipient,
                                  common::Bytes data,
                                  task::TransmissionLane lane,
                                  std::optional<packets::PacketType> packet_type) {
    return wrap(Regular{recipient, std::move(data), lane, std::nullopt}, packet_type);
  }
  // `reply_surbs` is not checked; 0 is a valid count.
  static InputMessage new_anonymous(packets::Recipient recipient,
                                    common::Bytes data,
                                    std::uint32_t reply_surbs,
                                    task::TransmissionLane lane,
                                    std::optional<packets::PacketType> packet_type) {
    return wrap(Anonymous{recipient, std::move(data), reply_surbs, lane, std::nullopt},
                packet_type);
  }

  template <typename V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

 private:
  static InputMessage wrap(InputMessage inner, std::optional<packets::PacketType> packet_type) {
    if (!packet_type)
      return inner;
    return MessageWrapper{std::make_unique<InputMessage>(std::move(inner)), *packet_type};
  }
};

// The facade's command to close the lane of one connection.
struct ConnectionCommand {
  std::uint64_t connection_id;

  static ConnectionCommand Close(std::uint64_t connection_id) {
    return ConnectionCommand{connection_id};
  }
  friend bool operator==(const ConnectionCommand&, const ConnectionCommand&) = default;
};

}  // namespace tolvenmark::mixnet::client_core
