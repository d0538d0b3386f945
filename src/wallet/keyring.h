// The keys of the sealed files, kept in the desktop's OS keyring (Secret
// Service over D-Bus): one password entry per key, created on first use.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/secret.h"
#include "wallet/error.h"
#include "wallet/secret_text.h"

namespace tolvenmark::wallet {

inline constexpr std::string_view kKeyringService = "com.tolvenmark.app";
inline constexpr std::string_view kWalletKeyAccount = "wallet-encryption-key";
inline constexpr std::string_view kWalletKeyLabel = "wallet";
inline constexpr std::string_view kVaultKeyAccount = "vault-encryption-key";
inline constexpr std::string_view kVaultKeyLabel = "vault";

using Key = crypto::SecretArray<32>;

// One keyring service. Errors are the service's own texts.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Whether the entry can be reached at all (the service answers).
  virtual std::expected<void, std::string> open(std::string_view service,
                                                std::string_view account) = 0;
  // The password text; none when the entry does not exist.
  virtual std::expected<std::optional<SecretText>, std::string> read(std::string_view service,
                                                                     std::string_view account) = 0;
  virtual std::expected<void, std::string> store(std::string_view service,
                                                 std::string_view account,
                                                 std::string_view label,
                                                 const SecretText& password) = 0;
};

// The desktop keyring through libsecret, in the default (persistent) collection.
std::unique_ptr<Keyring> make_secret_service_keyring();

// A keyring in memory, with failures that tests can switch on.
class MemoryKeyring final : public Keyring {
 public:
  std::expected<void, std::string> open(std::string_view service,
                                        std::string_view account) override;
  std::expected<std::optional<SecretText>, std::string> read(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service,
                                         std::string_view account,
                                         std::string_view label,
                                         const SecretText& password) override;

  // Failures: the given text is returned by every later call of that kind.
  void fail_open(std::optional<std::string> text);
  void fail_read(std::optional<std::string> text);
  void fail_store(std::optional<std::string> text);
  void put(std::string_view account, std::string_view password);
  void erase(std::string_view account);
  std::optional<std::string> get(std::string_view account) const;
  int stores() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> open_failure_, read_failure_, store_failure_;
  int stores_ = 0;
};

// The process's keyring: the desktop keyring unless one was installed.
Keyring& keyring();
// Installs `k` for the rest of the run (tests); null restores the desktop one.
void set_keyring(std::shared_ptr<Keyring> k);

// The 32-byte key of the entry (kKeyringService, account), made and stored
// when the entry is missing. Concurrent first calls for one account create
// one key. `label` is the word the messages use ("wallet", "vault").
std::expected<Key, WalletError> keychain_key(std::string_view account, std::string_view label);

}  // namespace tolvenmark::wallet
