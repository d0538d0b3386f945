// keychain_key over the in-memory keyring (failure texts, creation) and over
// a real gnome-keyring-daemon in a private D-Bus session.
#include "wallet/keyring.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "wallet/support.h"

namespace tolvenmark::wallet {
namespace {

using testing::ScopedMemoryKeyring;

// 32 bytes encode to 44 characters, the last of them a single '='.
const std::string kKeyText = common::base64_encode(common::Bytes(32, 0x5a));

TEST(KeychainKey, ReadsStoredKeysAndReportsBadOnes) {
  struct Case {
    std::string stored;
    std::string label;
    std::optional<std::string> error;  // none: the key is the 32 bytes 0x5a
  };
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length error can come only
  // from the decoded size. Cutting the text to 43 characters removes just the '=', which is
  // reported as a decoding error instead.
  const Case cases[] = {
      {kKeyText, "wallet", std::nullopt},
      {kKeyText + "\n", "wallet", std::nullopt},
      {"  " + kKeyText + "  ", "vault", std::nullopt},
      {"\u00a0" + kKeyText + "\u2003\r\n", "wallet", std::nullopt},  // Unicode White_Space
      {common::base64_encode(common::Bytes(31, 1)), "wallet",
       "wallet key in keychain has the wrong length"},
      {common::base64_encode(common::Bytes(33, 1)), "vault",
       "vault key in keychain has the wrong length"},
      {kKeyText.substr(0, 43), "wallet", "Invalid input length"},
      {"!" + kKeyText.substr(1), "wallet", "Invalid symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // keychain_key takes no keyring argument and finds this one through shared state, so the ring
    // must exist before the call. A new one for each case keeps entries from carrying over.
    ScopedMemoryKeyring ring;
    ring->put("some-account", c.stored);
    auto key = keychain_key("some-account", c.label);
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), *c.error);
      // A bad entry is never replaced.
      EXPECT_EQ(ring->get("some-account"), c.stored);
    } else {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, Key(std::span<const std::uint8_t, 32>(common::Bytes(32, 0x5a).data(), 32)));
    }
  }
}

TEST(KeychainKey, CreatesTheKeyOnceAndLogsIt) {
  ScopedMemoryKeyring ring;
  common::log::CapturedLines log;
  auto first = keychain_key(kVaultKeyAccount, kVaultKeyLabel);
  ASSERT_TRUE(first);
  auto stored = ring->get(kVaultKeyAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_TRUE(log.contains(common::log::Level::kInfo,
                           "[vault] generated a fresh vault encryption key in the OS keychain"));
  // The count is taken after the first call, so any line logged by the second call, which should
  // only read, shows up as a difference.
  std::size_t lines = log.lines().size();
  auto second = keychain_key(kVaultKeyAccount, kVaultKeyLabel);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(log.lines().size(), lines);
  // Equal keys alone would not reveal a second write of the same value; the store count does.
  EXPECT_EQ(ring->stores(), 1);
}

TEST(KeychainKey, ConcurrentFirstCallsMakeOneKey) {
  ScopedMemoryKeyring ring;
  // The vector gets its full size before the threads start and never grows, so the references they
  // hold stay valid and each thread writes only its own slot.
  std::vector<std::optional<Key>> keys(8);
  std::vector<std::thread> threads;
  for (auto& slot : keys)
    threads.emplace_back([&slot] {
      // A failed call leaves the slot empty, which the assertion after the joins reports from the
      // main thread.
      if (auto k = keychain_key(kWalletKeyAccount, kWalletKeyLabel))
        slot = *k;
    });
  for (auto& t : threads)
    t.join();
  // Looking up and creating must act as one step. Otherwise several threads could find no entry,
  // and each would store its own key over the last.
  EXPECT_EQ(ring->stores(), 1);
  for (const auto& k : keys) {
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *keys[0]);
  }
}

// Only read failures gain the "keychain error: " prefix; open and store failures pass the
// keyring's text through unchanged.
TEST(KeychainKey, KeyringFailuresKeepTheirTexts) {
  {
    ScopedMemoryKeyring ring;
    ring->fail_open("no keyring here");
    EXPECT_EQ(keychain_key(kWalletKeyAccount, kWalletKeyLabel).error().message(),
              "no keyring here");
  }
  {
    ScopedMemoryKeyring ring;
    ring->fail_read("the service went away");
    EXPECT_EQ(keychain_key(kWalletKeyAccount, kWalletKeyLabel).error().message(),
              "keychain error: the service went away");
  }
  {
    ScopedMemoryKeyring ring;
    ring->fail_store("collection is locked");
    EXPECT_EQ(keychain_key(kWalletKeyAccount, kWalletKeyLabel).error().message(),
              "collection is locked");
    // A key that could not be saved is neither returned nor left behind, so nothing can be
    // encrypted with a key that is then lost.
    EXPECT_FALSE(ring->get(kWalletKeyAccount));
  }
}

// --- the real desktop keyring ----------------------------------------------

constexpr const char* kInnerVariable = "TOLVENMARK_KEYRING_SESSION";

// The name goes into the shell command unquoted, so pass plain program names only.
bool have(const char* program) {
  return testing::run_command(std::string("command -v ") + program + " >/dev/null").has_value();
}

// Runs inside the private session that RealKeyring.RoundTrip starts.
TEST(RealKeyringSession, StoresReadsAndKeepsKeysOnDisk) {
  // The variable does two jobs: its presence marks the inner run, and its value is the data
  // directory in which the keyring file is looked for.
  const char* data_home = ::getenv(kInnerVariable);
  if (data_home == nullptr)
    GTEST_SKIP() << "runs inside RealKeyring.RoundTrip";
  // With no keyring installed by the test, keyring() reaches the desktop service of this session.
  set_keyring(nullptr);
  // The home directory is new, so the first call has to create the entry and the second has to
  // read it back.
  auto first = keychain_key(kWalletKeyAccount, kWalletKeyLabel);
  ASSERT_TRUE(first) << first.error().message();
  auto again = keychain_key(kWalletKeyAccount, kWalletKeyLabel);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*first, *again);
  auto vault = keychain_key(kVaultKeyAccount, kVaultKeyLabel);
  ASSERT_TRUE(vault) << vault.error().message();
  EXPECT_FALSE(*vault == *first);

  auto text = keyring().read(kKeyringService, kWalletKeyAccount);
  // The outer result says whether the read worked, the inner one whether an entry exists.
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->size(), 44u);
  EXPECT_EQ(common::base64_decode((*text)->view())->size(), 32u);
  // The entries live in the on-disk login collection, not the session one.
  auto login = std::filesystem::path(data_home) / "keyrings" / "login.keyring";
  EXPECT_TRUE(std::filesystem::exists(login));

  // A missing entry reads as none, not as a failure.
  auto missing = keyring().read(kKeyringService, "no-such-account");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // A locked collection whose unlock prompt fails (there is no display here)
  // is a read failure, never a missing entry that a fresh key would replace.
  if (!have("gdbus"))
    return;
  // This step comes last because nothing here unlocks the collection again, and later reads would
  // fail.
  ASSERT_TRUE(testing::run_command(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock "
      "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"));
  auto locked = keychain_key(kWalletKeyAccount, kWalletKeyLabel);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, WalletError::Kind::kKeychainRead) << locked.error().message();
  EXPECT_EQ(locked.error().message().rfind("keychain error: ", 0), 0u);
}

// Starts this same test binary again inside a private D-Bus session with its own home directory,
// so the user's real keyring is not touched.
TEST(RealKeyring, RoundTrip) {
  if (::getenv(kInnerVariable) != nullptr)
    GTEST_SKIP();
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("timeout"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "run");
  // XDG_RUNTIME_DIR is required to be accessible by its owner only.
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string h = home.path().string();
  // The caller's bus address is dropped so that dbus-run-session supplies a new one, and the
  // display variables so that no prompt can appear. The binary's path is passed as $0 of the inner
  // shell, which avoids a further level of quoting. A hung session is ended after 60 seconds and
  // killed 5 seconds later.
  std::string command =
      "cd '" + h + "' && env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME='" + h +
      "' XDG_DATA_HOME='" + h + "/share' XDG_RUNTIME_DIR='" + h + "/run' " + kInnerVariable + "='" +
      h +
      "/share' timeout -k 5 60 dbus-run-session -- sh -c '"
      "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\" --gtest_filter=RealKeyringSession.*' '" +
      std::string(self) + "' 2>&1";
  auto out = testing::run_command(command);
  ASSERT_TRUE(out) << "the keyring session failed";
  // A skipped test also exits with success, so the output must show that one test really passed.
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

}  // namespace
}  // namespace tolvenmark::wallet
