// RFC 9380 hashing for BLS12-381 G1. The isogeny coefficients were derived
// from the curve (Velu's formulas on the 11-torsion kernel of E', composed
// with the isomorphism onto y^2 = x^3 + 4) and checked against the RFC's
// test vectors.
#include "crypto/bls12_381/hash_to_curve.h"

// OpenSSL 3.0 marks its low-level SHA-2 functions deprecated but keeps them
// for the whole series.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

namespace tolvenmark::crypto::bls12_381 {
namespace {

using internal::Fp;
using internal::FpParams;

// One streaming SHA-256 over OpenSSL's plain state: an EVP context would
// allocate, and fetch the digest again at every restart.
class Sha256 {
 public:
  Sha256() { SHA256_Init(&ctx_); }
  // The running state depends on the hashed message, so it is wiped here; OPENSSL_cleanse is used
  // because a plain memset before destruction could be dropped as a dead store.
  ~Sha256() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t len) { SHA256_Update(&ctx_, data, len); }
  // Writes 32 bytes to out and restarts the state at once, so the same object can take the next
  // message. expand_message_xmd relies on this when it runs all its digests through one instance.
  void final(std::uint8_t* out) {
    SHA256_Final(out, &ctx_);
    SHA256_Init(&ctx_);
  }

 private:
  SHA256_CTX ctx_;
};

constexpr std::size_t kBlock = 64;  // SHA-256 input block
constexpr std::size_t kOut = 32;    // SHA-256 output

// E': y^2 = x^3 + A' x + B', 11-isogenous to E; Z = 11 for the SWU map.
constexpr Fp kIsoA = Fp::from_hex(
    "00144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d58"
    "4c1d");
constexpr Fp kIsoB = Fp::from_hex(
    "12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef55a23215a316ceaa5d1cc48e98e17"
    "2be0");
// Z has to be a non-square: then, for nonzero u / v, exactly one of u / v and Z u / v is a square,
// which is what sqrt_ratio and sswu build on.
constexpr Fp kZ = Fp::from_u64(11);

// The isogeny E' -> E: x = x_num / x_den, y = y' y_num / y_den (low degree first).
constexpr Fp kXNum[] = {
    Fp::from_hex("11a05f2b1e833340b809101dd99815856b303e88a2d7005ff2627b56cdb4e2c85610c2d5f2e62d6e"
                 "aeac1662734649b7"),
    Fp::from_hex("17294ed3e943ab2f0588bab22147a81c7c17e75b2f6a8417f565e33c70d1e86b4838f2a6f318c356"
                 "e834eef1b3cb83bb"),
    Fp::from_hex("0d54005db97678ec1d1048c5d10a9a1bce032473295983e56878e501ec68e25c958c3e3d2a09729f"
                 "e0179f9dac9edcb0"),
    Fp::from_hex("1778e7166fcc6db74e0609d307e55412d7f5e4656a8dbf25f1b33289f1b330835336e25ce3107193"
                 "c5b388641d9b6861"),
    Fp::from_hex("0e99726a3199f4436642b4b3e4118e5499db995a1257fb3f086eeb65982fac18985a286f301e77c4"
                 "51154ce9ac8895d9"),
    Fp::from_hex("1630c3250d7313ff01d1201bf7a74ab5db3cb17dd952799b9ed3ab9097e68f90a0870d2dcae73d19"
                 "cd13c1c66f652983"),
    Fp::from_hex("0d6ed6553fe44d296a3726c38ae652bfb11586264f0f8ce19008e218f9c86b2a8da25128c1052eca"
                 "ddd7f225a139ed84"),
    Fp::from_hex("17b81e7701abdbe2e8743884d1117e53356de5ab275b4db1a682c62ef0f2753339b7c8f8c8f475af"
                 "9ccb5618e3f0c88e"),
    Fp::from_hex("080d3cf1f9a78fc47b90b33563be990dc43b756ce79f5574a2c596c928c5d1de4fa295f296b74e95"
                 "6d71986a8497e317"),
    Fp::from_hex("169b1f8e1bcfa7c42e0c37515d138f22dd2ecb803a0c5c99676314baf4bb1b7fa3190b2edc032779"
                 "7f241067be390c9e"),
    Fp::from_hex("10321da079ce07e272d8ec09d2565b0dfa7dccdde6787f96d50af36003b14866f69b771f8c285dec"
                 "ca67df3f1605fb7b"),
    Fp::from_hex("06e08c248e260e70bd1e962381edee3d31d79d7e22c837bc23c0bf1bc24c6b68c24b1b80b64d391f"
                 "a9c8ba2e8ba2d229"),
};
// Degree 10 against the numerator's 11. That gap of one is why iso_map multiplies the homogenised
// x denominator by one extra Z.
constexpr Fp kXDen[] = {
    Fp::from_hex("08ca8d548cff19ae18b2e62f4bd3fa6f01d5ef4ba35b48ba9c9588617fc8ac62b558d681be343df8"
                 "993cf9fa40d21b1c"),
    Fp::from_hex("12561a5deb559c4348b4711298e536367041e8ca0cf0800c0126c2588c48bf5713daa8846cb026e9"
                 "e5c8276ec82b3bff"),
    Fp::from_hex("0b2962fe57a3225e8137e629bff2991f6f89416f5a718cd1fca64e00b11aceacd6a3d0967c94fedc"
                 "fcc239ba5cb83e19"),
    Fp::from_hex("03425581a58ae2fec83aafef7c40eb545b08243f16b1655154cca8abc28d6fd04976d5243eecf5c4"
                 "130de8938dc62cd8"),
    Fp::from_hex("13a8e162022914a80a6f1d5f43e7a07dffdfc759a12062bb8d6b44e833b306da9bd29ba81f35781d"
                 "539d395b3532a21e"),
    Fp::from_hex("0e7355f8e4e667b955390f7f0506c6e9395735e9ce9cad4d0a43bcef24b8982f7400d24bc4228f11"
                 "c02df9a29f6304a5"),
    Fp::from_hex("0772caacf16936190f3e0c63e0596721570f5799af53a1894e2e073062aede9cea73b3538f0de06c"
                 "ec2574496ee84a3a"),
    Fp::from_hex("14a7ac2a9d64a8b230b3f5b074cf01996e7f63c21bca68a81996e1cdf9822c580fa5b9489d11e2d3"
                 "11f7d99bbdcc5a5e"),
    Fp::from_hex("0a10ecf6ada54f825e920b3dafc7a3cce07f8d1d7161366b74100da67f39883503826692abba4370"
                 "4776ec3a79a1d641"),
    Fp::from_hex("095fc13ab9e92ad4476d6e3eb3a56680f682b4ee96f7d03776df533978f31c1593174e4b4b786500"
                 "2d6384d168ecdd0a"),
    Fp::from_hex("00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "0000000000000001"),
};
// Sixteen coefficients, degree 15, the same as the y denominator, so the powers of Z cancel in
// their quotient. This is also the longest table that the 16 entries of z_pow can serve.
constexpr Fp kYNum[] = {
    Fp::from_hex("090d97c81ba24ee0259d1f094980dcfa11ad138e48a869522b52af6c956543d3cd0c7aee9b3ba3c2"
                 "be9845719707bb33"),
    Fp::from_hex("134996a104ee5811d51036d776fb46831223e96c254f383d0f906343eb67ad34d6c56711962fa8bf"
                 "e097e75a2e41c696"),
    Fp::from_hex("00cc786baa966e66f4a384c86a3b49942552e2d658a31ce2c344be4b91400da7d26d521628b00523"
                 "b8dfe240c72de1f6"),
    Fp::from_hex("01f86376e8981c217898751ad8746757d42aa7b90eeb791c09e4a3ec03251cf9de405aba9ec61dec"
                 "a6355c77b0e5f4cb"),
    Fp::from_hex("08cc03fdefe0ff135caf4fe2a21529c4195536fbe3ce50b879833fd221351adc2ee7f8dc099040a8"
                 "41b6daecf2e8fedb"),
    Fp::from_hex("16603fca40634b6a2211e11db8f0a6a074a7d0d4afadb7bd76505c3d3ad5544e203f6326c95a8072"
                 "99b23ab13633a5f0"),
    Fp::from_hex("04ab0b9bcfac1bbcb2c977d027796b3ce75bb8ca2be184cb5231413c4d634f3747a87ac2460f415e"
                 "c961f8855fe9d6f2"),
    Fp::from_hex("0987c8d5333ab86fde9926bd2ca6c674170a05bfe3bdd81ffd038da6c26c842642f64550fedfe935"
                 "a15e4ca31870fb29"),
    Fp::from_hex("09fc4018bd96684be88c9e221e4da1bb8f3abd16679dc26c1e8b6e6a1f20cabe69d65201c78607a3"
                 "60370e577bdba587"),
    Fp::from_hex("0e1bba7a1186bdb5223abde7ada14a23c42a0ca7915af6fe06985e7ed1e4d43b9b3f7055dd4eba6f"
                 "2bafaaebca731c30"),
    Fp::from_hex("19713e47937cd1be0dfd0b8f1d43fb93cd2fcbcb6caf493fd1183e416389e61031bf3a5cce3fbafc"
                 "e813711ad011c132"),
    Fp::from_hex("18b46a908f36f6deb918c143fed2edcc523559b8aaf0c2462e6bfe7f911f643249d9cdf41b44d606"
                 "ce07c8a4d0074d8e"),
    Fp::from_hex("0b182cac101b9399d155096004f53f447aa7b12a3426b08ec02710e807b4633f06c851c1919211f2"
                 "0d4c04f00b971ef8"),
    Fp::from_hex("0245a394ad1eca9b72fc00ae7be315dc757b3b080d4c158013e6632d3c40659cc6cf90ad1c232a64"
                 "42d9d3f5db980133"),
    Fp::from_hex("05c129645e44cf1102a159f748c4a3fc5e673d81d7e86568d9ab0f5d396a7ce46ba1049b6579afb7"
                 "866b1e715475224b"),
    Fp::from_hex("15e6be4e990f03ce4ea50b3b42df2eb5cb181d8f84965a3957add4fa95af01b2b665027efec01c77"
                 "04b456be69c8b604"),
};
constexpr Fp kYDen[] = {
    Fp::from_hex("16112c4c3a9c98b252181140fad0eae9601a6de578980be6eec3232b5be72e7a07f3688ef60c206d"
                 "01479253b03663c1"),
    Fp::from_hex("1962d75c2381201e1a0cbd6c43c348b885c84ff731c4d59ca4a10356f453e01f78a4260763529e35"
                 "32f6102c2e49a03d"),
    Fp::from_hex("058df3306640da276faaae7d6e8eb15778c4855551ae7f310c35a5dd279cd2eca6757cd636f96f89"
                 "1e2538b53dbf67f2"),
    Fp::from_hex("16b7d288798e5395f20d23bf89edb4d1d115c5dbddbcd30e123da489e726af41727364f2c28297ad"
                 "a8d26d98445f5416"),
    Fp::from_hex("0be0e079545f43e4b00cc912f8228ddcc6d19c9f0f69bbb0542eda0fc9dec916a20b15dc0fd2eded"
                 "da39142311a5001d"),
    Fp::from_hex("08d9e5297186db2d9fb266eaac783182b70152c65550d881c5ecd87b6f0f5a6449f38db9dfa9cce2"
                 "02c6477faaf9b7ac"),
    Fp::from_hex("166007c08a99db2fc3ba8734ace9824b5eecfdfa8d0cf8ef5dd365bc400a0051d5fa9c01a58b1fb9"
                 "3d1a1399126a775c"),
    Fp::from_hex("16a3ef08be3ea7ea03bcddfabba6ff6ee5a4375efa1f4fd7feb34fd206357132b920f5b00801dee4"
                 "60ee415a15812ed9"),
    Fp::from_hex("1866c8ed336c61231a1be54fd1d74cc4f9fb0ce4c6af5920abc5750c4bf39b4852cfe2f7bb924883"
                 "6b233d9d55535d4a"),
    Fp::from_hex("167a55cda70a6e1cea820597d94a84903216f763e13d87bb5308592e7ea7d4fbc7385ea3d529b35e"
                 "346ef48bb8913f55"),
    Fp::from_hex("04d2f259eea405bd48f010a01ad2911d9c6dd039bb61a6290e591b36e636a5c871a5c29f4f830604"
                 "00f8b49cba8f6aa8"),
    Fp::from_hex("0accbb67481d033ff5852c1e48c50c477f94ff8aefce42d28c0f9a88cea7913516f968986f7ebbea"
                 "9684b529e2561092"),
    Fp::from_hex("0ad6b9514c767fe3c3613144b45f1496543346d98adf02267d5ceef9a00d9b8693000763e3b90ac1"
                 "1e99b138573345cc"),
    Fp::from_hex("02660400eb2e4f3b628bdd0d53cd76f2bf565b94e72927c1cb748df27942480e420517bd8714cc80"
                 "d1fadc1326ed06f7"),
    Fp::from_hex("0e0fa1d816ddc03e6b24255e0d7819c171c40f65e273b853324efcd6356caa205ca2f570f1349780"
                 "4415473a1d634b8f"),
    Fp::from_hex("00000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "0000000000000001"),
};

// A 64-byte big-endian integer mod p: hi * 2^384 + lo.
Fp fp_from_be64(const std::uint8_t* in) {
  std::array<std::uint8_t, 48> lo_bytes;
  // Zero-filled because only the last 16 bytes are written below; the high part is therefore an
  // integer below 2^128.
  std::array<std::uint8_t, 48> hi_bytes{};
  std::copy(in + 16, in + 64, lo_bytes.begin());
  std::copy(in, in + 16, hi_bytes.begin() + 32);
  // Montgomery product with R^2 (reduced, on the left) takes an unreduced value below 2^384
  // to its Montgomery form.
  const Fp r2 = Fp::from_raw(FpParams::kR2);
  // The low 48 bytes can encode a value at or above p. With the left factor below p and the right
  // one below 2^384, the Montgomery result is below 2p, so the single final subtraction still
  // reduces it fully. Two unreduced factors would break that bound.
  const Fp lo = r2 * Fp::from_raw(Fp::limbs_from_be(lo_bytes));
  const Fp hi = r2 * Fp::from_raw(Fp::limbs_from_be(hi_bytes));
  // kR read as a plain integer is 2^384 mod p, so from_canonical gives the Montgomery form of the
  // weight that the high part carries.
  static constexpr Fp k2to384 = Fp::from_canonical(FpParams::kR);
  return hi * k2to384 + lo;
}

}  // namespace

// Stretches msg and the domain tag dst into len bytes: a first digest b0 binds all the inputs,
// then a chain of digests b1, b2, ... supplies the output 32 bytes at a time. An empty msg is
// fine; a zero len is an error.
std::expected<std::vector<std::uint8_t>, Error> expand_message_xmd(
    std::span<const std::uint8_t> msg,
    std::span<const std::uint8_t> dst,
    std::size_t len) {
  // Rounds up to whole digests: len 128 gives 4 and len 48 gives (48 + 31) / 32 = 2. The block
  // index is hashed as one byte, hence the limit of 255 blocks, or 8160 bytes.
  const std::size_t ell = (len + kOut - 1) / kOut;
  if (len == 0 || ell > 255)
    return std::unexpected(Error{Error::Kind::kInvalidLength, {}});
  // Declared outside the branch because dst may become a view of it and is still read in the last
  // round of the loop.
  std::array<std::uint8_t, kOut> long_dst;
  // The tag's length is hashed as a single byte, so a longer tag is replaced by its own digest,
  // after which dst_len is 32.
  if (dst.size() > 255) {
    static constexpr std::string_view kPrefix = "H2C-OVERSIZE-DST-";
    Sha256 h;
    h.update(kPrefix.data(), kPrefix.size());
    h.update(dst.data(), dst.size());
    h.final(long_dst.data());
    dst = long_dst;
  }
  // Taken after the possible replacement, so it describes the tag that is really hashed and the
  // cast loses nothing.
  const std::uint8_t dst_len = std::uint8_t(dst.size());
  const std::uint8_t zero_pad[kBlock] = {};
  // Big-endian: len 128 becomes 0x00, 0x80.
  const std::uint8_t len_bytes[2] = {std::uint8_t(len >> 8), std::uint8_t(len)};

  std::array<std::uint8_t, kOut> b0;
  Sha256 c;
  // A full block of zeros comes first, so the message starts on a fresh compression block.
  c.update(zero_pad, kBlock);
  c.update(msg.data(), msg.size());
  c.update(len_bytes, 2);
  // This byte sits just before the tag, where the later digests put their index. Those indices
  // start at 1, so zero is left for b0.
  const std::uint8_t zero = 0;
  c.update(&zero, 1);
  c.update(dst.data(), dst.size());
  c.update(&dst_len, 1);
  c.final(b0.data());

  std::vector<std::uint8_t> out;
  out.reserve(ell * kOut);
  // Holds the previous digest between rounds, so it must live outside the loop.
  std::array<std::uint8_t, kOut> bi{};
  for (std::size_t i = 1; i <= ell; ++i) {
    std::array<std::uint8_t, kOut> in;
    // The first round hashes b0 itself; each later one hashes b0 xor the previous digest, which
    // chains the blocks while b0 still enters every one.
    for (std::size_t j = 0; j < kOut; ++j)
      in[j] = b0[j] ^ (i == 1 ? 0 : bi[j]);
    const std::uint8_t idx = std::uint8_t(i);
    c.update(in.data(), kOut);
    c.update(&idx, 1);
    c.update(dst.data(), dst.size());
    c.update(&dst_len, 1);
    c.final(bi.data());
    out.insert(out.end(), bi.begin(), bi.end());
  }
  // Cuts the surplus of the last digest: for len 48, two digests give 64 bytes and the last 16 are
  // dropped.
  out.resize(len);
  // With the tag, b0 is enough to recompute the whole output, so it is not left on the stack.
  OPENSSL_cleanse(b0.data(), b0.size());
  return out;
}

namespace internal {

// Derives two field elements from one 128-byte expansion, one from each half. Reducing 512 bits
// modulo a 381-bit prime keeps the bias of each element negligible.
void hash_to_field_fp(std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t> dst,
                      Fp& u0,
                      Fp& u1) {
  // L = ceil((381 + 128) / 8) = 64 bytes per element.
  const auto bytes = expand_message_xmd(msg, dst, 128);
  // The result is read without a check because a length of 128 needs 4 blocks and so cannot hit
  // the length error.
  u0 = fp_from_be64(bytes->data());
  u1 = fp_from_be64(bytes->data() + 64);
}

// sqrt_ratio for p = 3 mod 4 (RFC 9380, F.2.1.2): y = sqrt(u / v) when that is
// a square, else sqrt(Z u / v); one exponentiation and no inversion.
bool sqrt_ratio(const Fp& u, const Fp& v, Fp& y) {
  static constexpr std::array<internal::u64, 6> kC1 = internal::limbs_from_hex<6>(
      "0680447a8e5ff9a692c6e9ed90d2eb35d91dd2e13ce144afd9cc34a83dac3d8907aaffffac54ffffee7fbfffffff"
      "eaaa");  // (p - 3) / 4
  // Computed on the first call and then kept, since fp_sqrt is not constexpr. The root exists: for
  // p = 3 mod 4, -1 is a non-square, and so is Z, which makes -Z a square.
  static const Fp kC2 = [] {
    Fp c;
    internal::fp_sqrt(-kZ, c);
    return c;
  }();
  const Fp tv2 = u * v;
  // This gives y1^2 v = u when u / v is a square and -u otherwise. In a toy field with p = 7, Z =
  // 3, u = 3, v = 1, the exponent is 1 and y1 = 3 * 3 = 2; then y1^2 = 4 = -u. With sqrt(-Z) = 2,
  // y = 4 and y^2 = 2 = Z u / v.
  const Fp y1 = (v.square() * tv2).pow(kC1) * tv2;
  const bool is_qr = y1.square() * v == u;
  // Both candidates are computed and one is picked by mask, so the choice adds no branch. For u =
  // 0 the result is y = 0 and true.
  y = Fp::select(y1 * kC2, y1, is_qr);
  return is_qr;
}

namespace {

// A point of E' in projective coordinates (X : Y : Z).
struct IsoPoint {
  // Stands for the affine point (x / z, y / z); z = 0 is the identity.
  Fp x, y, z;
};

// Simplified SWU onto E' (RFC 9380, F.2) with x kept as the fraction
// x_num / tv4 and no inversion: (x_num : y tv4 : tv4).
IsoPoint sswu(const Fp& u) {
  const Fp tv1 = kZ * u.square();
  Fp tv2 = tv1.square() + tv1;
  // The first candidate is x1 = tv3 / tv4, that is (-B / A)(1 + 1 / tv2) written as one fraction.
  const Fp tv3 = kIsoB * (tv2 + Fp::one());
  // tv2 is zero for u = 0, among others, and would make the denominator vanish. Using Z in place
  // of -tv2 then gives x1 = B / (Z A), so tv4 is nonzero for every u.
  const Fp tv4 = kIsoA * Fp::select(kZ, -tv2, !tv2.is_zero());
  const Fp tv6 = tv4.square();
  // tv2 is reused here: it now holds the numerator of x1^3 + A' x1 + B' over tv4^3, so the earlier
  // value must no longer be needed.
  tv2 = (tv3.square() + kIsoA * tv6) * tv3 + kIsoB * tv6 * tv4;
  Fp y1;
  const bool gx1_square = sqrt_ratio(tv2, tv6 * tv4, y1);
  // If x1 gives no square, x2 = Z u^2 x1 does, because its right-hand side is Z^3 u^6 times that
  // of x1. The denominator stays tv4, so only the numerator changes.
  const Fp x_num = Fp::select(tv1 * tv3, tv3, gx1_square);
  // In the second case y1 is the root of Z g(x1), where g is the curve's right-hand side, and
  // multiplying it by Z u^3 gives the root of g(x2).
  Fp y = Fp::select(tv1 * u * y1, y1, gx1_square);
  // Fixes which of the two roots is taken: y gets the parity of u. As p is odd, negating a nonzero
  // y flips its parity. Parity is read from the canonical value, not from the Montgomery limbs.
  y = Fp::select(-y, y, u.is_odd() == y.is_odd());
  return {x_num, y * tv4, tv4};
}

// Renes-Costello-Batina complete addition for a short Weierstrass curve with
// a != 0 (their Algorithm 1), on E'.
IsoPoint iso_add(const IsoPoint& p, const IsoPoint& q) {
  static constexpr Fp kB3 = kIsoB + kIsoB + kIsoB;
  Fp t0 = p.x * q.x, t1 = p.y * q.y, t2 = p.z * q.z;
  // One product instead of two: subtracting t0 + t1 leaves X1 Y2 + X2 Y1 in t3. The same trick
  // leaves the X, Z cross terms in t4 and the Y, Z ones in t5.
  Fp t3 = (p.x + p.y) * (q.x + q.y);
  Fp t4 = t0 + t1;
  t3 = t3 - t4;
  t4 = (p.x + p.z) * (q.x + q.z);
  Fp t5 = t0 + t2;
  t4 = t4 - t5;
  t5 = (p.y + p.z) * (q.y + q.z);
  Fp x3 = t1 + t2;
  t5 = t5 - x3;
  Fp z3 = kIsoA * t4;
  x3 = kB3 * t2;
  z3 = x3 + z3;
  x3 = t1 - z3;
  z3 = t1 + z3;
  // Must come before x3 and z3 are overwritten below: at this point they hold Y1 Y2 minus and plus
  // the same sum, A' t4 + 3 B' Z1 Z2.
  Fp y3 = x3 * z3;
  // From here t1 is rebuilt as 3 X1 X2 + A' Z1 Z2; its old value Y1 Y2 has had its last use.
  t1 = t0 + t0;
  t1 = t1 + t0;
  t2 = kIsoA * t2;
  t4 = kB3 * t4;
  t1 = t1 + t2;
  t2 = t0 - t2;
  t2 = kIsoA * t2;
  t4 = t4 + t2;
  t0 = t1 * t4;
  y3 = y3 + t0;
  t0 = t5 * t4;
  x3 = t3 * x3;
  x3 = x3 - t0;
  t0 = t3 * t1;
  z3 = t5 * z3;
  z3 = z3 + t0;
  return {x3, y3, z3};
}

// sum c_i X^i Z^(N-1-i), by Horner's rule with the powers of Z at hand.
template <std::size_t N>
Fp horner_homogeneous(const Fp (&c)[N], const Fp& x, const Fp (&z_pow)[16]) {
  // The leading term carries Z^0, so it needs no factor. For N = 3 the loop forms c2 x + c1 z,
  // then c2 x^2 + c1 x z + c0 z^2. N may be at most 16, the size of z_pow.
  Fp acc = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;)
    acc = acc * x + c[i] * z_pow[N - 1 - i];
  return acc;
}

// The 11-isogeny E' -> E on projective coordinates: with x = X / Z,
// x_E = XN / (XD Z) and y_E = (Y / Z) YN / YD for the homogenised numerators
// and denominators; the points of its kernel map to the identity.
G1 iso_map(const IsoPoint& p) {
  Fp z_pow[16];
  z_pow[0] = Fp::one();
  z_pow[1] = p.z;
  for (int i = 2; i < 16; ++i)
    z_pow[i] = z_pow[i - 1] * p.z;
  const Fp xn = horner_homogeneous(kXNum, p.x, z_pow);
  const Fp xd = horner_homogeneous(kXDen, p.x, z_pow);
  const Fp yn = horner_homogeneous(kYNum, p.x, z_pow);
  const Fp yd = horner_homogeneous(kYDen, p.x, z_pow);
  // Each of these is the denominator of one coordinate, s for y and xdz for x. Their product
  // serves as the common Z, so each numerator is multiplied by the other one's denominator and no
  // inversion is needed.
  const Fp s = yd * p.z, xdz = xd * p.z;
  const Fp z = xdz * s;
  // If p.z is zero, both denominators vanish and all three products are zero, which represents no
  // projective point; the select puts the identity in its place.
  return G1::select(G1(xn * s, p.y * yn * xdz, z), G1::identity(), z.is_zero());
}

}  // namespace

// Gives a point on the curve that need not lie in the prime-order subgroup; clear_cofactor_g1 has
// to follow where that matters.
G1 map_to_curve_g1(const Fp& u) {
  return iso_map(sswu(u));
}

// The curve parameter x is negative, -0xd201000000010000, so 1 - x is positive and fits one 64-bit
// word. This short multiple takes a curve point into the prime-order subgroup.
G1 clear_cofactor_g1(const G1& p) {
  // h_eff = 1 - x.
  return p.mul_u64(0xd201000000010001ULL);
}

}  // namespace internal

// Hashes to two field elements, maps both to E', adds them there and clears the cofactor last,
// once for the sum.
G1 hash_to_g1(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst) {
  Fp u0, u1;
  internal::hash_to_field_fp(msg, dst, u0, u1);
  // The isogeny is a homomorphism: the two images are summed on E' and mapped once.
  return internal::clear_cofactor_g1(
      internal::iso_map(internal::iso_add(internal::sswu(u0), internal::sswu(u1))));
}

Scalar hash_to_scalar(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst) {
  // 48 bytes are 384 bits, 129 more than the 255-bit group order, which keeps the bias of the
  // reduction negligible. They need only 2 blocks, so the expansion cannot report a length error
  // and is read unchecked.
  const auto bytes = expand_message_xmd(msg, dst, 48);
  return Scalar::from_be_bytes_reduced(*bytes);
}

}  // namespace tolvenmark::crypto::bls12_381
