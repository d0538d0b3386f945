// The credential redemption and its rejection handling. Every wallet write
// goes through wallet::update, so that a copy loaded before the network wait
// never overwrites what other commands wrote meanwhile.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/redeem.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "account/account.h"
#include "common/log.h"
#include "common/rand_hex.h"
#include "credit/federation.h"
#include "credit/purse.h"
#include "credit/trust.h"
#include "crypto/rng.h"
#include "ecash/records.h"
#include "transport/transport.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Balance = std::expected<std::uint64_t, std::string>;
using wallet::PendingSpend;
using wallet::Wallet;

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What the redemption knows of the book that paid: its text after the spend
// (gone from the list when it was emptied) and its key and server.
struct Payer {
  std::string text;
  Purse purse;
};

// Runs one wallet::update off the loop; the failure as its text.
asio::awaitable<std::expected<void, std::string>> write(const Host& host,
                                                        fs::path dir,
                                                        wallet::Change change) {
  auto work = [dir = std::move(dir), change = std::move(change)]() -> std::expected<void, std::string> {
    auto r = wallet::update(dir, change);
    if (!r)
      return std::unexpected(r.error().message());
    return {};
  };
  auto r = co_await off_loop(host, std::move(work));
  co_return r;
}

Json redeem_request(const PendingSpend& spend, const std::string& current_session) {
  Json r = Json::object();
  r["v"] = 1;
  r["kind"] = kRedeemKind;
  r["id"] = common::rand_hex(16);  // fresh for every send, re-sends too
  r["sessionId"] = spend.session_id.value_or(current_session);
  r["payment"] = spend.payment;
  Json bytes = Json::array();
  for (std::uint8_t b : spend.pay_info)
    bytes.push_back(b);
  r["pay_info"] = std::move(bytes);
  r["spend_date"] = spend.spend_date;
  return r;
}

}  // namespace

std::uint64_t internal::reply_balance(const Json& reply) {
  auto it = reply.find("balance");
  if (it == reply.end() || !it->is_number_unsigned())
    return 0;
  return it->get<std::uint64_t>();
}

namespace {

// Clears the pending spend only while the wallet still holds this one.
wallet::Change clear_pending(PendingSpend sent, std::optional<std::string> stale_text = {}) {
  return [sent = std::move(sent), stale_text = std::move(stale_text)](
             Wallet& w) -> std::expected<void, std::string> {
    if (w.pending_spend && *w.pending_spend == sent)
      w.pending_spend.reset();
    if (stale_text) {
      auto& purses = w.coconut_purses;
      if (auto it = std::find(purses.begin(), purses.end(), *stale_text); it != purses.end())
        purses.erase(it);
    }
    return {};
  };
}

asio::awaitable<std::string> handle_spend_rejection(const Host& host,
                                                    transport::Transport& transport,
                                                    const std::string& server,
                                                    fs::path dir,
                                                    std::string e,
                                                    const PendingSpend& sent,
                                                    const std::optional<Payer>& payer) {
  std::string suffix;
  std::optional<std::string> stale_text;
  if (proof_rejection_text(e)) {
    if (!payer) {
      // A resumed spend: which book paid is not known, so nothing can be
      // confirmed against the server's key.
      suffix = kResumedRefusedSuffix;
    } else {
      FedRequest ask = fed::KeysRequest{};
      std::string to = server;
      auto keys = co_await fed_call(transport, std::move(to), std::move(ask));
      std::optional<std::string> server_key;
      if (keys)
        if (auto* k = std::get_if<fed::KeysResponse>(&*keys)) {
          try {
            server_key = ecash::to_json_text(k->vk);
          } catch (const std::exception&) {
          }
        }
      std::optional<std::string> purse_key;
      try {
        purse_key = ecash::to_json_text(payer->purse.vk);
      } catch (const std::exception&) {
      }
      if (!server_key) {
        suffix = kKeptSuffix;
      } else if (purse_key != server_key) {
        if (payer->purse.server) {
          stale_text = payer->text;
          common::log::error(
              "[coconut] credential was minted under a DIFFERENT authority key (stale) — "
              "discarded: {}",
              e);
          suffix = kStaleSuffix;
        } else {
          // Without a recorded server it may be another server's valid book.
          suffix = kKeptSuffix;
        }
      } else {
        flag_server(server, "rejected a VALID credential as invalid: " + e);
        suffix = kValidSuffix;
      }
    }
  }
  // Best effort: a failed write leaves the pending spend to be re-sent.
  wallet::Change clear = clear_pending(sent, std::move(stale_text));
  auto ignored = co_await write(host, std::move(dir), std::move(clear));
  (void)ignored;
  co_return e + suffix;
}

}  // namespace

std::uint32_t spend_date_for(std::uint32_t expiration_date) {
  return expiration_date < kSpendDateLeadSeconds ? 0 : expiration_date - kSpendDateLeadSeconds;
}

bool transport_failure_text(std::string_view e) {
  return has(e, "mixnet") || has(e, "no reply") || has(e, "reconnect");
}

bool proof_rejection_text(std::string_view e) {
  return has(e, "invalid payment") || has(e, "ZK proof") || has(e, "proof failed");
}

asio::awaitable<Balance> redeem_coconut(const Host& host,
                                        transport::Transport& transport,
                                        std::string server,
                                        std::uint64_t coins) {
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  auto load = [d = *dir] { return wallet::load(d); };
  Wallet w = co_await off_loop(host, std::move(load));
  if (!w.mnemonic)
    co_return std::unexpected(std::string("no account"));
  auto derive = [phrase = *w.mnemonic, index = w.session_index] {
    return account::derive_session_keys(phrase.view(), index);
  };
  auto keys = co_await off_loop(host, std::move(derive));
  if (!keys)
    co_return std::unexpected(keys.error().message());
  const std::string session_id = keys->session_id;

  PendingSpend spend;
  std::optional<Payer> payer;
  if (w.pending_spend) {
    if (w.pending_spend->kind != kRedeemKind)
      co_return std::unexpected(std::string(kSpendPending));
    // Only its own server can credit it; another one would refuse it.
    if (!purse_serves(w.pending_spend->server, server, w.server_alternates))
      co_return std::unexpected(fmt::format(kSpendPendingAt, *w.pending_spend->server));
    spend = *w.pending_spend;  // re-sent unchanged; nothing is spent
    if (!spend.server) {
      // An older file did not say where it went: the server in use, from now on.
      PendingSpend pinned = spend;
      pinned.server = server;
      wallet::Change pin = [spend, pinned](Wallet& now) -> std::expected<void, std::string> {
        if (!now.pending_spend || *now.pending_spend != spend)
          return std::unexpected(std::string(kWalletChanged));
        now.pending_spend = pinned;
        return {};
      };
      if (co_await write(host, *dir, std::move(pin)))
        spend = std::move(pinned);
    }
  } else {
    auto funded = first_funded_purse_for(w, server);
    if (!funded)
      co_return std::unexpected(std::string(kNoCredential));
    const std::uint64_t k = std::min(coins, funded->purse.remaining_coins());
    ecash::PayInfo pay_info;
    crypto::os_rng().fill(pay_info.payinfo);
    const std::uint32_t spend_date = spend_date_for(funded->purse.expiration_date);
    Purse purse = std::move(funded->purse);
    auto do_spend = [&purse, k, &pay_info, spend_date] {
      return purse.spend(k, pay_info, spend_date);
    };
    auto payment = co_await off_loop(host, std::move(do_spend));
    if (!payment)
      co_return std::unexpected(std::move(payment.error()));
    const bool emptied = purse.remaining_coins() == 0;
    auto text = purse.persist();
    if (!text)
      co_return std::unexpected(std::move(text.error()));
    Json payment_json;
    try {
      payment_json = ecash::to_json(*payment);
    } catch (const std::exception& ex) {
      co_return std::unexpected(std::string(ex.what()));
    }
    spend.payment = std::move(payment_json);
    spend.pay_info.assign(pay_info.payinfo.begin(), pay_info.payinfo.end());
    spend.spend_date = spend_date;
    spend.coins = k;
    spend.kind = kRedeemKind;
    spend.session_id = session_id;
    spend.server = server;

    // The purse is found by its old text: its place may have moved while
    // the proof was made, and a text that is gone was spent or removed.
    wallet::Change record = [old = funded->text, updated = *text, emptied,
                             spend](Wallet& now) -> std::expected<void, std::string> {
      auto& purses = now.coconut_purses;
      auto it = std::find(purses.begin(), purses.end(), old);
      if (it == purses.end() || now.pending_spend)
        return std::unexpected(std::string(kWalletChanged));
      if (emptied)
        purses.erase(it);
      else
        *it = updated;
      now.pending_spend = spend;
      return {};
    };
    fs::path where = *dir;
    auto saved = co_await write(host, std::move(where), std::move(record));
    if (!saved)
      co_return std::unexpected(std::move(saved.error()));
    payer = Payer{std::move(*text), std::move(purse)};
  }

  Json request = redeem_request(spend, session_id);
  transport::OnSent none;
  std::string to = server;
  transport::Reply reply = co_await transport.round_trip_raw_notify(
      std::move(to), std::move(request), kRedeemDeadlineMs, kRedeemSurbs, std::move(none));
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));  // the pending spend stays

  auto kind = reply->find("kind");
  if (kind != reply->end() && kind->is_string() && kind->get<std::string>() == "error") {
    auto err = reply->find("error");
    std::string e = err != reply->end() && err->is_string() ? err->get<std::string>()
                                                            : std::string("server error");
    if (transport_failure_text(e))
      co_return std::unexpected(std::move(e));
    fs::path where = *dir;
    std::string text = co_await handle_spend_rejection(host, transport, server, std::move(where),
                                                       std::move(e), spend, payer);
    co_return std::unexpected(std::move(text));
  }

  wallet::Change clear = clear_pending(spend);
  fs::path where = *dir;
  auto saved = co_await write(host, std::move(where), std::move(clear));
  if (!saved)
    co_return std::unexpected(std::move(saved.error()));
  const std::uint64_t balance = internal::reply_balance(*reply);
  common::log::info("[coconut] redeemed {} coin(s) → session balance {}", spend.coins, balance);
  co_return balance;
}

}  // namespace tolvenmark::credit
