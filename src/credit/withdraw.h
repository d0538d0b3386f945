// Withdrawing one e-cash ticket book from the server's signer federation:
// keys (cached per server), one blinded share per signer, verified and
// aggregated into a purse. A server whose shares do not verify is flagged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "credit/pending_withdrawal.h"
#include "credit/purse.h"

namespace tolvenmark::account {
struct Account;
}
namespace tolvenmark::transport {
class Transport;
}

namespace tolvenmark::credit {

// A cached key set is reused only while it stays valid this much longer.
inline constexpr std::uint64_t kKeysReuseMarginSeconds = 172'800;
inline constexpr std::uint64_t kMinBookSize = 1;
inline constexpr std::uint64_t kMaxBookSize = 4096;
inline constexpr std::uint8_t kTicketType = 1;

inline constexpr std::string_view kFlaggedNoWithdraw =
    "this server was flagged as dishonest (invalid credential issuance) — not withdrawing more "
    "into it. Switch servers.";

inline constexpr std::string_view kSharesIncomplete =
    "the server did not hand out every signer's share — the withdrawal is kept and finished "
    "on the next collect";

inline constexpr std::string_view kNoSigners =
    "server returned a key set without signer keys — refusing to withdraw";
inline constexpr std::string_view kKeysChanged =
    "the server's signer keys changed since this withdrawal began, so it cannot be finished — "
    "ask the server's operator about it";

// Told of the withdrawal before its first share request and again after
// each share arrives; a failure ends the withdrawal at that point.
using RecordWithdrawal = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    const PendingWithdrawal&)>;

// Saves nothing and logs nothing itself; the caller stores the purse. The
// purse records `server`, so that it is spent only there.
boost::asio::awaitable<std::expected<Purse, std::string>> withdraw_purse(
    transport::Transport& transport,
    std::string server,
    const account::Account& account);
boost::asio::awaitable<std::expected<Purse, std::string>> withdraw_purse(
    transport::Transport& transport,
    std::string server,
    const account::Account& account,
    RecordWithdrawal record);

// Asks again for the shares still missing, with the same user key and
// request (a new id, nonce and signature each time), then aggregates under
// the key set the withdrawal was made with. A share is matched to the
// signer whose key it verifies under; one already held is skipped. A
// withdrawal that asking again cannot finish is recorded as refused and
// not to be retried; only shares that fail under the key set the server
// still announces flag it.
boost::asio::awaitable<std::expected<Purse, std::string>> finish_withdrawal(
    transport::Transport& transport,
    const account::Account& account,
    PendingWithdrawal& pending,
    RecordWithdrawal record);

}  // namespace tolvenmark::credit
