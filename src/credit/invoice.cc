// Invoices over the transport.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/invoice.h"

#include <boost/url/parse.hpp>

#include <utility>

#include "account/account.h"
#include "common/rand_hex.h"
#include "qr/qr.h"
#include "transport/transport.h"

#ifndef TOLVENMARK_CARD_DOMAIN
// Raises, polls and cancels invoices over the transport, keeping nothing between calls. Each call
// loads the wallet and its server, sends one request and reshapes the reply into a fixed set of
// keys for the page, with null for what the server left out. Raising an invoice also needs the
// wallet's mnemonic, from which the signing account is derived. Payment options are rebuilt on the
// way: QR codes are drawn here, and the card link passes through checkout_accepted before it is
// offered.
#define TOLVENMARK_CARD_DOMAIN ""
#endif

namespace tolvenmark::credit {
namespace {

namespace asio = boost::asio;

// A missing key, a null value and a reply that is not an object all give null, so callers cannot
// tell them apart.
Json member_or_null(const Json& reply, const char* key) {
  if (!reply.is_object())
    return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? Json(nullptr) : *it;
}

// False also when the member is missing or is not text. The comparison is exact, upper and lower
// case included.
bool is_text(const Json& object, const char* key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// ASCII only, and without "%", so a host written with percent escapes fails this test in
// checkout_accepted.
bool plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Data directory, wallet and server; the failure text of the directory.
asio::awaitable<std::expected<WalletServer, std::string>> wallet_and_server(const Host& host) {
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  WalletServer ws = co_await load_wallet_server(host, std::move(*dir));
  co_return ws;
}

// Shared by status and cancel, which differ only in `kind`. The request names the invoice and
// carries no signature, so no mnemonic is needed here.
asio::awaitable<Answer> by_invoice_id(const Host& host,
                                      transport::Transport& transport,
                                      std::string_view kind,
                                      std::string invoice_id) {
  auto ws = co_await wallet_and_server(host);
  if (!ws)
    co_return std::unexpected(std::move(ws.error()));
  Json request = Json::object();
  request["v"] = 1;
  request["kind"] = kind;
  request["id"] = common::rand_hex(16);
  request["invoiceId"] = std::move(invoice_id);
  transport::Reply reply = co_await transport.round_trip(std::move(ws->server), std::move(request),
                                                         kInvoiceDeadlineMs, kInvoiceSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  co_return *reply;
}

}  // namespace

std::string_view card_domain() {
  return TOLVENMARK_CARD_DOMAIN;
}

// An empty optional equals neither literal and so falls through to the last return. The views
// point at literals and outlive the argument.
std::string_view normalize_method(const std::optional<std::string>& method) {
  if (method == "card")
    return "card";
  if (method == "oru")
    return "oru";
  return "btc";
}

Json invoice_request(const account::Account& account,
                     std::uint32_t usd,
                     std::string_view method,
                     bool testnet,
                     std::string nonce,
                     std::string id) {
  // For 25 dollars the signed text is "invoice:25", so it must be built from the same `usd` that
  // goes into the request. Signing comes before the nonce is moved into the message.
  std::string sig = account.sign("invoice:" + std::to_string(usd), nonce);
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "invoice.create";
  r["id"] = std::move(id);
  r["publicKey"] = account.public_key_pem;
  r["usd"] = usd;
  r["method"] = method;
  r["nonce"] = std::move(nonce);
  r["sig"] = std::move(sig);
  if (testnet)
    r["testnet"] = true;
  return r;
}

Json decorate_options(const Json& options) {
  Json out = Json::array();
  if (!options.is_array())
    return out;
  for (const Json& option : options) {
    if (!option.is_object())
      continue;  // nothing to decorate, and the page reads fields of each
    Json copy = option;
    if (is_text(option, "method", "card")) {
      // Every "qr" the page shows is drawn here, never the server's markup.
      copy.erase("qr");
      out.push_back(std::move(copy));
      continue;
    }
    // Stays empty when the option has no textual "uri"; a code is drawn from the empty text then,
    // so every option that is not a card one ends up with a "qr" of ours.
    std::string uri;
    if (auto it = option.find("uri"); it != option.end() && it->is_string())
      uri = it->get<std::string>();
    copy["qr"] = is_text(option, "method", "ZEL") ? qr::qr_svg_zel(uri) : qr::qr_svg(uri);
    out.push_back(std::move(copy));
  }
  return out;
}

// Works by exclusion: first the raw characters, then the parsed parts, then the host against the
// domain. The parser's view of the host is checked against the raw text too, so that both readings
// must agree.
bool checkout_accepted(std::string_view link, std::string_view domain) {
  constexpr std::string_view kScheme = "https://";
  if (domain.empty() || !link.starts_with(kScheme))
    return false;
  for (char c : link) {
    // Without the cast a byte of 0x80 or more could be a negative char and would wrongly pass for
    // a control character.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\')
      return false;
  }
  auto url = boost::urls::parse_uri(link);
  if (!url || url->has_userinfo() || url->has_port() ||
      url->host_type() != boost::urls::host_type::name)
    return false;
  const std::string_view host = url->encoded_host();
  if (host.empty())
    return false;
  for (char c : host)
    if (!plain_host_char(c))
      return false;
  // The text up to the first "/" must be that very host: "?", "#" and the
  // like before it would let a browser open another one.
  std::string_view part = link.substr(kScheme.size());
  // Without a "/" the find gives npos and the whole rest is taken. A query straight after the
  // host, as in "b.test?x", makes this part differ from the host "b.test", and the link is
  // refused.
  part = part.substr(0, part.find('/'));
  if (part != host)
    return false;
  if (host == domain)
    return true;
  // The dot test keeps out names that merely end alike. With the domain "b.test", the host
  // "a.b.test" has a dot at index 8 - 6 - 1 = 1 and passes; "ab.test" has an "a" at index 0 and
  // fails.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string choose_checkout(const Json& decorated_options, std::string_view domain) {
  if (!decorated_options.is_array())
    return "";
  for (const Json& option : decorated_options) {
    if (!option.is_object() || !is_text(option, "method", "card"))
      continue;
    // Only the first card option counts.
    auto it = option.find("checkout");
    if (it == option.end() || !it->is_string())
      return "";
    const std::string& link = it->get_ref<const std::string&>();
    // A refused link ends the search with an empty text; later card options are not tried in its
    // place.
    return checkout_accepted(link, domain) ? link : "";
  }
  return "";
}

Json invoice_answer(const Json& reply, std::string_view domain) {
  Json out = Json::object();
  for (const char* key : {"invoiceId", "amountUsd", "amountKelvo", "expiresAt", "instruction"})
    out[key] = member_or_null(reply, key);
  out["options"] = decorate_options(member_or_null(reply, "options"));
  // Chosen from the decorated options, so "options" must be filled in before this line.
  out["checkout"] = choose_checkout(out["options"], domain);
  const Json testnet = member_or_null(reply, "testnet");
  // Anything but a boolean true, null included, counts as false, so the page always finds a
  // boolean here.
  out["testnet"] = testnet.is_boolean() && testnet.get<bool>();
  return out;
}

Json invoice_status_answer(const Json& reply) {
  Json out = Json::object();
  for (const char* key : {"status", "entitlement", "watch"})
    out[key] = member_or_null(reply, key);
  return out;
}

Json invoice_cancel_answer(const Json& reply) {
  return Json{{"ok", member_or_null(reply, "ok")}};
}

asio::awaitable<Answer> invoice(const Host& host,
                                transport::Transport& transport,
                                std::uint32_t usd,
                                std::optional<std::string> method,
                                std::optional<bool> testnet,
                                std::string domain) {
  auto ws = co_await wallet_and_server(host);
  if (!ws)
    co_return std::unexpected(std::move(ws.error()));
  if (!ws->wallet.mnemonic)
    co_return std::unexpected(std::string(kNoAccount));
  // Derivation runs through off_loop, and the lambda holds its own copy of the phrase so that it
  // does not depend on `ws`.
  auto derive = [phrase = *ws->wallet.mnemonic] { return account::from_mnemonic(phrase.view()); };
  auto account = co_await off_loop(host, std::move(derive));
  if (!account)
    co_return std::unexpected(account.error().message());
  std::string nonce = common::rand_hex(16);  // drawn before the request id
  std::string id = common::rand_hex(16);
  Json request = invoice_request(*account, usd, normalize_method(method), testnet.value_or(false),
                                 std::move(nonce), std::move(id));
  transport::Reply reply = co_await transport.round_trip(std::move(ws->server), std::move(request),
                                                         kInvoiceDeadlineMs, kInvoiceSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  co_return invoice_answer(*reply, domain);
}

asio::awaitable<Answer> invoice_status(const Host& host,
                                       transport::Transport& transport,
                                       std::string invoice_id) {
  // A transport or directory failure is passed on as it is; only a real reply is reshaped.
  auto reply = co_await by_invoice_id(host, transport, "invoice.status", std::move(invoice_id));
  if (!reply)
    co_return reply;
  co_return invoice_status_answer(*reply);
}

asio::awaitable<Answer> invoice_cancel(const Host& host,
                                       transport::Transport& transport,
                                       std::string invoice_id) {
  auto reply = co_await by_invoice_id(host, transport, "invoice.cancel", std::move(invoice_id));
  if (!reply)
    co_return reply;
  co_return invoice_cancel_answer(*reply);
}

}  // namespace tolvenmark::credit
