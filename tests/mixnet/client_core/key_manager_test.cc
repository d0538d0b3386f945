// Client keys: the draw order of generation, derivation from a master key
// (checked against HKDF-SHA-512 and Ed25519 from python3's hashlib and
// cryptography), the in-memory store and the storage helpers' errors.
#include "mixnet/client_core/key_manager.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "runtime/harness.h"

namespace tolvenmark::mixnet::client_core {
namespace {

using runtime::testing::Harness;

// Yields 0, 1, 2, ... so each draw shows where it came from.
class CountingRng final : public crypto::Rng {
 public:
  // The counter carries on from one call to the next, so a byte's value is its position in the
  // whole stream, however the draws are split into calls.
  void fill(common::MutableByteSpan out) override {
    for (auto& b : out)
      b = next_++;
  }

 private:
  // Wraps to 0 after 255. One set of client keys takes 4 + 32 + 32 + 16 = 84 bytes, so a single
  // generation never repeats a value.
  std::uint8_t next_ = 0;
};

// The stretch of the counting stream that starts at the given position, used as the expected bytes
// of a draw. The cast wraps in the same way as the generator's counter.
common::Bytes counting(std::uint8_t from, std::size_t n) {
  common::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// Copies the view into an owned value. The spans passed in often look into a temporary, which is
// gone once the full expression ends.
common::Bytes bytes_of(common::ByteSpan s) {
  return common::Bytes(s.begin(), s.end());
}

TEST(ClientKeysTest, GenerateNewDrawsIndexIdentityEncryptionAckInOrder) {
  CountingRng rng;
  ClientKeys keys = ClientKeys::generate_new(rng);
  // The first four bytes drawn are 0, 1, 2 and 3, and reading them as little-endian gives
  // 0x03020100. The identity key then begins at byte 4.
  EXPECT_EQ(keys.identity_keypair()->index(), 0x03020100u);
  EXPECT_EQ(bytes_of(keys.identity_keypair()->private_key().to_bytes().span()), counting(4, 32));
  // The draws follow on without gaps: identity 4 to 35, encryption 36 to 67, ack 68 to 83. An
  // extra draw or a changed order would shift these values. The private bytes also come back as
  // drawn, with no bits altered.
  EXPECT_EQ(bytes_of(keys.encryption_keypair()->private_key().to_bytes().span()),
            counting(36, 32));
  EXPECT_EQ(bytes_of(keys.ack_key()->inner().span()), counting(68, 16));
  // The accessors share the one key.
  EXPECT_EQ(keys.ack_key().get(), keys.ack_key().get());
}

TEST(ClientKeysTest, FromMasterKeyDerivesTheIdentityOnly) {
  struct Case {
    std::string salt;
    // Enters the derivation as four big-endian bytes, so 7 becomes 00 00 00 07. The second case
    // fills all four bytes and would expose a swapped byte order or a narrowed index.
    std::uint32_t index;
    std::string seed_hex, public_hex;
  } cases[] = {
      // python3: HKDF-SHA512(salt, ikm = bytes(range(32)), info = index big-endian, 32);
      // the public key from cryptography's Ed25519PrivateKey.from_private_bytes.
      {"client salt", 7, "92280c602860bff337f29e13c554fbdf86b404519a72e44d246ff67e968611bd",
       "81697a64c4b57c6fdb92acce5860d194851ccd7b3e3529662c99d335239491c7"},
      {"", 0xDEADBEEF, "8b849b53027055a8fd231fdb3f1dea3673862fdc641422e134f2dc8c2ae5c497",
       "030094c3ed8fed078e3c8b4d97f5b6ccf26d4796af77eba97ee83e72695c488c"},
  };
  for (const Case& c : cases) {
    // The bytes 0 to 31, the same input key that the expected values were computed from.
    crypto::Array<32> master{};
    for (std::size_t i = 0; i < 32; ++i)
      master[i] = static_cast<std::uint8_t>(i);
    packets::DerivationMaterial material(
        crypto::SecretArray<32>(master), c.index,
        crypto::SecretBytes(common::ByteSpan(reinterpret_cast<const std::uint8_t*>(c.salt.data()),
                                             c.salt.size())));
    // Deriving twice from equal material separates what depends on the material from what is drawn
    // at random: the first must agree between a and b, and the second must differ.
    auto a = ClientKeys::from_master_key(crypto::os_rng(), material);
    auto b = ClientKeys::from_master_key(crypto::os_rng(), material);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(common::hex_encode(a->identity_keypair()->private_key().to_bytes().span()),
              c.seed_hex);
    EXPECT_EQ(common::hex_encode(a->identity_keypair()->public_key().to_bytes()), c.public_hex);
    // The index is carried over from the material and not drawn, unlike in generate_new.
    EXPECT_EQ(a->identity_keypair()->index(), c.index);
    EXPECT_EQ(a->identity_keypair()->public_key(), b->identity_keypair()->public_key());
    // The other two keys are fresh each time.
    EXPECT_NE(a->encryption_keypair()->public_key(), b->encryption_keypair()->public_key());
    EXPECT_FALSE(a->ack_key()->inner() == b->ack_key()->inner());
  }
}

// The stores and keys are taken by value, so the coroutine owns its copies while it is suspended.
// The counter is a reference and must outlive the run. Checks are EXPECT throughout, because the
// plain return inside ASSERT is not allowed in a coroutine.
asio::awaitable<void> exercise_store(InMemEphemeralKeys store,
                                     InMemEphemeralKeys copy,
                                     ClientKeys initial,
                                     ClientKeys replacement,
                                     int& checks) {
  // Nothing has been stored yet, so this shows that the store holds usable keys from its
  // construction.
  auto first = co_await store.load_keys();
  EXPECT_TRUE(first);
  EXPECT_EQ(first->identity_keypair()->public_key(), initial.identity_keypair()->public_key());
  auto stored = co_await replacement.persist_keys(copy);
  EXPECT_TRUE(stored);
  // Stored through the copy, seen through the original.
  auto second = co_await load_client_keys(store);
  EXPECT_TRUE(second);
  // The pointers are compared, not the key values: the store hands back the very key objects that
  // were put in, so copies of ClientKeys share them.
  EXPECT_EQ(second->identity_keypair().get(), replacement.identity_keypair().get());
  EXPECT_EQ(second->ack_key().get(), replacement.ack_key().get());
  // Reached only if the coroutine ran to its end, which the test confirms by expecting exactly 1.
  ++checks;
}

TEST(InMemEphemeralKeysTest, HoldsItsKeysAndCopiesShareThem) {
  Harness h;
  CountingRng rng;
  InMemEphemeralKeys store(rng);
  CountingRng again;
  // A second counting generator starts from 0 as well, so it yields the same keys that the store
  // drew for itself. The test thus knows them without asking the store.
  ClientKeys initial = ClientKeys::generate_new(again);
  ClientKeys replacement = ClientKeys::generate_new(crypto::os_rng());
  int checks = 0;
  auto done = h.start(exercise_store(store, store, initial, replacement, checks));
  EXPECT_TRUE(*done);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(EphemeralKeysError{}.message(), "old ephemeral keys can't be loaded from storage");
  EXPECT_EQ(EphemeralKeysError{}.debug_string(), "EphemeralKeysError");
}

// Stores that fail with their own error types.
struct LockedError {
  std::string message() const { return "entry locked"; }
};
// Has just the members that the key helpers use, and both operations fail. The helpers must
// therefore work with any store type and carry over the text of its own error.
struct LockedKeyStore {
  using StorageError = LockedError;
  asio::awaitable<std::expected<void, LockedError>> store_keys(const ClientKeys&) {
    co_return std::unexpected(LockedError{});
  }
  asio::awaitable<std::expected<ClientKeys, LockedError>> load_keys() {
    co_return std::unexpected(LockedError{});
  }
};
struct GoneError {
  std::string message() const { return "database gone"; }
};
// Offers just the two operations called below, both failing with an error type different from the
// key store's.
struct GoneGatewayStore {
  using StorageError = GoneError;
  asio::awaitable<std::expected<bool, GoneError>> has_gateway_details(const std::string&) {
    co_return std::unexpected(GoneError{});
  }
  asio::awaitable<std::expected<void, GoneError>> set_active_gateway(const std::string&) {
    co_return std::unexpected(GoneError{});
  }
};

// Collects the error texts in call order, which the expected list repeats: load, store, set
// active, has. The vector belongs to the test and must outlive the coroutine.
asio::awaitable<void> run_helpers(std::vector<std::string>& texts) {
  LockedKeyStore keys;
  GoneGatewayStore gateways;
  auto loaded = co_await load_client_keys(keys);
  texts.push_back(loaded.error().message());
  // The temporary keys live until the whole awaited expression is done, so the store may use its
  // reference to them for that long.
  auto stored = co_await store_client_keys(ClientKeys::generate_new(crypto::os_rng()), keys);
  texts.push_back(stored.error().message());
  auto active = co_await set_active_gateway(gateways, "GwKey");
  texts.push_back(active.error().message());
  auto has = co_await has_gateway_details(gateways, "GwKey");
  texts.push_back(has.error().message());
}

TEST(StorageHelpersTest, StoreFailuresBecomeClientCoreErrors) {
  Harness h;
  std::vector<std::string> texts;
  h.start(run_helpers(texts));
  // The kind of store decides the prefix, and the store's own message follows it. A run that had
  // not finished would leave fewer than four texts and fail here too.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "experienced a failure with our cryptographic keys persistent storage: "
                       "entry locked",
                       "experienced a failure with our cryptographic keys persistent storage: "
                       "entry locked",
                       "experienced a failure with our gateways details storage: database gone",
                       "experienced a failure with our gateways details storage: database gone",
                   }));
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core
