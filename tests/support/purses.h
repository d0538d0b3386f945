// Purse texts for tests: a cheap book that only has to be counted (its
// signatures are arbitrary points, it cannot be spent), and a real book
// issued by the signer double, spendable at a server holding that double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "credit/purse.h"
#include "ecash/ecash.h"

namespace tolvenmark::credit::testing {

inline ecash::Signature some_signature(std::uint64_t n) {
  const auto& grp = ecash::ecash_group_parameters();
  return ecash::Signature{grp.g1() * ecash::Scalar::from_u64(n + 1),
                          grp.g1() * ecash::Scalar::from_u64(n + 2)};
}

// A book of `total` tickets of which `spent` are spent.
inline Purse counted_purse(std::uint64_t total,
                           std::uint64_t spent,
                           std::optional<std::string> server = std::nullopt) {
  const auto& grp = ecash::ecash_group_parameters();
  Purse p;
  p.wallet.signatures =
      ecash::WalletSignatures(some_signature(1), ecash::Scalar::from_u64(9), 1'800'000'000, 1);
  p.wallet.tickets_spent = spent;
  p.user = ecash::KeyPairUser{ecash::SecretKeyUser(ecash::Scalar::from_u64(5)),
                              ecash::PublicKeyUser{grp.g1() * ecash::Scalar::from_u64(5)}};
  p.vk.alpha = grp.g2() * ecash::Scalar::from_u64(3);
  p.vk.beta_g1 = {grp.g1() * ecash::Scalar::from_u64(4)};
  p.vk.beta_g2 = {grp.g2() * ecash::Scalar::from_u64(4)};
  p.coin_sigs = {some_signature(3)};
  p.date_sigs = {some_signature(4)};
  p.total_coins = total;
  p.expiration_date = 1'800'000'000;
  p.server = std::move(server);
  return p;
}

// The stored text of a counted book with `remaining` tickets left.
inline std::string purse_text(std::uint64_t remaining) {
  return *counted_purse(remaining, 0).persist();
}

}  // namespace tolvenmark::credit::testing
