// The scheme calls, forwarded unchanged; failures as the scheme's own text.
#include "credit/coconut.h"

namespace tolvenmark::credit::coconut {

// Wraps the ecash calls that take a user from key pair to payment, turning each library error into
// its message text. A withdrawal request yields the request info that share verification and
// aggregation both need, verified shares become partial wallets, and aggregation joins those into
// the wallet that is spent. The same user secret key goes into each step after key generation.
ecash::KeyPairUser new_user() {
  return ecash::generate_keypair_user();
}

// The caller must keep the RequestInfo half of the pair, since verify_share and aggregate take it
// later.
Result<std::pair<ecash::WithdrawalRequest, ecash::RequestInfo>> make_withdrawal_request(
    const ecash::SecretKeyUser& sk_user,
    std::uint32_t expiration_date,
    std::uint8_t t_type) {
  auto r = ecash::withdrawal_request(sk_user, expiration_date, t_type);
  if (!r)
    return std::unexpected(r.error().message());
  return std::move(*r);
}

// Handles one signer's blinded signature, with that signer's key and index; each success gives one
// entry for the span passed to aggregate.
Result<ecash::PartialWallet> verify_share(const ecash::VerificationKeyAuth& signer_vk,
                                          const ecash::SecretKeyUser& sk_user,
                                          const ecash::BlindedSignature& blinded,
                                          const ecash::RequestInfo& request_info,
                                          std::uint64_t signer_index) {
  auto r = ecash::issue_verify(signer_vk, sk_user, blinded, request_info, signer_index);
  if (!r)
    return std::unexpected(r.error().message());
  return std::move(*r);
}

Result<ecash::Wallet> aggregate(const ecash::VerificationKeyAuth& vk,
                                const ecash::SecretKeyUser& sk_user,
                                std::span<const ecash::PartialWallet> partial_wallets,
                                const ecash::RequestInfo& request_info) {
  auto r = ecash::aggregate_wallets(vk, sk_user, partial_wallets, request_info);
  if (!r)
    return std::unexpected(r.error().message());
  return std::move(*r);
}

// The wallet comes by non-const reference, so the library call acts on the caller's own object,
// not on a copy.
Result<ecash::Payment> spend(ecash::Wallet& wallet,
                             const ecash::Parameters& params,
                             const ecash::VerificationKeyAuth& vk,
                             const ecash::SecretKeyUser& sk_user,
                             const ecash::PayInfo& pay_info,
                             std::uint64_t k,
                             std::span<const ecash::Signature> date_sigs,
                             std::span<const ecash::Signature> coin_sigs,
                             std::uint32_t spend_date) {
  auto r = wallet.spend(params, vk, sk_user, pay_info, k, date_sigs, coin_sigs, spend_date);
  if (!r)
    return std::unexpected(r.error().message());
  return std::move(*r);
}

}  // namespace tolvenmark::credit::coconut
