// The state command.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "chat/state.h"

#include <optional>
#include <utility>

#include "account/account.h"
#include "chat/price_check.h"
#include "chat/server_info.h"
#include "chat/session_status.h"
#include "common/rand_hex.h"
#include "credit/payments.h"
#include "transport/transport.h"

namespace tolvenmark::chat {
namespace {

namespace asio = boost::asio;
using transport::Transport;

// A change that finds the list already stored fails, so nothing is saved.
constexpr std::string_view kUnchanged = "server alternates unchanged";

// The address-list rule: only a list that names the server in use replaces
// the stored one, and only when it differs. A save failure is ignored.
asio::awaitable<std::expected<void, std::string>> store_alternates(const credit::Host& host,
                                                                   const std::string& server,
                                                                   std::vector<std::string> kept) {
  // An empty list never names the server, so a reply without usable identities ends here and
  // leaves the stored list alone.
  bool names_server = false;
  for (const auto& a : kept)
    names_server = names_server || a == server;
  if (!names_server)
    co_return std::expected<void, std::string>();
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  // The closure owns the directory and the list, because it is handed to off_loop and should not
  // lean on locals of this coroutine.
  auto work = [dir = std::move(*dir), kept = std::move(kept)] {
    (void)wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      if (w.server_alternates == kept)
        return std::unexpected(std::string(kUnchanged));
      w.server_alternates = kept;
      return {};
    });
    // The outcome of the update is dropped above, so this value says nothing about whether the
    // list was saved.
    return true;
  };
  co_await credit::off_loop(host, std::move(work));
  co_return std::expected<void, std::string>();
}

}  // namespace

Json models_request() {
  return Json{{"v", 1}, {"kind", "models"}, {"id", common::rand_hex(16)}};
}

std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a scalar already counted, so only lead bytes advance the
    // count.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;
    // The cut falls on the lead byte of the first scalar too many, so no character is split. For
    // "aéb" with n = 2 the bytes are a, C3, A9, b; the cut comes at index 3 and keeps "aé", three
    // bytes.
    if (seen == n)
      return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

// A missing or non-array "identities" gives an empty list, which store_alternates treats as
// nothing to store. Duplicates are kept as sent.
std::vector<std::string> valid_identities(const Json& reply) {
  std::vector<std::string> kept;
  auto it = reply.find("identities");
  if (it == reply.end() || !it->is_array())
    return kept;
  for (const Json& entry : *it) {
    if (!entry.is_string())
      continue;
    const std::string& a = entry.get_ref<const std::string&>();
    if (Transport::validate_address(a))  // logs each rejection
      kept.push_back(a);
  }
  return kept;
}

// Each of the four cells is set on every call, so a field that this reply omits or sends with the
// wrong type clears or resets what an earlier reply left there.
void store_server_info(const Json& reply) {
  auto member = [&](const char* key) -> const Json* {
    auto it = reply.find(key);
    return it == reply.end() ? nullptr : &*it;
  };
  std::optional<Json> update;
  if (const Json* u = member("update"); u && u->is_object()) {
    // Only a boolean true counts: {"required": 1} or a missing member leaves the cell empty. When
    // it counts, the whole object is stored, not just the flag.
    auto required = u->find("required");
    if (required != u->end() && required->is_boolean() && required->get<bool>())
      update = *u;
  }
  SERVER_UPDATE.set(std::move(update));

  // Two reply fields share this cell and are judged separately, so a faucet address is kept even
  // when "testnet" is absent.
  ServerTestnet testnet;
  if (const Json* t = member("testnet"); t && t->is_boolean())
    testnet.testnet = t->get<bool>();
  if (const Json* f = member("faucetUrl"); f && f->is_string())
    testnet.text = f->get<std::string>();
  SERVER_TESTNET.set(std::move(testnet));

  std::optional<Json> card;
  if (const Json* c = member("card"); c && c->is_object())
    card = *c;
  SERVER_CARD.set(std::move(card));

  // The length is limited in Unicode scalars, not bytes, so a version of 32 multi-byte characters
  // passes uncut.
  std::optional<std::string> version;
  if (const Json* v = member("serverVersion"); v && v->is_string())
    version = first_scalars(v->get_ref<const std::string&>(), kServerVersionChars);
  SERVER_VERSION.set(std::move(version));
}

// Works in stages: load the wallet, derive the account, take the catalogue from the cache or the
// server, ask for the session balance, then add the held credit and build the answer. A failed
// network stage leaves its defaults in place and the later stages still run where they can.
asio::awaitable<std::expected<Json, std::string>> state(const credit::Host& host,
                                                        Transport& transport) {
  auto dir = host.data_dir();
  if (!dir)
    co_return std::unexpected(std::move(dir.error()));
  credit::WalletServer ws = co_await credit::load_wallet_server(host, *dir);
  // This refers into ws, so ws has to stay alive and unmoved until the last use of w near the end.
  const wallet::Wallet& w = ws.wallet;

  Json account = nullptr;
  if (w.mnemonic) {
    // The phrase is copied into the closure, which off_loop runs apart from this coroutine's own
    // steps.
    auto derive = [phrase = *w.mnemonic] { return account::from_mnemonic(phrase.view()); };
    auto acct = co_await credit::off_loop(host, std::move(derive));
    if (!acct)
      co_return std::unexpected(acct.error().message());
    account = Json{{"fingerprint", account::fingerprint(acct->account_id)},
                   {"sessionIndex", w.session_index}};
  }

  Json models = Json::array();
  std::uint64_t server_balance = 0;
  bool balance_known = !w.mnemonic;  // with no account there is no session to read
  bool models_ok = true;
  // A cache hit also skips store_alternates and store_server_info, so the server cells read below
  // keep what an earlier reply put there.
  if (std::optional<Json> cached = co_await transport.cached_models()) {
    models = std::move(*cached);
  } else {
    transport::Reply reply =
        co_await transport.round_trip(ws.server, models_request(), kModelsDeadlineMs, kModelsSurbs);
    // A failed round trip and a reply that is not an object count alike: the catalogue stays an
    // empty array and the session status is not asked for.
    models_ok = reply && reply->is_object();
    if (models_ok) {
      // An object without "models" still counts as a good reply; it caches nothing, and its server
      // details are stored all the same.
      if (auto m = reply->find("models"); m != reply->end()) {
        models = *m;
        co_await transport.set_cached_models(*m);
      }
      // Only a failure to find the data directory comes back as an error here; a list that was not
      // saved does not stop the answer.
      auto stored = co_await store_alternates(host, ws.server, valid_identities(*reply));
      if (!stored)
        co_return std::unexpected(std::move(stored.error()));
      store_server_info(*reply);
    }
  }

  // With a mnemonic but no usable catalogue this block is skipped, so balance_known stays false
  // and the answer says so.
  if (models_ok && w.mnemonic) {
    auto derive = [phrase = *w.mnemonic, index = w.session_index] {
      return account::derive_session_keys(phrase.view(), index);
    };
    auto keys = co_await credit::off_loop(host, std::move(derive));
    // Failed key derivation or a failed status request is not reported as an error; the server's
    // share stays 0 and the balance stays unknown.
    if (keys) {
      auto status = co_await session_status(transport, ws.server, *keys);
      if (status) {
        server_balance = status->balance;
        balance_known = status->balance_given;
      }
    }
  }

  const std::uint64_t held_then = co_await credit::held_credit(host);
  const std::uint64_t balance = saturating_add(server_balance, held_then);
  const std::uint64_t held = co_await credit::held_credit(host);
  // The cells are read after any store_server_info call above, so details from a reply fetched in
  // this call are already in the answer.
  const ServerTestnet testnet = SERVER_TESTNET.get();
  const std::optional<std::string> version = SERVER_VERSION.get();
  const std::optional<Json> update = SERVER_UPDATE.get();
  const std::optional<Json> card = SERVER_CARD.get();

  Json out = Json::object();
  out["devBuild"] = false;
  out["appVersion"] = transport::app_ver().value_or("0.0.0");
  out["serverVersion"] = version ? Json(*version) : Json(nullptr);
  out["storefront"] = nullptr;
  out["update"] = update ? *update : Json(nullptr);
  out["account"] = std::move(account);
  out["balance"] = balance;
  out["held"] = held;
  // Said only when false: the balance is then the held credit alone.
  if (!balance_known)
    out["balanceKnown"] = false;
  out["tiers"] = Json::array({5, 10, 20, 50});
  out["fakePayments"] = false;
  out["gateway"] = "btcpay";
  out["testnet"] = testnet.testnet;
  out["faucetUrl"] = testnet.text ? Json(*testnet.text) : Json(nullptr);
  out["card"] = card ? *card : Json(nullptr);
  out["models"] = std::move(models);
  out["server"] = ws.server;
  out["serverAlternates"] = w.server_alternates;
  // Said only when there is something to say, so the answer is as before
  // for a sound wallet.
  // A backup is spoken of only when this wallet was set aside; a file left
  // where it is, for a locked keyring or a read error, is named as such.
  if (!w.mnemonic && w.unread() == wallet::Wallet::Unread::kKeyringLocked) {
    out["walletUnreadable"] = Json{{"keyringLocked", true}};
  } else if (!w.mnemonic && w.file_unread()) {
    out["walletUnreadable"] = Json{{"leftInPlace", true}};
  } else if (!w.mnemonic) {
    struct Found {
      std::optional<wallet::SetAside> aside;
      bool wallet_file = false;
    };
    // The closure carries its own copy of the path, and both file system lookups happen inside it,
    // through off_loop.
    auto find = [d = *dir] {
      // Passing an error code makes exists() return false on a file system error instead of
      // throwing.
      std::error_code ec;
      return Found{wallet::set_aside_in(d), std::filesystem::exists(d / wallet::kWalletFile, ec)};
    };
    // When nothing was set aside, no "walletUnreadable" member is written, so a wallet that simply
    // has no mnemonic yet is not reported as unreadable.
    Found found = co_await credit::off_loop(host, std::move(find));
    if (found.aside)
      out["walletUnreadable"] =
          Json{{"reason", found.aside->reason.empty() ? Json(nullptr) : Json(found.aside->reason)},
               {"backup", found.aside->backup},
               {"at", found.aside->at},
               {"walletFile", found.wallet_file}};
  }
  if (Json refused = credit::refused_withdrawals(w); !refused.empty())
    out["withdrawalsInterrupted"] = std::move(refused);
  co_return out;
}

}  // namespace tolvenmark::chat
