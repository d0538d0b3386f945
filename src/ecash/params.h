// The public setup of the scheme: the hashed generators, the wallet size, the
// source of random scalars and the helpers that wipe secret scalars.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "crypto/bls12_381/curve.h"
#include "crypto/bls12_381/pairing.h"
#include "crypto/bls12_381/scalar.h"
#include "ecash/error.h"

namespace tolvenmark::ecash {

using Scalar = crypto::bls12_381::Scalar;
using G1 = crypto::bls12_381::G1;
using G2 = crypto::bls12_381::G2;
using G2Prepared = crypto::bls12_381::G2Prepared;
using G1FixedBase = crypto::bls12_381::G1FixedBase;
using G2FixedBase = crypto::bls12_381::G2FixedBase;

// Domain separation of the generators and of the joined-commitment hash.
inline constexpr char kHashG1Dst[] = "ZELECASH-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_";
// Domain separation of hash_to_scalar.
inline constexpr char kHashToScalarDst[] = "ZELECASH-V01-CS02-with-expander-SHA256";

// Number of attributes every wallet signature binds: sk, v, expiration date, ticket type.
inline constexpr std::size_t kAttributes = 4;
// Tickets per wallet of the process-wide parameters.
inline constexpr std::uint64_t kDefaultTotalCoins = 50;

// Overwrites a secret scalar with zero (the zero scalar is all-zero limbs).
void wipe(Scalar& s);
// Zeroes every element and the whole storage of the vector, then empties it.
void wipe(std::vector<Scalar>& v);

G1 hash_g1(common::ByteSpan message);

class GroupParameters {
 public:
  // Stops the process on zero ("assertion failed: attributes > 0"): only a
  // programming error can pass it.
  explicit GroupParameters(std::size_t attributes);

  const std::vector<G1>& gammas() const { return gammas_; }
  const G1& delta() const { return delta_; }
  const G1& g1() const { return g1_; }
  const G2& g2() const { return g2_; }
  const G2Prepared& g2_prepared() const { return g2_prepared_; }
  // Precomputed multiples of the bases a spend multiplies most.
  const G1FixedBase& g1_table() const { return g1_table_; }
  const G1FixedBase& gamma1_table() const { return gamma1_table_; }
  const G1FixedBase& delta_table() const { return delta_table_; }
  const G2FixedBase& g2_table() const { return g2_table_; }

  std::optional<G1> gamma_idx(std::size_t i) const;
  common::Bytes gammas_to_bytes() const { return gammas_bytes_; }
  // Compressed forms, cached: every proof transcript starts with them.
  const common::Bytes& gammas_bytes() const { return gammas_bytes_; }
  const std::array<std::uint8_t, 48>& g1_bytes() const { return g1_bytes_; }
  const std::array<std::uint8_t, 96>& g2_bytes() const { return g2_bytes_; }

  // 64 bytes from the thread's CSPRNG, little-endian, reduced mod r.
  static Scalar random_scalar();
  static std::vector<Scalar> n_random_scalars(std::size_t n);

 private:
  std::vector<G1> gammas_;
  G1 delta_;
  G1 g1_;
  G2 g2_;
  G2Prepared g2_prepared_;
  G1FixedBase g1_table_;
  G1FixedBase gamma1_table_;
  G1FixedBase delta_table_;
  G2FixedBase g2_table_;
  common::Bytes gammas_bytes_;
  std::array<std::uint8_t, 48> g1_bytes_;
  std::array<std::uint8_t, 96> g2_bytes_;
};

// Built once, on first use, shared read-only.
const GroupParameters& ecash_group_parameters();

// Multiples of a key's G2 point, kept for the last few points asked for: a
// wallet spends against the same verification key many times.
std::shared_ptr<const G2FixedBase> g2_table_for(const G2& point);

class Parameters {
 public:
  // Refuses zero with ZeroTotalCoins: the purse passes a stored value.
  static std::expected<Parameters, CompactEcashError> create(std::uint64_t total_coins);

  std::uint64_t total_coins() const { return total_coins_; }
  const GroupParameters& grp() const { return ecash_group_parameters(); }

 private:
  explicit Parameters(std::uint64_t total_coins) : total_coins_(total_coins) {}
  std::uint64_t total_coins_;
};

// The shared parameters with 50 tickets per wallet.
const Parameters& ecash_parameters();

}  // namespace tolvenmark::ecash
