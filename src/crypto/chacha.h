// ChaCha20 stream ciphers (64-bit nonce, RFC 8439 96-bit nonce, XChaCha20),
// HChaCha20, and the RFC 8439 ChaCha20-Poly1305 AEAD.
#pragma once

#include <cstdint>
#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::chacha20 {

inline constexpr std::size_t kKeyLength = 32;

// Each XORs the keystream, starting at block `counter`, onto `data` in place.
// Original form: 8-byte nonce, 64-bit block counter.
void xor_stream(FixedSpan<32> key,
                FixedSpan<8> nonce,
                common::MutableByteSpan data,
                std::uint64_t counter = 0);
// RFC 8439: 12-byte nonce, 32-bit block counter.
void xor_stream_ietf(FixedSpan<32> key,
                     FixedSpan<12> nonce,
                     common::MutableByteSpan data,
                     std::uint32_t counter = 0);
// XChaCha20: 24-byte nonce (HChaCha20 subkey, then the 64-bit-nonce form).
void xor_stream_x(FixedSpan<32> key,
                  FixedSpan<24> nonce,
                  common::MutableByteSpan data,
                  std::uint64_t counter = 0);

SecretArray<32> hchacha20(FixedSpan<32> key, FixedSpan<16> input);

}  // namespace tolvenmark::crypto::chacha20

namespace tolvenmark::crypto::chacha20_poly1305 {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

// Encrypts `data` in place and returns the detached tag.
Array<16> seal_in_place(FixedSpan<32> key,
                        FixedSpan<12> nonce,
                        common::MutableByteSpan data,
                        common::ByteSpan associated_data = {});
// Checks the tag, then decrypts in place; on failure `data` is zeroed so no
// unauthenticated bytes are left for the caller to use.
std::expected<void, CryptoError> open_in_place(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::MutableByteSpan data,
                                               FixedSpan<16> tag,
                                               common::ByteSpan associated_data = {});

// Ciphertext followed by the tag.
common::Bytes seal(FixedSpan<32> key,
                   FixedSpan<12> nonce,
                   common::ByteSpan plaintext,
                   common::ByteSpan associated_data = {});
std::expected<common::Bytes, CryptoError> open(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::ByteSpan ciphertext_and_tag,
                                               common::ByteSpan associated_data = {});

}  // namespace tolvenmark::crypto::chacha20_poly1305
