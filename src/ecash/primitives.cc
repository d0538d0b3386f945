// Binary forms of group values, hashing to scalars, challenges and pairings.
#include "ecash/primitives.h"

#include <algorithm>

#include "crypto/bls12_381/hash_to_curve.h"
#include "crypto/sha2.h"

namespace tolvenmark::ecash {

using common::CodecError;
using common::CodecReader;
using common::CodecResult;
using common::CodecWriter;

// Moves curve points and scalars through the binary codec and does the shared arithmetic of the
// proofs. Writers frame a value with its byte length, list writers put a count in front, and the
// readers take that framing back and turn refused encodings into codec errors. For a proof, the
// message parts run through one SHA-256 into a challenge scalar, and the responses are computed
// from it, so the challenge must be complete before produce_responses runs.
void write_g1(CodecWriter& w, const G1& p) {
  w.write_bytes(p.to_compressed());
}

void write_g2(CodecWriter& w, const G2& p) {
  w.write_bytes(p.to_compressed());
}

void write_scalar(CodecWriter& w, const Scalar& s) {
  auto bytes = s.to_bytes();
  w.write_bytes(bytes);
  // The scalar may be secret, so the local byte copy is cleared once the writer has been given it.
  common::secure_wipe(bytes.data(), bytes.size());
}

// Two points give the count 2, then 48 and its 48 bytes, twice: the count does not replace the
// per-point lengths.
void write_g1_list(CodecWriter& w, std::span<const G1> ps) {
  w.write_length(ps.size());
  for (const G1& p : ps)
    write_g1(w, p);
}

void write_g2_list(CodecWriter& w, std::span<const G2> ps) {
  w.write_length(ps.size());
  for (const G2& p : ps)
    write_g2(w, p);
}

void write_scalar_list(CodecWriter& w, std::span<const Scalar> ss) {
  w.write_length(ss.size());
  for (const Scalar& s : ss)
    write_scalar(w, s);
}

namespace {

template <typename P>
CodecResult<P> read_point(CodecReader& r) {
  auto bytes = r.read_bytes_of_length(P::kCompressedSize);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  // The right length alone is not enough: from_compressed can still refuse the bytes, which is
  // reported as kBadGroupElement.
  auto p = P::from_compressed(
      std::span<const std::uint8_t, P::kCompressedSize>(bytes->data(), P::kCompressedSize));
  if (!p)
    return std::unexpected(CodecError::custom(kBadGroupElement));
  return *p;
}

}  // namespace

CodecResult<G1> read_g1(CodecReader& r) {
  return read_point<G1>(r);
}

CodecResult<G2> read_g2(CodecReader& r) {
  return read_point<G2>(r);
}

CodecResult<Scalar> read_scalar(CodecReader& r) {
  auto bytes = r.read_bytes_of_length(32);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  auto s = Scalar::from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  if (!s)
    return std::unexpected(CodecError::custom(kBadScalar));
  return *s;
}

CodecResult<std::uint32_t> read_u32_field(CodecReader& r) {
  return r.read_u32();
}

Scalar hash_to_scalar(common::ByteSpan message) {
  return crypto::bls12_381::hash_to_scalar(message, common::as_bytes(kHashToScalarDst));
}

Scalar ChallengeHasher::finalize() {
  const auto digest = sha_.finalize();
  return challenge_from_digest(digest);
}

Scalar challenge_from_digest(std::span<const std::uint8_t, 32> digest) {
  std::array<std::uint8_t, 64> wide{};
  // Filling from index 32 makes the little-endian value digest · 2^256: digest byte 0 has weight
  // 2^256, not 1. Moving the offset would change the resulting challenges.
  std::copy(digest.begin(), digest.end(), wide.begin() + 32);
  return Scalar::from_bytes_wide(wide);
}

Scalar compute_challenge(std::span<const common::ByteSpan> parts) {
  ChallengeHasher h;
  // Parts are hashed back to back without separators, so their order counts but their boundaries
  // do not: "ab", "c" hashes like "a", "bc".
  for (const auto& part : parts)
    h.update(part);
  return h.finalize();
}

Scalar compute_challenge(std::initializer_list<common::ByteSpan> parts) {
  return compute_challenge(std::span<const common::ByteSpan>(parts.begin(), parts.size()));
}

std::vector<Scalar> produce_responses(std::span<const Scalar> replacements,
                                      const Scalar& challenge,
                                      std::span<const Scalar> secrets) {
  // The shorter list sets the count: 3 replacements and 2 secrets give 2 responses, paired by
  // index.
  const std::size_t n = std::min(replacements.size(), secrets.size());
  std::vector<Scalar> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(produce_response(replacements[i], challenge, secrets[i]));
  return out;
}

bool check_bilinear_pairing(const G1& a, const G2Prepared& b, const G1& c, const G2Prepared& d) {
  return crypto::bls12_381::pairings_equal(a, b, c, d);
}

}  // namespace tolvenmark::ecash
