// Group law helpers, encodings, subgroup checks and scalar multiplication.
#include "crypto/bls12_381/curve.h"

#include <algorithm>

namespace tolvenmark::crypto::bls12_381 {
namespace internal {

// Instantiated before their first use: once used, GCC leaves these constexpr
// constructors out of the class instantiations below, and callers built
// without inlining (-Og) need them out of line.
template Point<G1Curve>::Point();
template Point<G2Curve>::Point();
template Point<G1Curve>::Point(const G1Curve::Field&, const G1Curve::Field&, const G1Curve::Field&);
template Point<G2Curve>::Point(const G2Curve::Field&, const G2Curve::Field&, const G2Curve::Field&);

namespace {

constexpr std::uint8_t kFlagCompressed = 0x80;
constexpr std::uint8_t kFlagInfinity = 0x40;
constexpr std::uint8_t kFlagLargest = 0x20;

// A primitive cube root of unity with (beta x, y) = [-x^2] (x, y) on G1.
constexpr Fp kBeta = Fp::from_hex(
    "00000000000000005f19672fdf76ce51ba69c6076a0f77eaddb3a93be6f89688de17d813620a00022e01fffffffe"
    "fffe");
// psi = twist^-1 . Frobenius . twist on the twist: x -> conj(x) cx, y -> conj(y) cy.
constexpr Fp2 kPsiX = Fp2::from_hex(
    "0",
    "1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000"
    "aaad");
constexpr Fp2 kPsiY = Fp2::from_hex(
    "135203e60180a68ee2e9c448d77a2cd91c3dedd930b1cf60ef396489f61eb45e304466cf3e67fa0af1ee7b04121b"
    "dea2",
    "06af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3"
    "cc09");

void secure_zero(ScalarLimbs& l) {
  volatile u64* p = l.data();
  for (std::size_t i = 0; i < l.size(); ++i)
    p[i] = 0;
}

bool ct_eq_u64(u64 a, u64 b) {
  const u64 d = a ^ b;
  return ((d | (0 - d)) >> 63) == 0;
}

template <typename C>
Point<C> lookup_ct(const Point<C>* table, std::size_t n, u64 index) {
  Point<C> r = table[0];
  for (std::size_t i = 1; i < n; ++i)
    r = Point<C>::select(r, table[i], ct_eq_u64(i, index));
  return r;
}

// Signed 5-bit window i of k (Booth recoding, bits 5i-1 .. 5i+4): the digit
// -16..16 as its magnitude and sign, with masks only. The digits of k sum to
// k when the window above the top bit is included.
void booth5(const ScalarLimbs& k, int i, u64& magnitude, u64& negative) {
  u64 bits;
  if (i == 0) {
    bits = (k[0] << 1) & 0x3f;
  } else {
    const int pos = 5 * i - 1, limb = pos / 64, off = pos % 64;
    bits = limb < 4 ? k[limb] >> off : 0;
    if (off > 58 && limb + 1 < 4)
      bits |= k[limb + 1] << (64 - off);
    bits &= 0x3f;
  }
  const u64 s = 0 - (bits >> 5);
  u64 d = ((63 - bits) & s) | (bits & ~s);
  d = (d >> 1) + (d & 1);
  magnitude = d;
  negative = s & 1;
}

// [sign * magnitude] P from the table of P, 2P, ..., 16P, every entry read.
template <typename C>
Point<C> lookup_signed_ct(const Point<C>* table, u64 magnitude, u64 negative) {
  Point<C> r = Point<C>::identity();
  for (u64 i = 0; i < 16; ++i)
    r = Point<C>::select(r, table[i], ct_eq_u64(i + 1, magnitude));
  using F = typename C::Field;
  return Point<C>(r.x(), F::select(r.y(), -r.y(), negative != 0), r.z());
}

template <typename C>
void multiples16(const Point<C>& p, Point<C>* table) {
  table[0] = p;
  table[1] = p.dbl();
  for (int i = 2; i < 16; ++i)
    table[i] = table[i - 1] + p;
}

// Windows of booth5 that cover a number below 2^bits.
constexpr int booth5_windows(int bits) {
  return bits / 5 + 1;
}

// q = k / d and rem = k mod d in constant time for a public divisor d below
// 2^128: Barrett with mu = floor(2^384 / d), then two masked corrections.
template <std::size_t DL, std::size_t ML>
void ct_divmod(const ScalarLimbs& k,
               const u64 (&d)[DL],
               const u64 (&mu)[ML],
               ScalarLimbs& q,
               ScalarLimbs& rem) {
  u64 prod[4 + ML] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (std::size_t j = 0; j < ML; ++j) {
      const u128 t = u128(k[i]) * mu[j] + prod[i + j] + carry;
      prod[i + j] = u64(t);
      carry = u64(t >> 64);
    }
    prod[i + ML] = carry;
  }
  q = {};
  for (std::size_t i = 6; i < 4 + ML && i - 6 < 4; ++i)
    q[i - 6] = prod[i];
  // rem = k - q d, which fits in four limbs.
  u64 qd[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (std::size_t j = 0; j < DL && i + j < 4; ++j) {
      const u128 t = u128(q[i]) * d[j] + qd[i + j] + carry;
      qd[i + j] = u64(t);
      carry = u64(t >> 64);
    }
    if (i + DL < 4)
      qd[i + DL] += carry;
  }
  u64 borrow = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const u128 t = u128(k[i]) - qd[i] - borrow;
    rem[i] = u64(t);
    borrow = u64(t >> 64) & 1;
  }
  for (int round = 0; round < 2; ++round) {
    u64 t[4];
    borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const u128 diff = u128(rem[i]) - (i < DL ? d[i] : 0) - borrow;
      t[i] = u64(diff);
      borrow = u64(diff >> 64) & 1;
    }
    const u64 take = mask_from(borrow == 0);
    for (std::size_t i = 0; i < 4; ++i)
      rem[i] = (t[i] & take) | (rem[i] & ~take);
    u64 carry = take & 1;
    for (std::size_t i = 0; i < 4; ++i) {
      const u128 sum = u128(q[i]) + carry;
      q[i] = u64(sum);
      carry = u64(sum >> 64);
    }
  }
}

// k = k1 x^2 + k0 with k0 < x^2, both below 2^128.
void split_by_x2(const ScalarLimbs& k, ScalarLimbs& k0, ScalarLimbs& k1) {
  static constexpr u64 kMu[5] = {0xa1a872d6818be409ULL, 0x034eb4b927adc027ULL,
                                 0x63f6e522f6cfee2eULL, 0x7c6becf1e01faaddULL, 0x1ULL};
  static constexpr u64 kD[2] = {0x100000000ULL, 0xac45a4010001a402ULL};
  ct_divmod(k, kD, kMu, k1, k0);
}

// k = d0 + d1 |x| + d2 |x|^2 + d3 |x|^3 with every digit below |x| (k < 2^255 < |x|^4).
void split_by_abs_x(const ScalarLimbs& k, ScalarLimbs digits[4]) {
  static constexpr u64 kMu[6] = {0x70633af1390a2a25ULL, 0xf77cf78a2942e444ULL,
                                 0x92078a5e8573b29cULL, 0x33cfcc0d3e76ec28ULL,
                                 0x381204ca56cd56b5ULL, 0x1ULL};
  static constexpr u64 kD[1] = {kAbsX};
  ScalarLimbs n = k, q;
  for (int i = 0; i < 3; ++i) {
    ct_divmod(n, kD, kMu, q, digits[i]);
    n = q;
  }
  digits[3] = n;
}

// psi(P) = [x] P on G2, so [|x|^i] P = (-psi)^i (P).
G2 minus_psi(const G2& p) {
  return G2(p.x().conjugate() * kPsiX, -(p.y().conjugate() * kPsiY), p.z().conjugate());
}

// Four 64-bit digits along -psi, in signed 5-bit windows: a quarter of the
// doublings of the plain window.
G2 g2_mul_ct_gls(const G2& p, const ScalarLimbs& k) {
  ScalarLimbs d[4];
  split_by_abs_x(k, d);
  G2 t[4][16];
  multiples16(p, t[0]);
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < 16; ++i)
      t[j][i] = minus_psi(t[j - 1][i]);
  G2 acc;
  for (int w = booth5_windows(64) - 1; w >= 0; --w) {
    if (w != booth5_windows(64) - 1)
      acc = acc.dbl_n(5);
    for (int j = 0; j < 4; ++j) {
      u64 mag, neg;
      booth5(d[j], w, mag, neg);
      acc = acc + lookup_signed_ct(t[j], mag, neg);
    }
  }
  for (auto& digit : d)
    secure_zero(digit);
  return acc;
}

G2 g2_mul_wnaf_gls(const G2& p, const ScalarLimbs& k) {
  ScalarLimbs d[4];
  split_by_abs_x(k, d);
  std::array<std::int8_t, 257> digits[4];
  int len = 0;
  for (int j = 0; j < 4; ++j)
    len = std::max(len, wnaf_digits(d[j], 5, digits[j]));
  G2 odd[4][8];
  odd[0][0] = p;
  const G2 two = p.dbl();
  for (int i = 1; i < 8; ++i)
    odd[0][i] = odd[0][i - 1] + two;
  for (int j = 1; j < 4; ++j)
    for (int i = 0; i < 8; ++i)
      odd[j][i] = minus_psi(odd[j - 1][i]);
  G2 acc;
  for (int i = len - 1; i >= 0; --i) {
    acc = acc.dbl();
    for (int j = 0; j < 4; ++j) {
      const int v = digits[j][i];
      if (v > 0)
        acc = acc + odd[j][v / 2];
      if (v < 0)
        acc = acc - odd[j][(-v) / 2];
    }
  }
  return acc;
}

// -phi(P) = [x^2] P on G1.
G1 endo_x2(const G1& p) {
  return G1(p.x() * kBeta, -p.y(), p.z());
}

// k P = k0 P + k1 [x^2] P in signed 5-bit windows: half the doublings of
// the plain window.
G1 g1_mul_ct_glv(const G1& p, const ScalarLimbs& k) {
  ScalarLimbs k0, k1;
  split_by_x2(k, k0, k1);
  G1 t0[16], t1[16];
  multiples16(p, t0);
  for (int i = 0; i < 16; ++i)
    t1[i] = endo_x2(t0[i]);
  G1 acc;
  for (int w = booth5_windows(128) - 1; w >= 0; --w) {
    if (w != booth5_windows(128) - 1)
      acc = acc.dbl_n(5);
    u64 mag, neg;
    booth5(k0, w, mag, neg);
    acc = acc + lookup_signed_ct(t0, mag, neg);
    booth5(k1, w, mag, neg);
    acc = acc + lookup_signed_ct(t1, mag, neg);
  }
  secure_zero(k0);
  secure_zero(k1);
  return acc;
}

G1 g1_mul_wnaf_glv(const G1& p, const ScalarLimbs& k) {
  ScalarLimbs k0, k1;
  split_by_x2(k, k0, k1);
  std::array<std::int8_t, 257> d0, d1;
  const int len = std::max(wnaf_digits(k0, 5, d0), wnaf_digits(k1, 5, d1));
  G1 o0[8], o1[8];
  o0[0] = p;
  const G1 two = p.dbl();
  for (int i = 1; i < 8; ++i)
    o0[i] = o0[i - 1] + two;
  for (int i = 0; i < 8; ++i)
    o1[i] = endo_x2(o0[i]);
  G1 acc;
  for (int i = len - 1; i >= 0; --i) {
    acc = acc.dbl();
    if (d0[i] > 0)
      acc = acc + o0[d0[i] / 2];
    if (d0[i] < 0)
      acc = acc - o0[(-d0[i]) / 2];
    if (d1[i] > 0)
      acc = acc + o1[d1[i] / 2];
    if (d1[i] < 0)
      acc = acc - o1[(-d1[i]) / 2];
  }
  return acc;
}

}  // namespace

template <>
Point<G1Curve> Point<G1Curve>::generator() {
  static const Point g = from_affine(
      Fp::from_hex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1ae"
                   "ffb3af00adb22c6bb"),
      Fp::from_hex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae"
                   "40caa232946c5e7e1"));
  return g;
}

template <>
Point<G2Curve> Point<G2Curve>::generator() {
  static const Point g = from_affine(
      Fp2::from_hex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bb"
                    "efd48056c8c121bdb8",
                    "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d"
                    "57e5ac7d055d042b7e"),
      Fp2::from_hex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca2"
                    "89e193548608b82801",
                    "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1d"
                    "a1aaa9075ff05f79be"));
  return g;
}

// Scott, "A note on group membership tests for G1, G2 and GT on BLS
// pairing-friendly curves": P is in G1 iff phi(P) = -x^2 P.
template <>
bool Point<G1Curve>::is_torsion_free() const {
  const Point phi(x_ * kBeta, y_, z_);
  const Point x2p = mul_by_abs_x().mul_by_abs_x();
  return phi == -x2p;
}

// ... and P is in G2 iff psi(P) = [x] P, with x negative.
template <>
bool Point<G2Curve>::is_torsion_free() const {
  const Point psi(x_.conjugate() * kPsiX, y_.conjugate() * kPsiY, z_.conjugate());
  return psi == -mul_by_abs_x();
}

template <typename C>
Point<C> Point<C>::mul_scalar_ct(const ScalarLimbs& k) const {
  if constexpr (std::is_same_v<C, G1Curve>) {
    return g1_mul_ct_glv(*this, k);
  } else {
    return g2_mul_ct_gls(*this, k);
  }
}

template <typename C>
Point<C> Point<C>::mul_scalar_vartime(const ScalarLimbs& k) const {
  if constexpr (std::is_same_v<C, G1Curve>) {
    return g1_mul_wnaf_glv(*this, k);
  } else {
    return g2_mul_wnaf_gls(*this, k);
  }
}

template <typename C>
Point<C> Point<C>::mul_ct(const ScalarLimbs& k) const {
  // Fixed 4-bit windows over all 256 bits, every table entry read each time.
  Point table[16];
  table[0] = identity();
  for (int i = 1; i < 16; ++i)
    table[i] = table[i - 1] + *this;
  Point acc;
  for (int w = 63; w >= 0; --w) {
    acc = acc.dbl_n(4);
    const u64 digit = (k[w / 16] >> ((w % 16) * 4)) & 15;
    acc = acc + lookup_ct(table, 16, digit);
  }
  return acc;
}

int wnaf_digits(const ScalarLimbs& k, int w, std::array<std::int8_t, 257>& out) {
  // Works on a copy with one spare limb for the carries of negative digits.
  std::array<u64, 5> n{k[0], k[1], k[2], k[3], 0};
  const u64 width = u64(1) << w;
  int len = 0;
  out.fill(0);
  for (int i = 0; i < 257; ++i) {
    if (n[0] & 1) {
      std::int64_t d = std::int64_t(n[0] & (width - 1));
      if (d >= std::int64_t(width / 2))
        d -= std::int64_t(width);
      out[i] = std::int8_t(d);
      // n -= d
      if (d > 0) {
        u64 borrow = u64(d);
        for (auto& limb : n) {
          const u64 prev = limb;
          limb -= borrow;
          borrow = prev < borrow;
          if (!borrow)
            break;
        }
      } else {
        u64 carry = u64(-d);
        for (auto& limb : n) {
          const u64 prev = limb;
          limb += carry;
          carry = limb < prev;
          if (!carry)
            break;
        }
      }
      len = i + 1;
    }
    // n >>= 1
    for (int j = 0; j < 5; ++j)
      n[j] = (n[j] >> 1) | (j < 4 ? n[j + 1] << 63 : 0);
  }
  return len;
}

template <typename C>
Point<C> Point<C>::mul_wnaf(const ScalarLimbs& k) const {
  constexpr int kW = 5;
  std::array<std::int8_t, 257> digits;
  const int len = wnaf_digits(k, kW, digits);
  // Odd multiples P, 3P, ..., 15P.
  Point odd[8];
  odd[0] = *this;
  const Point two = dbl();
  for (int i = 1; i < 8; ++i)
    odd[i] = odd[i - 1] + two;
  Point acc;
  for (int i = len - 1; i >= 0; --i) {
    acc = acc.dbl();
    const int d = digits[i];
    if (d > 0)
      acc = acc + odd[d / 2];
    if (d < 0)
      acc = acc - odd[(-d) / 2];
  }
  return acc;
}

template <typename C>
typename Point<C>::Compressed Point<C>::to_compressed() const {
  Compressed out{};
  if (is_identity()) {
    out[0] = kFlagCompressed | kFlagInfinity;
    return out;
  }
  F ax, ay;
  to_affine(ax, ay);
  C::field_to_bytes(ax, std::span<std::uint8_t, kCompressedSize>(out));
  out[0] |= kFlagCompressed;
  if (ay.is_lexicographically_largest())
    out[0] |= kFlagLargest;
  return out;
}

template <typename C>
std::expected<Point<C>, Error> Point<C>::from_compressed_unchecked(
    std::span<const std::uint8_t, kCompressedSize> in) {
  const std::uint8_t flags = in[0] & 0xe0;
  if (!(flags & kFlagCompressed))
    return std::unexpected(Error{Error::Kind::kInvalidFlags, {}});
  Compressed body;
  std::copy(in.begin(), in.end(), body.begin());
  body[0] &= 0x1f;
  if (flags & kFlagInfinity) {
    // Only the canonical form: no sign flag and every other bit clear.
    const bool all_zero =
        std::all_of(body.begin(), body.end(), [](std::uint8_t b) { return b == 0; });
    if ((flags & kFlagLargest) || !all_zero)
      return std::unexpected(Error{Error::Kind::kInvalidFlags, {}});
    return identity();
  }
  bool canonical = false;
  const F x = C::field_from_bytes(std::span<const std::uint8_t, kCompressedSize>(body), canonical);
  if (!canonical)
    return std::unexpected(Error{Error::Kind::kCoordinateNotCanonical, {}});
  F y;
  if (!C::sqrt(x.square() * x + C::b(), y))
    return std::unexpected(Error{Error::Kind::kNotOnCurve, {}});
  const bool want_largest = (flags & kFlagLargest) != 0;
  if (y.is_lexicographically_largest() != want_largest)
    y = -y;
  return from_affine(x, y);
}

template <typename C>
std::expected<Point<C>, Error> Point<C>::from_compressed(
    std::span<const std::uint8_t, kCompressedSize> in) {
  auto p = from_compressed_unchecked(in);
  if (p && !p->is_torsion_free())
    return std::unexpected(Error{Error::Kind::kNotInSubgroup, {}});
  return p;
}

template class Point<G1Curve>;
template class Point<G2Curve>;

namespace {

// Splits every scalar along the group's endomorphism into digits of `kBits`
// bits each, with the matching images of its point: for G1, k = k0 + k1 x^2
// with [x^2] P = -phi(P); for G2, the four base-|x| digits with
// [|x|^i] P = (-psi)^i (P). The points must lie in the prime-order subgroup.
template <typename C>
struct EndoSplit;

template <>
struct EndoSplit<G1Curve> {
  static constexpr int kParts = 2;
  static constexpr int kBits = 128;
  static void split(const ScalarLimbs& k, ScalarLimbs out[2]) { split_by_x2(k, out[0], out[1]); }
  static G1 next(const G1& p) { return endo_x2(p); }
};

template <>
struct EndoSplit<G2Curve> {
  static constexpr int kParts = 4;
  static constexpr int kBits = 64;
  static void split(const ScalarLimbs& k, ScalarLimbs out[4]) { split_by_abs_x(k, out); }
  static G2 next(const G2& p) { return minus_psi(p); }
};

template <typename C>
Point<C> msm_ct_impl(std::span<const Point<C>> points, std::span<const Scalar> scalars) {
  using Split = EndoSplit<C>;
  constexpr int kParts = Split::kParts;
  const std::size_t n = std::min(points.size(), scalars.size());
  // Interleaved signed 5-bit windows over the split digits: one doubling
  // chain shared by every term, a quarter (G2) or half (G1) of the plain length.
  std::vector<std::array<Point<C>, 16>> tables(n * kParts);
  std::vector<ScalarLimbs> digits(n * kParts);
  for (std::size_t i = 0; i < n; ++i) {
    auto* t = &tables[i * kParts];
    multiples16(points[i], t[0].data());
    for (int part = 1; part < kParts; ++part)
      for (int j = 0; j < 16; ++j)
        t[part][j] = Split::next(t[part - 1][j]);
    ScalarLimbs k = scalars[i].to_limbs();
    Split::split(k, &digits[i * kParts]);
    secure_zero(k);
  }
  constexpr int kWindows = booth5_windows(Split::kBits);
  Point<C> acc;
  for (int w = kWindows - 1; w >= 0; --w) {
    if (w != kWindows - 1)
      acc = acc.dbl_n(5);
    for (std::size_t i = 0; i < n * kParts; ++i) {
      u64 mag, neg;
      booth5(digits[i], w, mag, neg);
      acc = acc + lookup_signed_ct(tables[i].data(), mag, neg);
    }
  }
  for (auto& d : digits)
    secure_zero(d);
  return acc;
}

template <typename C>
Point<C> msm_vartime_impl(std::span<const Point<C>> points, std::span<const Scalar> scalars) {
  using Split = EndoSplit<C>;
  constexpr int kParts = Split::kParts;
  const std::size_t n = std::min(points.size(), scalars.size());
  constexpr int kW = 5;
  std::vector<std::array<Point<C>, 8>> odd(n * kParts);
  std::vector<std::array<std::int8_t, 257>> digits(n * kParts);
  int len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ScalarLimbs parts[kParts];
    Split::split(scalars[i].to_limbs(), parts);
    auto* o = &odd[i * kParts];
    o[0][0] = points[i];
    const Point<C> two = points[i].dbl();
    for (int j = 1; j < 8; ++j)
      o[0][j] = o[0][j - 1] + two;
    for (int part = 1; part < kParts; ++part)
      for (int j = 0; j < 8; ++j)
        o[part][j] = Split::next(o[part - 1][j]);
    for (int part = 0; part < kParts; ++part)
      len = std::max(len, wnaf_digits(parts[part], kW, digits[i * kParts + part]));
  }
  Point<C> acc;
  for (int b = len - 1; b >= 0; --b) {
    acc = acc.dbl();
    for (std::size_t i = 0; i < n * kParts; ++i) {
      const int d = digits[i][b];
      if (d > 0)
        acc = acc + odd[i][d / 2];
      if (d < 0)
        acc = acc - odd[i][(-d) / 2];
    }
  }
  return acc;
}

}  // namespace

template <typename C>
FixedBase<C>::FixedBase(const Point<C>& p) : point_(p) {
  using Split = EndoSplit<C>;
  using F = typename C::Field;
  if (p.is_identity())
    return;
  constexpr int kWindows = booth5_windows(Split::kBits);
  constexpr int kStoredParts = std::is_same_v<C, G1Curve> ? 1 : Split::kParts;
  std::vector<Point<C>> first(std::size_t(kWindows) * 16);
  Point<C> base = p;
  for (int w = 0; w < kWindows; ++w) {
    multiples16(base, &first[std::size_t(w) * 16]);
    base = first[std::size_t(w) * 16 + 15].dbl();
  }
  // Affine form with one inversion (Montgomery's trick).
  const std::size_t n = first.size();
  std::vector<F> prefix(n);
  F acc = F::one();
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i] = acc;
    acc = acc * first[i].z();
  }
  F inv = acc.invert();
  rows_.resize(std::size_t(kWindows) * kStoredParts);
  for (std::size_t i = n; i-- > 0;) {
    const F zi = inv * prefix[i];
    inv = inv * first[i].z();
    rows_[i / 16][i % 16] = Entry{first[i].x() * zi, first[i].y() * zi};
  }
  // -psi keeps a point affine.
  if constexpr (kStoredParts > 1) {
    for (std::size_t i = kWindows; i < rows_.size(); ++i)
      for (int j = 0; j < 16; ++j) {
        const Entry& e = rows_[i - kWindows][j];
        rows_[i][j] = Entry{e.x.conjugate() * kPsiX, -(e.y.conjugate() * kPsiY)};
      }
  }
}

namespace {

// [sign * magnitude] of the row's point as an affine pair, every entry read;
// magnitude 0 gives the first entry, which the caller must then ignore.
template <typename C>
typename FixedBase<C>::Entry lookup_entry_ct(const typename FixedBase<C>::Entry* row,
                                             u64 magnitude,
                                             u64 negative) {
  using F = typename C::Field;
  F x = row[0].x, y = row[0].y;
  for (u64 i = 1; i < 16; ++i) {
    const bool hit = ct_eq_u64(i + 1, magnitude);
    x = F::select(x, row[i].x, hit);
    y = F::select(y, row[i].y, hit);
  }
  return {x, F::select(y, -y, negative != 0)};
}

}  // namespace

template <typename C>
Point<C> FixedBase<C>::operator*(const Scalar& k) const {
  using Split = EndoSplit<C>;
  constexpr int kWindows = booth5_windows(Split::kBits);
  if (rows_.empty())
    return Point<C>::identity();
  ScalarLimbs limbs = k.to_limbs();
  ScalarLimbs digits[Split::kParts];
  Split::split(limbs, digits);
  secure_zero(limbs);
  Point<C> acc;
  for (int part = 0; part < Split::kParts; ++part) {
    for (int w = 0; w < kWindows; ++w) {
      u64 mag, neg;
      booth5(digits[part], w, mag, neg);
      Entry e;
      if constexpr (std::is_same_v<C, G1Curve>) {
        e = lookup_entry_ct<C>(rows_[w].data(), mag, neg);
        // -phi on an affine point.
        if (part == 1)
          e = Entry{e.x * kBeta, -e.y};
      } else {
        e = lookup_entry_ct<C>(rows_[std::size_t(part) * kWindows + w].data(), mag, neg);
      }
      acc = Point<C>::select(acc.add_affine(e.x, e.y), acc, ct_eq_u64(mag, 0));
    }
  }
  for (auto& d : digits)
    secure_zero(d);
  return acc;
}

template class FixedBase<G1Curve>;
template class FixedBase<G2Curve>;

}  // namespace internal

G1 msm(std::span<const G1> points, std::span<const Scalar> scalars) {
  return internal::msm_ct_impl(points, scalars);
}
G2 msm(std::span<const G2> points, std::span<const Scalar> scalars) {
  return internal::msm_ct_impl(points, scalars);
}
G1 msm_vartime(std::span<const G1> points, std::span<const Scalar> scalars) {
  return internal::msm_vartime_impl(points, scalars);
}
G2 msm_vartime(std::span<const G2> points, std::span<const Scalar> scalars) {
  return internal::msm_vartime_impl(points, scalars);
}

}  // namespace tolvenmark::crypto::bls12_381
