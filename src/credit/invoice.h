// Credit invoices: raise one with an account signature, poll it, cancel it.
// The native side keeps no invoice state; it draws the QR codes of the
// payment options and vets the card checkout link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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

namespace tolvenmark::credit {

using Json = nlohmann::ordered_json;
using Answer = std::expected<Json, std::string>;

inline constexpr std::uint64_t kInvoiceDeadlineMs = 120'000;
inline constexpr std::uint32_t kInvoiceSurbs = 8;
inline constexpr std::string_view kNoAccount = "no account — create one first";

// The card provider's domain, a build setting; empty accepts no link.
std::string_view card_domain();

// "card" and "oru" exactly, anything else (or none) "btc".
std::string_view normalize_method(const std::optional<std::string>& method);

// The invoice.create request, keys in their fixed order; "testnet" only
// when asked for.
Json invoice_request(const account::Account& account,
                     std::uint32_t usd,
                     std::string_view method,
                     bool testnet,
                     std::string nonce,
                     std::string id);

// The options with our own "qr" on every option that is not a card one; card
// options lose any "qr" the server put there, and elements that are not
// objects are dropped. Not an array: [].
Json decorate_options(const Json& options);

// A checkout link on https with no user, port, backslash, white space or
// control character, whose host is the domain or a name below it.
bool checkout_accepted(std::string_view link, std::string_view domain);

// The first card option's vetted "checkout", else "".
std::string choose_checkout(const Json& decorated_options, std::string_view domain);

// The page's answers from the server's replies.
Json invoice_answer(const Json& reply, std::string_view domain);
Json invoice_status_answer(const Json& reply);
Json invoice_cancel_answer(const Json& reply);

boost::asio::awaitable<Answer> invoice(const Host& host,
                                       transport::Transport& transport,
                                       std::uint32_t usd,
                                       std::optional<std::string> method,
                                       std::optional<bool> testnet,
                                       std::string domain = std::string(card_domain()));
boost::asio::awaitable<Answer> invoice_status(const Host& host,
                                              transport::Transport& transport,
                                              std::string invoice_id);
boost::asio::awaitable<Answer> invoice_cancel(const Host& host,
                                              transport::Transport& transport,
                                              std::string invoice_id);

}  // namespace tolvenmark::credit
