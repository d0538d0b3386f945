// Withdrawing one e-cash ticket book from the server's signer federation:
// keys (cached per server), one blinded share per signer, verified and
// aggregated into a purse. A server whose shares do not verify is flagged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

// Saves nothing and logs nothing; the caller stores the purse. The purse
// records `server`, so that it is spent only there.
boost::asio::awaitable<std::expected<Purse, std::string>> withdraw_purse(
    transport::Transport& transport,
    std::string server,
    const account::Account& account);

}  // namespace tolvenmark::credit
