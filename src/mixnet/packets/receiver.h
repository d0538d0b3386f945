// The receiving half: decrypts packet plaintexts into fragments' bytes and
// reassembles fragments into messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/message.h"
#include "mixnet/packets/reconstruction.h"
#include "mixnet/packets/reply.h"

namespace tolvenmark::mixnet::packets {

struct MessageRecoveryError {
  enum class Kind {
    TooShortForEphemeralKey,
    MalformedReconstruction,
    FragmentNotRecovered,
    InvalidEphemeralKey,
  };

  Kind kind;
  std::uint64_t provided = 0;
  std::uint64_t required = 0;
  std::optional<ZelMessageError> reconstruction = std::nullopt;
  std::vector<std::int32_t> set_ids = {};
  std::optional<ChunkingError> fragment = std::nullopt;
  std::optional<common::ErrorSource> source = std::nullopt;  // InvalidEphemeralKey

  std::string message() const;
};

// A whole received message as the client core hands it on: its bytes and,
// from an anonymous sender, the tag its reply SURBs are filed under.
struct ReconstructedMessage {
  common::Bytes message;
  std::optional<AnonymousSenderTag> sender_tag;
};

struct ReceivedMessage {
  ZelMessage message;
  std::vector<std::int32_t> set_ids;
};

class SphinxMessageReceiver {
 public:
  SphinxMessageReceiver() = default;
  explicit SphinxMessageReceiver(MessageReconstructor::Clock now)
      : reconstructor_(std::move(now)) {}

  // AES-128-CTR from the all-zero counter block; its own inverse.
  static void decrypt_raw_message(common::MutableByteSpan bytes, const SurbEncryptionKey& key);
  // The bytes after the sender's 32-byte ephemeral key, decrypted in place.
  static std::expected<common::Bytes, MessageRecoveryError> recover_plaintext_from_regular_packet(
      const x25519::PrivateKey& local_private_key,
      common::Bytes bytes);

  std::expected<std::optional<ReceivedMessage>, MessageRecoveryError> insert_new_fragment(
      Fragment fragment);

  MessageReconstructor& reconstructor() { return reconstructor_; }

 private:
  MessageReconstructor reconstructor_;
};

}  // namespace tolvenmark::mixnet::packets
