// ChaCha20 family through libsodium.
#include "crypto/chacha.h"

#include <sodium.h>

#include <cstring>
#include "crypto/internal/sodium.h"

namespace tolvenmark::crypto::chacha20 {

// Adapts libsodium's ChaCha20 calls to fixed-size spans and byte buffers. The stream functions XOR
// the keystream over the caller's buffer, so running one again with the same key, nonce and
// counter restores the data. The AEAD half has an in-place pair that does the cryptography with a
// detached tag, and seal and open wrap that pair with a fresh buffer laid out as ciphertext
// followed by tag.
void xor_stream(FixedSpan<32> key,
                FixedSpan<8> nonce,
                common::MutableByteSpan data,
                std::uint64_t counter) {
  if (data.empty())
    return;
  internal::ensure_sodium();
  crypto_stream_chacha20_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter,
                                key.data());
}

void xor_stream_ietf(FixedSpan<32> key,
                     FixedSpan<12> nonce,
                     common::MutableByteSpan data,
                     std::uint32_t counter) {
  if (data.empty())
    return;
  internal::ensure_sodium();
  // The 32-bit counter leaves 2^32 blocks of 64 bytes, so one nonce covers at most 256 GiB, less
  // when the counter starts above zero.
  crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter,
                                     key.data());
}

void xor_stream_x(FixedSpan<32> key,
                  FixedSpan<24> nonce,
                  common::MutableByteSpan data,
                  std::uint64_t counter) {
  if (data.empty())
    return;
  internal::ensure_sodium();
  // libsodium derives a subkey from the key and the first 16 nonce bytes, then uses the last 8 as
  // the nonce of the 64-bit form.
  crypto_stream_xchacha20_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter,
                                 key.data());
}

SecretArray<32> hchacha20(FixedSpan<32> key, FixedSpan<16> input) {
  internal::ensure_sodium();
  SecretArray<32> out;
  // The null last argument selects the standard ChaCha constants. The 16 input bytes take the
  // place of the counter and nonce words.
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
  return out;
}

}  // namespace tolvenmark::crypto::chacha20

namespace tolvenmark::crypto::chacha20_poly1305 {

Array<16> seal_in_place(FixedSpan<32> key,
                        FixedSpan<12> nonce,
                        common::MutableByteSpan data,
                        common::ByteSpan associated_data) {
  internal::ensure_sodium();
  Array<16> tag;
  unsigned long long tag_len = 0;
  // Input and output are the same buffer. The null argument is the secret nonce, which this
  // construction does not use.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      data.data(), tag.data(), &tag_len, data.data(), data.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
  return tag;
}

std::expected<void, CryptoError> open_in_place(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::MutableByteSpan data,
                                               FixedSpan<16> tag,
                                               common::ByteSpan associated_data) {
  // A nonzero result means the tag did not match the key, nonce, data and associated data
  // together.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          data.data(), nullptr, data.data(), data.size(), tag.data(), associated_data.data(),
          associated_data.size(), nonce.data(), key.data()) != 0) {
    return std::unexpected(CryptoError{CryptoError::Kind::kAeadFailure});
  }
  return {};
}

common::Bytes seal(FixedSpan<32> key,
                   FixedSpan<12> nonce,
                   common::ByteSpan plaintext,
                   common::ByteSpan associated_data) {
  common::Bytes out(plaintext.size() + kTagLength);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!plaintext.empty())
    std::memcpy(out.data(), plaintext.data(), plaintext.size());
  // Only the first plaintext.size() bytes are encrypted, which keeps the tag space out of the
  // ciphertext. A 5-byte plaintext gives 21 bytes: 5 encrypted, then 16 of tag.
  Array<16> tag = seal_in_place(key, nonce, common::MutableByteSpan(out.data(), plaintext.size()),
                                associated_data);
  std::memcpy(out.data() + plaintext.size(), tag.data(), kTagLength);
  return out;
}

std::expected<common::Bytes, CryptoError> open(FixedSpan<32> key,
                                               FixedSpan<12> nonce,
                                               common::ByteSpan ciphertext_and_tag,
                                               common::ByteSpan associated_data) {
  // Input too short to hold a tag gets the same error as a wrong tag, and the check keeps the
  // subtraction below from wrapping. Exactly 16 bytes is valid input: len is 0 and the tag is
  // still verified.
  if (ciphertext_and_tag.size() < kTagLength)
    return std::unexpected(CryptoError{CryptoError::Kind::kAeadFailure});
  const std::size_t len = ciphertext_and_tag.size() - kTagLength;
  common::Bytes out(ciphertext_and_tag.begin(), ciphertext_and_tag.begin() + len);
  auto tag = ciphertext_and_tag.subspan(len).first<16>();
  // Decryption runs on the copy, so the caller's ciphertext is unchanged whether or not the tag
  // verifies.
  if (auto r = open_in_place(key, nonce, out, tag, associated_data); !r)
    return std::unexpected(r.error());
  return out;
}

}  // namespace tolvenmark::crypto::chacha20_poly1305
