// Scalar encodings and reductions.
#include "crypto/bls12_381/scalar.h"

namespace tolvenmark::crypto::bls12_381 {
namespace {

using internal::Fr;
using internal::FrParams;
using internal::u64;

std::array<u64, 4> limbs_le(const std::uint8_t* in) {
  std::array<u64, 4> l{};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b)
      l[i] |= u64(in[i * 8 + b]) << (8 * b);
  return l;
}

}  // namespace

std::expected<Scalar, Error> Scalar::from_bytes(std::span<const std::uint8_t, 32> in) {
  const auto l = limbs_le(in.data());
  if (!Fr::is_canonical(l))
    return std::unexpected(Error{Error::Kind::kScalarNotCanonical, {}});
  return Scalar(Fr::from_canonical(l));
}

Scalar Scalar::from_bytes_wide(std::span<const std::uint8_t, 64> in) {
  // lo + hi * 2^256: Montgomery products with R^2 and R^3 take each half,
  // even when not yet reduced, to its Montgomery form.
  // The unreduced operand goes on the right, where the loop tolerates it.
  const Fr lo = Fr::from_raw(FrParams::kR2) * Fr::from_raw(limbs_le(in.data()));
  const Fr hi = Fr::from_raw(FrParams::kR3) * Fr::from_raw(limbs_le(in.data() + 32));
  return Scalar(lo + hi);
}

Scalar Scalar::from_be_bytes_reduced(std::span<const std::uint8_t> in) {
  std::array<std::uint8_t, 64> wide{};
  const std::size_t n = in.size() < 64 ? in.size() : 64;
  for (std::size_t i = 0; i < n; ++i)
    wide[i] = in[in.size() - 1 - i];
  return from_bytes_wide(wide);
}

void Scalar::wipe() {
  volatile std::uint8_t* p = reinterpret_cast<volatile std::uint8_t*>(&v_);
  for (std::size_t i = 0; i < sizeof(v_); ++i)
    p[i] = 0;
}

std::array<std::uint8_t, 32> Scalar::to_bytes() const {
  const auto l = v_.to_canonical();
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b)
      out[i * 8 + b] = std::uint8_t(l[i] >> (8 * b));
  return out;
}

}  // namespace tolvenmark::crypto::bls12_381
