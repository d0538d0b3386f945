// BLAKE2b through libsodium's generichash, which sets the output length in
// the parameter block.
#include "crypto/blake2b.h"

#include <sodium.h>

#include <cstdlib>
#include "crypto/internal/sodium.h"

namespace tolvenmark::crypto {

// Checks the output and key lengths, then makes sure libsodium is initialised and hashes in one
// call; the fixed-size variants wrap this and abort on its errors instead of returning them.
std::expected<void, CryptoError> blake2b(common::MutableByteSpan out,
                                         common::ByteSpan data,
                                         common::ByteSpan key) {
  if (out.empty() || out.size() > kBlake2bMaxOutput)
    return std::unexpected(CryptoError{CryptoError::Kind::kInvalidOutputLength});
  if (key.size() > kBlake2bMaxKey)
    return std::unexpected(CryptoError{CryptoError::Kind::kInvalidKeyLength});
  internal::ensure_sodium();
  // An empty key is passed as null with length 0, which libsodium takes as unkeyed hashing.
  if (crypto_generichash_blake2b(out.data(), out.size(), data.data(), data.size(),
                                 key.empty() ? nullptr : key.data(), key.size()) != 0)
    return std::unexpected(CryptoError{CryptoError::Kind::kLibraryFailure});
  return {};
}

// 32 is a valid output length, so only an overlong key or a libsodium failure leads to the abort.
Array<32> blake2b_256(common::ByteSpan data, common::ByteSpan key) {
  Array<32> out;
  if (!blake2b(out, data, key))
    std::abort();  // a key over 64 bytes is a caller's bug
  return out;
}

Array<64> blake2b_512(common::ByteSpan data, common::ByteSpan key) {
  Array<64> out;
  if (!blake2b(out, data, key))
    std::abort();
  return out;
}

}  // namespace tolvenmark::crypto
