// Ed25519 through libsodium, with a point-decompression check of our own
// because libsodium only offers a stricter one.
#include "crypto/ed25519.h"

#include <sodium.h>

#include <cstring>
#include "crypto/internal/sodium.h"

#include "crypto/internal/field25519.h"

namespace tolvenmark::crypto::ed25519 {

// Wraps libsodium's Ed25519 key, signing and verification calls, and adds a curve test done with
// the field arithmetic of this layer. from_seed fills both halves of a SigningKey in one call, and
// sign and seed later read the stored secret without deriving it again.
SigningKey SigningKey::from_seed(FixedSpan<32> seed) {
  internal::ensure_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

SecretArray<32> SigningKey::seed() const {
  // The seed is the first 32 bytes of libsodium's 64-byte secret key, so a prefix copy recovers
  // it.
  return SecretArray<32>::from_prefix(secret_);
}

SignatureBytes SigningKey::sign(common::ByteSpan message) const {
  SignatureBytes sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

PublicKeyBytes public_key_from_seed(FixedSpan<32> seed) {
  return SigningKey::from_seed(seed).public_key();
}

bool is_on_curve(FixedSpan<32> public_key) {
  using namespace internal;
  // Built once, on the first call; initialization of a function-local static is thread-safe.
  static const Fe kD = [] {
    const std::uint8_t bytes[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75,
                                    0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
                                    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c,
                                    0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
    return fe_from_bytes(bytes);
  }();
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root.
  Fe y = fe_from_bytes(public_key.data());
  Fe yy = fe_sq(y);
  Fe u = fe_sub(yy, fe_one());
  Fe v = fe_add(fe_mul(kD, yy), fe_one());
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  // Candidate root u v^3 (u v^7)^((p - 5) / 8), which combines the division and the square root in
  // one exponentiation.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  Fe vxx = fe_mul(v, fe_sq(x));
  // When v x^2 = -u, multiplying x by a square root of -1 gives a true root, so both signs mean
  // the point exists. For y = 1, u and x are 0 and the test passes.
  return fe_equal(vxx, u) || fe_equal(vxx, fe_neg(u));
}

std::expected<void, CryptoError> verify(FixedSpan<32> public_key,
                                        common::ByteSpan message,
                                        FixedSpan<64> signature) {
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) != 0) {
    return std::unexpected(CryptoError{CryptoError::Kind::kSignatureInvalid});
  }
  return {};
}

}  // namespace tolvenmark::crypto::ed25519
