// One withdrawn e-cash ticket book with everything needed to spend from it,
// stored as one compact JSON text in the wallet's "coconut_purses"; and the
// readings over those texts: held credit, the first funded purse, and which
// books a server may be paid from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ecash/ecash.h"

namespace tolvenmark::wallet {
struct Wallet;
}

namespace tolvenmark::credit {

// Credit units per unspent e-cash ticket.
inline constexpr std::uint64_t kUnitsPerTicket = 1000;

struct Purse {
  ecash::Wallet wallet;
  ecash::KeyPairUser user;
  ecash::VerificationKeyAuth vk;
  std::vector<ecash::Signature> coin_sigs;
  std::vector<ecash::Signature> date_sigs;
  std::uint64_t total_coins = 0;
  std::uint32_t expiration_date = 0;
  // The chat server the book was withdrawn from; none in older texts.
  std::optional<std::string> server;

  // Compact JSON, keys in declaration order ("server" last, when known).
  std::expected<std::string, std::string> persist() const;
  // Strict: every field but "server" required, none twice, exact widths,
  // nothing after the object; other keys are skipped.
  static std::expected<Purse, std::string> restore(std::string_view text);

  // total_coins minus the spent counter, 0 when the counter is at or above it.
  std::uint64_t remaining_coins() const;
  // Spends k tickets bound to `pay_info` and `spend_date`; the counter grows
  // only on success.
  std::expected<ecash::Payment, std::string> spend(std::uint64_t k,
                                                   const ecash::PayInfo& pay_info,
                                                   std::uint32_t spend_date);
};

// What names a stored book whatever was spent from it: its user public key
// as written; none for a text that is not a book.
std::optional<std::string> book_identity(std::string_view text);

// The held credit in these stored texts; texts that do not restore count 0.
std::uint64_t held_in_purses(std::span<const std::string> purses);

// Whether a book withdrawn from `recorded` may pay `server`: no record, the
// same address, or both among the wallet's alternates of one server.
bool purse_serves(const std::optional<std::string>& recorded,
                  std::string_view server,
                  std::span<const std::string> alternates);

// The held credit of the books that may pay `server`, and of a pending
// redemption sent there: what redemption there can spend.
std::uint64_t held_for(const wallet::Wallet& w, std::string_view server);

// Held credit recorded for a server other than `server` (books, a pending
// redemption sent there, withdrawals waiting to be finished there), one
// entry per recorded address in the order first met.
struct HeldElsewhere {
  std::string server;
  std::uint64_t held = 0;
};
std::vector<HeldElsewhere> held_elsewhere(const wallet::Wallet& w, std::string_view server);

struct FundedPurse {
  std::size_t index;
  std::string text;
  Purse purse;
};

// The first text, in list order, that restores and holds a ticket.
std::optional<FundedPurse> first_funded_purse(std::span<const std::string> purses);
// The same, among the books that may pay `server`.
std::optional<FundedPurse> first_funded_purse_for(const wallet::Wallet& w, std::string_view server);
// Whether the wallet holds a book with a ticket that may pay `server`.
bool holds_purse_for(const wallet::Wallet& w, std::string_view server);
// Whether the wallet holds a redemption on its way, which the next
// redemption re-sends before it spends anything new.
bool holds_pending_redeem(const wallet::Wallet& w);
// Whether that redemption goes to `server`: the one it was sent to, or any
// when an older file did not record it.
bool pending_redeem_serves(const wallet::Wallet& w, std::string_view server);

}  // namespace tolvenmark::credit
