// The five calls into the e-cash scheme that the purse and the withdrawal
// make, with the scheme's errors turned into their display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "ecash/ecash.h"

namespace tolvenmark::credit::coconut {

// Declares the steps that lead from a user key to a payment. The RequestInfo made along with a
// withdrawal request has to stay with the caller, since verify_share and aggregate both take it,
// as they take the user's secret key. A signer's blinded answer becomes a partial wallet,
// aggregate joins the partial wallets into one Wallet, and spend draws payments from that. Calls
// that can fail answer a Result, whose error is a plain text.
template <typename T>
using Result = std::expected<T, std::string>;

// The key pair comes back bare and not in a Result, so callers have no error to handle here.
ecash::KeyPairUser new_user();

Result<std::pair<ecash::WithdrawalRequest, ecash::RequestInfo>> make_withdrawal_request(
    const ecash::SecretKeyUser& sk_user,
    std::uint32_t expiration_date,
    std::uint8_t t_type);

Result<ecash::PartialWallet> verify_share(const ecash::VerificationKeyAuth& signer_vk,
                                          const ecash::SecretKeyUser& sk_user,
                                          const ecash::BlindedSignature& blinded,
                                          const ecash::RequestInfo& request_info,
                                          std::uint64_t signer_index);

Result<ecash::Wallet> aggregate(const ecash::VerificationKeyAuth& vk,
                                const ecash::SecretKeyUser& sk_user,
                                std::span<const ecash::PartialWallet> partial_wallets,
                                const ecash::RequestInfo& request_info);

// The wallet's counter grows by k on success only.
Result<ecash::Payment> spend(ecash::Wallet& wallet,
                             const ecash::Parameters& params,
                             const ecash::VerificationKeyAuth& vk,
                             const ecash::SecretKeyUser& sk_user,
                             const ecash::PayInfo& pay_info,
                             std::uint64_t k,
                             std::span<const ecash::Signature> date_sigs,
                             std::span<const ecash::Signature> coin_sigs,
                             std::uint32_t spend_date);

}  // namespace tolvenmark::credit::coconut
