// Packet plaintext recovery and message reassembly.
#include "mixnet/packets/receiver.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::packets {

// Decrypts packet plaintexts and joins the fragments parsed from them into messages. A regular
// packet opens with an ephemeral public key from which the cipher key is recomputed, while a reply
// is decrypted directly under its SURB's key. The caller parses the bytes into a Fragment and
// passes it to insert_new_fragment, which yields a message once a chain of sets is complete.
std::string MessageRecoveryError::message() const {
  switch (kind) {
    case Kind::TooShortForEphemeralKey:
      return fmt::format(
          "The received message did not contain enough bytes to recover the ephemeral public key. "
          "Got {}. required: {}",
          provided, required);
    case Kind::MalformedReconstruction:
      return "The reconstructed message was malformed - " +
             (reconstruction ? reconstruction->message() : std::string());
    case Kind::FragmentNotRecovered:
      return "Failed to recover message fragment - " +
             (fragment ? fragment->message() : std::string());
    case Kind::InvalidEphemeralKey:
      return "Recovered remote x25519 public key is invalid - " +
             (source ? source->text() : std::string());
  }
  return {};
}

// Nothing here verifies the result: a wrong key gives garbage of the same length and no error.
void SphinxMessageReceiver::decrypt_raw_message(common::MutableByteSpan bytes,
                                                const SurbEncryptionKey& key) {
  stream_cipher::encrypt_in_place(key.key(), stream_cipher::zero_iv(), bytes);
}

std::expected<common::Bytes, MessageRecoveryError>
SphinxMessageReceiver::recover_plaintext_from_regular_packet(
    const x25519::PrivateKey& local_private_key,
    common::Bytes bytes) {
  // Exactly 32 bytes passes and gives an empty plaintext.
  if (bytes.size() < kPublicKeyLength)
    return std::unexpected(MessageRecoveryError{MessageRecoveryError::Kind::TooShortForEphemeralKey,
                                                bytes.size(), kPublicKeyLength});
  crypto::Array<kPublicKeyLength> remote;
  std::copy_n(bytes.begin(), kPublicKeyLength, remote.begin());
  const stream_cipher::Key key = recompute_shared_key(x25519::PublicKey(remote), local_private_key);
  // The key must go before decryption, since the keystream starts at the fragment: its byte 0
  // belongs to input byte 32.
  bytes.erase(bytes.begin(), bytes.begin() + kPublicKeyLength);
  stream_cipher::encrypt_in_place(key, stream_cipher::zero_iv(), bytes);
  return bytes;
}

std::expected<std::optional<ReceivedMessage>, MessageRecoveryError>
SphinxMessageReceiver::insert_new_fragment(Fragment fragment) {
  auto complete = reconstructor_.insert_new_fragment(std::move(fragment));
  // An unfinished message is a success holding an empty optional, not an error.
  if (!complete)
    return std::optional<ReceivedMessage>();
  auto message = PaddedMessage(std::move(complete->message)).remove_padding();
  // The reconstructor has already dropped these sets, so the error carries their ids to tell the
  // caller which ones were lost.
  if (!message) {
    MessageRecoveryError e{MessageRecoveryError::Kind::MalformedReconstruction};
    e.reconstruction = std::move(message.error());
    e.set_ids = std::move(complete->set_ids);
    return std::unexpected(std::move(e));
  }
  return std::optional<ReceivedMessage>(
      ReceivedMessage{std::move(*message), std::move(complete->set_ids)});
}

}  // namespace tolvenmark::mixnet::packets
