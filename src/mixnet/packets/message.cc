// Padding and unpadding of messages.
#include "mixnet/packets/message.h"

#include <limits>

#include <fmt/core.h>

#include "common/log.h"

namespace tolvenmark::mixnet::packets {

// Only UnknownKindByte reads kind_byte and only MalformedBody reads body, so the other kinds can
// leave them at their defaults. A MalformedBody without an inner error gives an empty text.
std::string ZelMessageError::message() const {
  switch (kind) {
    case Kind::UnknownKindByte:
      return fmt::format("{} is not a valid type tag for a ZelMessage", kind_byte);
    case Kind::MalformedBody:
      return body ? body->message() : std::string();
    case Kind::MissingEndMarker:
      return "The received message seems to have incorrect zero padding (no '1' byte found)";
    case Kind::EmptyMessage:
      return "Received empty message for deserialization";
  }
  return {};
}

std::uint64_t ZelMessage::serialized_size() const {
  if (auto p = as_plain())
    return p->size();
  if (auto r = as_repliable())
    return r->serialized_size();
  // The variant has three alternatives, so when the first two lookups give null this one matches
  // and can be dereferenced.
  return as_reply()->serialized_size();
}

std::string ZelMessage::to_string() const {
  if (auto p = as_plain())
    return fmt::format("plain {:.2f} kiB message", static_cast<double>(p->size()) / 1024.0);
  if (auto r = as_repliable())
    return r->to_string();
  return as_reply()->to_string();
}

std::uint64_t ZelMessage::available_sphinx_plaintext_per_packet(PacketSize packet_size) {
  std::uint64_t plaintext = packet_size.plaintext_size();
  // The subtraction below takes the Sphinx overhead for both formats; adding 9 first turns it into
  // the Outfox one, as 437 - 428 = 9. OutfoxRegular gets 2048 + 9 - 437 = 1620, Regular 2048 - 437
  // = 1611.
  if (packet_size.to_byte() >= PacketSize::OutfoxRegular)
    plaintext += 9;
  // The ack classes carry no fragment at all: no room rather than a wrapped
  // huge one.
  return plaintext > kSphinxForwardOverhead ? plaintext - kSphinxForwardOverhead : 0;
}

std::uint64_t ZelMessage::required_packets(PacketSize packet_size) const {
  // The extra byte is the kind byte. The end marker is not in this sum, but the room below is one
  // byte under the available space, 1610 for Regular.
  const std::uint64_t bytes = serialized_size() + 1;
  const std::uint64_t available = available_sphinx_plaintext_per_packet(packet_size);
  const std::uint64_t room = available > 0 ? available - 1 : 0;
  // A class without room for a fragment can never carry the message.
  const std::uint64_t count = room > kLinkedFragmentHeaderLength
                                  ? number_of_required_fragments(bytes, room).fragments
                                  : std::numeric_limits<std::uint64_t>::max();
  common::log::trace(
      "this message will use {} bytes of PLAINTEXT (This does not account for Ack or chunking "
      "overhead). With {} PacketSize ({} of usable plaintext available) it will require {} "
      "packet(s).",
      bytes, packet_size.to_string(), room, count);
  return count;
}

PaddedMessage ZelMessage::pad_to_full_packet_lengths(std::uint64_t p) && {
  const std::string text = to_string();
  common::Bytes bytes;
  bytes.reserve(serialized_size() + 2);
  bytes.push_back(static_cast<std::uint8_t>(kind()));
  if (auto plain = std::get_if<Plain>(&value_))
    common::append(bytes, *plain);
  else if (auto r = as_repliable())
    common::append(bytes, r->into_bytes());
  else
    common::append(bytes, as_reply()->into_bytes());
  // Kind byte plus body, so the end marker lands at index k. The fragment count is taken for k + 1
  // bytes, and its leftover is the number of zeros to add.
  const std::uint64_t k = bytes.size();
  const RequiredFragments required = number_of_required_fragments(k + 1, p);
  bytes.reserve(k + 1 + required.leftover);
  // The marker must come before the zeros: remove_padding searches from the back and stops at the
  // first 1 it meets, so 1s inside the body are left alone.
  bytes.push_back(1);
  bytes.resize(k + 1 + required.leftover, 0);
  const float wasted = static_cast<float>(required.leftover) /
                       static_cast<float>(required.leftover + k + 1) * 100.0f;
  common::log::trace(
      "Padding {}: {} of raw plaintext bytes are required. They're going to be put into {} sphinx "
      "packets with {} bytes of leftover space. {:.1f}% of packet capacity is going to be wasted.",
      text, k + 1, required.fragments, required.leftover, wasted);
  return PaddedMessage(std::move(bytes));
}

std::expected<ZelMessage, ZelMessageError> PaddedMessage::remove_padding() && {
  // Here marker is one past the candidate byte, so 0 means no 1 was found, as with empty input.
  // For {0, 7, 1, 0, 0} it goes from 5 to 3, then becomes index 2, leaving kind 0 and the one-byte
  // body {7}.
  std::size_t marker = bytes_.size();
  while (marker > 0 && bytes_[marker - 1] != 1)
    --marker;
  if (marker == 0)
    return std::unexpected(ZelMessageError{ZelMessageError::Kind::MissingEndMarker});
  --marker;
  // A marker at index 0 leaves no kind byte. Past this check marker is at least 1, so marker - 1
  // cannot wrap; {0, 1} is a valid plain message with an empty body.
  if (marker == 0)
    return std::unexpected(ZelMessageError{ZelMessageError::Kind::EmptyMessage});
  const std::uint8_t kind = bytes_[0];
  common::ByteSpan body(bytes_.data() + 1, marker - 1);
  // These numbers must match ZelMessage::Kind and the order of the variant's alternatives, because
  // padding writes the variant index as the kind byte.
  switch (kind) {
    case 0:
      return ZelMessage::plain(common::Bytes(body.begin(), body.end()));
    case 1: {
      auto m = RepliableMessage::try_from_bytes(body);
      if (!m)
        return std::unexpected(
            ZelMessageError{ZelMessageError::Kind::MalformedBody, 0, std::move(m.error())});
      return ZelMessage::repliable(std::move(*m));
    }
    case 2: {
      auto m = ReplyMessage::try_from_bytes(body);
      if (!m)
        return std::unexpected(
            ZelMessageError{ZelMessageError::Kind::MalformedBody, 0, std::move(m.error())});
      return ZelMessage::reply(std::move(*m));
    }
    default:
      return std::unexpected(ZelMessageError{ZelMessageError::Kind::UnknownKindByte, kind});
  }
}

std::vector<Fragment> PaddedMessage::split_into_fragments(crypto::Rng& rng, std::uint64_t p) && {
  // Pass the same p as for padding, since the zeros were counted for that fragment room.
  auto sets = split_into_sets(rng, bytes_, p);
  std::vector<Fragment> out;
  for (auto& set : sets)
    for (auto& f : set)
      out.push_back(std::move(f));
  return out;
}

}  // namespace tolvenmark::mixnet::packets
