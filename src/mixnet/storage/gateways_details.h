// The gateway registration records, the store interface they live behind, and
// the in-memory store of this program, whose registrations last as long as the
// client's storage bundle.
#pragma once

#include <concepts>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/error.h"
#include "mixnet/directory_api/url.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/packets/keys.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::storage {

namespace asio = boost::asio;
using gateway_client::GatewayListeners;
using gateway_requests::SharedKeyConversionError;
using gateway_requests::SharedSymmetricKey;

// How long a gateway's published listeners are trusted before they are fetched again.
inline constexpr std::chrono::hours kPublishedDataValidity{24 * 7};

struct GatewayPublishedData {
  GatewayListeners listeners;
  runtime::UtcTime expiration_timestamp;

  // Expires seven days from now.
  static GatewayPublishedData create(GatewayListeners listeners,
                                   const runtime::Clock& clock = runtime::Clock::system());
};

struct RemoteGatewayDetails {
  GatewayPublishedData published_data;
  // Copies of a registration share the one key.
  std::shared_ptr<const SharedSymmetricKey> shared_key;
  packets::ed25519::PublicKey gateway_id;
};

struct CustomGatewayDetails {
  std::optional<common::Bytes> data;
  packets::ed25519::PublicKey gateway_id;
};

struct GatewayDetails {
  std::variant<RemoteGatewayDetails, CustomGatewayDetails> value;

  static GatewayDetails remote(GatewayPublishedData published_data,
                               std::shared_ptr<const SharedSymmetricKey> shared_key,
                               packets::ed25519::PublicKey gateway_id) {
    return GatewayDetails{
        RemoteGatewayDetails{std::move(published_data), std::move(shared_key), gateway_id}};
  }
  static GatewayDetails custom(std::optional<common::Bytes> data,
                               packets::ed25519::PublicKey gateway_id) {
    return GatewayDetails{CustomGatewayDetails{std::move(data), gateway_id}};
  }

  bool is_remote() const { return std::holds_alternative<RemoteGatewayDetails>(value); }
  const RemoteGatewayDetails* as_remote() const { return std::get_if<RemoteGatewayDetails>(&value); }
  RemoteGatewayDetails* as_remote() { return std::get_if<RemoteGatewayDetails>(&value); }
  const CustomGatewayDetails* as_custom() const { return std::get_if<CustomGatewayDetails>(&value); }
  const packets::ed25519::PublicKey& gateway_id() const;
};

struct GatewayRegistration {
  GatewayDetails details;
  runtime::UtcTime registration_timestamp;

  // Registered now.
  static GatewayRegistration from(GatewayDetails details,
                                  const runtime::Clock& clock = runtime::Clock::system());
  const packets::ed25519::PublicKey& gateway_id() const { return details.gateway_id(); }
};

struct ActiveGateway {
  std::optional<GatewayRegistration> registration;
};

// Malformed stored gateway data. The in-memory store never reads stored text,
// so it never makes one; a persistent store would.
struct BadGateway {
  enum class Kind {
    InvalidGatewayType,
    MalformedGatewayIdentity,
    MalformedSharedKeys,
    MissingSharedKey,
    MalformedListener,
    MalformedListenerNoId,
  };
  Kind kind;
  std::string typ = {};           // InvalidGatewayType
  std::string gateway_id = {};    // every kind with an identity
  std::string raw_listener = {};  // the two listener kinds
  // The decoding error underneath: of the identity, the shared key or the URL.
  std::optional<common::ErrorSource> source = std::nullopt;

  static BadGateway invalid_gateway_type(std::string typ);
  static BadGateway malformed_gateway_identity(std::string gateway_id,
                                               const packets::Ed25519RecoveryError& e);
  static BadGateway malformed_shared_keys(std::string gateway_id,
                                          const SharedKeyConversionError& e);
  static BadGateway missing_shared_key(std::string gateway_id);
  static BadGateway malformed_listener(std::string gateway_id,
                                       std::string raw_listener,
                                       const directory_api::UrlParseError& e);
  static BadGateway malformed_listener_no_id(std::string raw_listener,
                                             const directory_api::UrlParseError& e);

  std::string message() const;
};

struct InMemStorageError {
  enum class Kind { GatewayDoesNotExist, MalformedGateway };
  Kind kind;
  std::string gateway_id = {};                   // GatewayDoesNotExist
  std::optional<BadGateway> bad = std::nullopt;  // MalformedGateway
  // MalformedGateway: the wrapped error's cause.
  std::optional<common::ErrorSource> source = std::nullopt;

  static InMemStorageError gateway_does_not_exist(std::string gateway_id) {
    return InMemStorageError{Kind::GatewayDoesNotExist, std::move(gateway_id)};
  }
  static InMemStorageError malformed_gateway(BadGateway bad) {
    auto source = bad.source;
    return InMemStorageError{Kind::MalformedGateway, {}, std::move(bad), std::move(source)};
  }
  std::string message() const;
};

// The gateway registration store. Every operation waits for the store's lock.
template <typename S>
concept GatewaysDetailsStore = requires(S& s,
                                        const std::string& id,
                                        const packets::ed25519::PublicKey& key,
                                        GatewayRegistration registration,
                                        GatewayPublishedData published) {
  typename S::StorageError;
  { std::declval<const typename S::StorageError&>().message() } -> std::convertible_to<std::string>;
  { s.all_gateways() }
    -> std::same_as<asio::awaitable<std::expected<std::vector<GatewayRegistration>,
                                                  typename S::StorageError>>>;
  { s.active_gateway() }
    -> std::same_as<asio::awaitable<std::expected<ActiveGateway, typename S::StorageError>>>;
  { s.set_active_gateway(id) }
    -> std::same_as<asio::awaitable<std::expected<void, typename S::StorageError>>>;
  { s.has_gateway_details(id) }
    -> std::same_as<asio::awaitable<std::expected<bool, typename S::StorageError>>>;
  { s.load_gateway_details(id) }
    -> std::same_as<asio::awaitable<std::expected<GatewayRegistration, typename S::StorageError>>>;
  { s.store_gateway_details(registration) }
    -> std::same_as<asio::awaitable<std::expected<void, typename S::StorageError>>>;
  { s.update_gateway_published_data(key, published) }
    -> std::same_as<asio::awaitable<std::expected<void, typename S::StorageError>>>;
};

// The identity keys of every stored registration.
template <GatewaysDetailsStore S>
asio::awaitable<std::expected<std::vector<packets::ed25519::PublicKey>, typename S::StorageError>>
all_gateways_identities(S& store) {
  auto all = co_await store.all_gateways();
  if (!all)
    co_return std::unexpected(std::move(all.error()));
  std::vector<packets::ed25519::PublicKey> out;
  out.reserve(all->size());
  for (const auto& registration : *all)
    out.push_back(registration.gateway_id());
  co_return out;
}

struct InMemStorageInner {
  std::optional<std::string> active_id;
  // Keyed by the base58 text of the gateway's identity.
  std::map<std::string, GatewayRegistration> gateways;
};

// Copies of the handle share one state. Every operation copies what it returns
// before it lets go of the lock, and holds the state itself, so the handle may
// go while an operation waits.
class InMemGatewaysDetails {
 public:
  using StorageError = InMemStorageError;
  template <typename T>
  using Result = asio::awaitable<std::expected<T, InMemStorageError>>;

  InMemGatewaysDetails();

  Result<std::vector<GatewayRegistration>> all_gateways() const;
  Result<ActiveGateway> active_gateway() const;
  Result<void> set_active_gateway(std::string gateway_id) const;
  Result<bool> has_gateway_details(std::string gateway_id) const;
  Result<GatewayRegistration> load_gateway_details(std::string gateway_id) const;
  Result<void> store_gateway_details(GatewayRegistration registration) const;
  Result<void> update_gateway_published_data(packets::ed25519::PublicKey gateway_id,
                                             GatewayPublishedData published_data) const;

 private:
  using Shared = std::shared_ptr<runtime::RwLock<InMemStorageInner>>;
  static Result<std::vector<GatewayRegistration>> all_in(Shared inner);
  static Result<ActiveGateway> active_in(Shared inner);
  static Result<void> set_active_in(Shared inner, std::string gateway_id);
  static Result<bool> has_in(Shared inner, std::string gateway_id);
  static Result<GatewayRegistration> load_from(Shared inner, std::string gateway_id);
  static Result<void> store_into(Shared inner, GatewayRegistration registration);
  static Result<void> update_in(Shared inner,
                                packets::ed25519::PublicKey gateway_id,
                                GatewayPublishedData published_data);

  Shared inner_;
};

}  // namespace tolvenmark::mixnet::storage
