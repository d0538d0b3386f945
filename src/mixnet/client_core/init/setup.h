// Gateway set-up before the client core starts: load a stored registration,
// pick and register with a new gateway, or take over a registered connection;
// and the refresh of a registration's expired listener data.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/client_core/error.h"
#include "mixnet/client_core/init/candidates.h"
#include "mixnet/client_core/key_manager.h"
#include "mixnet/gateway_client/init_client.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/storage/gateways_details.h"

namespace tolvenmark::mixnet::client_core::init {

using gateway_client::ConnectionFdCallback;
using gateway_client::GatewayListeners;
using gateway_client::InitGatewayClient;
using storage::GatewayDetails;
using storage::GatewayPublishedData;
using storage::GatewayRegistration;

// How a new gateway is to be picked; setup_new_gateway acts on the alternative held. In the first
// three, must_use_tls is applied twice, when picking among the candidates and when choosing the
// picked node's listener, while no_hostname matters only for the listener. Custom skips the
// candidates altogether.
struct GatewaySelection {
  struct UniformRemote {
    bool must_use_tls = false;
    bool no_hostname = false;
  };
  struct RemoteByLatency {
    bool must_use_tls = false;
    bool no_hostname = false;
  };
  struct Specified {
    bool must_use_tls = false;
    bool no_hostname = false;
    std::string identity;  // base58
  };
  struct Custom {
    // Parsed only in SelectedGateway::custom, so a malformed identity surfaces as an error during
    // set-up, not when this is filled in.
    std::string gateway_identity;  // base58
    std::optional<common::Bytes> additional_data;
  };
  std::variant<UniformRemote, RemoteByLatency, Specified, Custom> value;

  // "UniformRemote { must_use_tls: false, no_hostname: false }"
  std::string debug() const;
};

// The input of setup_gateway, which consumes it: the held alternative is moved from, so an
// instance serves for one call.
struct GatewaySetup {
  struct MustLoad {
    std::optional<std::string> gateway_id;  // none: the active gateway
  };
  struct New {
    GatewaySelection selection;
    // Searched by the three remote selections; a Custom selection never looks at it, so it may
    // then be empty.
    std::vector<RoutingNode> available_gateways;
    ConnectionFdCallback fd_callback;
  };
  // A connection that is already registered, with the details and keys belonging to it. The three
  // are passed on as they are, without comparing them to each other or to the stores.
  struct ReuseConnection {
    InitGatewayClient authenticated_client;
    GatewayRegistration gateway_registration;
    ClientKeys client_keys;
  };
  std::variant<MustLoad, New, ReuseConnection> value;
};

// The outcome of a selection before anything is registered or stored. Remote has listeners to
// connect to; Custom has only an identity and opaque data, so no connection is made for it.
struct SelectedGateway {
  struct Remote {
    packets::ed25519::PublicKey gateway_id;
    GatewayListeners gateway_listeners;
  };
  struct Custom {
    packets::ed25519::PublicKey gateway_id;
    std::optional<common::Bytes> additional_data;
  };
  std::variant<Remote, Custom> value;

  static std::expected<SelectedGateway, ClientCoreError> from_topology_node(RoutingNode node,
                                                                            bool must_use_tls,
                                                                            bool no_hostname);
  static std::expected<SelectedGateway, ClientCoreError> custom(
      const std::string& gateway_identity,
      std::optional<common::Bytes> additional_data);

  const packets::ed25519::PublicKey& gateway_id() const;
};

// What every set-up path ends in: the registration, the client's keys and, on some paths, a live
// connection. After loading stored details or setting up a custom gateway, authenticated_client is
// empty.
struct InitialisationResult {
  GatewayRegistration gateway_registration;
  ClientKeys client_keys;
  // After a fresh remote registration or a reused connection.
  std::optional<InitGatewayClient> authenticated_client;

  // The reference points into gateway_registration, so it must not outlive this result.
  const packets::ed25519::PublicKey& gateway_id() const {
    return gateway_registration.gateway_id();
  }
  packets::Recipient client_address() const;
  // Whether the remote gateway's published data expired strictly before now.
  bool exipred_details(const runtime::Clock& clock = runtime::Clock::system()) const;
};

// Connects and registers; no retry. The client comes back connected and registered.
Result<std::pair<InitGatewayClient, gateway_client::SharedKey>> register_with_gateway(
    packets::ed25519::PublicKey gateway_id,
    GatewayListeners gateway_listeners,
    std::shared_ptr<const packets::ed25519::KeyPair> our_identity,
    ConnectionFdCallback fd_callback,
    gateway_client::GatewayClientConfig config =
        gateway_client::GatewayClientConfig::new_default());

namespace internal {
// Chosen over the template below when the argument is exactly this error type, because a
// non-template wins an equal match. Both give the same kind of ClientCoreError.
ClientCoreError store_error(const storage::InMemStorageError& e);
template <typename E>
ClientCoreError store_error(const E& e) {
  return ClientCoreError::gateways_details_store_error(BoxedError::from(e));
}
}  // namespace internal

// Reads both stores and writes to neither. They are held by reference across suspensions, so they
// must outlive the awaited operation.
template <KeyStore Keys, storage::GatewaysDetailsStore Details>
Result<InitialisationResult> use_loaded_gateway_details(Keys& key_store,
                                                        Details& details_store,
                                                        std::optional<std::string> gateway_id) {
  std::optional<GatewayRegistration> registration;
  // A named gateway is loaded directly and the active one is not consulted, so naming a gateway
  // here does not change which is active.
  if (gateway_id) {
    auto loaded = co_await details_store.load_gateway_details(*gateway_id);
    if (!loaded) {
      auto e = ClientCoreError::unavailable_gateway_details(*gateway_id);
      // The caller sees which gateway was unavailable, with the store's own error attached as the
      // cause.
      e.boxed = BoxedError::from(loaded.error());
      co_return std::unexpected(std::move(e));
    }
    registration = std::move(*loaded);
  } else {
    auto active = co_await details_store.active_gateway();
    if (!active)
      co_return std::unexpected(internal::store_error(active.error()));
    // Two levels of failure: the store could not be read, handled above, or it was read and no
    // gateway is active, which gets its own error kind.
    if (!active->registration)
      co_return std::unexpected(ClientCoreError::of(ClientCoreError::Kind::NoActiveGatewaySet));
    registration = std::move(*active->registration);
  }
  // Loaded after the registration, so a missing gateway is reported before any trouble with the
  // keys.
  auto keys = co_await load_client_keys(key_store);
  if (!keys)
    co_return std::unexpected(std::move(keys.error()));
  co_return InitialisationResult{std::move(*registration), std::move(*keys), std::nullopt};
}

// Runs in a fixed order: load keys, select, check for an existing registration, register if
// remote, store. Each failure returns at once, and nothing is written to the details store before
// the last step. Both stores are held by reference and must outlive the operation.
template <KeyStore Keys, storage::GatewaysDetailsStore Details>
Result<InitialisationResult> setup_new_gateway(
    Keys& key_store,
    Details& details_store,
    GatewaySelection selection,
    std::vector<RoutingNode> available_gateways,
    ConnectionFdCallback fd_callback,
    gateway_client::GatewayClientConfig config =
        gateway_client::GatewayClientConfig::new_default()) {
  using Choice = GatewaySelection;
  common::log::trace("[client_core] Setting up new gateway");
  // Keys must already exist, since this path loads and does not generate them. Failing here comes
  // before any latency probe or gateway connection.
  auto keys = co_await load_client_keys(key_store);
  if (!keys)
    co_return std::unexpected(std::move(keys.error()));

  // The starting error is only a placeholder; each branch below either returns or overwrites it.
  std::expected<SelectedGateway, ClientCoreError> selected =
      std::unexpected(ClientCoreError::of(ClientCoreError::Kind::NoGatewaysOnNetwork));
  if (const auto* s = std::get_if<Choice::UniformRemote>(&selection.value)) {
    auto node = uniformly_random_gateway(crypto::os_rng(), available_gateways, s->must_use_tls);
    if (!node)
      co_return std::unexpected(std::move(node.error()));
    selected =
        SelectedGateway::from_topology_node(std::move(*node), s->must_use_tls, s->no_hostname);
  } else if (const auto* l = std::get_if<Choice::RemoteByLatency>(&selection.value)) {
    // The one selection that needs network traffic, as it probes the candidates; the others are
    // settled without suspending.
    auto node =
        co_await choose_gateway_by_latency(crypto::os_rng(), available_gateways, l->must_use_tls);
    if (!node)
      co_return std::unexpected(std::move(node.error()));
    selected =
        SelectedGateway::from_topology_node(std::move(*node), l->must_use_tls, l->no_hostname);
  } else if (const auto* p = std::get_if<Choice::Specified>(&selection.value)) {
    auto node = get_specified_gateway(p->identity, available_gateways, p->must_use_tls);
    if (!node)
      co_return std::unexpected(std::move(node.error()));
    selected =
        SelectedGateway::from_topology_node(std::move(*node), p->must_use_tls, p->no_hostname);
  } else {
    const auto& c = std::get<Choice::Custom>(selection.value);
    selected = SelectedGateway::custom(c.gateway_identity, c.additional_data);
  }
  // Catches listener and identity errors from whichever branch ran, so the code below can
  // dereference selected.
  if (!selected)
    co_return std::unexpected(std::move(selected.error()));

  const std::string id_text = selected->gateway_id().to_base58_string();
  // Checked before contacting the gateway, so a gateway already in the store is refused without a
  // connection and its stored entry is left alone. This applies to custom gateways too.
  auto known = co_await has_gateway_details(details_store, id_text);
  if (!known)
    co_return std::unexpected(std::move(known.error()));
  if (*known)
    co_return std::unexpected(ClientCoreError::already_registered(id_text));

  std::optional<InitGatewayClient> connection;
  std::optional<GatewayDetails> details;
  // A custom gateway is recorded without a handshake: there is no shared key, connection stays
  // empty, and fd_callback and config go unused.
  if (auto* custom = std::get_if<SelectedGateway::Custom>(&selected->value)) {
    details = GatewayDetails::custom(std::move(custom->additional_data), custom->gateway_id);
  } else {
    auto& remote = std::get<SelectedGateway::Remote>(selected->value);
    auto identity = keys->identity_keypair();  // shared with the gateway client, not copied
    // The listeners are passed as a copy because the same ones are needed again below for the
    // published data.
    auto registered = co_await register_with_gateway(remote.gateway_id, remote.gateway_listeners,
                                                     std::move(identity), std::move(fd_callback),
                                                     std::move(config));
    if (!registered)
      co_return std::unexpected(std::move(registered.error()));
    // The shared key moves into the details to be stored, while the client from the same pair goes
    // to the caller.
    details = GatewayDetails::remote(GatewayPublishedData::create(remote.gateway_listeners),
                                     std::move(registered->second), remote.gateway_id);
    connection.emplace(std::move(registered->first));
  }

  auto registration = GatewayRegistration::from(std::move(*details));
  // Stored only once registration has succeeded, so a refused handshake leaves no entry. If
  // storing fails instead, the call returns an error and the fresh connection is dropped, though
  // the gateway has already completed the registration.
  auto stored = co_await details_store.store_gateway_details(registration);
  if (!stored)
    co_return std::unexpected(internal::store_error(stored.error()));
  co_return InitialisationResult{std::move(registration), std::move(*keys), std::move(connection)};
}

// Dispatches on the alternative held in setup. Only New uses config; the other two open no
// connection.
template <KeyStore Keys, storage::GatewaysDetailsStore Details>
Result<InitialisationResult> setup_gateway(GatewaySetup setup,
                                           Keys& key_store,
                                           Details& details_store,
                                           gateway_client::GatewayClientConfig config =
                                               gateway_client::GatewayClientConfig::new_default()) {
  common::log::debug("[client_core] Setting up gateway");
  if (auto* load = std::get_if<GatewaySetup::MustLoad>(&setup.value)) {
    common::log::debug(
        "[client_core] GatewaySetup::MustLoad with id: {}",
        load->gateway_id ? "Some(" + quoted_debug(*load->gateway_id) + ")" : std::string("None"));
    std::optional<std::string> id = std::move(load->gateway_id);
    co_return co_await use_loaded_gateway_details(key_store, details_store, std::move(id));
  }
  if (auto* fresh = std::get_if<GatewaySetup::New>(&setup.value)) {
    common::log::debug("[client_core] GatewaySetup::New with selection: {}",
                       fresh->selection.debug());
    co_return co_await setup_new_gateway(key_store, details_store, std::move(fresh->selection),
                                         std::move(fresh->available_gateways),
                                         std::move(fresh->fd_callback), std::move(config));
  }
  common::log::debug("[client_core] GatewaySetup::ReuseConnection");
  // The last alternative left, so std::get is enough. Neither store is touched: the registration
  // is returned without being saved here.
  auto& reuse = std::get<GatewaySetup::ReuseConnection>(setup.value);
  co_return InitialisationResult{std::move(reuse.gateway_registration),
                                 std::move(reuse.client_keys),
                                 std::move(reuse.authenticated_client)};
}

// Finds the gateway again among fresh candidates and replaces its stored
// listeners with a new seven-day copy; the key and registration time stay.
template <storage::GatewaysDetailsStore Details>
Result<void> refresh_gateway_published_data(Details& details_store,
                                            const GatewayRegistration& registration,
                                            std::vector<RoutingNode> candidates,
                                            bool must_use_tls,
                                            bool no_hostname) {
  const std::string id = registration.gateway_id().to_base58_string();
  common::log::trace("[client_core] Updating gateway details : {}", id);
  // The stored identity is looked up among the candidates, so the store is left unchanged if the
  // gateway is no longer listed or fails the TLS demand.
  auto node = get_specified_gateway(id, candidates, must_use_tls);
  if (!node)
    co_return std::unexpected(std::move(node.error()));
  auto selected = SelectedGateway::from_topology_node(std::move(*node), must_use_tls, no_hostname);
  if (!selected)
    co_return std::unexpected(std::move(selected.error()));
  // from_topology_node yields Remote on success, so the pointer is not null here.
  auto* remote = std::get_if<SelectedGateway::Remote>(&selected->value);
  auto published = GatewayPublishedData::create(remote->gateway_listeners);
  const packets::ed25519::PublicKey gateway_id = registration.gateway_id();
  // Only the published data is handed over, keyed by the gateway's identity. The registration
  // passed in is const and keeps its old listeners, so a caller wanting the new ones has to load
  // it again.
  auto updated =
      co_await details_store.update_gateway_published_data(gateway_id, std::move(published));
  if (!updated)
    co_return std::unexpected(internal::store_error(updated.error()));
  co_return std::expected<void, ClientCoreError>{};
}

}  // namespace tolvenmark::mixnet::client_core::init
