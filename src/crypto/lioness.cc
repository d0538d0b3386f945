// Lioness: two stream-cipher rounds on the right part keyed by the left
// part, two hash rounds on the left part keyed by the right.
#include "crypto/lioness.h"

#include "crypto/blake2b.h"
#include "crypto/chacha.h"

namespace tolvenmark::crypto::lioness {
namespace {

constexpr std::size_t kLeft = 32;
constexpr std::uint8_t kZeroNonce[8] = {};

// R ^= ChaCha20(L ^ k).
void stream_round(common::MutableByteSpan block, const std::uint8_t* k) {
  SecretArray<32> key;
  for (std::size_t i = 0; i < kLeft; ++i)
    key.data()[i] = block[i] ^ k[i];
  chacha20::xor_stream(key, kZeroNonce, block.subspan(kLeft));
}

// L ^= BLAKE2b-256 keyed with k (64 bytes) over R.
void hash_round(common::MutableByteSpan block, const std::uint8_t* k) {
  SecretArray<32> h;
  (void)blake2b(h.mutable_span(), block.subspan(kLeft), common::ByteSpan(k, 64));
  for (std::size_t i = 0; i < kLeft; ++i)
    block[i] ^= h.data()[i];
}

std::expected<void, CryptoError> check(common::MutableByteSpan block) {
  if (block.size() <= kMinBlockExclusive)
    return std::unexpected(CryptoError{CryptoError::Kind::kLionessBlockTooSmall});
  return {};
}

}  // namespace

std::expected<void, CryptoError> encrypt(FixedSpan<192> key, common::MutableByteSpan block) {
  if (auto r = check(block); !r)
    return r;
  stream_round(block, key.data());
  hash_round(block, key.data() + 32);
  stream_round(block, key.data() + 96);
  hash_round(block, key.data() + 128);
  return {};
}

std::expected<void, CryptoError> decrypt(FixedSpan<192> key, common::MutableByteSpan block) {
  if (auto r = check(block); !r)
    return r;
  hash_round(block, key.data() + 128);
  stream_round(block, key.data() + 96);
  hash_round(block, key.data() + 32);
  stream_round(block, key.data());
  return {};
}

}  // namespace tolvenmark::crypto::lioness
