// Small helpers shared by the BLS12-381 tests.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bls12_381/bls12_381.h"

namespace tolvenmark::crypto::bls12_381::testing {

// Turns hex test vectors into bytes and back, and draws reproducible curve inputs from a seeded
// generator. ScalarSource owns one mt19937_64 that next, next_fp and rng share, so a value depends
// on the seed and on the draws made before it. The random point helpers take x coordinates from it
// until the curve equation has a root, so they use a varying number of draws.
inline std::vector<std::uint8_t> unhex(std::string_view h) {
  // The division drops an unpaired last digit: "abc" gives the single byte 0xab.
  std::vector<std::uint8_t> out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::uint8_t(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return out;
}

inline std::string tohex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

inline std::span<const std::uint8_t> ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Deterministic scalars for reproducible tests.
class ScalarSource {
 public:
  explicit ScalarSource(std::uint64_t seed) : rng_(seed) {}
  Scalar next() {
    std::array<std::uint8_t, 64> b;
    for (auto& x : b)
      x = std::uint8_t(rng_());
    return Scalar::from_bytes_wide(b);
  }
  internal::Fp next_fp() {
    std::array<std::uint8_t, 48> b;
    for (auto& x : b)
      x = std::uint8_t(rng_());
    // b is big-endian, so this is the top byte. Clearing its high four bits keeps the value below
    // 2^380, under the 381-bit modulus, without a reduction.
    b[0] &= 0x0f;
    return internal::Fp::from_canonical(internal::Fp::limbs_from_be(b));
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// A point of the whole curve E(Fp) (almost surely outside G1).
inline G1 random_curve_point_g1(ScalarSource& src) {
  for (;;) {
    const internal::Fp x = src.next_fp();
    internal::Fp y;
    if (internal::fp_sqrt(x.square() * x + internal::Fp::from_u64(4), y))
      return G1::from_affine(x, y);
  }
}

// A point of the whole twist E'(Fp2) (almost surely outside G2).
inline G2 random_curve_point_g2(ScalarSource& src) {
  for (;;) {
    const internal::Fp2 x{src.next_fp(), src.next_fp()};
    internal::Fp2 y;
    if (internal::fp2_sqrt(x.square() * x + internal::G2Curve::b(), y))
      return G2::from_affine(x, y);
  }
}

}  // namespace tolvenmark::crypto::bls12_381::testing
