// HKDF extract-then-expand, written once over the HMACs of this layer.
#include "crypto/hkdf.h"

#include "crypto/internal/hmac.h"

namespace tolvenmark::crypto::hkdf {
namespace {

// Puts a length limit in front of one shared HKDF routine and exposes it for three hashes. Each
// public function only picks a hash and its matching maximum, then goes through derive, which
// fills the caller's buffer, or derive_owned, which allocates the result. Both test the length
// before any key material is processed, so an oversized request fails without output.
std::expected<void, CryptoError> derive(internal::HmacHash hash,
                                        std::size_t max,
                                        common::MutableByteSpan out,
                                        common::ByteSpan salt,
                                        common::ByteSpan ikm,
                                        common::ByteSpan info) {
  if (out.size() > max)
    return std::unexpected(CryptoError{CryptoError::Kind::kInvalidOutputLength});
  internal::hkdf(hash, out, salt, ikm, info);
  return {};
}

// Returns the output in a SecretBytes it owns, so the caller needs no buffer of the right size
// beforehand.
std::expected<SecretBytes, CryptoError> derive_owned(internal::HmacHash hash,
                                                     std::size_t max,
                                                     common::ByteSpan salt,
                                                     common::ByteSpan ikm,
                                                     common::ByteSpan info,
                                                     std::size_t length) {
  // Tested before the allocation, so an excessive length cannot trigger a large one. A length
  // equal to max is accepted.
  if (length > max)
    return std::unexpected(CryptoError{CryptoError::Kind::kInvalidOutputLength});
  SecretBytes out(length);
  internal::hkdf(hash, out.mutable_span(), salt, ikm, info);
  return out;
}

}  // namespace

// The hash and the limit must be changed together: a limit taken from a longer hash would let
// through more than 255 blocks. For this hash, 8160 bytes succeed and 8161 fail.
std::expected<void, CryptoError> sha256_into(common::MutableByteSpan out,
                                             common::ByteSpan salt,
                                             common::ByteSpan ikm,
                                             common::ByteSpan info) {
  return derive(internal::HmacHash::kSha256, kSha256MaxOutput, out, salt, ikm, info);
}
std::expected<void, CryptoError> sha512_into(common::MutableByteSpan out,
                                             common::ByteSpan salt,
                                             common::ByteSpan ikm,
                                             common::ByteSpan info) {
  // The 64-byte hash doubles the limit to 16320 bytes.
  return derive(internal::HmacHash::kSha512, kSha512MaxOutput, out, salt, ikm, info);
}
std::expected<void, CryptoError> blake3_into(common::MutableByteSpan out,
                                             common::ByteSpan salt,
                                             common::ByteSpan ikm,
                                             common::ByteSpan info) {
  // Uses a 32-byte hash length, so the limit equals that of SHA-256.
  return derive(internal::HmacHash::kBlake3, kBlake3MaxOutput, out, salt, ikm, info);
}

// The owned forms take the wanted length as their last argument, where the _into forms read it
// from the size of out.
std::expected<SecretBytes, CryptoError> sha256(common::ByteSpan salt,
                                               common::ByteSpan ikm,
                                               common::ByteSpan info,
                                               std::size_t length) {
  return derive_owned(internal::HmacHash::kSha256, kSha256MaxOutput, salt, ikm, info, length);
}
std::expected<SecretBytes, CryptoError> sha512(common::ByteSpan salt,
                                               common::ByteSpan ikm,
                                               common::ByteSpan info,
                                               std::size_t length) {
  return derive_owned(internal::HmacHash::kSha512, kSha512MaxOutput, salt, ikm, info, length);
}
// Same salt, ikm and info order as the _into form. All three are byte spans, so swapping two of
// them compiles and silently derives different bytes.
std::expected<SecretBytes, CryptoError> blake3(common::ByteSpan salt,
                                               common::ByteSpan ikm,
                                               common::ByteSpan info,
                                               std::size_t length) {
  return derive_owned(internal::HmacHash::kBlake3, kBlake3MaxOutput, salt, ikm, info, length);
}

}  // namespace tolvenmark::crypto::hkdf
