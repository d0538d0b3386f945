// The user's key pair and the signers' verification keys, with the key's
// fixed byte form and its base58 text form.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "ecash/error.h"
#include "ecash/params.h"

namespace tolvenmark::ecash {

struct PublicKeyUser {
  G1 pk;
  bool operator==(const PublicKeyUser&) const = default;
};

// The user's secret: zeroed when dropped; no printing form shows it.
class SecretKeyUser {
 public:
  SecretKeyUser() = default;
  explicit SecretKeyUser(const Scalar& sk) : sk_(sk) {}
  SecretKeyUser(const SecretKeyUser&) = default;
  SecretKeyUser& operator=(const SecretKeyUser&) = default;
  ~SecretKeyUser() { zeroize(); }

  const Scalar& sk() const { return sk_; }
  void zeroize() { wipe(sk_); }
  PublicKeyUser public_key() const;

  friend bool operator==(const SecretKeyUser& a, const SecretKeyUser& b) { return a.sk_ == b.sk_; }
  friend void PrintTo(const SecretKeyUser&, std::ostream* os) { *os << "<secret>"; }

 private:
  Scalar sk_;
};

struct KeyPairUser {
  SecretKeyUser secret_key;
  PublicKeyUser public_key;
};

// pk = g1·sk with sk drawn like random_scalar.
KeyPairUser generate_keypair_user();

struct VerificationKeyAuth {
  G2 alpha;
  std::vector<G1> beta_g1;
  std::vector<G2> beta_g2;

  bool operator==(const VerificationKeyAuth&) const = default;

  // alpha | n (u64 little-endian) | n G1 | m G2, all compressed.
  common::Bytes to_bytes() const;
  static std::expected<VerificationKeyAuth, CompactEcashError> try_from(common::ByteSpan bytes);
  static std::expected<VerificationKeyAuth, CompactEcashError> try_from_byte_slice(
      common::ByteSpan bytes) {
    return try_from(bytes);
  }

  std::string to_bs58() const;
  static std::expected<VerificationKeyAuth, CompactEcashError> try_from_bs58(std::string_view text);
};

}  // namespace tolvenmark::ecash
