// A withdrawn wallet from a small federation of the signer double, made once per
// test binary (pairings are slow under the sanitizers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ecash/ecash.h"
#include "support/signers/signers.h"

namespace tolvenmark::ecash::testing {

// 2026-03-10 00:00 UTC.
inline constexpr std::uint32_t kExpiry = 1773100800;

struct Withdrawn {
  test_support::signers::Federation federation;
  KeyPairUser keys;
  Wallet wallet;
  std::vector<AnnotatedCoinIndexSignature> coin_sigs;
  std::vector<AnnotatedExpirationDateSignature> date_sigs;
};

// Withdraws a wallet from `federation` with its first `threshold` signers.
inline Wallet withdraw(const test_support::signers::Federation& federation,
                       const KeyPairUser& keys,
                       std::uint32_t expiry,
                       std::uint8_t t_type) {
  auto req = withdrawal_request(keys.secret_key, expiry, t_type);
  EXPECT_TRUE(req.has_value());
  std::vector<PartialWallet> partials;
  for (std::size_t i = 0; i < federation.threshold(); ++i) {
    auto blinded = federation.blind_sign(i, req->first, keys.public_key, expiry, t_type);
    EXPECT_TRUE(blinded.has_value());
    auto partial = issue_verify(federation.signers()[i].vk, keys.secret_key, *blinded, req->second,
                                federation.signers()[i].index);
    EXPECT_TRUE(partial.has_value());
    partials.push_back(*partial);
  }
  auto wallet = aggregate_wallets(federation.master_key(), keys.secret_key, partials, req->second);
  EXPECT_TRUE(wallet.has_value());
  return *wallet;
}

// 2-of-3 federation, a wallet of `total_coins` tickets expiring on kExpiry.
inline const Withdrawn& withdrawn() {
  static const Withdrawn w = [] {
    auto federation = test_support::signers::Federation::generate(2, 3);
    KeyPairUser keys = generate_keypair_user();
    Wallet wallet = withdraw(federation, keys, kExpiry, 1);
    auto coins = federation.coin_index_signatures(ecash_parameters().total_coins());
    auto dates = federation.expiration_date_signatures(kExpiry);
    return Withdrawn{std::move(federation), keys, wallet, std::move(coins), std::move(dates)};
  }();
  return w;
}

inline PayInfo pay_info(std::uint8_t fill) {
  PayInfo p;
  p.payinfo.fill(fill);
  return p;
}

}  // namespace tolvenmark::ecash::testing
