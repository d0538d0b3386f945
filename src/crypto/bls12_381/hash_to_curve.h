// Hashing to G1 and to scalars after RFC 9380: expand_message_xmd with
// SHA-256, hash_to_field, the simplified SWU map onto an 11-isogenous curve,
// the isogeny and cofactor clearing (suite BLS12381G1_XMD:SHA-256_SSWU_RO_).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/bls12_381/curve.h"

namespace tolvenmark::crypto::bls12_381 {

// expand_message_xmd(msg, DST, len) with SHA-256. Fails when len is 0 or
// above 8160 (255 blocks) bytes. A DST above 255 bytes is first hashed, as
// RFC 9380 prescribes.
std::expected<std::vector<std::uint8_t>, Error> expand_message_xmd(
    std::span<const std::uint8_t> msg,
    std::span<const std::uint8_t> dst,
    std::size_t len);

// hash_to_curve for G1, random-oracle variant, with any DST.
G1 hash_to_g1(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst);

// hash_to_field for the scalar field with one output: 48 expanded bytes read
// big-endian and reduced mod r.
Scalar hash_to_scalar(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> dst);

namespace internal {
// The steps of hash_to_g1, exposed for tests against the RFC's intermediate values.
void hash_to_field_fp(std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t> dst,
                      Fp& u0,
                      Fp& u1);
G1 map_to_curve_g1(const Fp& u);  // SSWU and isogeny, before cofactor clearing
G1 clear_cofactor_g1(const G1& p);
}  // namespace internal

}  // namespace tolvenmark::crypto::bls12_381
