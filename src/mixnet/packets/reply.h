// Reply SURBs with their keys, sender tags, and the bodies of repliable and
// reply messages with both encodings of a SURB list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/packets/route_provider.h"
#include "mixnet/packets/routing_address.h"
#include "mixnet/sphinx/error.h"
#include "mixnet/sphinx/packet.h"
#include "mixnet/sphinx/surb.h"

namespace tolvenmark::mixnet::packets {

inline constexpr std::size_t kSenderTagLength = 16;
inline constexpr std::size_t kSurbEncryptionKeyLength = 16;
// A legacy reply SURB over four hops: key, header, first hop, 4 × 192.
inline constexpr std::size_t kV1ReplySurbLength = 1164;
// A current-format reply SURB without its k 16-byte seeds.
inline constexpr std::size_t kV2ReplySurbBaseLength = 396;
inline constexpr std::size_t kSurbRequestLength = 101;

class AnonymousSenderTag {
 public:
  explicit AnonymousSenderTag(const crypto::Array<kSenderTagLength>& bytes) : bytes_(bytes) {}
  static AnonymousSenderTag new_random(crypto::Rng& rng);

  const crypto::Array<kSenderTagLength>& to_bytes() const { return bytes_; }
  // Base58, Bitcoin alphabet.
  std::string to_base58_string() const;
  // "AnonymousSenderTag([1, 2, ...])".
  std::string debug_string() const;

  friend bool operator==(const AnonymousSenderTag&, const AnonymousSenderTag&) = default;

 private:
  crypto::Array<kSenderTagLength> bytes_;
};

std::ostream& operator<<(std::ostream& os, const AnonymousSenderTag& tag);

struct SurbEncryptionKeyError {
  // "provided bytes have invalid length"
  std::string message() const;
};

class SurbEncryptionKey {
 public:
  explicit SurbEncryptionKey(crypto::SecretArray<kSurbEncryptionKeyLength> key)
      : key_(std::move(key)) {}
  static SurbEncryptionKey new_random(crypto::Rng& rng);
  static std::expected<SurbEncryptionKey, SurbEncryptionKeyError> try_from_bytes(
      common::ByteSpan bytes);

  const crypto::SecretArray<kSurbEncryptionKeyLength>& key() const { return key_; }
  // BLAKE3 of the 16 key bytes.
  crypto::Array<32> compute_digest() const;

  friend bool operator==(const SurbEncryptionKey&, const SurbEncryptionKey&) = default;

 private:
  crypto::SecretArray<kSurbEncryptionKeyLength> key_;
};

struct ReplySurbError {
  // Declared in this order.
  enum class Kind {
    TooShort,
    UnpaddedMessageError,
    MalformedStringError,
    RecoveryError,
    MalformedSurbFirstHop,
    InvalidEncryptionKeyData,
  };

  Kind kind;
  std::optional<sphinx::Error> surb = std::nullopt;                  // RecoveryError
  std::optional<ZelNodeRoutingAddressError> address = std::nullopt;  // MalformedSurbFirstHop
  std::optional<common::ErrorSource> source = std::nullopt;

  std::string message() const;
};

struct AppliedReplySurb {
  sphinx::SphinxPacket packet;
  ZelNodeRoutingAddress first_hop_address;
};

class ReplySurb {
 public:
  ReplySurb(sphinx::SURB surb, SurbEncryptionKey key)
      : surb_(std::move(surb)), encryption_key_(std::move(key)) {}

  // Over three mix layers to our gateway, or the gateway alone. The legacy
  // key format is used only when asked for and mix hops are on.
  static std::expected<ReplySurb, ZelTopologyError> construct(
      crypto::Rng& rng,
      const Recipient& recipient,
      std::chrono::nanoseconds average_delay,
      bool use_legacy_surb_format,
      const ZelRouteProvider& route_provider,
      bool disable_mix_hops);

  // Single use: the SURB is spent even when this fails. `message` must be
  // exactly the plaintext size of `packet_size`.
  std::expected<AppliedReplySurb, ReplySurbError> apply_surb(common::ByteSpan message,
                                                             PacketSize packet_size) &&;

  common::Bytes to_bytes() const;
  static std::expected<ReplySurb, ReplySurbError> from_bytes(common::ByteSpan bytes);
  std::size_t serialized_size() const;

  const sphinx::SURB& surb() const { return surb_; }
  const SurbEncryptionKey& encryption_key() const { return encryption_key_; }
  // True when the SURB carries 192-byte payload keys.
  bool uses_legacy_format() const;

  friend bool operator==(const ReplySurb&, const ReplySurb&) = default;

 private:
  sphinx::SURB surb_;
  SurbEncryptionKey encryption_key_;
};

struct ReplySurbWithKeyRotation {
  ReplySurb reply_surb;
  SphinxKeyRotation key_rotation = SphinxKeyRotation::Unknown;

  const SurbEncryptionKey& encryption_key() const { return reply_surb.encryption_key(); }
  friend bool operator==(const ReplySurbWithKeyRotation&,
                         const ReplySurbWithKeyRotation&) = default;
};

struct InvalidReplyRequestError {
  // Declared in this order.
  enum class Kind {
    RequestTooShortToDeserialize,
    InvalidRepliableContentTag,
    InvalidReplyContentTag,
    MalformedKeyRotation,
    MalformedRecipient,
    MalformedReplySurb,
  };

  Kind kind;
  std::uint8_t tag = 0;  // the content tag, or the key rotation byte
  std::optional<common::ErrorSource> source = std::nullopt;  // the carried error
  std::optional<ReplySurbError::Kind> surb_error = std::nullopt;

  std::string message() const;
};

struct RecoveredReplySurbs {
  std::vector<ReplySurbWithKeyRotation> surbs;
  std::size_t consumed = 0;
};

// Counts are checked against the bytes present before anything is reserved.
std::expected<RecoveredReplySurbs, InvalidReplyRequestError> recover_reply_surbs_v1(
    common::ByteSpan bytes);
std::expected<RecoveredReplySurbs, InvalidReplyRequestError> recover_reply_surbs_v2(
    common::ByteSpan bytes);
// Nominal lengths; a list in the other format is logged as unusable.
std::uint64_t v1_reply_surbs_serialised_len(const std::vector<ReplySurbWithKeyRotation>& surbs);
std::uint64_t v2_reply_surbs_serialised_len(const std::vector<ReplySurbWithKeyRotation>& surbs);

enum class SurbListEncoding { V1, V2 };

// The list encoding that can carry these SURBs so that they read back: v1
// for legacy SURBs over four hops, v2 for current-format SURBs sharing one
// hop count and one key rotation (an empty list is v2). None for lists that
// fit neither, which would arrive unusable.
std::optional<SurbListEncoding> surb_list_encoding_for(
    const std::vector<ReplySurbWithKeyRotation>& surbs);

struct RepliableMessageContent {
  // The tag byte on the wire.
  enum class Kind : std::uint8_t {
    DataV1 = 0,
    AdditionalSurbsV1 = 1,
    HeartbeatV1 = 2,
    DataV2 = 3,
    AdditionalSurbsV2 = 4,
    HeartbeatV2 = 5,
  };

  Kind kind;
  common::Bytes message = {};  // data kinds only
  std::vector<ReplySurbWithKeyRotation> reply_surbs = {};

  // The kind whose list encoding reads these SURBs back (see
  // surb_list_encoding_for); none when no encoding can.
  static std::optional<RepliableMessageContent> data(common::Bytes message,
                                                     std::vector<ReplySurbWithKeyRotation> surbs);
  static std::optional<RepliableMessageContent> additional_surbs(
      std::vector<ReplySurbWithKeyRotation> surbs);
  static std::optional<RepliableMessageContent> heartbeat(
      std::vector<ReplySurbWithKeyRotation> surbs);

  bool is_data() const { return kind == Kind::DataV1 || kind == Kind::DataV2; }
  bool is_v1() const { return static_cast<std::uint8_t>(kind) <= 2; }

  common::Bytes into_bytes() const;
  static std::expected<RepliableMessageContent, InvalidReplyRequestError> from_bytes(
      Kind kind,
      common::ByteSpan bytes);
  std::uint64_t serialized_size() const;
  std::string to_string() const;
};

struct RepliableMessage {
  AnonymousSenderTag sender_tag;
  RepliableMessageContent content;

  common::Bytes into_bytes() const;
  static std::expected<RepliableMessage, InvalidReplyRequestError> try_from_bytes(
      common::ByteSpan bytes);
  std::uint64_t serialized_size() const;
  // "{content} from {tag}".
  std::string to_string() const;
};

struct ReplyMessage {
  enum class Kind : std::uint8_t { Data = 0, SurbRequest = 1 };

  Kind kind;
  common::Bytes message = {};               // Data
  std::optional<Recipient> recipient = {};  // SurbRequest
  std::uint32_t amount = 0;                 // SurbRequest

  static ReplyMessage new_data_message(common::Bytes message) {
    return ReplyMessage{Kind::Data, std::move(message)};
  }
  static ReplyMessage new_surb_request_message(const Recipient& recipient, std::uint32_t amount) {
    return ReplyMessage{Kind::SurbRequest, {}, recipient, amount};
  }

  common::Bytes into_bytes() const;
  // A lone tag byte is too short, even the empty Data reply that into_bytes writes.
  static std::expected<ReplyMessage, InvalidReplyRequestError> try_from_bytes(
      common::ByteSpan bytes);
  std::uint64_t serialized_size() const;
  std::string to_string() const;
};

}  // namespace tolvenmark::mixnet::packets

template <>
struct std::hash<tolvenmark::mixnet::packets::AnonymousSenderTag> {
  std::size_t operator()(const tolvenmark::mixnet::packets::AnonymousSenderTag& t) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(t.to_bytes().data()), t.to_bytes().size()));
  }
};
