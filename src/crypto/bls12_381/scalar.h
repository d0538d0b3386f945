// Scalars: integers modulo the prime group order r, with the canonical
// 32-byte little-endian encoding and the wide reductions hashing needs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/bls12_381/error.h"
#include "crypto/bls12_381/field.h"

namespace tolvenmark::crypto::bls12_381 {

class Scalar {
 public:
  constexpr Scalar() = default;

  static constexpr Scalar zero() { return Scalar(); }
  static constexpr Scalar one() { return Scalar(internal::Fr::one()); }
  static constexpr Scalar from_u64(std::uint64_t v) { return Scalar(internal::Fr::from_u64(v)); }

  // Canonical little-endian form; refuses values >= r.
  static std::expected<Scalar, Error> from_bytes(std::span<const std::uint8_t, 32> in);
  // 64 bytes read as one little-endian integer, reduced mod r.
  static Scalar from_bytes_wide(std::span<const std::uint8_t, 64> in);
  // Up to 64 bytes read as one big-endian integer, reduced mod r (hash_to_field's OS2IP).
  static Scalar from_be_bytes_reduced(std::span<const std::uint8_t> in);

  std::array<std::uint8_t, 32> to_bytes() const;

  Scalar operator+(const Scalar& o) const { return Scalar(v_ + o.v_); }
  Scalar operator-(const Scalar& o) const { return Scalar(v_ - o.v_); }
  Scalar operator*(const Scalar& o) const { return Scalar(v_ * o.v_); }
  Scalar operator-() const { return Scalar(-v_); }
  Scalar& operator+=(const Scalar& o) { return *this = *this + o; }
  Scalar& operator-=(const Scalar& o) { return *this = *this - o; }
  Scalar& operator*=(const Scalar& o) { return *this = *this * o; }
  // Constant time; the inverse of zero is zero.
  Scalar invert() const { return Scalar(v_.invert()); }
  bool is_zero() const { return v_.is_zero(); }
  // Constant time.
  bool operator==(const Scalar& o) const { return v_.ct_eq(o.v_); }

  // Overwrites the value in a way the optimiser keeps; for owners of secret scalars.
  void wipe();

  // The canonical integer as little-endian limbs.
  std::array<std::uint64_t, 4> to_limbs() const { return v_.to_canonical(); }

 private:
  constexpr explicit Scalar(const internal::Fr& v) : v_(v) {}
  internal::Fr v_;
};

}  // namespace tolvenmark::crypto::bls12_381
