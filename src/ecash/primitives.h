// The building blocks of every e-cash record and proof: group values in the
// variable-length binary encoding, hashing to a scalar, the Fiat-Shamir
// challenge and responses, and the pairing-equation check.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "crypto/sha2.h"
#include "ecash/params.h"

namespace tolvenmark::ecash {

// Texts of the binary and JSON readers for values that do not decode.
inline constexpr char kBadGroupElement[] = "Could not decode compressed group element";
inline constexpr char kBadScalar[] = "Could not decode scalar";

// A group value is its byte length (48, 96 or 32) as a variable-length integer, then
// its compressed (or canonical little-endian) bytes.
void write_g1(common::CodecWriter& w, const G1& p);
void write_g2(common::CodecWriter& w, const G2& p);
void write_scalar(common::CodecWriter& w, const Scalar& s);
void write_g1_list(common::CodecWriter& w, std::span<const G1> ps);
void write_g2_list(common::CodecWriter& w, std::span<const G2> ps);
void write_scalar_list(common::CodecWriter& w, std::span<const Scalar> ss);

common::CodecResult<G1> read_g1(common::CodecReader& r);
common::CodecResult<G2> read_g2(common::CodecReader& r);
common::CodecResult<Scalar> read_scalar(common::CodecReader& r);
// A u32 field travels as a 64-bit variable-length integer.
common::CodecResult<std::uint32_t> read_u32_field(common::CodecReader& r);

// RFC 9380 hash_to_field for the scalar field: 48 bytes of expand_message_xmd
// (SHA-256), read big-endian and reduced mod r.
Scalar hash_to_scalar(common::ByteSpan message);

// One streaming SHA-256 over the parts; the digest goes to the upper half of a
// 64-byte little-endian integer that is reduced mod r.
class ChallengeHasher {
 public:
  ChallengeHasher& update(common::ByteSpan part) {
    sha_.update(part);
    return *this;
  }
  Scalar finalize();

 private:
  crypto::Sha256 sha_;
};
Scalar compute_challenge(std::span<const common::ByteSpan> parts);
Scalar compute_challenge(std::initializer_list<common::ByteSpan> parts);
// The reduction alone, from a finished digest.
Scalar challenge_from_digest(std::span<const std::uint8_t, 32> digest);

inline Scalar produce_response(const Scalar& replacement,
                               const Scalar& challenge,
                               const Scalar& secret) {
  return replacement - challenge * secret;
}
std::vector<Scalar> produce_responses(std::span<const Scalar> replacements,
                                      const Scalar& challenge,
                                      std::span<const Scalar> secrets);

// e(a, b) == e(c, d), as one two-term Miller loop and one final exponentiation.
bool check_bilinear_pairing(const G1& a, const G2Prepared& b, const G1& c, const G2Prepared& d);

}  // namespace tolvenmark::ecash
