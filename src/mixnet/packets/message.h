// The three kinds of mix-network message, their padding to whole fragments
// and the sizing questions the sending side asks before it splits one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/rng.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/reply.h"

namespace tolvenmark::mixnet::packets {

// Bytes a forward packet spends besides its fragment: SURB-ack and key field.
inline constexpr std::uint64_t kSphinxForwardOverhead = 437;
inline constexpr std::uint64_t kOutfoxForwardOverhead = 428;

struct ZelMessageError {
  enum class Kind { UnknownKindByte, MalformedBody, MissingEndMarker, EmptyMessage };

  Kind kind;
  std::uint8_t kind_byte = 0;
  std::optional<InvalidReplyRequestError> body = std::nullopt;

  std::string message() const;
};

class PaddedMessage;

class ZelMessage {
 public:
  using Plain = common::Bytes;
  enum class Kind : std::uint8_t { Plain = 0, Repliable = 1, Reply = 2 };

  static ZelMessage plain(common::Bytes bytes) { return ZelMessage(std::move(bytes)); }
  static ZelMessage repliable(RepliableMessage m) { return ZelMessage(std::move(m)); }
  static ZelMessage reply(ReplyMessage m) { return ZelMessage(std::move(m)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const common::Bytes* as_plain() const { return std::get_if<Plain>(&value_); }
  const RepliableMessage* as_repliable() const { return std::get_if<RepliableMessage>(&value_); }
  const ReplyMessage* as_reply() const { return std::get_if<ReplyMessage>(&value_); }

  // The body length, without the kind byte.
  std::uint64_t serialized_size() const;
  std::string to_string() const;

  // Fragment room of one packet of `packet_size`; only for message-carrying
  // classes.
  static std::uint64_t available_sphinx_plaintext_per_packet(PacketSize packet_size);
  // What the packet-size chooser compares; never below the fragments that
  // padding and splitting produce.
  std::uint64_t required_packets(PacketSize packet_size) const;
  PaddedMessage pad_to_full_packet_lengths(std::uint64_t plaintext_per_packet) &&;

 private:
  template <typename T>
  explicit ZelMessage(T value) : value_(std::move(value)) {}
  std::variant<Plain, RepliableMessage, ReplyMessage> value_;
};

class PaddedMessage {
 public:
  explicit PaddedMessage(common::Bytes bytes) : bytes_(std::move(bytes)) {}

  const common::Bytes& bytes() const { return bytes_; }
  std::expected<ZelMessage, ZelMessageError> remove_padding() &&;
  // The sets' fragments in message order; set ids come from `rng`.
  std::vector<Fragment> split_into_fragments(crypto::Rng& rng,
                                             std::uint64_t plaintext_per_packet) &&;

 private:
  common::Bytes bytes_;
};

}  // namespace tolvenmark::mixnet::packets
