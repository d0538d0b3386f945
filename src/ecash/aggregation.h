// Aggregation of the signers' shares into one wallet signature under the
// federation's master key, by Lagrange interpolation at zero over the signer
// indices, checked with one pairing equation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ecash/error.h"
#include "ecash/keys.h"
#include "ecash/wallet.h"
#include "ecash/withdrawal.h"

namespace tolvenmark::ecash {

using SignerIndex = std::uint64_t;

struct SignatureShare {
  Signature signature;
  SignerIndex index;
};

std::vector<Scalar> generate_lagrangian_coefficients_at_origin(std::span<const SignerIndex> points);
std::expected<G1, CompactEcashError> perform_lagrangian_interpolation_at_origin(
    std::span<const SignerIndex> points,
    std::span<const G1> values);

// The two forms of Aggregatable.
bool check_unique_indices(std::span<const SignerIndex> indices);
std::expected<G1, CompactEcashError> aggregate(std::span<const G1> values,
                                               std::optional<std::span<const SignerIndex>> indices);
std::expected<Signature, CompactEcashError> aggregate(
    std::span<const Signature> signatures,
    std::optional<std::span<const SignerIndex>> indices);

std::expected<Signature, CompactEcashError> aggregate_signatures(
    const VerificationKeyAuth& vk,
    std::span<const Scalar> attributes,
    std::span<const Signature> signatures,
    std::optional<std::span<const SignerIndex>> indices);
std::expected<Signature, CompactEcashError> aggregate_signature_shares(
    const VerificationKeyAuth& vk,
    std::span<const Scalar> attributes,
    std::span<const SignatureShare> shares);

// `vk` is the master key; the scalars of the new wallet come from `req_info`.
std::expected<Wallet, CompactEcashError> aggregate_wallets(const VerificationKeyAuth& vk,
                                                           const SecretKeyUser& sk_user,
                                                           std::span<const PartialWallet> wallets,
                                                           const RequestInfo& req_info);

}  // namespace tolvenmark::ecash
