// The parts of gateway set-up that do not depend on the stores: the selection
// records, listener choice from a topology node, and registration.
#include "mixnet/client_core/init/setup.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "mixnet/directory_api/url.h"

namespace tolvenmark::mixnet::client_core::init {

namespace log = common::log;

namespace {

const char* flag(bool b) {
  return b ? "true" : "false";
}

// An absent value prints as None and a present but empty one as Some([]), so the two stay distinct
// in logs. Elements are joined with a comma before each one but the first: 1 and 2 give Some([1,
// 2]).
std::string bytes_debug(const std::optional<common::Bytes>& data) {
  if (!data)
    return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < data->size(); ++i)
    out += fmt::format("{}{}", i ? ", " : "", (*data)[i]);
  return out + "])";
}

}  // namespace

// The visitor needs an overload for each alternative of the variant, so adding a selection kind
// without one fails to compile. Doubled braces in the format strings come out as single literal
// braces.
std::string GatewaySelection::debug() const {
  struct Visitor {
    std::string operator()(const UniformRemote& s) const {
      return fmt::format("UniformRemote {{ must_use_tls: {}, no_hostname: {} }}",
                         flag(s.must_use_tls), flag(s.no_hostname));
    }
    std::string operator()(const RemoteByLatency& s) const {
      return fmt::format("RemoteByLatency {{ must_use_tls: {}, no_hostname: {} }}",
                         flag(s.must_use_tls), flag(s.no_hostname));
    }
    std::string operator()(const Specified& s) const {
      return fmt::format("Specified {{ must_use_tls: {}, no_hostname: {}, identity: {} }}",
                         flag(s.must_use_tls), flag(s.no_hostname), quoted_debug(s.identity));
    }
    std::string operator()(const Custom& s) const {
      return fmt::format("Custom {{ gateway_identity: {}, additional_data: {} }}",
                         quoted_debug(s.gateway_identity), bytes_debug(s.additional_data));
    }
  };
  return std::visit(Visitor{}, value);
}

// Turns a directory node into a Remote selection, and never into Custom, which
// refresh_gateway_published_data relies on. The listener strings are kept as given; parsing them
// only checks that they are usable.
std::expected<SelectedGateway, ClientCoreError> SelectedGateway::from_topology_node(
    RoutingNode node,
    bool must_use_tls,
    bool no_hostname) {
  const std::string id = node.identity_key.to_base58_string();
  std::optional<std::string> primary;
  std::optional<std::string> fallback;
  // With TLS demanded there is no fallback and no_hostname plays no part: a node without a TLS
  // address is refused rather than downgraded.
  if (must_use_tls) {
    primary = node.ws_entry_address_tls();
    if (!primary)
      return std::unexpected(ClientCoreError::unsupported_wss_protocol(id));
  } else {
    std::tie(primary, fallback) = node.ws_entry_address_with_fallback(false, no_hostname);
    if (!primary)
      return std::unexpected(ClientCoreError::unsupported_entry(node.node_id, id));
  }
  // A malformed fallback is dropped with a warning, since the primary can still serve alone. A
  // malformed primary, checked next, fails the whole call.
  if (fallback) {
    auto parsed = directory_api::Url::parse(*fallback);
    if (!parsed) {
      log::warn("[client_core] Malformed fallback listener, none will be used : {}",
                parsed.error().message());
      fallback.reset();
    }
  }
  auto parsed = directory_api::Url::parse(*primary);
  if (!parsed)
    return std::unexpected(
        ClientCoreError::malformed_listening_address(id, *primary, std::move(parsed.error())));
  return SelectedGateway{Remote{node.identity_key, GatewayListeners{*primary, fallback}}};
}

// The identity is the only thing checked here; additional_data is carried through unread.
std::expected<SelectedGateway, ClientCoreError> SelectedGateway::custom(
    const std::string& gateway_identity,
    std::optional<common::Bytes> additional_data) {
  auto key = packets::ed25519::PublicKey::from_base58_string(gateway_identity);
  if (!key)
    return std::unexpected(
        ClientCoreError::malformed_gateway_identity(gateway_identity, std::move(key.error())));
  return SelectedGateway{Custom{*key, std::move(additional_data)}};
}

// Both alternatives have a gateway_id member, so one generic lambda serves them. Its explicit
// reference return type avoids returning a copy, and the reference is valid only while this object
// lives and its value is not replaced.
const packets::ed25519::PublicKey& SelectedGateway::gateway_id() const {
  return std::visit([](const auto& g) -> const packets::ed25519::PublicKey& { return g.gateway_id; },
                    value);
}

// Built from the public halves of the two client key pairs plus the gateway's identity, so the
// address changes if the client registers elsewhere, even with the same keys.
packets::Recipient InitialisationResult::client_address() const {
  return packets::Recipient(client_keys.identity_keypair()->public_key(),
                            client_keys.encryption_keypair()->public_key(), gateway_id());
}

bool InitialisationResult::exipred_details(const runtime::Clock& clock) const {
  // Only remote registrations carry published data with an expiry; without remote details the
  // answer is false, whatever the clock says.
  const auto* remote = gateway_registration.details.as_remote();
  if (!remote)
    return false;
  return remote->published_data.expiration_timestamp < clock.utc_now();
}

namespace internal {
ClientCoreError store_error(const storage::InMemStorageError& e) {
  return ClientCoreError::gateways_details_store_error(BoxedError::from(e));
}
}  // namespace internal

namespace {

// Keeps both the message and the underlying source, so the cause survives the conversion to
// ClientCoreError.
BoxedError boxed(const gateway_client::GatewayClientError& e) {
  return BoxedError{e.message(), e.source()};
}

}  // namespace

// Parameters are taken by value so that they live in the coroutine frame across each suspension.
// On failure the half-set-up client is destroyed with that frame and only the error reaches the
// caller.
Result<std::pair<InitGatewayClient, gateway_client::SharedKey>> register_with_gateway(
    packets::ed25519::PublicKey gateway_id,
    GatewayListeners gateway_listeners,
    std::shared_ptr<const packets::ed25519::KeyPair> our_identity,
    ConnectionFdCallback fd_callback,
    gateway_client::GatewayClientConfig config) {
  const std::string id = gateway_id.to_base58_string();
  auto ex = co_await asio::this_coro::executor;
  auto client = InitGatewayClient::create(ex, std::move(gateway_listeners), gateway_id,
                                          std::move(our_identity), std::move(fd_callback),
                                          std::move(config));
  // The connection has to stand before authentication, which runs over it and yields the shared
  // key.
  auto connected = co_await client.inner.establish_connection();
  if (!connected) {
    log::warn("[client_core] Failed to establish connection with gateway!");
    co_return std::unexpected(ClientCoreError::gateway_client_error(id, boxed(connected.error())));
  }
  auto key = co_await client.inner.perform_initial_authentication();
  if (!key) {
    log::warn("[client_core] Failed to register with the gateway {}: {}", id,
              key.error().message());
    co_return std::unexpected(ClientCoreError::gateway_client_error(id, boxed(key.error())));
  }
  co_return std::pair{std::move(client), std::move(*key)};
}

}  // namespace tolvenmark::mixnet::client_core::init
