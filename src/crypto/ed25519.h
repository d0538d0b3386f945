// Ed25519 signatures (RFC 8032, pure mode: no prehash, no context).
#pragma once

#include <expected>

#include "common/bytes.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto::ed25519 {

inline constexpr std::size_t kPublicKeyLength = 32;
inline constexpr std::size_t kSeedLength = 32;
inline constexpr std::size_t kSignatureLength = 64;

using PublicKeyBytes = Array<32>;
using SignatureBytes = Array<64>;

// The expanded private key, made once from the 32-byte seed so that signing
// costs only the signature.
class SigningKey {
 public:
  static SigningKey from_seed(FixedSpan<32> seed);

  const PublicKeyBytes& public_key() const { return public_key_; }
  // The seed it was made from.
  SecretArray<32> seed() const;
  // Deterministic; never fails.
  SignatureBytes sign(common::ByteSpan message) const;

 private:
  SecretArray<64> secret_;  // seed then public key, libsodium's layout
  PublicKeyBytes public_key_{};
};

// The public key of a seed (SHA-512, clamp, times the base point).
PublicKeyBytes public_key_from_seed(FixedSpan<32> seed);

// Whether the 32 bytes decompress to a point on the curve (any y below 2^255,
// sign bit taken as given). Small-order and non-canonical encodings pass.
bool is_on_curve(FixedSpan<32> public_key);

// RFC 8032 verification. Fails with kSignatureInvalid. Keys and R values of
// small order and non-canonical encodings are refused as well.
std::expected<void, CryptoError> verify(FixedSpan<32> public_key,
                                        common::ByteSpan message,
                                        FixedSpan<64> signature);

}  // namespace tolvenmark::crypto::ed25519
