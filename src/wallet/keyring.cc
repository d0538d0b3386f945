// keychain_key over the installed keyring, and the in-memory keyring.
#include "wallet/keyring.h"

#include <algorithm>

#include "common/base64.h"
#include "common/log.h"
#include "crypto/rng.h"
#include "wallet/server_choice.h"

namespace tolvenmark::wallet {
namespace {

// Guards the pointer below, not the calls made on the keyring it points to.
std::mutex g_keyring_mutex;
std::shared_ptr<Keyring> g_keyring;

// One lock per account name, so that two first-run callers never create two
// keys for one entry; the lock is held across the read and the store.
std::mutex& creation_lock(std::string_view account) {
  static std::mutex map_mutex;
  // The mutexes sit behind unique_ptr and are not removed, so the returned reference stays valid
  // after map_mutex is released. That release also means that a slow call for one account does not
  // block another account.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard guard(map_mutex);
  auto it = locks.find(account);
  if (it == locks.end())
    it = locks.emplace(std::string(account), std::make_unique<std::mutex>()).first;
  return *it->second;
}

// Turns the stored base64 text into a key. `label` is used only for the wrong-length message.
std::expected<Key, WalletError> decode_key(std::string_view stored, std::string_view label) {
  auto bytes = common::base64_decode(trim_white_space(stored));
  if (!bytes)
    return std::unexpected(
        WalletError{WalletError::Kind::kKeyDecode, std::string(common::message(bytes.error()))});
  // from_prefix takes the front of the buffer, so the exact length is checked first: 31 or 33
  // bytes are refused, not padded or cut.
  if (bytes->size() != Key::size()) {
    common::secure_wipe(bytes->data(), bytes->size());
    return std::unexpected(WalletError{WalletError::Kind::kKeyWrongLength, std::string(label)});
  }
  Key key = Key::from_prefix(*bytes);
  // The key has its own copy by now, so the decoded buffer is wiped on this path as well as on the
  // failing one.
  common::secure_wipe(bytes->data(), bytes->size());
  return key;
}

}  // namespace

namespace {
std::shared_ptr<Keyring> current_keyring() {
  std::lock_guard guard(g_keyring_mutex);
  // The desktop keyring is built on first use, and again after set_keyring has stored null.
  if (!g_keyring)
    g_keyring = make_secret_service_keyring();
  return g_keyring;
}
}  // namespace

Keyring& keyring() {
  return *current_keyring();
}

void set_keyring(std::shared_ptr<Keyring> k) {
  std::lock_guard guard(g_keyring_mutex);
  g_keyring = std::move(k);
}

std::expected<Key, WalletError> keychain_key(std::string_view account, std::string_view label) {
  // Held for the call, so that a keyring swapped meanwhile stays alive.
  std::shared_ptr<Keyring> held = current_keyring();
  Keyring& ring = *held;
  // Taken before the read and kept until the return, so a second caller waits and then finds the
  // stored key instead of making its own.
  std::lock_guard creating(creation_lock(account));
  if (auto opened = ring.open(kKeyringService, account); !opened)
    return std::unexpected(WalletError{WalletError::Kind::kKeyring, opened.error()});

  // A failed read must end the call. Treating it as a missing entry would store a fresh key over
  // the one that existing files are sealed with.
  auto stored = ring.read(kKeyringService, account);
  if (!stored)
    return std::unexpected(WalletError{WalletError::Kind::kKeychainRead, stored.error()});
  // An entry that exists but does not decode is returned as an error and is left as it is; only a
  // truly absent entry leads to a new key.
  if (*stored)
    return decode_key((*stored)->view(), label);

  // The key is stored before it is handed out, so nothing is sealed under a key that the keyring
  // refused to keep.
  Key fresh = crypto::random_secret<32>(crypto::os_rng());
  SecretText text = SecretText::adopt(common::base64_encode(fresh));
  if (auto put = ring.store(kKeyringService, account, label, text); !put)
    return std::unexpected(WalletError{WalletError::Kind::kKeyring, put.error()});
  common::log::info("[{}] generated a fresh {} encryption key in the OS keychain", label, label);

  // Another program may have stored its own key at the same moment; the key
  // the keyring holds now is the one that every later call will return.
  if (auto again = ring.read(kKeyringService, account); again && *again) {
    // If another program stored key B after this call stored key A, the read gives B and B is
    // returned.
    auto held = decode_key((*again)->view(), label);
    if (held)
      return held;
  }
  // Reached when the second read fails, finds nothing or does not decode; the store succeeded, so
  // the key just made is used.
  return fresh;
}

// --- MemoryKeyring -------------------------------------------------------

std::expected<void, std::string> MemoryKeyring::open(std::string_view, std::string_view) {
  std::lock_guard guard(mutex_);
  if (open_failure_)
    return std::unexpected(*open_failure_);
  return {};
}

std::expected<std::optional<SecretText>, std::string> MemoryKeyring::read(
    std::string_view,
    std::string_view account) {
  std::lock_guard guard(mutex_);
  if (read_failure_)
    return std::unexpected(*read_failure_);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = entries_.find(account);
  if (it == entries_.end())
    return std::optional<SecretText>();
  // The caller gets its own copy, so later changes to the map do not affect it.
  return std::optional<SecretText>(SecretText(it->second));
}

std::expected<void, std::string> MemoryKeyring::store(std::string_view,
                                                      std::string_view account,
                                                      std::string_view,
                                                      const SecretText& password) {
  std::lock_guard guard(mutex_);
  if (store_failure_)
    return std::unexpected(*store_failure_);
  // Entries are keyed by account alone; the service and label arguments are ignored, and a second
  // store for an account replaces the first.
  entries_.insert_or_assign(std::string(account), std::string(password.view()));
  ++stores_;
  return {};
}

// Passing nullopt to any of the three switches ends that failure.
void MemoryKeyring::fail_open(std::optional<std::string> text) {
  std::lock_guard guard(mutex_);
  open_failure_ = std::move(text);
}
void MemoryKeyring::fail_read(std::optional<std::string> text) {
  std::lock_guard guard(mutex_);
  read_failure_ = std::move(text);
}
void MemoryKeyring::fail_store(std::optional<std::string> text) {
  std::lock_guard guard(mutex_);
  store_failure_ = std::move(text);
}
// Sets an entry directly: it ignores the store failure and does not raise the count that stores()
// returns.
void MemoryKeyring::put(std::string_view account, std::string_view password) {
  std::lock_guard guard(mutex_);
  entries_.insert_or_assign(std::string(account), std::string(password));
}
void MemoryKeyring::erase(std::string_view account) {
  std::lock_guard guard(mutex_);
  if (auto it = entries_.find(account); it != entries_.end())
    entries_.erase(it);
}
// Looks straight into the map, so it works even while read failures are switched on.
std::optional<std::string> MemoryKeyring::get(std::string_view account) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(account);
  if (it == entries_.end())
    return std::nullopt;
  return it->second;
}
int MemoryKeyring::stores() const {
  std::lock_guard guard(mutex_);
  return stores_;
}

}  // namespace tolvenmark::wallet
