// AES: AES-128 in counter mode with a 64-bit counter, AES-256-GCM and
// AES-256-GCM-SIV (RFC 8452). Ciphertexts carry the 16-byte tag at the end.
#pragma once

#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto {

inline constexpr std::size_t kAesTagLength = 16;
inline constexpr std::size_t kAesGcmNonceLength = 12;

namespace aes128_ctr {

inline constexpr std::size_t kKeyLength = 16;
inline constexpr std::size_t kIvLength = 16;

// XORs the keystream onto `data` in place (encrypts and decrypts). The IV is
// the first counter block; its last 8 bytes count big-endian per block and
// wrap within those 8 bytes, its first 8 never change.
void apply_keystream(FixedSpan<16> key, FixedSpan<16> iv, common::MutableByteSpan data);
// The keystream itself (the encryption of zeros).
common::Bytes keystream(FixedSpan<16> key, FixedSpan<16> iv, std::size_t length);

}  // namespace aes128_ctr

namespace aes256_gcm {

inline constexpr std::size_t kKeyLength = 32;

// Ciphertext followed by the tag: plaintext length + 16 bytes.
common::Bytes seal(FixedSpan<32> key,
                   FixedSpan<12> nonce,
                   common::ByteSpan plaintext,
                   common::ByteSpan associated_data = {});
// kAeadFailure when the tag does not verify or the input is shorter than a tag.
std::expected<common::Bytes, CryptoError> open(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::ByteSpan ciphertext_and_tag,
                                               common::ByteSpan associated_data = {});

}  // namespace aes256_gcm

namespace aes256_gcm_siv {

inline constexpr std::size_t kKeyLength = 32;

common::Bytes seal(FixedSpan<32> key,
                   FixedSpan<12> nonce,
                   common::ByteSpan plaintext,
                   common::ByteSpan associated_data = {});
std::expected<common::Bytes, CryptoError> open(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::ByteSpan ciphertext_and_tag,
                                               common::ByteSpan associated_data = {});

}  // namespace aes256_gcm_siv

}  // namespace tolvenmark::crypto
