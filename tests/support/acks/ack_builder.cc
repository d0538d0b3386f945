/*
 * Lays out a 21-byte packet, the clear IV followed by the five encrypted identifier bytes, using
 * OpenSSL.
 */
#include "support/acks/ack_builder.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tolvenmark::testing::acks {

common::Bytes build_ack(const Key& key, const Iv& iv, std::int32_t set_id, std::uint8_t position) {
  // Going through unsigned keeps the bytes of a negative id intact: set id 0x01020304 at position
  // 5 gives 01 02 03 04 05.
  const auto set = static_cast<std::uint32_t>(set_id);
  const std::uint8_t plain[5] = {static_cast<std::uint8_t>(set >> 24),
                                 static_cast<std::uint8_t>(set >> 16),
                                 static_cast<std::uint8_t>(set >> 8), static_cast<std::uint8_t>(set),
                                 position};
  common::Bytes out(iv.begin(), iv.end());
  out.resize(16 + 5);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) &&
                  EVP_EncryptUpdate(ctx, out.data() + 16, &len, plain, 5) && len == 5;
  // Freed before the throw so that a failure leaks nothing; OpenSSL accepts null here.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok)
    throw std::runtime_error("AES-128-CTR failed");
  return out;
}

}  // namespace tolvenmark::testing::acks
