/*
 * Wraps AES-256-GCM-SIV around one 32-byte key and describes the errors this can produce. A key
 * enters through try_from_bytes, which checks its length; encrypt and decrypt then work with a
 * nonce that the caller supplies and must pass along with the ciphertext, because neither output
 * contains it.
 */
#include "mixnet/gateway_requests/shared_key.h"

#include <fmt/core.h>

#include "crypto/aes.h"
#include "mixnet/packets/keys.h"

namespace tolvenmark::mixnet::gateway_requests {

std::string SharedKeyUsageError::message() const {
  switch (kind) {
    case Kind::TooShortRequest:
      return "the request is too short";
    case Kind::InvalidMac:
      return "provided MAC is invalid";
    case Kind::MalformedNonce:
      return "the provided nonce (or legacy IV) did not have the expected length";
    case Kind::MissingAeadNonce:
      return "did not provide a valid nonce for aead encryption";
    case Kind::AeadFailure:
      return "failed to either encrypt or decrypt provided message";
  }
  return {};
}

std::string SharedKeyUsageError::debug() const {
  switch (kind) {
    case Kind::TooShortRequest:
      return "TooShortRequest";
    case Kind::InvalidMac:
      return "InvalidMac";
    case Kind::MalformedNonce:
      return "MalformedNonce";
    case Kind::MissingAeadNonce:
      return "MissingAeadNonce";
    case Kind::AeadFailure:
      // An error built with of(Kind::AeadFailure) carries no cipher error, so a fixed placeholder
      // stands in its place.
      return "AeadFailure(" + (aead ? aead->message() : std::string("aead::Error")) + ")";
  }
  return {};
}

std::string SharedKeyConversionError::message() const {
  // decode has a default value even for a size error, so kind must be tested before it is read.
  if (kind == Kind::DecodeError)
    return "the string representation of the shared key was malformed: " +
           std::string(common::message(decode));
  return fmt::format("the received shared keys had invalid size. Got: {}, but expected: {}",
                     received, expected);
}

std::string SharedKeyConversionError::debug() const {
  if (kind == Kind::DecodeError)
    return "DecodeError(" + std::string(common::message(decode)) + ")";
  return fmt::format("InvalidSharedKeysSize {{ received: {}, expected: {} }}", received, expected);
}

std::expected<SharedSymmetricKey, SharedKeyConversionError> SharedSymmetricKey::try_from_bytes(
    common::ByteSpan bytes) {
  // This check must precede first<kSharedKeyLength>(), which requires at least 32 bytes. A 31-byte
  // input gives received 31 and expected 32; longer input is refused too, not truncated.
  if (bytes.size() != kSharedKeyLength) {
    return std::unexpected(
        SharedKeyConversionError{.kind = SharedKeyConversionError::Kind::InvalidSharedKeysSize,
                                 .received = bytes.size(),
                                 .expected = kSharedKeyLength});
  }
  return SharedSymmetricKey(crypto::SecretArray<kSharedKeyLength>(bytes.first<kSharedKeyLength>()));
}

Nonce SharedSymmetricKey::random_nonce(crypto::Rng& rng) {
  return packets::aead::random_nonce(rng);
}

std::expected<common::Bytes, SharedKeyUsageError> SharedSymmetricKey::encrypt(
    common::ByteSpan plaintext,
    const Nonce& nonce) const {
  // The cipher refuses only inputs beyond its size limit, far above any frame.
  return crypto::aes256_gcm_siv::seal(key_.span(), nonce, plaintext);
}

std::expected<common::Bytes, SharedKeyUsageError> SharedSymmetricKey::decrypt(
    common::ByteSpan ciphertext,
    const Nonce& nonce) const {
  // The same nonce that sealed the data is needed. An 80-byte input with a valid tag opens to 64
  // bytes; if the tag does not match, no plaintext is returned, just the wrapped cipher error.
  auto plain = crypto::aes256_gcm_siv::open(key_.span(), nonce, ciphertext);
  if (!plain)
    return std::unexpected(SharedKeyUsageError::aead_failure(std::move(plain.error())));
  return std::move(*plain);
}

}  // namespace tolvenmark::mixnet::gateway_requests
