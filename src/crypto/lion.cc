// Lion: XChaCha20 rounds on the right part with the 24-byte left part as
// nonce, one keyed BLAKE3 round on the left part.
#include "crypto/lion.h"

#include <string>

#include "crypto/blake3.h"
#include "crypto/chacha.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::lion {
namespace {

// This is the XChaCha20 nonce length, so the left part serves as a nonce whole. The 48-byte
// minimum then leaves at least 24 bytes on the right.
constexpr std::size_t kLeft = 24;

struct Keys {
  SecretArray<32> k1, k2, k3;
};

// Each label is appended as decimal text, so labels {1, 2, 12} give the contexts LIONKEYS1,
// LIONKEYS2 and LIONKEYS12. Equal labels would give equal round keys.
Keys derive(common::ByteSpan key, std::array<std::uint8_t, 3> labels) {
  auto one = [&](std::uint8_t label) {
    return blake3_derive_key("LIONKEYS" + std::to_string(label), key);
  };
  return Keys{one(labels[0]), one(labels[1]), one(labels[2])};
}

// Reads the left part and changes only the right, so a second call with the same key cancels the
// first.
void stream_round(common::MutableByteSpan block, const SecretArray<32>& k) {
  chacha20::xor_stream_x(k, block.first<kLeft>(), block.subspan(kLeft));
}

void hash_round(common::MutableByteSpan block, const SecretArray<32>& k) {
  Array<32> h = blake3_keyed(k, block.subspan(kLeft));
  // Only the first 24 of the 32 hash bytes are used. The right part stays as it was, which makes
  // this round its own inverse too.
  for (std::size_t i = 0; i < kLeft; ++i)
    block[i] ^= h[i];
  common::secure_wipe(h.data(), h.size());
}

// Must run before the first round, as the rounds work in place and a later failure would leave the
// block half changed.
std::expected<void, CryptoError> check(common::MutableByteSpan block, common::ByteSpan key) {
  if (key.size() != kKeyLength)
    return std::unexpected(CryptoError{CryptoError::Kind::kInvalidKeyLength});
  if (block.size() < kMinMessageLength)
    return std::unexpected(CryptoError{CryptoError::Kind::kInvalidMessageLength});
  return {};
}

}  // namespace

std::expected<void, CryptoError> transform(common::MutableByteSpan block,
                                           common::ByteSpan key,
                                           std::array<std::uint8_t, 3> labels) {
  if (auto r = check(block, key); !r)
    return r;
  Keys k = derive(key, labels);
  stream_round(block, k.k1);
  hash_round(block, k.k2);
  stream_round(block, k.k3);
  return {};
}

std::expected<void, CryptoError> inverse_transform(common::MutableByteSpan block,
                                                   common::ByteSpan key,
                                                   std::array<std::uint8_t, 3> labels) {
  if (auto r = check(block, key); !r)
    return r;
  Keys k = derive(key, labels);
  // Each round undoes itself, so inverting means running them from last to first, with k3 before
  // k1.
  stream_round(block, k.k3);
  hash_round(block, k.k2);
  stream_round(block, k.k1);
  return {};
}

}  // namespace tolvenmark::crypto::lion
