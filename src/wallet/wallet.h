// The wallet file "wallet.json": the account's recovery phrase, the chosen
// server and gateway, the payment session number, the e-cash purses and a
// spend on its way. Sealed under the keyring's wallet key, written whole and
// atomically, and never replaced while a file that could not be read is there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "wallet/envelope.h"
#include "wallet/error.h"
#include "wallet/keyring.h"
#include "wallet/secret_text.h"

namespace tolvenmark::wallet {

inline constexpr std::string_view kWalletFile = "wallet.json";
inline constexpr std::string_view kWalletTempFile = "wallet.json.tmp";
// Written when this wallet's file is moved aside as unreadable; gone once a
// wallet with an account is saved again.
inline constexpr std::string_view kSetAsideFile = "wallet.set-aside.json";

struct PendingSpend {
  nlohmann::ordered_json payment;
  std::vector<std::uint8_t> pay_info;
  std::uint32_t spend_date = 0;
  std::uint64_t coins = 0;
  std::string kind;
  std::optional<std::string> session_id;
  // The server it was sent to, so that it is re-sent only there; none in
  // older files (it then goes to the server in use).
  std::optional<std::string> server;

  bool operator==(const PendingSpend&) const = default;
};

namespace internal {
struct WalletAccess;
}

struct Wallet {
  std::optional<SecretText> mnemonic;
  std::optional<std::string> server;
  std::optional<std::string> entry_gateway;
  std::uint32_t session_index = 0;
  std::vector<std::string> coconut_purses;
  // Older files held one purse here; loading moves it to the front of
  // coconut_purses and it is never written.
  std::optional<std::string> coconut_purse;
  std::optional<PendingSpend> pending_spend;
  std::vector<std::string> server_alternates;
  // Ticket-book withdrawals begun and not yet stored as books, each the
  // JSON text of one record of the credit module, not interpreted here.
  // Written only when there is one, so older readers, which skip unknown
  // members, still read the file whole. They hold secrets: wiped when let go.
  SecretTexts pending_withdrawals;

  // Set by load when "wallet.json" exists but was neither read nor moved
  // aside (no keyring key, a read error): saving this value, or any copy of
  // it, is refused so that the file on disk is not lost.
  enum class Unread { kNo, kKeyringLocked, kLeftInPlace };
  bool file_unread() const { return unread_ != Unread::kNo; }
  Unread unread() const { return unread_; }

  bool operator==(const Wallet&) const = default;

 private:
  friend struct internal::WalletAccess;
  Unread unread_ = Unread::kNo;
};

// The pretty JSON text of the file's plaintext.
SecretText to_pretty_json(const Wallet& wallet);
// Reads a wallet's JSON text strictly (duplicate members, wrong types and
// out-of-range numbers refused; unknown members ignored).
std::expected<Wallet, common::JsonError> parse_wallet(std::string_view text);

// The wallet in `dir`; a default wallet when there is none or it cannot be
// read. Never fails. An unreadable file is moved aside as
// "wallet.corrupt.<unix seconds>.json"; a plaintext file is sealed in place
// when the key is available.
Wallet load(const std::filesystem::path& dir);
// Gets the wallet key, then save_with_key.
std::expected<void, WalletError> save(const std::filesystem::path& dir, const Wallet& wallet);
// Seals and writes the whole wallet through "wallet.json.tmp" and a rename.
// Refuses a value whose file_unread() is set.
std::expected<void, WalletError> save_with_key(const std::filesystem::path& dir,
                                               const Wallet& wallet,
                                               const Key& key);
// Moves `path` aside and answers the default wallet (marked unread when the
// move failed). `reason` says what kind of failure it was; it is logged.
Wallet backup_and_default(const std::filesystem::path& path,
                          const std::filesystem::path& dir,
                          std::string_view reason);

// The one way to change the wallet: under the process-wide wallet lock,
// reload it, apply `change`, and save it. Every writer uses it, so that two
// commands changing different members never lose each other's change. The
// lock is held for the file and keyring work only; `change` must not wait
// for the network or call back into this module. A failed change saves
// nothing and comes back as a kChange error with its text.
using Change = std::function<std::expected<void, std::string>(Wallet&)>;
std::expected<Wallet, WalletError> update(const std::filesystem::path& dir, const Change& change);
// A book that was withdrawn but could not be written, with the text of the
// pending withdrawal it replaces (empty for none) and whether a stored text
// is this book whatever was spent from it (none: the same text).
struct UnsavedBook {
  std::string text;
  SecretText record;  // the pending withdrawal it replaces: holds its secrets
  std::function<bool(std::string_view stored)> same;
};
// The next update that saves adds each kept book that "coconut_purses" does
// not hold yet and drops its record in that same write, then forgets them.
void keep_unsaved_purse(UnsavedBook book);
std::vector<std::string> unsaved_purses();
// The same for callers that already hold the wallet key.
std::expected<Wallet, WalletError> update_with_key(const std::filesystem::path& dir,
                                                   const Key& key,
                                                   const Change& change);

// The last wallet file this process moved aside as unreadable: why, the
// backup's file name (in the data directory) and when (Unix seconds).
struct SetAside {
  std::string reason;
  std::string backup;
  std::uint64_t at = 0;
  bool operator==(const SetAside&) const = default;
};
std::optional<SetAside> last_set_aside();
void forget_set_aside();

// Wipes every text inside a JSON form that held secrets (a parsed wallet, a
// withdrawal record, a book) before it is let go.
void wipe_json_texts(nlohmann::ordered_json& value);
// The same, or after a restart what "wallet.set-aside.json" recorded of it:
// none once an account was saved since, whatever backups lie in `dir`.
std::optional<SetAside> set_aside_in(const std::filesystem::path& dir);

namespace internal {
// backup_and_default with the clock given, for tests.
Wallet backup_at(const std::filesystem::path& path,
                 const std::filesystem::path& dir,
                 std::string_view reason,
                 std::uint64_t unix_seconds);
}  // namespace internal

}  // namespace tolvenmark::wallet
