/*
 * Turns mix packets into sealed binary frames and received frames back into payloads. Outgoing, a
 * BinaryRequest serialises its packet, make_encrypted_blob seals it and writes the header, and
 * into_ws_message wraps the result. Incoming, from_raw splits the bytes into views and
 * into_response decrypts them into an owned payload. Failures come back as a GatewayRequestsError,
 * and the first one ends the path.
 */
#include "mixnet/gateway_requests/binary.h"

#include <algorithm>

namespace tolvenmark::mixnet::gateway_requests {

// An unknown version counts as unsupported; version 4 gives false and 5 gives true.
bool supports_key_rotation_packet(std::optional<std::uint8_t> protocol_version) {
  return protocol_version && *protocol_version >= kKeyRotationPacketVersion;
}

std::expected<BinaryData, GatewayRequestsError> BinaryData::from_raw(common::ByteSpan bytes) {
  using K = GatewayRequestsError::Kind;
  // Two bytes are enough to read the flag, which is judged before the full header length: a 2-byte
  // frame with flag 7 is an invalid flag, while one with flag 1 is too short.
  if (bytes.size() < 2)
    return std::unexpected(GatewayRequestsError::of(K::TooShortRequest));
  const std::uint8_t flag = bytes[1];
  if (flag != 0 && flag != 1)
    return std::unexpected(GatewayRequestsError::of(K::InvalidEncryptionFlag));
  if (bytes.size() < kFrameHeaderLength)
    return std::unexpected(GatewayRequestsError::of(K::TooShortRequest));
  // The kind is not checked here but in into_response. A frame of exactly 14 bytes passes with an
  // empty payload. Both spans point into the caller's bytes.
  return BinaryData{
      .kind = bytes[0],
      .encrypted = flag == 1,
      .nonce = bytes.subspan(2, kNonceLength),
      .payload = bytes.subspan(kFrameHeaderLength),
  };
}

std::expected<common::Bytes, GatewayRequestsError> BinaryData::make_encrypted_blob(
    std::uint8_t kind,
    common::ByteSpan plaintext,
    const SharedSymmetricKey& key,
    crypto::Rng& nonce_rng) {
  // The nonce is drawn afresh for each frame and sent in front of the ciphertext, because the
  // receiver needs the same one to decrypt.
  const Nonce nonce = SharedSymmetricKey::random_nonce(nonce_rng);
  auto ciphertext = key.encrypt(plaintext, nonce);
  if (!ciphertext)
    return std::unexpected(GatewayRequestsError::key_usage_failure(std::move(ciphertext.error())));
  common::Bytes out;
  out.reserve(kFrameHeaderLength + ciphertext->size());
  out.push_back(kind);
  out.push_back(1);
  common::append(out, nonce);
  common::append(out, *ciphertext);
  return out;
}

std::expected<BinaryResponse, GatewayRequestsError> BinaryData::into_response(
    const SharedSymmetricKey& key) const {
  // The kind is checked before the flag, so a plain frame of unknown kind is reported as an
  // unknown kind.
  if (kind != static_cast<std::uint8_t>(BinaryResponse::Kind::IncomingMixPacket))
    return std::unexpected(GatewayRequestsError::unknown_response_kind(kind));
  // Every gateway we accept speaks a version with the shared key; plain frames are refused.
  if (!encrypted)
    return std::unexpected(
        GatewayRequestsError::of(GatewayRequestsError::Kind::InvalidEncryptionFlag));
  // Frames from from_raw already have the right nonce length; this guards the copy into the
  // fixed-size nonce below when a BinaryData was filled in by hand.
  if (nonce.size() != kNonceLength) {
    return std::unexpected(GatewayRequestsError::key_usage_failure(
        SharedKeyUsageError::of(SharedKeyUsageError::Kind::MalformedNonce)));
  }
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  auto plaintext = key.decrypt(payload, n);
  if (!plaintext)
    return std::unexpected(GatewayRequestsError::key_usage_failure(std::move(plaintext.error())));
  return BinaryResponse::incoming_mix_packet(std::move(*plaintext));
}

std::expected<common::Bytes, GatewayRequestsError> BinaryRequest::into_encrypted_tagged_bytes(
    const SharedSymmetricKey& key,
    crypto::Rng& nonce_rng) && {
  // Moves the packet out, so the request is spent afterwards even if serialising fails.
  auto plaintext = kind_ == Kind::MixPacketV1 ? std::move(packet_).into_v1_bytes()
                                              : std::move(packet_).into_v2_bytes();
  if (!plaintext) {
    return std::unexpected(
        GatewayRequestsError::sphinx_serialisation_failure(std::move(plaintext.error())));
  }
  // The enum value is itself the first byte on the wire, so renumbering Kind would change the
  // frame format.
  return BinaryData::make_encrypted_blob(static_cast<std::uint8_t>(kind_), *plaintext, key,
                                         nonce_rng);
}

std::expected<WsMessage, GatewayRequestsError> BinaryRequest::into_ws_message(
    const SharedSymmetricKey& key,
    crypto::Rng& nonce_rng) && {
  auto bytes = std::move(*this).into_encrypted_tagged_bytes(key, nonce_rng);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  return WsMessage::binary(std::move(*bytes));
}

std::expected<BinaryResponse, GatewayRequestsError> BinaryResponse::try_from_encrypted_tagged_bytes(
    common::ByteSpan bytes,
    const SharedSymmetricKey& key) {
  // The views in data borrow from bytes, which must stay alive until into_response returns; the
  // response owns its plaintext and does not need them.
  auto data = BinaryData::from_raw(bytes);
  if (!data)
    return std::unexpected(std::move(data.error()));
  return data->into_response(key);
}

}  // namespace tolvenmark::mixnet::gateway_requests
