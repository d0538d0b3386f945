// The account and local-state commands. Writers go through wallet::update so
// that the held-credit check and the replacement see the same file.
#include "shell/account_commands.h"

#include <filesystem>
#include <utility>

#include "chat/kept_requests.h"
#include "qr/qr.h"
#include "shell/paths.h"
#include "transport/transport.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;
using wallet::SecretText;
using wallet::Wallet;

// A withdrawal on its way counts like a book: its secrets do not come back
// from the phrase, so the book the server charged for would be gone.
bool holds_ecash(const Wallet& w) {
  // Presence alone decides: the amounts inside a purse or a pending entry are not looked at.
  return !w.coconut_purses.empty() || w.coconut_purse.has_value() || w.pending_spend.has_value() ||
         !w.pending_withdrawals.empty();
}

// A caller that leaves the flag out has not agreed to lose anything, so absent counts as false.
bool forced(std::optional<bool> force) {
  return force.value_or(false);
}

// Only the chosen server and gateway survive a change of account.
Wallet replacement(const Wallet& old, std::optional<SecretText> phrase) {
  // Starting from an empty Wallet instead of clearing fields means that a field added to Wallet
  // later is dropped too, unless it is copied here. Without a phrase the result is a wallet with
  // no account.
  Wallet fresh;
  fresh.mnemonic = std::move(phrase);
  fresh.server = old.server;
  fresh.entry_gateway = old.entry_gateway;
  return fresh;
}

// Checks the guard again under the wallet lock: e-cash collected since the
// caller looked must not be discarded either.
std::expected<void, std::string> save_replacement(const fs::path& dir,
                                                  bool force,
                                                  const std::optional<SecretText>& phrase) {
  // The lambda judges the Wallet that update() hands it, not the caller's earlier copy.
  // replacement() builds the new wallet completely before the assignment overwrites w, so reading
  // the server and gateway from w is in order.
  auto saved = wallet::update(dir, [&](Wallet& w) -> std::expected<void, std::string> {
    if (!force && holds_ecash(w))
      return std::unexpected(std::string(kHeldCreditError));
    w = replacement(w, phrase);
    return {};
  });
  if (!saved)
    return std::unexpected(saved.error().message());
  return {};
}

// The directory travels with the wallet read from it, so a later save goes to the same place.
struct Loaded {
  fs::path dir;
  Wallet wallet;
};

// Finding the data directory is the one failure returned here, as wallet::load gives back a plain
// Wallet. The result is a snapshot: a command that writes must have its guard repeated in
// save_replacement.
std::expected<Loaded, std::string> load_wallet(const App& app) {
  auto dir = data_dir(app);
  if (!dir)
    return std::unexpected(dir.error());
  Wallet w = wallet::load(*dir);
  return Loaded{std::move(*dir), std::move(w)};
}

// The phrase leaves SecretText here as an ordinary JSON string, so this is for answers meant to
// show it: account_new, account_reveal and account_migrate_qr.
Json phrase_json(const SecretText& phrase) {
  return Json(std::string(phrase.view()));
}

}  // namespace

// Reads the wallet and writes nothing back. Having no account is a normal answer, with "account"
// null, but a stored phrase that cannot be rebuilt fails the whole call, including the server and
// credit parts.
Answer local_state(const App& app, const AccountDeps& deps) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  const Wallet& w = loaded->wallet;

  Json account = nullptr;
  if (w.mnemonic) {
    auto rebuilt = account::from_mnemonic(w.mnemonic->view());
    if (!rebuilt)
      return std::unexpected(rebuilt.error().message());
    account = Json::object();
    account["fingerprint"] = account::fingerprint(rebuilt->account_id);
    account["sessionIndex"] = w.session_index;
  }
  // Both branches yield a temporary, which the const reference keeps alive to the end of the
  // function. Without a check in deps, the transport's own address validation is used.
  const wallet::AddressCheck& check =
      deps.check_address ? deps.check_address
                         : wallet::AddressCheck(&transport::Transport::validate_address);

  // Resolved once and used for both credit lookups, so "held" and "heldElsewhere" are split around
  // the same server.
  const std::string server = wallet::server_addr(w, check);
  Json elsewhere = Json::array();
  for (const credit::HeldElsewhere& h : credit::held_elsewhere(w, server))
    elsewhere.push_back(Json{{"server", h.server}, {"held", h.held}});
  Json out = Json::object();
  out["account"] = std::move(account);
  out["server"] = server;
  // Only a saved choice can be cleared; without one the lower sources decide.
  out["serverSaved"] = w.server.has_value() && !w.server->empty();
  out["held"] = credit::held_for(w, server);
  // Books only their own server accepts: shown, never counted as spendable.
  out["heldElsewhere"] = std::move(elsewhere);
  return out;
}

// The force flag concerns e-cash only: an account that holds none is replaced without it. The
// guard here spares creating an account that could not be saved, while the one in save_replacement
// decides.
Answer account_new(const App& app, std::optional<bool> force) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  if (!forced(force) && holds_ecash(loaded->wallet))
    return std::unexpected(std::string(kHeldCreditError));

  account::Account created = account::create_account();
  // Saving comes before the answer is built, so the user is not shown a phrase that the wallet
  // failed to store.
  if (auto saved = save_replacement(loaded->dir, forced(force), created.mnemonic); !saved)
    return std::unexpected(saved.error());

  Json out = Json::object();
  out["mnemonic"] = phrase_json(created.mnemonic);
  out["fingerprint"] = account::fingerprint(created.account_id);
  return out;
}

Answer account_reveal(const App& app) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  if (!loaded->wallet.mnemonic)
    return std::unexpected(std::string(kNoAccount));
  Json out = Json::object();
  out["mnemonic"] = phrase_json(*loaded->wallet.mnemonic);
  return out;
}

Answer account_restore(const App& app, std::string_view mnemonic, std::optional<bool> force) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  // The guard comes before the phrase is looked at: the page must ask first.
  if (!forced(force) && holds_ecash(loaded->wallet))
    return std::unexpected(std::string(kHeldCreditError));

  // A phrase that is not accepted returns before save_replacement, which leaves the existing
  // wallet as it was.
  auto restored = account::from_mnemonic(mnemonic);
  if (!restored)
    return std::unexpected(restored.error().message());
  if (auto saved = save_replacement(loaded->dir, forced(force), restored->mnemonic); !saved)
    return std::unexpected(saved.error());

  Json out = Json::object();
  out["fingerprint"] = account::fingerprint(restored->account_id);
  // Fixed, not computed: replacement() carries no purses over, and the phrase does not bring
  // earlier books back.
  out["balance"] = 0;
  return out;
}

// Deleting saves a wallet without a phrase and does not remove the file, so the server and gateway
// choice outlives the account.
Answer account_delete(const App& app, std::optional<bool> force) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  if (!forced(force) && holds_ecash(loaded->wallet))
    return std::unexpected(std::string(kHeldCreditError));
  if (auto saved = save_replacement(loaded->dir, forced(force), std::nullopt); !saved)
    return std::unexpected(saved.error());
  // Its questions' kept requests go with it (told on standard error when
  // they cannot).
  (void)chat::let_go_all(loaded->dir);
  // The account is already gone at this point, so the result of let_go_all is ignored and does not
  // change the answer. It runs only after a successful save; a refused delete keeps the requests.
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

Answer account_migrate_qr(const App& app) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  if (!loaded->wallet.mnemonic)
    return std::unexpected(std::string(kNoAccount));
  const SecretText& phrase = *loaded->wallet.mnemonic;
  Json out = Json::object();
  out["mnemonic"] = phrase_json(phrase);
  // The code holds the same text as "mnemonic" and nothing else; the server and gateway choice is
  // not in it.
  out["qr"] = qr::qr_svg(phrase.view());
  return out;
}

// The account is derived from the stored phrase on each call, so a replaced wallet takes effect at
// the next one. A missing account gets a different message here than in account_reveal and
// account_migrate_qr.
std::expected<account::Account, std::string> wallet_account(const App& app) {
  auto loaded = load_wallet(app);
  if (!loaded)
    return std::unexpected(loaded.error());
  if (!loaded->wallet.mnemonic)
    return std::unexpected(std::string(kNoAccountCreateOne));
  auto rebuilt = account::from_mnemonic(loaded->wallet.mnemonic->view());
  if (!rebuilt)
    return std::unexpected(rebuilt.error().message());
  return std::move(*rebuilt);
}

void install_account_bodies(CommandBodies& bodies, AccountDeps deps) {
  // Every row of these commands supplies the application handle.
  auto with_app = [](auto body) {
    // Wraps a body taking (app, args) into one taking a Call. The null test is made once here, so
    // the bodies can take the application by reference. The body is moved into the closure because
    // it must outlive this function.
    return [body = std::move(body)](const Call& call) -> Answer {
      if (call.app == nullptr)
        return std::unexpected(std::string("no application handle"));
      return body(*call.app, call.args);
    };
  };
  // local_state is the one command that uses deps, so they can be moved into its closure, which
  // then owns them.
  bodies.set_sync("local_state", with_app([deps = std::move(deps)](const App& app, const Args&) {
                    return local_state(app, deps);
                  }));
  bodies.set_sync("account_new", with_app([](const App& app, const Args& args) {
                    return account_new(app, args.opt_bool("force"));
                  }));
  bodies.set_sync("account_reveal",
                  with_app([](const App& app, const Args&) { return account_reveal(app); }));
  bodies.set_sync("account_restore", with_app([](const App& app, const Args& args) {
                    // account_restore receives only a view, so this local must own the phrase
                    // until the call returns.
                    SecretText phrase = SecretText::adopt(args.string("mnemonic"));
                    return account_restore(app, phrase.view(), args.opt_bool("force"));
                  }));
  bodies.set_sync("account_delete", with_app([](const App& app, const Args& args) {
                    return account_delete(app, args.opt_bool("force"));
                  }));
  bodies.set_sync("account_migrate_qr",
                  with_app([](const App& app, const Args&) { return account_migrate_qr(app); }));
}

}  // namespace tolvenmark::shell
