// Turning held e-cash into session credit. The spend is written to the
// wallet as the pending spend, with the tickets it consumed, before the
// payment leaves; a payment that may not have arrived is re-sent unchanged
// by the next redemption.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "credit/host.h"

namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::credit {

inline constexpr std::uint64_t kRedeemDeadlineMs = 120'000;
inline constexpr std::uint32_t kRedeemSurbs = 8;
inline constexpr std::uint64_t kDefaultRedeemCoins = 100;
inline constexpr std::uint32_t kSpendDateLeadSeconds = 86'400;
inline constexpr std::size_t kPayInfoBytes = 72;
inline constexpr std::string_view kRedeemKind = "redeem";

inline constexpr std::string_view kSpendPending =
    "a spend is still pending — retry to complete it first";
inline constexpr std::string_view kSpendPendingAt =
    "a redemption sent to server {} is still waiting for its answer — switch back to that server "
    "to finish it before spending here";
inline constexpr std::string_view kNoCredential = "no coconut credential — buy credit first";
inline constexpr std::string_view kWalletChanged =
    "the wallet changed during the redemption — nothing was spent; try again";
inline constexpr std::string_view kKeptSuffix =
    " — could not confirm the credential against the server key; kept it";
inline constexpr std::string_view kStaleSuffix =
    " — discarded a stale credential (minted by an earlier server instance); redeem again for "
    "the rest";
// A re-sent spend does not know the book that paid: nothing to confirm.
inline constexpr std::string_view kResumedRefusedSuffix =
    " — the server refused the redemption left on its way; it was cleared";
inline constexpr std::string_view kValidSuffix =
    " — the server rejected a VALID credential and was flagged as dishonest; your credit is "
    "intact, switch servers";

// The spend date for a book: one day before it expires, 0 below that.
std::uint32_t spend_date_for(std::uint32_t expiration_date);

// Whether a failure text means the payment may or may not have arrived.
bool transport_failure_text(std::string_view e);
// Whether a rejection names a bad proof.
bool proof_rejection_text(std::string_view e);

namespace internal {
// The session balance a redeem reply names; 0 unless an unsigned integer.
std::uint64_t reply_balance(const nlohmann::ordered_json& reply);
}  // namespace internal

// Spends up to `coins` tickets from the first funded purse that may pay
// `server` (or re-sends the pending spend) and answers the session balance.
// The caller holds the transport's operation lock.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> redeem_coconut(
    const Host& host,
    transport::Transport& transport,
    std::string server,
    std::uint64_t coins);

}  // namespace tolvenmark::credit
