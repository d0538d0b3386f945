// A ticket-book withdrawal on its way: everything needed to finish it after
// the process ended between the share requests (the key set it was made
// under, the user key pair, the request and its private info, and each
// share as it arrived). Stored as one compact JSON text in the wallet's
// "pending_withdrawals", which the wallet file seals.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credit/federation.h"
#include "ecash/ecash.h"

namespace tolvenmark::credit {

struct PendingWithdrawal {
  std::string server;
  fed::KeysResponse keys;
  ecash::KeyPairUser user;
  ecash::WithdrawalRequest request;
  ecash::RequestInfo info;
  // One per signer key of `keys`, in its order; none while missing.
  std::vector<std::optional<ecash::BlindedSignature>> shares;
  // The server's answer when it refused to finish this withdrawal.
  std::optional<std::string> refused;
  // Refused for a reason that asking again cannot change: kept and named,
  // never sent again by itself. Written only when set.
  bool no_retry = false;

  std::size_t missing() const;
  // 16 hex digits of the SHA-256 of the request's JSON text: what the user
  // can quote to the server's operator.
  std::string fingerprint() const;

  std::expected<std::string, std::string> persist() const;
  static std::expected<PendingWithdrawal, std::string> restore(std::string_view text);
};

// {"Keys": {...}}: the key set in its wire form.
Json keys_to_json(const fed::KeysResponse& keys);

// What is read of a stored record without decoding its keys and secrets:
// its server, the tickets of its book, the shares in, whether refused.
struct WithdrawalSummary {
  std::string server;
  std::uint64_t total_coins = 0;
  std::size_t shares_held = 0;
  bool refused = false;
};
std::optional<WithdrawalSummary> summarize_withdrawal(std::string_view text);

}  // namespace tolvenmark::credit
