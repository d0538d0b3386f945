// Withdrawal: the request that binds the four attributes under commitments with
// its proof of knowledge, and the verification and unblinding of each signer's
// answer into a partial wallet.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "ecash/error.h"
#include "ecash/keys.h"
#include "ecash/params.h"

namespace tolvenmark::ecash {

// A wallet signature: e(h, alpha + Σ m_j·beta_g2[j]) = e(s, g2), h not the identity.
struct Signature {
  G1 h;
  G1 s;

  bool operator==(const Signature&) const = default;

  // Draws r, then r'; returns ((r'·h, r'·s + r·r'·h), r).
  std::pair<Signature, Scalar> blind_and_randomise() const;

  // Big-endian variable-length form: 0x30 | h | 0x30 | s (98 bytes).
  common::Bytes to_bytes() const;
  static std::expected<Signature, CompactEcashError> try_from_bytes(common::ByteSpan bytes);
};

// A signer's answer to a withdrawal request.
struct BlindedSignature {
  G1 h;
  G1 c;
  bool operator==(const BlindedSignature&) const = default;
};

struct WithdrawalReqInstance;
struct WithdrawalReqWitness;

struct WithdrawalReqProof {
  static WithdrawalReqProof construct(const WithdrawalReqInstance& instance,
                                      const WithdrawalReqWitness& witness);

  Scalar challenge;
  Scalar response_opening;
  std::vector<Scalar> response_openings;
  std::vector<Scalar> response_attributes;
};

// What every signer receives.
struct WithdrawalRequest {
  G1 joined_commitment_hash;
  G1 joined_commitment;
  std::vector<G1> private_attributes_commitments;
  WithdrawalReqProof zk_proof;
};

// The public statement of the withdrawal proof.
struct WithdrawalReqInstance {
  G1 joined_commitment;
  G1 joined_commitment_hash;
  std::vector<G1> private_attributes_commitments;
  G1 pk_user;

  // Hashed into the challenge: 246 bytes for two private attributes.
  common::Bytes to_bytes() const;
};

struct WithdrawalReqWitness {
  std::vector<Scalar> private_attributes;  // sk, v
  Scalar joined_commitment_opening;
  std::vector<Scalar> private_attributes_openings;

  WithdrawalReqWitness() = default;
  WithdrawalReqWitness(const WithdrawalReqWitness&) = default;
  WithdrawalReqWitness& operator=(const WithdrawalReqWitness&) = default;
  ~WithdrawalReqWitness();
  friend void PrintTo(const WithdrawalReqWitness&, std::ostream* os) { *os << "<secret>"; }
};

// The user's secrets for one request; kept until the wallet is aggregated, never sent.
struct RequestInfo {
  G1 joined_commitment_hash;
  Scalar joined_commitment_opening;
  std::vector<Scalar> private_attributes_openings;
  Scalar v;
  Scalar expiration_date;
  Scalar t_type;

  RequestInfo() = default;
  RequestInfo(const RequestInfo&) = default;
  RequestInfo& operator=(const RequestInfo&) = default;
  RequestInfo(RequestInfo&&) = default;
  RequestInfo& operator=(RequestInfo&&) = default;
  ~RequestInfo() { zeroize(); }
  void zeroize();
  friend void PrintTo(const RequestInfo&, std::ostream* os) { *os << "<secret>"; }
};

// One signer's verified, unblinded share.
struct PartialWallet {
  Signature sig;
  Scalar v;
  Scalar expiration_date;
  Scalar t_type;
  std::uint64_t index = 0;

  PartialWallet() = default;
  PartialWallet(Signature sig, Scalar v, Scalar expiration_date, Scalar t_type, std::uint64_t index)
      : sig(sig), v(v), expiration_date(expiration_date), t_type(t_type), index(index) {}
  PartialWallet(const PartialWallet&) = default;
  PartialWallet& operator=(const PartialWallet&) = default;
  ~PartialWallet() { zeroize(); }
  // The signature is public and stays.
  void zeroize();
  friend void PrintTo(const PartialWallet&, std::ostream* os) { *os << "<secret>"; }
};

// For each private attribute m in order: o = random_scalar(), commitment g1·o + m·h.
std::pair<std::vector<Scalar>, std::vector<G1>> compute_private_attribute_commitments(
    std::span<const Scalar> private_attributes,
    const G1& h);

// The bytes the withdrawal challenge hashes, in order (678 bytes for the shared parameters).
std::vector<common::Bytes> withdrawal_challenge_parts(const WithdrawalReqInstance& instance,
                                                      const G1& a,
                                                      std::span<const G1> b,
                                                      const G1& p);

// Never fails for the shared parameters; the error type matches the callers'.
std::expected<std::pair<WithdrawalRequest, RequestInfo>, CompactEcashError> withdrawal_request(
    const SecretKeyUser& sk_user,
    std::uint32_t expiration_date,
    std::uint8_t t_type);

// The hash over the joined commitment with the public attributes added.
G1 joined_commitment_hash(const G1& joined_commitment,
                          const Scalar& expiration_date,
                          const Scalar& t_type);

std::expected<PartialWallet, CompactEcashError> issue_verify(
    const VerificationKeyAuth& vk,
    const SecretKeyUser& sk_user,
    const BlindedSignature& blind_signature,
    const RequestInfo& req_info,
    std::uint64_t signer_index);

// Record forms used inside larger records.
void write_signature(common::CodecWriter& w, const Signature& sig);
common::CodecResult<Signature> read_signature(common::CodecReader& r);

}  // namespace tolvenmark::ecash
