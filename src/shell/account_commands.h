// The account and local-state commands: what the device knows, and creating,
// showing, replacing, removing and handing over the recovery phrase. The
// commands that replace or remove the account refuse to discard held e-cash
// unless the page confirms with "force".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/held_credit.h"
#include "wallet/server_choice.h"

namespace tolvenmark::shell {

// The refusal of a replacing or removing command on a wallet with e-cash;
// the page recognises it by its prefix and asks before calling again with
// "force" true.
inline constexpr std::string_view kHeldCreditPrefix = "HELD_CREDIT: ";
inline constexpr std::string_view kHeldCreditError =
    "HELD_CREDIT: switching accounts here discards un-redeemed held ecash (bearer money, not "
    "recoverable from the seed). Redeem it into your session balance first, or confirm to "
    "discard it.";
inline constexpr std::string_view kNoAccount = "no account";
inline constexpr std::string_view kNoAccountCreateOne = "no account — create one first";

// What the commands need beyond the application handle.
struct AccountDeps {
  // Checks the wallet's server choice; none: the transport's address check.
  wallet::AddressCheck check_address;
};

Answer local_state(const App& app, const AccountDeps& deps);
Answer account_new(const App& app, std::optional<bool> force);
Answer account_reveal(const App& app);
Answer account_restore(const App& app, std::string_view mnemonic, std::optional<bool> force);
Answer account_delete(const App& app, std::optional<bool> force);
Answer account_migrate_qr(const App& app);

// The account of the stored phrase, for the payment commands.
std::expected<account::Account, std::string> wallet_account(const App& app);

// Installs local_state, account_new, account_reveal, account_restore,
// account_delete and account_migrate_qr.
void install_account_bodies(CommandBodies& bodies, AccountDeps deps = {});

}  // namespace tolvenmark::shell
