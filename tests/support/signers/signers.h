// A signer federation for tests, written from the scheme's own equations: a
// Shamir-shared issuing key over Fr (t of n signers at x = 1..n), blind signing
// of withdrawal requests, the coin-index and expiration-date signatures, and a
// spend verifier with double-spend detection by serial number.
//
// The signer side of the coin-index and expiration-date signatures follows from
// what the client shows (kappa_k = g2·r + alpha + beta_g2[0]·l and kappa_e =
// g2·r + alpha + beta_g2[0]·t): a coin signature on l is (h, h·(x + y0·l)), an
// expiration signature is (h, h·(x + y0·t + y1·d)) with d its spending day, which
// the verifier adds back. It proves self-consistency, not interoperability.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ecash/ecash.h"

namespace tolvenmark::test_support::signers {

using ecash::AnnotatedCoinIndexSignature;
using ecash::AnnotatedExpirationDateSignature;
using ecash::BlindedSignature;
using ecash::CompactEcashError;
using ecash::G1;
using ecash::G2;
using ecash::PayInfo;
using ecash::Payment;
using ecash::PublicKeyUser;
using ecash::Scalar;
using ecash::Signature;
using ecash::VerificationKeyAuth;
using ecash::WithdrawalRequest;

struct SignerSecret {
  Scalar x;
  std::vector<Scalar> ys;
};

struct Signer {
  std::uint64_t index;  // the x-coordinate of its shares
  SignerSecret secret;
  VerificationKeyAuth vk;
};

VerificationKeyAuth verification_key_of(const SignerSecret& secret);

class Federation {
 public:
  // `threshold` of `signers` suffice; keys bind `attributes` attributes.
  static Federation generate(std::size_t threshold,
                             std::size_t signers,
                             std::size_t attributes = ecash::kAttributes);
  // The same federation for the same seed, so books issued before a restart
  // still verify after it.
  static Federation from_seed(std::span<const std::uint8_t, 32> seed,
                              std::size_t threshold,
                              std::size_t signers,
                              std::size_t attributes = ecash::kAttributes);

  const VerificationKeyAuth& master_key() const { return master_vk_; }
  const std::vector<Signer>& signers() const { return signers_; }
  std::size_t threshold() const { return threshold_; }

  // Checks the request (hash, proof of knowledge) and answers as signer `position`
  // (0-based into signers()).
  std::expected<BlindedSignature, CompactEcashError> blind_sign(std::size_t position,
                                                                const WithdrawalRequest& request,
                                                                const PublicKeyUser& pk_user,
                                                                std::uint32_t expiration_date,
                                                                std::uint8_t t_type) const;

  // One signature per coin index 0 .. total_coins - 1, under the master key.
  std::vector<AnnotatedCoinIndexSignature> coin_index_signatures(std::uint64_t total_coins) const;
  // The seven days ending with the expiration day, in day order.
  std::vector<AnnotatedExpirationDateSignature> expiration_date_signatures(
      std::uint32_t expiration_date) const;

  // Verifies a payment made on `spend_date` against the master key and records its
  // serial numbers; a serial number seen before fails with SpendDuplicateSerialNumber.
  std::expected<void, CompactEcashError> verify_spend(const Payment& payment,
                                                      const PayInfo& pay_info,
                                                      std::uint32_t spend_date);
  // The same checks without recording anything.
  std::expected<void, CompactEcashError> check_spend(const Payment& payment,
                                                     const PayInfo& pay_info,
                                                     std::uint32_t spend_date) const;

  std::size_t spent_serial_numbers() const { return spent_.size(); }
  // The serial numbers recorded, as bytes, and taking them back, so that a
  // server restarted over its books still refuses them.
  const std::set<std::string>& spent() const { return spent_; }
  void restore_spent(std::set<std::string> serials) { spent_ = std::move(serials); }

 private:
  std::size_t threshold_ = 0;
  SignerSecret master_;
  VerificationKeyAuth master_vk_;
  std::vector<Signer> signers_;
  std::set<std::string> spent_;

  static Federation from_polynomials(std::vector<std::vector<Scalar>> polys,
                                     std::size_t threshold,
                                     std::size_t signers);
};

// Verifies the proof of knowledge of a withdrawal request.
bool verify_withdrawal_request(const WithdrawalRequest& request,
                               const PublicKeyUser& pk_user,
                               std::uint32_t expiration_date,
                               std::uint8_t t_type);

}  // namespace tolvenmark::test_support::signers
