// Key generation and the in-memory key store.
#include "mixnet/client_core/key_manager.h"

namespace tolvenmark::mixnet::client_core {

// A store built from a generator alone starts with these keys. Each draw has its own statement
// because C++ leaves the order of function arguments open, so nesting the draws in one call could
// change the keys that a given random stream yields.
ClientKeys ClientKeys::generate_new(crypto::Rng& rng) {
  const std::uint32_t index = rng.next_u32();
  auto seed = crypto::random_secret<packets::kPrivateKeyLength>(rng);
  auto identity = std::make_shared<const packets::ed25519::KeyPair>(
      packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(seed.span()), index));
  auto encryption =
      std::make_shared<const packets::x25519::KeyPair>(packets::x25519::KeyPair::generate(rng));
  auto ack = std::make_shared<const packets::AckKey>(packets::AckKey::new_key(rng));
  return ClientKeys(std::move(identity), std::move(encryption), std::move(ack));
}

std::expected<ClientKeys, crypto::CryptoError> ClientKeys::from_master_key(
    crypto::Rng& rng,
    const packets::DerivationMaterial& material) {
  // The one step that can fail comes first, so a failed derivation returns before anything is
  // drawn from the generator.
  auto secret = material.derive_secret();
  if (!secret)
    return std::unexpected(secret.error());
  // Both the secret and the index come from the material, so the generator has no part in the
  // identity.
  auto identity = std::make_shared<const packets::ed25519::KeyPair>(
      packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(secret->span()),
                                             material.index));
  auto encryption =
      std::make_shared<const packets::x25519::KeyPair>(packets::x25519::KeyPair::generate(rng));
  auto ack = std::make_shared<const packets::AckKey>(packets::AckKey::new_key(rng));
  return ClientKeys(std::move(identity), std::move(encryption), std::move(ack));
}

// The mutex starts out with a generated set, so a load before the first store still returns usable
// keys.
InMemEphemeralKeys::InMemEphemeralKeys(crypto::Rng& rng)
    : keys_(std::make_shared<runtime::Mutex<ClientKeys>>(ClientKeys::generate_new(rng))) {}

asio::awaitable<std::expected<void, EphemeralKeysError>> InMemEphemeralKeys::store_into(
    std::shared_ptr<runtime::Mutex<ClientKeys>> held,
    ClientKeys keys) {
  // The lock is held until the coroutine ends, so a concurrent load sees the old three keys or the
  // new three, never a mixture.
  auto guard = co_await held->lock();
  *guard = std::move(keys);
  co_return std::expected<void, EphemeralKeysError>{};
}

asio::awaitable<std::expected<ClientKeys, EphemeralKeysError>> InMemEphemeralKeys::load_from(
    std::shared_ptr<runtime::Mutex<ClientKeys>> held) {
  auto guard = co_await held->lock();
  // The copy is made under the lock and duplicates three shared pointers, not key bytes. A later
  // store replaces the store's pointers and leaves this result as it is.
  co_return ClientKeys(*guard);
}

}  // namespace tolvenmark::mixnet::client_core
