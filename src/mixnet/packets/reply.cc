// Reply SURBs and the repliable and reply message bodies.
#include "mixnet/packets/reply.h"

#include <cstdlib>
#include <variant>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "common/base58.h"
#include "common/log.h"
#include "mixnet/packets/keys.h"
#include "mixnet/sphinx/delays.h"

namespace tolvenmark::mixnet::packets {
namespace {

using Error = InvalidReplyRequestError;

// Builds single-use reply blocks, spends them on a packet, and turns the message bodies that carry
// them into bytes and back. Outgoing lists first pass surb_list_encoding_for, which picks the v1
// or v2 layout and so the content kind; into_bytes then writes that layout, and the kind byte in
// front tells the reader which one to parse. Readers check lengths before they index, and report
// failures as an error value with the inner error's text attached. The size methods must agree
// with the writers byte for byte, since both sides work from the same nominal lengths.
std::unexpected<Error> too_short() {
  return std::unexpected(Error{Error::Kind::RequestTooShortToDeserialize});
}

// Keeps both the text of the SURB error and its kind, so callers can branch on the cause without
// parsing the message. The tag stays 0 because no content tag is at fault.
std::unexpected<Error> malformed_surb(const ReplySurbError& e) {
  return std::unexpected(
      Error{Error::Kind::MalformedReplySurb, 0, common::ErrorSource(e.message()), e.kind});
}

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before its shift; otherwise it would be promoted to
  // signed int, and a top byte of 0x80 or more would land in the sign bit. Bytes 00 00 01 02 give
  // 258.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be32(common::Bytes& out, std::uint32_t v) {
  // The shift is signed so that the loop can end: it runs 24, 16, 8, 0 and stops at -8. The cast
  // keeps the low byte of each shifted value.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

double kib(std::size_t bytes) {
  return static_cast<double>(bytes) / 1024.0;
}

// Reads n SURBs of `each` bytes from `body`, whose length was checked.
std::expected<std::vector<ReplySurbWithKeyRotation>, Error> read_surbs(common::ByteSpan body,
                                                                       std::uint64_t n,
                                                                       std::size_t each,
                                                                       SphinxKeyRotation rotation) {
  std::vector<ReplySurbWithKeyRotation> surbs;
  surbs.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Entry i starts at i * each, since entries are fixed-size and carry no length of their own.
    // One malformed entry fails the whole list, and those already read are dropped.
    auto surb = ReplySurb::from_bytes(body.subspan(i * each, each));
    if (!surb)
      return malformed_surb(surb.error());
    surbs.push_back(ReplySurbWithKeyRotation{std::move(*surb), rotation});
  }
  return surbs;
}

// Stands for the hop count of the whole list, which is right only when the SURBs share one, as
// surb_list_encoding_for demands for v2. The empty check keeps front() from being called on an
// empty vector.
std::size_t materials_of_first(const std::vector<ReplySurbWithKeyRotation>& surbs) {
  return surbs.empty() ? 0 : surbs.front().reply_surb.surb().materials_count();
}

}  // namespace

AnonymousSenderTag AnonymousSenderTag::new_random(crypto::Rng& rng) {
  return AnonymousSenderTag(crypto::random_array<kSenderTagLength>(rng));
}

std::string AnonymousSenderTag::to_base58_string() const {
  return common::base58_encode(bytes_);
}

std::string AnonymousSenderTag::debug_string() const {
  return fmt::format("AnonymousSenderTag({})", bytes_);
}

// Streams the base58 form, not the byte list that debug_string gives.
std::ostream& operator<<(std::ostream& os, const AnonymousSenderTag& tag) {
  return os << tag.to_base58_string();
}

std::string SurbEncryptionKeyError::message() const {
  return "provided bytes have invalid length";
}

SurbEncryptionKey SurbEncryptionKey::new_random(crypto::Rng& rng) {
  return SurbEncryptionKey(crypto::random_secret<kSurbEncryptionKeyLength>(rng));
}

std::expected<SurbEncryptionKey, SurbEncryptionKeyError> SurbEncryptionKey::try_from_bytes(
    common::ByteSpan bytes) {
  // The length must match exactly. from_prefix takes just the leading bytes, so without this check
  // a longer input would be accepted with its tail ignored.
  if (bytes.size() != kSurbEncryptionKeyLength)
    return std::unexpected(SurbEncryptionKeyError{});
  return SurbEncryptionKey(crypto::SecretArray<kSurbEncryptionKeyLength>::from_prefix(bytes));
}

crypto::Array<32> SurbEncryptionKey::compute_digest() const {
  return crypto_hash::compute_digest(key_.span());
}

std::string ReplySurbError::message() const {
  // Gives an empty string when no source was attached, so those messages end after the colon
  // instead of reading an empty optional.
  auto inner = [&] { return source ? source->text() : std::string(); };
  switch (kind) {
    case Kind::TooShort:
      return "did not receive enough data to recover a reply SURB";
    case Kind::UnpaddedMessageError:
      return "tried to use reply SURB with an unpadded message";
    case Kind::MalformedStringError:
      return "reply SURB is incorrectly formatted: " + inner();
    case Kind::RecoveryError:
      return "failed to recover reply SURB from bytes: " + inner();
    case Kind::MalformedSurbFirstHop:
      return "failed to validate the first hop address of the recovered reply SURB: " + inner();
    case Kind::InvalidEncryptionKeyData:
      return "failed to recover reply SURB encryption key from bytes: " + inner();
  }
  // Reached only if kind holds a value outside the enumerators, as each of them returns above.
  return {};
}

std::expected<ReplySurb, ZelTopologyError> ReplySurb::construct(
    crypto::Rng& rng,
    const Recipient& recipient,
    std::chrono::nanoseconds average_delay,
    bool use_legacy_surb_format,
    const ZelRouteProvider& route_provider,
    bool disable_mix_hops) {
  // The route provider picks the path: random through the mix layers, or straight to the
  // recipient's gateway. Either can fail, and its error is passed on unchanged.
  auto route = disable_mix_hops ? route_provider.empty_route_to_egress(recipient.gateway())
                                : route_provider.random_route_to_egress(rng, recipient.gateway());
  if (!route)
    return std::unexpected(route.error());
  // One delay is drawn per hop of the chosen route, so this has to run before the route is moved
  // into the material below.
  auto delays = sphinx::generate_hop_delays(average_delay, route->size(), rng);
  auto material = sphinx::SURBMaterial::new_material(std::move(*route), std::move(delays),
                                                     recipient.as_sphinx_destination());
  // The version has to be set before construct_SURB runs, because the SURB is built from the
  // material as it then stands. Without mix hops the legacy request is ignored.
  if (use_legacy_surb_format && !disable_mix_hops)
    material.with_version(sphinx::kLegacyFormatVersion);
  auto surb = material.construct_SURB(rng);
  if (!surb)
    return std::unexpected(
        ZelTopologyError::from(sphinx::ZelPacketError::from(std::move(surb.error()))));
  // The encryption key is fresh for each SURB and independent of the Sphinx keys inside it.
  return ReplySurb(std::move(*surb), SurbEncryptionKey::new_random(rng));
}

std::expected<AppliedReplySurb, ReplySurbError> ReplySurb::apply_surb(common::ByteSpan message,
                                                                      PacketSize packet_size) && {
  // Moved out before any check, which is what makes the SURB spent on every path, including the
  // length error just below.
  sphinx::SURB surb = std::move(surb_);
  if (message.size() != packet_size.plaintext_size())
    return std::unexpected(ReplySurbError{ReplySurbError::Kind::UnpaddedMessageError});
  // The message length was already matched to the packet size, so a failure here means the two
  // size rules disagree. That is treated as a broken invariant: it is logged and the process
  // aborts instead of returning an error.
  auto used = std::move(surb).use_surb(message, packet_size.payload_size());
  if (!used) {
    common::log::error(
        "this error indicates inconsistent message length checking - it shouldn't have "
        "happened!");
    std::abort();
  }
  // The second half of the result is the raw first hop address; it must decode to a routing
  // address before the packet can be handed on.
  auto address = ZelNodeRoutingAddress::try_from(used->second);
  if (!address)
    return std::unexpected(ReplySurbError{ReplySurbError::Kind::MalformedSurbFirstHop, std::nullopt,
                                          address.error(),
                                          common::ErrorSource(address.error().message())});
  return AppliedReplySurb{std::move(used->first), *address};
}

// Writes the 16-byte encryption key first and the SURB after it, with no length field. from_bytes
// relies on this order.
common::Bytes ReplySurb::to_bytes() const {
  common::Bytes out(encryption_key_.key().span().begin(), encryption_key_.key().span().end());
  common::append(out, surb_.to_bytes());
  return out;
}

std::size_t ReplySurb::serialized_size() const {
  // Only the per-hop part differs between the formats. Four hops take 4 * 192 = 768 bytes of
  // legacy keys, or 4 * 16 = 64 bytes of seeds.
  std::size_t per_hop = uses_legacy_format() ? 192 : 16;
  return kSurbEncryptionKeyLength + sphinx::kSurbFixedLength + per_hop * surb_.materials_count();
}

bool ReplySurb::uses_legacy_format() const {
  return std::holds_alternative<sphinx::LegacyFullKeys>(surb_.payload_keys());
}

std::expected<ReplySurb, ReplySurbError> ReplySurb::from_bytes(common::ByteSpan bytes) {
  // Exactly 16 bytes is refused too, since that would be a key with no SURB behind it.
  if (bytes.size() <= kSurbEncryptionKeyLength)
    return std::unexpected(ReplySurbError{ReplySurbError::Kind::TooShort});
  auto key = crypto::SecretArray<kSurbEncryptionKeyLength>::from_prefix(bytes);
  auto surb = sphinx::SURB::from_bytes(bytes.subspan(kSurbEncryptionKeyLength));
  if (!surb) {
    common::ErrorSource source(surb.error().message());
    return std::unexpected(ReplySurbError{ReplySurbError::Kind::RecoveryError, surb.error(),
                                          std::nullopt, std::move(source)});
  }
  // Checks the first hop while parsing, so a SURB with an undecodable address is rejected on
  // arrival and not when a reply is due. The decoded address is discarded; apply_surb decodes it
  // again.
  auto address = ZelNodeRoutingAddress::try_from(surb->first_hop_address());
  if (!address)
    return std::unexpected(ReplySurbError{ReplySurbError::Kind::MalformedSurbFirstHop, std::nullopt,
                                          address.error(),
                                          common::ErrorSource(address.error().message())});
  return ReplySurb(std::move(*surb), SurbEncryptionKey(std::move(key)));
}

std::string InvalidReplyRequestError::message() const {
  auto inner = [&] { return source ? source->text() : std::string(); };
  switch (kind) {
    case Kind::RequestTooShortToDeserialize:
      return "Did not provide sufficient number of bytes to deserialise a valid request";
    case Kind::InvalidRepliableContentTag:
      return fmt::format("{} is not a valid content tag for a repliable message", tag);
    case Kind::InvalidReplyContentTag:
      return fmt::format("{} is not a valid content tag for a reply message", tag);
    case Kind::MalformedKeyRotation:
      return "failed to deserialise sphinx key rotation details: " + inner();
    case Kind::MalformedRecipient:
      return "failed to deserialise recipient information: " + inner();
    case Kind::MalformedReplySurb:
      return "failed to deserialise replySURB: " + inner();
  }
  return {};
}

// Layout: a four-byte big-endian count, then that many SURBs of 1164 bytes. Two SURBs consume 4 +
// 2 * 1164 = 2332 bytes. Bytes beyond the list are left for the caller, who finds them through the
// consumed count.
std::expected<RecoveredReplySurbs, InvalidReplyRequestError> recover_reply_surbs_v1(
    common::ByteSpan bytes) {
  if (bytes.size() < 4)
    return too_short();
  const std::uint64_t n = be32(bytes.data());
  const common::ByteSpan body = bytes.subspan(4);
  // n < 2^32, so the product cannot overflow 64 bits.
  if (body.size() < kV1ReplySurbLength * n)
    return too_short();
  // The v1 layout has no rotation byte, so each SURB read from it is marked Unknown.
  auto surbs = read_surbs(body, n, kV1ReplySurbLength, SphinxKeyRotation::Unknown);
  if (!surbs)
    return std::unexpected(surbs.error());
  return RecoveredReplySurbs{std::move(*surbs), 4 + kV1ReplySurbLength * n};
}

// Layout: two bytes of count, one of hops per SURB, one of key rotation, then the SURBs. The hop
// count and rotation are stated once and apply to the whole list.
std::expected<RecoveredReplySurbs, InvalidReplyRequestError> recover_reply_surbs_v2(
    common::ByteSpan bytes) {
  if (bytes.size() < 4)
    return too_short();
  // The rotation is checked before the list length, so a bad rotation byte is what gets reported
  // even when the body is also too short.
  auto rotation = SphinxKeyRotation::try_from_byte(bytes[3]);
  if (!rotation)
    return std::unexpected(Error{Error::Kind::MalformedKeyRotation, bytes[3],
                                 common::ErrorSource(rotation.error().message())});
  const std::uint64_t n = (std::uint64_t{bytes[0]} << 8) | bytes[1];
  // The entry size comes from the hop byte. With 4 hops it is 396 + 64 = 460, so a list of two
  // consumes 4 + 920 = 924 bytes.
  const std::size_t each = kV2ReplySurbBaseLength + 16 * std::size_t{bytes[2]};
  const common::ByteSpan body = bytes.subspan(4);
  // The product stays small: at most 65535 entries of 396 + 16 * 255 = 4476 bytes, below 2^29.
  if (body.size() < each * n)
    return too_short();
  auto surbs = read_surbs(body, n, each, *rotation);
  if (!surbs)
    return std::unexpected(surbs.error());
  return RecoveredReplySurbs{std::move(*surbs), 4 + each * n};
}

std::uint64_t v1_reply_surbs_serialised_len(const std::vector<ReplySurbWithKeyRotation>& surbs) {
  // Only the first SURB is examined, and a mismatch is logged without changing the result, which
  // is still the nominal length.
  if (!surbs.empty() && surbs.front().reply_surb.serialized_size() != kV1ReplySurbLength)
    common::log::error(
        "using v1 surbs encoding with updated structure - the surbs will be unusable");
  return 4 + kV1ReplySurbLength * surbs.size();
}

std::uint64_t v2_reply_surbs_serialised_len(const std::vector<ReplySurbWithKeyRotation>& surbs) {
  if (!surbs.empty() && surbs.front().reply_surb.uses_legacy_format())
    common::log::error(
        "using v2 surbs encoding with legacy structure - the surbs will be unusable");
  // Takes the first SURB's hop count for all of them. An empty list comes to 4, the header alone.
  return 4 + surbs.size() * (kV2ReplySurbBaseLength + 16 * materials_of_first(surbs));
}

std::optional<SurbListEncoding> surb_list_encoding_for(
    const std::vector<ReplySurbWithKeyRotation>& surbs) {
  if (surbs.empty())
    return SurbListEncoding::V2;
  bool all_v1 = true;
  // These limits come from the v2 header, which has two bytes for the count and one for the hops.
  // A list of 70000 SURBs can therefore only be v1.
  bool all_v2 = surbs.size() <= 0xFFFF && materials_of_first(surbs) <= 0xFF;
  const std::size_t k = materials_of_first(surbs);
  const SphinxKeyRotation rotation = surbs.front().key_rotation;
  for (const auto& s : surbs) {
    const ReplySurb& surb = s.reply_surb;
    // Both tests are needed: a legacy SURB over another number of hops has a different length, and
    // the v1 reader steps in units of 1164 bytes.
    if (!surb.uses_legacy_format() || surb.serialized_size() != kV1ReplySurbLength)
      all_v1 = false;
    // The header holds a single hop count and rotation, so one SURB that differs from the first
    // rules out v2 for the whole list.
    if (surb.uses_legacy_format() || surb.surb().materials_count() != k ||
        s.key_rotation != rotation)
      all_v2 = false;
  }
  // For a non-empty list the two flags cannot both be true, as v1 needs legacy SURBs and v2
  // refuses them, so the order of these tests does not matter.
  if (all_v1)
    return SurbListEncoding::V1;
  if (all_v2)
    return SurbListEncoding::V2;
  return std::nullopt;
}

namespace {

// Callers pass both versions of one kind, and the SURBs decide which is used. The encoding is
// worked out before the list is moved into the result.
std::optional<RepliableMessageContent> make_content(RepliableMessageContent::Kind v1,
                                                    RepliableMessageContent::Kind v2,
                                                    common::Bytes message,
                                                    std::vector<ReplySurbWithKeyRotation> surbs) {
  auto encoding = surb_list_encoding_for(surbs);
  if (!encoding)
    return std::nullopt;
  return RepliableMessageContent{*encoding == SurbListEncoding::V1 ? v1 : v2, std::move(message),
                                 std::move(surbs)};
}

}  // namespace

std::optional<RepliableMessageContent> RepliableMessageContent::data(
    common::Bytes message,
    std::vector<ReplySurbWithKeyRotation> surbs) {
  return make_content(Kind::DataV1, Kind::DataV2, std::move(message), std::move(surbs));
}
std::optional<RepliableMessageContent> RepliableMessageContent::additional_surbs(
    std::vector<ReplySurbWithKeyRotation> surbs) {
  return make_content(Kind::AdditionalSurbsV1, Kind::AdditionalSurbsV2, {}, std::move(surbs));
}
// A heartbeat without SURBs becomes HeartbeatV2, because an empty list is encoded as v2.
std::optional<RepliableMessageContent> RepliableMessageContent::heartbeat(
    std::vector<ReplySurbWithKeyRotation> surbs) {
  return make_content(Kind::HeartbeatV1, Kind::HeartbeatV2, {}, std::move(surbs));
}

// Writes the list header, the SURBs and, for data kinds, the message. The message comes last
// without a length, so the reader takes whatever follows the list.
common::Bytes RepliableMessageContent::into_bytes() const {
  common::Bytes out;
  out.reserve(serialized_size());
  if (is_v1()) {
    put_be32(out, static_cast<std::uint32_t>(reply_surbs.size()));
  } else {
    out.push_back(static_cast<std::uint8_t>(reply_surbs.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(reply_surbs.size()));
    out.push_back(static_cast<std::uint8_t>(materials_of_first(reply_surbs)));
    // An empty list has no SURB to take a rotation from and writes 0, making its header four zero
    // bytes.
    out.push_back(reply_surbs.empty() ? 0 : reply_surbs.front().key_rotation.to_byte());
  }
  for (const auto& s : reply_surbs)
    common::append(out, s.reply_surb.to_bytes());
  // A message set on a non-data kind is not written, and serialized_size leaves it out as well.
  if (is_data())
    common::append(out, message);
  return out;
}

std::expected<RepliableMessageContent, InvalidReplyRequestError>
RepliableMessageContent::from_bytes(Kind kind, common::ByteSpan bytes) {
  // The same split as is_v1, done on the argument because no content object exists yet.
  const bool v1 = static_cast<std::uint8_t>(kind) <= 2;
  auto list = v1 ? recover_reply_surbs_v1(bytes) : recover_reply_surbs_v2(bytes);
  if (!list)
    return std::unexpected(list.error());
  RepliableMessageContent content{kind};
  content.reply_surbs = std::move(list->surbs);
  // In range because both readers checked that the whole list was present before reporting how
  // much they consumed.
  common::ByteSpan rest = bytes.subspan(list->consumed);
  // For data kinds the rest is the message, and it may be empty. The other kinds tolerate leftover
  // bytes: they are logged and dropped, and parsing still succeeds.
  if (content.is_data()) {
    content.message.assign(rest.begin(), rest.end());
  } else if (!rest.empty()) {
    const char* what = kind == Kind::AdditionalSurbsV1   ? "v1 additional surbs"
                       : kind == Kind::HeartbeatV1       ? "v1 heartbeat"
                       : kind == Kind::AdditionalSurbsV2 ? "v2 additional surbs"
                                                         : "v2 heartbeat";
    common::log::warn("trailing {} bytes after {} message", rest.size(), what);
  }
  return content;
}

std::uint64_t RepliableMessageContent::serialized_size() const {
  std::uint64_t list = is_v1() ? v1_reply_surbs_serialised_len(reply_surbs)
                               : v2_reply_surbs_serialised_len(reply_surbs);
  return list + (is_data() ? message.size() : 0);
}

std::string RepliableMessageContent::to_string() const {
  const char* version = is_v1() ? "V1" : "V2";
  switch (kind) {
    case Kind::DataV1:
    case Kind::DataV2:
      return fmt::format("{} repliable {:.2f} kiB data message with {} reply surbs attached",
                         version, kib(message.size()), reply_surbs.size());
    case Kind::AdditionalSurbsV1:
    case Kind::AdditionalSurbsV2:
      return fmt::format("{} repliable additional surbs message ({} reply surbs attached)", version,
                         reply_surbs.size());
    case Kind::HeartbeatV1:
    case Kind::HeartbeatV2:
      return fmt::format("{} repliable heartbeat message ({} reply surbs attached)", version,
                         reply_surbs.size());
  }
  return {};
}

// Layout: 16 bytes of sender tag, one kind byte, then the content.
common::Bytes RepliableMessage::into_bytes() const {
  common::Bytes out(sender_tag.to_bytes().begin(), sender_tag.to_bytes().end());
  out.push_back(static_cast<std::uint8_t>(content.kind));
  common::append(out, content.into_bytes());
  return out;
}

std::expected<RepliableMessage, InvalidReplyRequestError> RepliableMessage::try_from_bytes(
    common::ByteSpan bytes) {
  if (bytes.size() <= kSenderTagLength)
    return too_short();
  const std::uint8_t tag = bytes[kSenderTagLength];
  // Must precede the cast to Kind below, so that the cast yields only declared kinds. It also
  // precedes the next length check: 17 bytes ending in tag 9 report an invalid tag, not a short
  // request.
  if (tag > 5)
    return std::unexpected(Error{Error::Kind::InvalidRepliableContentTag, tag});
  if (bytes.size() == kSenderTagLength + 1)
    return too_short();
  auto content = RepliableMessageContent::from_bytes(
      static_cast<RepliableMessageContent::Kind>(tag), bytes.subspan(kSenderTagLength + 1));
  if (!content)
    return std::unexpected(content.error());
  crypto::Array<kSenderTagLength> tag_bytes;
  std::copy_n(bytes.begin(), kSenderTagLength, tag_bytes.begin());
  return RepliableMessage{AnonymousSenderTag(tag_bytes), std::move(*content)};
}

std::uint64_t RepliableMessage::serialized_size() const {
  return kSenderTagLength + 1 + content.serialized_size();
}

std::string RepliableMessage::to_string() const {
  return fmt::format("{} from {}", content.to_string(), sender_tag.to_base58_string());
}

// A SURB request needs its recipient set, as the optional is dereferenced here without a check;
// new_surb_request_message sets it.
common::Bytes ReplyMessage::into_bytes() const {
  common::Bytes out;
  out.reserve(serialized_size());
  out.push_back(static_cast<std::uint8_t>(kind));
  if (kind == Kind::Data) {
    common::append(out, message);
  } else {
    auto r = recipient->to_bytes();
    common::append(out, r);
    put_be32(out, amount);
  }
  return out;
}

std::expected<ReplyMessage, InvalidReplyRequestError> ReplyMessage::try_from_bytes(
    common::ByteSpan bytes) {
  if (bytes.empty())
    return too_short();
  const std::uint8_t tag = bytes[0];
  if (tag > 1)
    return std::unexpected(Error{Error::Kind::InvalidReplyContentTag, tag});
  // A lone tag byte is refused for either tag, so the empty Data reply that
  // into_bytes writes does not read back: other clients refuse it alike.
  if (bytes.size() == 1)
    return too_short();
  if (tag == 0)
    return new_data_message(common::Bytes(bytes.begin() + 1, bytes.end()));
  // The length must match exactly, which also makes the fixed-offset reads of recipient and amount
  // below stay in bounds. A longer request gets the same error as a shorter one.
  if (bytes.size() != kSurbRequestLength)
    return too_short();
  auto recipient = Recipient::try_from_bytes(
      std::span<const std::uint8_t, kRecipientLength>(bytes.data() + 1, kRecipientLength));
  if (!recipient)
    return std::unexpected(Error{Error::Kind::MalformedRecipient, 0,
                                 common::ErrorSource(recipient.error().message())});
  return new_surb_request_message(*recipient, be32(bytes.data() + 1 + kRecipientLength));
}

std::uint64_t ReplyMessage::serialized_size() const {
  // A request has a fixed size of 101 bytes, while a data reply is its tag byte plus the message.
  return kind == Kind::SurbRequest ? kSurbRequestLength : 1 + message.size();
}

std::string ReplyMessage::to_string() const {
  if (kind == Kind::Data)
    return fmt::format("{:.2f} kiB reply data message", kib(message.size()));
  return fmt::format("request for {} additional reply SURBs from {}", amount,
                     recipient->to_string());
}

}  // namespace tolvenmark::mixnet::packets
