// The zero-knowledge proof of a spend (Fiat-Shamir over SHA-256): knowledge of
// sk, v, the expiration attribute, the blinding factors and, per ticket, the
// coin index, openings and the inverse behind the serial number and tag.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "ecash/keys.h"
#include "ecash/params.h"

namespace tolvenmark::ecash {

inline constexpr std::size_t kPayInfoSize = 72;

// The public statement; each field equals the payment's field of that name.
struct SpendInstance {
  G2 kappa;
  G1 cc;
  std::vector<G1> aa;
  std::vector<G1> ss;
  std::vector<G1> tt;
  std::vector<G2> kappa_k;
  G2 kappa_e;

  // Hashed into the challenge; note the order differs from the payment's.
  common::Bytes to_bytes() const;
};

struct SpendWitness {
  std::array<Scalar, 3> attributes;  // sk, v, expiration date
  Scalar r;
  Scalar o_c;
  Scalar r_e;
  std::vector<Scalar> l;
  std::vector<Scalar> o_a;
  std::vector<Scalar> mu;
  std::vector<Scalar> o_mu;
  // A spend leaves it empty: the coin-index blinding is not proven.
  std::vector<Scalar> r_k;

  SpendWitness() = default;
  SpendWitness(const SpendWitness&) = delete;
  SpendWitness& operator=(const SpendWitness&) = delete;
  ~SpendWitness();
  friend void PrintTo(const SpendWitness&, std::ostream* os) { *os << "<secret>"; }
};

struct WitnessReplacement {
  std::array<Scalar, 3> attributes;
  Scalar r;
  Scalar r_e;
  Scalar o_c;
  std::vector<Scalar> l;
  std::vector<Scalar> o_a;
  std::vector<Scalar> mu;
  std::vector<Scalar> o_mu;
  std::vector<Scalar> r_k;

  WitnessReplacement() = default;
  WitnessReplacement(const WitnessReplacement&) = delete;
  WitnessReplacement& operator=(const WitnessReplacement&) = delete;
  WitnessReplacement(WitnessReplacement&&) = default;
  ~WitnessReplacement();
};

struct InstanceCommitments {
  G2 kappa;
  G2 kappa_e;
  G1 cc;
  std::vector<G1> aa;
  std::vector<G1> ss;
  std::vector<G2> kappa_k;
  std::vector<G1> mu;
  std::vector<G1> tt;
};

struct SpendProof {
  Scalar challenge;
  Scalar response_r;
  Scalar response_r_e;
  std::vector<Scalar> responses_r_k;
  std::vector<Scalar> responses_l;
  std::vector<Scalar> responses_o_a;
  Scalar response_o_c;
  std::vector<Scalar> responses_mu;
  std::vector<Scalar> responses_o_mu;
  std::vector<Scalar> responses_attributes;

  // `r` holds the pay-info hash of each ticket.
  static SpendProof construct(const SpendInstance& instance,
                              const SpendWitness& witness,
                              const VerificationKeyAuth& verification_key,
                              std::span<const Scalar> r,
                              std::span<const std::uint8_t, 72> pay_info,
                              std::uint64_t spend_value);

  // Big-endian variable-length form: 237 + 132·k bytes for k tickets below 251.
  common::Bytes to_bytes() const;
};

WitnessReplacement generate_witness_replacement(const SpendWitness& witness);
InstanceCommitments compute_instance_commitments(const WitnessReplacement& replacement,
                                                 const SpendInstance& instance,
                                                 const VerificationKeyAuth& verification_key,
                                                 std::span<const Scalar> r);

// The challenge over the 15 items in order, from the commitments (a verifier
// rebuilds those from the responses).
Scalar spend_challenge(const SpendInstance& instance,
                       const VerificationKeyAuth& verification_key,
                       const InstanceCommitments& commitments,
                       std::span<const std::uint8_t, 72> pay_info,
                       std::uint64_t spend_value);

void write_spend_proof(common::CodecWriter& w, const SpendProof& proof);

}  // namespace tolvenmark::ecash
