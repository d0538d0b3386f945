// The payment commands: collect withdraws the paid entitlement as ticket
// books, redeem and coconut_redeem move held tickets into the session. Each
// holds the transport's operation lock from its first step to its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "credit/host.h"

namespace tolvenmark::account {
struct Account;
}
namespace tolvenmark::transport {
class Transport;
}
namespace tolvenmark::wallet {
struct Wallet;
}

namespace tolvenmark::credit {

using Json = nlohmann::ordered_json;
using Answer = std::expected<Json, std::string>;

inline constexpr std::uint64_t kEntitlementDeadlineMs = 120'000;
inline constexpr std::uint32_t kEntitlementSurbs = 8;
inline constexpr std::string_view kNotEnoughEntitlement = "not enough entitlement";
inline constexpr int kBookSaveAttempts = 3;
inline constexpr std::chrono::milliseconds kBookSaveGap{500};
inline constexpr std::string_view kFlaggedNoRedeem =
    "this server was flagged as dishonest — not redeeming more credit into it. Switch servers (or "
    "restart the app) to retry.";

// The account of the wallet's phrase: "no account — create one first"
// without one, the phrase check's text for a bad one.
std::expected<account::Account, std::string> wallet_account(const wallet::Wallet& w);

// {"v", "kind": "entitlement", "id", "publicKey", "nonce", "sig"}.
Json entitlement_request(const account::Account& account, std::string nonce, std::string id);

// Finishes the withdrawals the wallet holds as pending first; one the
// server refuses stays recorded and is named in "interrupted".
boost::asio::awaitable<Answer> collect(const Host& host, transport::Transport& transport);
// What start-up finishes once the route is up: the pending withdrawals
// and a pending redemption. Failures are logged only.
boost::asio::awaitable<void> resume_pending(const Host& host, transport::Transport& transport);
// {"server", "request"} of every pending withdrawal the server refused.
Json refused_withdrawals(const wallet::Wallet& w);
boost::asio::awaitable<Answer> redeem(const Host& host, transport::Transport& transport);
boost::asio::awaitable<Answer> coconut_redeem(const Host& host,
                                              transport::Transport& transport,
                                              std::optional<std::string> server,
                                              std::optional<std::uint64_t> coins);

}  // namespace tolvenmark::credit
