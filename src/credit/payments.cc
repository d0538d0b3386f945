// collect, redeem and coconut_redeem.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/payments.h"

#include <limits>
#include <utility>

#include "account/account.h"
#include "common/log.h"
#include "common/rand_hex.h"
#include "credit/invoice.h"
#include "credit/purse.h"
#include "credit/redeem.h"
#include "credit/trust.h"
#include "credit/withdraw.h"
#include "runtime/time.h"
#include "transport/transport.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t book_value(std::uint64_t total_coins) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return total_coins > kMax / kUnitsPerTicket ? kMax : total_coins * kUnitsPerTicket;
}

std::uint64_t unsigned_member(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_unsigned())
    return 0;
  return it->get<std::uint64_t>();
}

// Appends the book's text; a few tries, then it is kept in memory for the
// next wallet write: the book is already issued and cannot be asked again.
asio::awaitable<std::expected<void, std::string>> store_book(const Host& host,
                                                             transport::Transport& transport,
                                                             const fs::path& dir,
                                                             const std::string& text) {
  std::string last;
  for (int attempt = 0; attempt < kBookSaveAttempts; ++attempt) {
    if (attempt > 0)
      co_await runtime::sleep(transport.clock(), kBookSaveGap);
    auto work = [dir, text]() -> std::expected<void, std::string> {
      auto r = wallet::update(dir, [&text](wallet::Wallet& w) -> std::expected<void, std::string> {
        w.coconut_purses.push_back(text);
        return {};
      });
      if (!r)
        return std::unexpected(r.error().message());
      return {};
    };
    auto saved = co_await off_loop(host, std::move(work));
    if (saved)
      co_return saved;
    last = std::move(saved.error());
  }
  wallet::keep_unsaved_purse(text);
  co_return std::unexpected("a ticket book was withdrawn but could not be saved (" + last +
                            ") — it is kept in memory and saved with the next wallet change; "
                            "keep the app open");
}

asio::awaitable<std::expected<WalletServer, std::string>> wallet_and_server(const Host& host) {
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  WalletServer ws = co_await load_wallet_server(host, std::move(*dir));
  co_return ws;
}

}  // namespace

std::expected<account::Account, std::string> wallet_account(const wallet::Wallet& w) {
  if (!w.mnemonic)
    return std::unexpected(std::string(kNoAccount));
  auto account = account::from_mnemonic(w.mnemonic->view());
  if (!account)
    return std::unexpected(account.error().message());
  return std::move(*account);
}

Json entitlement_request(const account::Account& account, std::string nonce, std::string id) {
  std::string sig = account.sign("entitlement", nonce);
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = "entitlement";
  r["id"] = std::move(id);
  r["publicKey"] = account.public_key_pem;
  r["nonce"] = std::move(nonce);
  r["sig"] = std::move(sig);
  return r;
}

asio::awaitable<Answer> collect(const Host& host, transport::Transport& transport) {
  transport::OpGuard op = co_await transport.begin_op();
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  fs::path where = *dir;
  WalletServer ws = co_await load_wallet_server(host, std::move(where));
  auto derive = [&ws] { return wallet_account(ws.wallet); };
  auto account = co_await off_loop(host, std::move(derive));
  if (!account)
    co_return std::unexpected(std::move(account.error()));

  std::string nonce = common::rand_hex(16);  // drawn before the request id
  std::string id = common::rand_hex(16);
  Json request = entitlement_request(*account, std::move(nonce), std::move(id));
  std::string to = ws.server;
  transport::Reply reply = co_await transport.round_trip(std::move(to), std::move(request),
                                                         kEntitlementDeadlineMs, kEntitlementSurbs);
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));

  std::uint64_t remaining = unsigned_member(*reply, "entitlement");
  std::uint64_t collected = 0;
  while (remaining > 0) {
    std::string server = ws.server;
    auto purse = co_await withdraw_purse(transport, std::move(server), *account);
    if (!purse) {
      if (purse.error().find(kNotEnoughEntitlement) != std::string::npos)
        break;
      co_return std::unexpected(std::move(purse.error()));
    }
    const std::uint64_t value = book_value(purse->total_coins);
    auto text = purse->persist();
    if (!text)
      co_return std::unexpected(std::move(text.error()));
    auto stored = co_await store_book(host, transport, *dir, *text);
    if (!stored)
      co_return std::unexpected(std::move(stored.error()));
    collected = saturating_add(collected, value);
    remaining = value > remaining ? 0 : remaining - value;
    common::log::info("[coconut] collected a {}-KELVO book ({} entitlement left)", value,
                      remaining);
  }
  const std::uint64_t held = co_await held_credit(host);
  Json out = Json::object();
  out["collected"] = collected;
  out["held"] = held;
  co_return out;
}

asio::awaitable<Answer> redeem(const Host& host, transport::Transport& transport) {
  transport::OpGuard op = co_await transport.begin_op();
  auto ws = co_await wallet_and_server(host);
  if (!ws)
    co_return std::unexpected(std::move(ws.error()));
  if (is_flagged(ws->server))
    co_return std::unexpected(std::string(kFlaggedNoRedeem));
  auto balance = co_await redeem_coconut(host, transport, std::move(ws->server),
                                         kDefaultRedeemCoins);
  if (!balance)
    co_return std::unexpected(std::move(balance.error()));
  const std::uint64_t held = co_await held_credit(host);
  Json out = Json::object();
  out["balance"] = saturating_add(*balance, held);
  out["held"] = held;
  co_return out;
}

asio::awaitable<Answer> coconut_redeem(const Host& host,
                                       transport::Transport& transport,
                                       std::optional<std::string> server,
                                       std::optional<std::uint64_t> coins) {
  transport::OpGuard op = co_await transport.begin_op();
  auto resolve = [&host, &server]() {
    std::optional<std::string_view> given;
    if (server)
      given = *server;
    return wallet::resolve_server(given, host.data_dir, &transport::Transport::validate_address);
  };
  auto chosen = co_await off_loop(host, std::move(resolve));
  if (!chosen)
    co_return std::unexpected(std::move(chosen.error()));
  if (is_flagged(*chosen))
    co_return std::unexpected(std::string(kFlaggedNoRedeem));
  const std::uint64_t n = coins.value_or(kDefaultRedeemCoins);
  auto balance = co_await redeem_coconut(host, transport, std::move(*chosen), n);
  if (!balance)
    co_return std::unexpected(std::move(balance.error()));
  Json out = Json::object();
  out["ok"] = true;
  out["coins"] = n;
  out["balance"] = *balance;
  co_return out;
}

}  // namespace tolvenmark::credit
