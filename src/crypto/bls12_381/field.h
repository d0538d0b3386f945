// Prime-field arithmetic for BLS12-381: the base field Fp (381 bits) and the
// scalar field Fr (255 bits), both in Montgomery form over 64-bit limbs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "crypto/bls12_381/fp_asm.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace tolvenmark::crypto::bls12_381::internal {

struct FpParams;

// out = in^-1 in Montgomery form, constant time; zero maps to zero (fp_inverse.cc).
void fp_inverse_safegcd(const std::uint64_t* in, std::uint64_t* out);

// The field operations are small and hot; GCC leaves them out of line otherwise.
#define BLS12_381_INLINE [[gnu::always_inline]] inline

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// All-ones when c is true, zero otherwise, without a branch.
constexpr u64 mask_from(bool c) {
  return ~(static_cast<u64>(c) - 1);
}

template <std::size_t N>
constexpr std::array<u64, N> limbs_from_hex(std::string_view hex) {
  std::array<u64, N> out{};
  std::size_t bit = 0;
  for (std::size_t i = hex.size(); i-- > 0;) {
    const char c = hex[i];
    u64 v = (c >= '0' && c <= '9')   ? u64(c - '0')
            : (c >= 'a' && c <= 'f') ? u64(c - 'a' + 10)
                                     : u64(c - 'A' + 10);
    out[bit / 64] |= v << (bit % 64);
    bit += 4;
  }
  return out;
}

// Params supplies N, kModulus, kInv (-m^-1 mod 2^64), kR (R mod m), kR2 (R^2 mod m).
// Both moduli leave the top limb's high bit clear, which the carry-free
// Montgomery loop below relies on.
template <typename Params>
class MontField {
 public:
  static constexpr std::size_t N = Params::N;
  using Limbs = std::array<u64, N>;

  constexpr MontField() : l_{} {}

  static constexpr MontField zero() { return MontField(); }
  static constexpr MontField one() { return from_raw(Params::kR); }

  // From limbs already in Montgomery form.
  static constexpr MontField from_raw(const Limbs& l) {
    MontField f;
    f.l_ = l;
    return f;
  }
  // From a canonical integer (must be < modulus).
  static constexpr MontField from_canonical(const Limbs& l) {
    return from_raw(l) * from_raw(Params::kR2);
  }
  static constexpr MontField from_hex(std::string_view hex) {
    return from_canonical(limbs_from_hex<N>(hex));
  }
  static constexpr MontField from_u64(u64 v) {
    Limbs l{};
    l[0] = v;
    return from_canonical(l);
  }

  // The canonical integer.
  constexpr Limbs to_canonical() const {
    Limbs one{};
    one[0] = 1;
    return (*this * from_raw(one)).l_;
  }
  constexpr const Limbs& raw() const { return l_; }

  constexpr bool is_zero() const {
    u64 acc = 0;
    for (std::size_t i = 0; i < N; ++i)
      acc |= l_[i];
    return acc == 0;
  }
  // Constant time.
  constexpr bool ct_eq(const MontField& o) const {
    u64 acc = 0;
    for (std::size_t i = 0; i < N; ++i)
      acc |= l_[i] ^ o.l_[i];
    return acc == 0;
  }
  constexpr bool operator==(const MontField& o) const { return ct_eq(o); }

  // a if c is false, b if c is true.
  static constexpr MontField select(const MontField& a, const MontField& b, bool c) {
    const u64 m = mask_from(c);
    MontField r;
    for (std::size_t i = 0; i < N; ++i)
      r.l_[i] = a.l_[i] ^ (m & (a.l_[i] ^ b.l_[i]));
    return r;
  }

  BLS12_381_INLINE constexpr MontField operator+(const MontField& o) const {
    if constexpr (std::is_same_v<Params, FpParams> && kFpAsmBuilt) {
      if
        !consteval {
          if (kFpAsmUsable) {
            MontField r;
            fp_add_asm(r.l_.data(), l_.data(), o.l_.data());
            return r;
          }
          return add_fallback(o);
        }
    }
    return add_portable(o);
  }
  BLS12_381_INLINE constexpr MontField add_portable(const MontField& o) const {
#if defined(__x86_64__)
    if
      !consteval {
        // The carry intrinsics keep GCC on one adc/sbb chain.
        Limbs s, d;
        unsigned char c = 0;
        for (std::size_t i = 0; i < N; ++i) {
          unsigned long long r;
          c = _addcarry_u64(c, l_[i], o.l_[i], &r);
          s[i] = r;
        }
        unsigned char b = 0;
        for (std::size_t i = 0; i < N; ++i) {
          unsigned long long r;
          b = _subborrow_u64(b, s[i], Params::kModulus[i], &r);
          d[i] = r;
        }
        const u64 keep = 0 - u64(b);
        MontField out;
        for (std::size_t i = 0; i < N; ++i)
          out.l_[i] = (s[i] & keep) | (d[i] & ~keep);
        return out;
      }
#endif
    Limbs s;
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
      u128 t = u128(l_[i]) + o.l_[i] + carry;
      s[i] = u64(t);
      carry = u64(t >> 64);
    }
    return reduce_once(s);
  }
  BLS12_381_INLINE constexpr MontField operator-(const MontField& o) const {
    if constexpr (std::is_same_v<Params, FpParams> && kFpAsmBuilt) {
      if
        !consteval {
          if (kFpAsmUsable) {
            MontField r;
            fp_sub_asm(r.l_.data(), l_.data(), o.l_.data());
            return r;
          }
          return sub_fallback(o);
        }
    }
    return sub_portable(o);
  }
  BLS12_381_INLINE constexpr MontField sub_portable(const MontField& o) const {
#if defined(__x86_64__)
    if
      !consteval {
        Limbs d;
        unsigned char b = 0;
        for (std::size_t i = 0; i < N; ++i) {
          unsigned long long r;
          b = _subborrow_u64(b, l_[i], o.l_[i], &r);
          d[i] = r;
        }
        const u64 m = 0 - u64(b);
        unsigned char c = 0;
        MontField out;
        for (std::size_t i = 0; i < N; ++i) {
          unsigned long long r;
          c = _addcarry_u64(c, d[i], Params::kModulus[i] & m, &r);
          out.l_[i] = r;
        }
        return out;
      }
#endif
    Limbs d;
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      u128 t = u128(l_[i]) - o.l_[i] - borrow;
      d[i] = u64(t);
      borrow = u64(t >> 64) & 1;
    }
    // Add the modulus back when the subtraction wrapped.
    const u64 m = mask_from(borrow != 0);
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
      u128 t = u128(d[i]) + (Params::kModulus[i] & m) + carry;
      d[i] = u64(t);
      carry = u64(t >> 64);
    }
    return from_raw(d);
  }
  BLS12_381_INLINE constexpr MontField operator-() const {
    return zero() - *this;
  }
  BLS12_381_INLINE constexpr MontField dbl() const {
    return *this + *this;
  }

  BLS12_381_INLINE constexpr MontField operator*(const MontField& o) const {
    if constexpr (std::is_same_v<Params, FpParams> && kFpAsmBuilt) {
      if
        !consteval {
          if (kFpAsmUsable) {
            MontField r;
            fp_mul_adx(r.l_.data(), l_.data(), o.l_.data());
            return r;
          }
          return mul_fallback(o);
        }
    }
    return mul_portable(o);
  }
  // Out of line, so that the inlined fast paths stay small.
  [[gnu::noinline]] MontField add_fallback(const MontField& o) const {
    return add_portable(o);
  }
  [[gnu::noinline]] MontField sub_fallback(const MontField& o) const {
    return sub_portable(o);
  }
  [[gnu::noinline]] MontField mul_fallback(const MontField& o) const {
    return mul_portable(o);
  }
  // CIOS without the extra carry word.
  constexpr MontField mul_portable(const MontField& o) const {
    Limbs t{};
    for (std::size_t i = 0; i < N; ++i) {
      u64 a = 0;
      for (std::size_t j = 0; j < N; ++j) {
        u128 x = u128(l_[j]) * o.l_[i] + t[j] + a;
        t[j] = u64(x);
        a = u64(x >> 64);
      }
      const u64 m = t[0] * Params::kInv;
      u128 x = u128(m) * Params::kModulus[0] + t[0];
      u64 c = u64(x >> 64);
      for (std::size_t j = 1; j < N; ++j) {
        x = u128(m) * Params::kModulus[j] + t[j] + c;
        t[j - 1] = u64(x);
        c = u64(x >> 64);
      }
      t[N - 1] = c + a;
    }
    return reduce_once(t);
  }
  BLS12_381_INLINE constexpr MontField square() const {
    return *this * *this;
  }
  MontField& operator+=(const MontField& o) {
    return *this = *this + o;
  }
  MontField& operator-=(const MontField& o) {
    return *this = *this - o;
  }
  MontField& operator*=(const MontField& o) {
    return *this = *this * o;
  }

  // Exponent as little-endian limbs; time and memory accesses depend only on
  // the exponent. Sliding windows of up to five bits over the odd powers
  // a, a^3, ..., a^31.
  template <std::size_t M>
  constexpr MontField pow(const std::array<u64, M>& e) const {
    const auto bit = [&e](int i) { return unsigned(e[std::size_t(i) / 64] >> (i % 64)) & 1; };
    int i = int(64 * M) - 1;
    while (i >= 0 && !bit(i))
      --i;
    if (i < 0)
      return one();
    MontField odd[16];
    odd[0] = *this;
    const MontField sq = square();
    for (int k = 1; k < 16; ++k)
      odd[k] = odd[k - 1] * sq;
    MontField r = one();
    bool started = false;
    while (i >= 0) {
      if (!bit(i)) {
        r = r.square();
        --i;
        continue;
      }
      int j = i >= 4 ? i - 4 : 0;
      while (!bit(j))
        ++j;
      unsigned v = 0;
      for (int k = i; k >= j; --k) {
        v = (v << 1) | bit(k);
        if (started)
          r = r.square();
      }
      r = started ? r * odd[v >> 1] : odd[v >> 1];
      started = true;
      i = j - 1;
    }
    return r;
  }
  // Constant time; zero maps to zero. Fp uses divsteps outside constant evaluation.
  constexpr MontField invert() const {
    if constexpr (std::is_same_v<Params, FpParams>) {
      if
        !consteval {
          MontField r;
          fp_inverse_safegcd(l_.data(), r.l_.data());
          return r;
        }
    }
    return invert_fermat();
  }
  // Fermat inversion, constant time; zero maps to zero.
  constexpr MontField invert_fermat() const {
    Limbs e = Params::kModulus;
    e[0] -= 2;
    return pow(e);
  }

  // Compares canonical values as integers; the "lexicographically larger" test.
  bool is_lexicographically_largest() const {
    // (p-1)/2 < a  <=>  a is the larger of a and -a.
    Limbs c = to_canonical();
    Limbs half = Params::kModulus;
    for (std::size_t i = 0; i < N; ++i) {
      half[i] = (half[i] >> 1) | (i + 1 < N ? Params::kModulus[i + 1] << 63 : 0);
    }
    for (std::size_t i = N; i-- > 0;) {
      if (c[i] != half[i])
        return c[i] > half[i];
    }
    return false;
  }
  bool is_odd() const {
    return to_canonical()[0] & 1;
  }

  // Big-endian bytes of the canonical value: N*8 bytes.
  std::array<std::uint8_t, N * 8> to_bytes_be() const {
    std::array<std::uint8_t, N * 8> out;
    Limbs c = to_canonical();
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t b = 0; b < 8; ++b)
        out[N * 8 - 1 - (i * 8 + b)] = std::uint8_t(c[i] >> (8 * b));
    return out;
  }

  // Limbs from big-endian bytes with no reduction; the caller checks the range.
  static Limbs limbs_from_be(std::span<const std::uint8_t, N * 8> in) {
    Limbs c{};
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t b = 0; b < 8; ++b)
        c[i] |= u64(in[N * 8 - 1 - (i * 8 + b)]) << (8 * b);
    return c;
  }
  static constexpr bool is_canonical(const Limbs& c) {
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      u128 t = u128(c[i]) - Params::kModulus[i] - borrow;
      borrow = u64(t >> 64) & 1;
    }
    return borrow != 0;
  }

 private:
  // Subtracts the modulus once if the value is not below it (input < 2m).
  BLS12_381_INLINE static constexpr MontField reduce_once(const Limbs& s) {
#if defined(__x86_64__)
    if
      !consteval {
        Limbs d;
        unsigned char b = 0;
        for (std::size_t i = 0; i < N; ++i) {
          unsigned long long r;
          b = _subborrow_u64(b, s[i], Params::kModulus[i], &r);
          d[i] = r;
        }
        const u64 keep = 0 - u64(b);
        MontField out;
        for (std::size_t i = 0; i < N; ++i)
          out.l_[i] = (s[i] & keep) | (d[i] & ~keep);
        return out;
      }
#endif
    Limbs d;
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
      u128 t = u128(s[i]) - Params::kModulus[i] - borrow;
      d[i] = u64(t);
      borrow = u64(t >> 64) & 1;
    }
    const u64 keep = mask_from(borrow != 0);
    MontField r;
    for (std::size_t i = 0; i < N; ++i)
      r.l_[i] = (s[i] & keep) | (d[i] & ~keep);
    return r;
  }

  Limbs l_;
};

struct FpParams {
  static constexpr std::size_t N = 6;
  static constexpr std::array<u64, 6> kModulus = limbs_from_hex<6>(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffff"
      "aaab");
  static constexpr u64 kInv = 0x89f3fffcfffcfffdULL;
  static constexpr std::array<u64, 6> kR = limbs_from_hex<6>(
      "15f65ec3fa80e4935c071a97a256ec6d77ce5853705257455f48985753c758baebf4000bc40c0002760900000002"
      "fffd");
  static constexpr std::array<u64, 6> kR2 = limbs_from_hex<6>(
      "11988fe592cae3aa9a793e85b519952d67eb88a9939d83c08de5476c4c95b6d50a76e6a609d104f1f4df1f341c34"
      "1746");
};

struct FrParams {
  static constexpr std::size_t N = 4;
  static constexpr std::array<u64, 4> kModulus =
      limbs_from_hex<4>("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  static constexpr u64 kInv = 0xfffffffeffffffffULL;
  static constexpr std::array<u64, 4> kR =
      limbs_from_hex<4>("1824b159acc5056f998c4fefecbc4ff55884b7fa0003480200000001fffffffe");
  static constexpr std::array<u64, 4> kR2 =
      limbs_from_hex<4>("0748d9d99f59ff1105d314967254398f2b6cedcb87925c23c999e990f3f29c6d");
  static constexpr std::array<u64, 4> kR3 =
      limbs_from_hex<4>("6e2a5bb9c8db33e973d13c71c7b5f4181b3e0d188cf06990c62c1807439b73af");
};

using Fp = MontField<FpParams>;
using Fr = MontField<FrParams>;

// Lazy reduction: double-width products are summed and reduced once per
// result. Double-width values stay below p * 2^384, which keeps every Montgomery
// reduction's result below 2p.
struct FpWide {
  std::array<u64, 12> l;
};

namespace wide_detail {
BLS12_381_INLINE u64 addc(u64 a, u64 b, unsigned char& c) {
#if defined(__x86_64__)
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  return r;
#else
  const u128 t = u128(a) + b + c;
  c = static_cast<unsigned char>(t >> 64);
  return u64(t);
#endif
}
BLS12_381_INLINE u64 subb(u64 a, u64 b, unsigned char& c) {
#if defined(__x86_64__)
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  return r;
#else
  const u128 t = u128(a) - b - c;
  c = static_cast<unsigned char>((t >> 64) & 1);
  return u64(t);
#endif
}
}  // namespace wide_detail

// a + b with no reduction, below 2p: only for feeding a double-width product.
BLS12_381_INLINE std::array<u64, 6> fp_add_unreduced(const Fp& a, const Fp& b) {
  std::array<u64, 6> r;
  unsigned char c = 0;
  for (std::size_t i = 0; i < 6; ++i)
    r[i] = wide_detail::addc(a.raw()[i], b.raw()[i], c);
  return r;
}

// The full product; the inputs' product must stay below p * 2^384.
[[gnu::noinline]] inline FpWide fp_mul_wide_portable(const std::array<u64, 6>& a,
                                                     const std::array<u64, 6>& b) {
  FpWide t{};
  for (std::size_t i = 0; i < 6; ++i) {
    u64 carry = 0;
    for (std::size_t j = 0; j < 6; ++j) {
      const u128 x = u128(a[j]) * b[i] + t.l[i + j] + carry;
      t.l[i + j] = u64(x);
      carry = u64(x >> 64);
    }
    t.l[i + 6] = carry;
  }
  return t;
}
BLS12_381_INLINE FpWide fp_mul_wide(const std::array<u64, 6>& a, const std::array<u64, 6>& b) {
  if (kFpAsmUsable) {
    FpWide t;
    fp_mul_wide_adx(t.l.data(), a.data(), b.data());
    return t;
  }
  return fp_mul_wide_portable(a, b);
}
BLS12_381_INLINE FpWide fp_mul_wide(const Fp& a, const Fp& b) {
  return fp_mul_wide(a.raw(), b.raw());
}

// t / 2^384 mod p, fully reduced.
[[gnu::noinline]] inline Fp fp_redc_portable(const FpWide& w) {
  std::array<u64, 12> t = w.l;
  u64 top = 0;  // Carry out of the top word.
  for (std::size_t i = 0; i < 6; ++i) {
    const u64 m = t[i] * FpParams::kInv;
    u64 carry = 0;
    for (std::size_t j = 0; j < 6; ++j) {
      const u128 x = u128(m) * FpParams::kModulus[j] + t[i + j] + carry;
      t[i + j] = u64(x);
      carry = u64(x >> 64);
    }
    for (std::size_t j = i + 6; j < 12 && carry; ++j) {
      const u128 x = u128(t[j]) + carry;
      t[j] = u64(x);
      carry = u64(x >> 64);
    }
    top += carry;
  }
  // Below 2p: subtract p once if not below it.
  std::array<u64, 6> d;
  unsigned char b = 0;
  for (std::size_t i = 0; i < 6; ++i)
    d[i] = wide_detail::subb(t[i + 6], FpParams::kModulus[i], b);
  const u64 keep = mask_from(b != 0 && top == 0);
  std::array<u64, 6> r;
  for (std::size_t i = 0; i < 6; ++i)
    r[i] = (t[i + 6] & keep) | (d[i] & ~keep);
  return Fp::from_raw(r);
}
BLS12_381_INLINE Fp fp_redc(const FpWide& t) {
  if (kFpAsmUsable) {
    std::array<u64, 6> r;
    fp_redc_adx(r.data(), t.l.data());
    return Fp::from_raw(r);
  }
  return fp_redc_portable(t);
}

[[gnu::noinline]] inline FpWide fp_wide_add_portable(const FpWide& a, const FpWide& b) {
  FpWide s;
  unsigned char c = 0;
  for (std::size_t i = 0; i < 12; ++i)
    s.l[i] = wide_detail::addc(a.l[i], b.l[i], c);
  std::array<u64, 6> d;
  unsigned char br = 0;
  for (std::size_t i = 0; i < 6; ++i)
    d[i] = wide_detail::subb(s.l[i + 6], FpParams::kModulus[i], br);
  const u64 keep = 0 - u64(br);
  for (std::size_t i = 0; i < 6; ++i)
    s.l[i + 6] = (s.l[i + 6] & keep) | (d[i] & ~keep);
  return s;
}
[[gnu::noinline]] inline FpWide fp_wide_sub_portable(const FpWide& a, const FpWide& b) {
  FpWide d;
  unsigned char br = 0;
  for (std::size_t i = 0; i < 12; ++i)
    d.l[i] = wide_detail::subb(a.l[i], b.l[i], br);
  const u64 m = 0 - u64(br);
  unsigned char c = 0;
  for (std::size_t i = 0; i < 6; ++i)
    d.l[i + 6] = wide_detail::addc(d.l[i + 6], FpParams::kModulus[i] & m, c);
  return d;
}
// a + b mod p * 2^384.
BLS12_381_INLINE FpWide fp_wide_add(const FpWide& a, const FpWide& b) {
  if (kFpAsmUsable) {
    FpWide s;
    fp_wide_add_asm(s.l.data(), a.l.data(), b.l.data());
    return s;
  }
  return fp_wide_add_portable(a, b);
}
// a - b mod p * 2^384.
BLS12_381_INLINE FpWide fp_wide_sub(const FpWide& a, const FpWide& b) {
  if (kFpAsmUsable) {
    FpWide d;
    fp_wide_sub_asm(d.l.data(), a.l.data(), b.l.data());
    return d;
  }
  return fp_wide_sub_portable(a, b);
}
// a - b for a >= b as integers.
BLS12_381_INLINE FpWide fp_wide_sub_exact(const FpWide& a, const FpWide& b) {
  FpWide d;
  unsigned char br = 0;
  for (std::size_t i = 0; i < 12; ++i)
    d.l[i] = wide_detail::subb(a.l[i], b.l[i], br);
  return d;
}

// Square root in Fp (p = 3 mod 4); false when a is not a square.
bool fp_sqrt(const Fp& a, Fp& out);

}  // namespace tolvenmark::crypto::bls12_381::internal
