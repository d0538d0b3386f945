// Purse texts for tests: a cheap book that only has to be counted (its
// signatures are arbitrary points, it cannot be spent), and a real book
// issued by the signer double, spendable at a server holding that double;
// and the record of a withdrawal under such a counted key set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "credit/coconut.h"
#include "credit/pending_withdrawal.h"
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

// The stored record of a withdrawal of a `total`-ticket book begun at
// `server` under a counted key set, no share in yet; `refused` as the
// server answered when it would not finish it.
inline std::string withdrawal_text(std::uint64_t total,
                                   std::string server,
                                   std::optional<std::string> refused = std::nullopt) {
  const Purse book = counted_purse(total, 0);
  PendingWithdrawal p;
  p.server = std::move(server);
  p.keys.vk = book.vk;
  p.keys.auth_vks = {book.vk};
  p.keys.indices = {1};
  p.keys.coin_sigs = book.coin_sigs;
  p.keys.date_sigs = book.date_sigs;
  p.keys.expiration_date = book.expiration_date;
  p.keys.total_coins = total;
  p.user = book.user;
  auto made = coconut::make_withdrawal_request(p.user.secret_key, p.keys.expiration_date, 1);
  p.request = std::move(made->first);
  p.info = std::move(made->second);
  p.shares.resize(1);
  p.refused = std::move(refused);
  return *p.persist();
}

}  // namespace tolvenmark::credit::testing
