// A client's three keys, the key store interface with the in-memory store of
// this system, and the storage helpers that turn store failures into
// ClientCoreError.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "crypto/error.h"
#include "crypto/rng.h"
#include "mixnet/client_core/boxed_error.h"
#include "mixnet/client_core/error.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/keys.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::client_core {

namespace asio = boost::asio;

// Each key is shared; its secret bytes are wiped when the last copy goes.
class ClientKeys {
 public:
  ClientKeys(std::shared_ptr<const packets::ed25519::KeyPair> identity,
             std::shared_ptr<const packets::x25519::KeyPair> encryption,
             std::shared_ptr<const packets::AckKey> ack)
      : identity_keypair_(std::move(identity)),
        encryption_keypair_(std::move(encryption)),
        ack_key_(std::move(ack)) {}

  // Draws in this order: the u32 index, the Ed25519 secret, the X25519
  // secret, the acknowledgement key.
  static ClientKeys generate_new(crypto::Rng& rng);
  // The identity comes from the material; the other two keys are random.
  static std::expected<ClientKeys, crypto::CryptoError> from_master_key(
      crypto::Rng& rng,
      const packets::DerivationMaterial& material);

  std::shared_ptr<const packets::ed25519::KeyPair> identity_keypair() const {
    return identity_keypair_;
  }
  std::shared_ptr<const packets::x25519::KeyPair> encryption_keypair() const {
    return encryption_keypair_;
  }
  std::shared_ptr<const packets::AckKey> ack_key() const { return ack_key_; }

  template <typename Store>
  auto persist_keys(Store& store) const {
    return store.store_keys(*this);
  }

  friend void PrintTo(const ClientKeys&, std::ostream* os) { *os << "<client keys>"; }

 private:
  std::shared_ptr<const packets::ed25519::KeyPair> identity_keypair_;
  std::shared_ptr<const packets::x25519::KeyPair> encryption_keypair_;
  std::shared_ptr<const packets::AckKey> ack_key_;
};

// Storage for ClientKeys; each operation fails with the store's own error.
template <typename S>
concept KeyStore = requires(S& s, const ClientKeys& keys) {
  typename S::StorageError;
  requires ErrorWithText<typename S::StorageError>;
  { s.store_keys(keys) }
    -> std::same_as<asio::awaitable<std::expected<void, typename S::StorageError>>>;
  { s.load_keys() }
    -> std::same_as<asio::awaitable<std::expected<ClientKeys, typename S::StorageError>>>;
};

struct EphemeralKeysError {
  std::string message() const { return "old ephemeral keys can't be loaded from storage"; }
  std::string debug_string() const { return "EphemeralKeysError"; }
};

// The key store of this system: one ClientKeys value behind an async mutex,
// shared by every copy of the handle. Never fails.
class InMemEphemeralKeys {
 public:
  using StorageError = EphemeralKeysError;

  explicit InMemEphemeralKeys(crypto::Rng& rng);

  // Both hold the shared value themselves, so the handle may go meanwhile.
  asio::awaitable<std::expected<void, EphemeralKeysError>> store_keys(ClientKeys keys) const {
    return store_into(keys_, std::move(keys));
  }
  asio::awaitable<std::expected<ClientKeys, EphemeralKeysError>> load_keys() const {
    return load_from(keys_);
  }

 private:
  static asio::awaitable<std::expected<void, EphemeralKeysError>> store_into(
      std::shared_ptr<runtime::Mutex<ClientKeys>> held,
      ClientKeys keys);
  static asio::awaitable<std::expected<ClientKeys, EphemeralKeysError>> load_from(
      std::shared_ptr<runtime::Mutex<ClientKeys>> held);

  std::shared_ptr<runtime::Mutex<ClientKeys>> keys_;
};

// The gateway details store as the helpers below use it.
template <typename S>
concept GatewayDetailsStore = requires(S& s, const std::string& id) {
  typename S::StorageError;
  requires ErrorWithText<typename S::StorageError>;
  { s.has_gateway_details(id) }
    -> std::same_as<asio::awaitable<std::expected<bool, typename S::StorageError>>>;
  { s.set_active_gateway(id) }
    -> std::same_as<asio::awaitable<std::expected<void, typename S::StorageError>>>;
};

template <KeyStore S>
asio::awaitable<std::expected<ClientKeys, ClientCoreError>> load_client_keys(S& store) {
  auto keys = co_await store.load_keys();
  if (!keys)
    co_return std::unexpected(ClientCoreError::key_store_error(BoxedError::from(keys.error())));
  co_return std::move(*keys);
}

// The store is the caller's and must outlive the wait.
template <KeyStore S>
asio::awaitable<std::expected<void, ClientCoreError>> store_client_keys(ClientKeys keys, S& store) {
  auto stored = co_await keys.persist_keys(store);
  if (!stored)
    co_return std::unexpected(ClientCoreError::key_store_error(BoxedError::from(stored.error())));
  co_return std::expected<void, ClientCoreError>{};
}

template <GatewayDetailsStore S>
asio::awaitable<std::expected<void, ClientCoreError>> set_active_gateway(S& store,
                                                                         std::string gateway_id) {
  auto set = co_await store.set_active_gateway(gateway_id);
  if (!set)
    co_return std::unexpected(
        ClientCoreError::gateways_details_store_error(BoxedError::from(set.error())));
  co_return std::expected<void, ClientCoreError>{};
}

template <GatewayDetailsStore S>
asio::awaitable<std::expected<bool, ClientCoreError>> has_gateway_details(S& store,
                                                                          std::string gateway_id) {
  auto has = co_await store.has_gateway_details(gateway_id);
  if (!has)
    co_return std::unexpected(
        ClientCoreError::gateways_details_store_error(BoxedError::from(has.error())));
  co_return *has;
}

}  // namespace tolvenmark::mixnet::client_core
