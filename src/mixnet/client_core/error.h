// ClientCoreError, the one error of the client core's start-up, storage
// helpers, output handle and gateway set-up: 60 kinds, each with a fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/debug_text.h"
#include "mixnet/client_core/boxed_error.h"
#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/directory_api/error.h"
#include "mixnet/directory_api/url.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/route_provider.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::mixnet::client_core {

struct ClientCoreError {
  // Declared in this order; the numbers are the kinds' positions.
  enum class Kind {
    StateMigrationFailure = 1,
    IoError,
    GatewayClientError,
    ErasedGatewayClientError,
    Ed25519RecoveryError,
    ValidatorClientError,
    NoGatewayWithId,
    InvalidUrl,
    NoAdvertisedIpAddresses,
    ResolutionFailed,
    NoGatewaysOnNetwork,
    NoNewGateways,
    EmptyZelApiList,
    ZelApiQueryFailure,
    InsufficientNetworkTopology,
    SurbStorageError,
    KeyStoreError,
    GatewaysDetailsStoreError,
    CredentialStoreError,
    InvalidTicketType,
    InvalidGatewayId,
    MalformedNode,
    GatewayConnectionFailure,
    GatewayConnectionAbruptlyClosed,
    GatewayConnectionTimeout,
    MixMessageForwardingFailure,
    NoGatewayMeasurements,
    ReceiverRegistrationFailure,
    UnexpectedExit,
    ForbiddenGatewayKeyOverwrite,
    ForbiddenKeyOverwrite,
    NoActiveGatewaySet,
    UnavailableGatewayDetails,
    UnavailableSharedKey,
    UnexpectedGatewayDetails,
    MismatchedGatewayDetails,
    ConfigUpgradeFromFailure,
    ConfigUpgradeToFailure,
    ConfigUpgradeFailure,
    MismatchedStoredGatewayDetails,
    CustomGatewaySelectionExpected,
    UnexpectedCustomGatewaySelection,
    UnexpectedPersistedCustomGatewayDetails,
    InitialisedInAnotherSession,
    NoWssGateways,
    UnsupportedWssProtocol,
    UnsupportedEntry,
    CustomTopologyLoadFailure,
    ConfigSaveFailure,
    MalformedGatewayIdentity,
    MalformedListeningAddress,
    AlreadyInitialised,
    AlreadyRegistered,
    UnexpectedKeyUpgrade,
    KeyDerivationFailure,
    RpcClientMissingUrl,
    InvalidNetworkDetails,
    RpcClientCreationFailure,
    GatewayLatencyUnavailable,
    TaskRegistryAccess,
  };
  static constexpr int kVariantCount = 60;

  Kind kind;
  // The gateway (or node) identity text: kinds 3, 7, 27, 30, 33, 36, 46, 50, 51, 53, 54.
  std::string gateway = {};
  // The kind's other text: 1, 8, 9, 37, 38, 39; the node text of 47; the
  // address of 51; the client id of 49 and 52.
  std::string text = {};
  std::string client_type = {};  // 49
  std::string path = {};         // 48, 49
  std::uint32_t node_id = 0;     // 47

  // Errors carried by value.
  std::optional<directory_api::HttpClientError> http = std::nullopt;       // 14
  std::optional<directory_api::dns::ResolveError> resolve = std::nullopt;  // 10
  std::optional<packets::ZelTopologyError> topology = std::nullopt;        // 15
  std::optional<task::RegistryAccessError> registry = std::nullopt;        // 60
  std::optional<packets::Ed25519RecoveryError> ed25519 = std::nullopt;     // 5, 21, 50
  std::optional<directory_api::UrlParseError> url_parse = std::nullopt;    // 51
  std::optional<ErasedGatewayError> erased = std::nullopt;                 // 4
  // Errors of areas the client core does not depend on, or of any storage
  // back end, kept as their text: the I/O errors of 2, 48 and 49, the gateway
  // client's error of 3, 6's ValidatorClientError, 16 to 19, 22's
  // RoutingNodeError, 23's WebSocket error, 57's and 58's OrudError.
  std::optional<BoxedError> boxed = std::nullopt;

  // The table's text with the payload inserted; no kind name, no source chain.
  std::string message() const;
  // The kind's name, e.g. "InsufficientNetworkTopology".
  std::string_view kind_name() const;

  // Kinds without a payload.
  static ClientCoreError of(Kind kind);

  static ClientCoreError state_migration_failure(std::string text);
  static ClientCoreError io_error(BoxedError e);
  static ClientCoreError io_error(const std::error_code& ec) {
    return io_error(BoxedError::from_io(ec));
  }
  static ClientCoreError gateway_client_error(std::string gateway_id, BoxedError e);
  static ClientCoreError erased_gateway_client_error(ErasedGatewayError e);
  static ClientCoreError ed25519_recovery_error(packets::Ed25519RecoveryError e);
  static ClientCoreError validator_client_error(BoxedError e);
  static ClientCoreError no_gateway_with_id(std::string gateway_id);
  static ClientCoreError invalid_url(std::string text);
  static ClientCoreError no_advertised_ip_addresses(std::string text);
  static ClientCoreError resolution_failed(directory_api::dns::ResolveError e);
  static ClientCoreError zel_api_query_failure(directory_api::HttpClientError e);
  static ClientCoreError insufficient_network_topology(packets::ZelTopologyError e);
  static ClientCoreError surb_storage_error(BoxedError e);
  static ClientCoreError key_store_error(BoxedError e);
  static ClientCoreError gateways_details_store_error(BoxedError e);
  static ClientCoreError credential_store_error(BoxedError e);
  static ClientCoreError invalid_gateway_id(packets::Ed25519RecoveryError e);
  static ClientCoreError malformed_node(BoxedError e);
  static ClientCoreError gateway_connection_failure(BoxedError e);
  static ClientCoreError no_gateway_measurements(std::string gateway);
  static ClientCoreError forbidden_gateway_key_overwrite(std::string gateway_id);
  static ClientCoreError unavailable_gateway_details(std::string gateway_id);
  static ClientCoreError mismatched_gateway_details(std::string gateway_id);
  static ClientCoreError config_upgrade_from_failure(std::string text);
  static ClientCoreError config_upgrade_to_failure(std::string text);
  static ClientCoreError config_upgrade_failure(std::string text);
  static ClientCoreError unsupported_wss_protocol(std::string gateway);
  static ClientCoreError unsupported_entry(std::uint32_t node_id, std::string node);
  static ClientCoreError custom_topology_load_failure(std::string path, BoxedError io);
  static ClientCoreError config_save_failure(std::string client_type,
                                             std::string client_id,
                                             std::string path,
                                             BoxedError io);
  static ClientCoreError malformed_gateway_identity(std::string gateway_id,
                                                    packets::Ed25519RecoveryError e);
  static ClientCoreError malformed_listening_address(std::string gateway_id,
                                                     std::string address,
                                                     directory_api::UrlParseError e);
  static ClientCoreError already_initialised(std::string client_id);
  static ClientCoreError already_registered(std::string gateway_id);
  static ClientCoreError unexpected_key_upgrade(std::string gateway_id);
  static ClientCoreError invalid_network_details(BoxedError e);
  static ClientCoreError rpc_client_creation_failure(BoxedError e);
  static ClientCoreError task_registry_access(task::RegistryAccessError e);

  // The conversions: a directory API error is a failed zel API query, a
  // WebSocket error a failed gateway connection.
  static ClientCoreError from(directory_api::HttpClientError e) {
    return zel_api_query_failure(std::move(e));
  }
  template <ErrorWithText E>
  static ClientCoreError from_websocket_error(const E& e) {
    return gateway_connection_failure(BoxedError::from(e));
  }
};

// Text in double quotes with quotes, backslashes and control characters
// escaped, the form kinds 30 and 33 show the gateway id in.
inline std::string quoted_debug(std::string_view text) {
  return common::debug_quoted(text);
}

}  // namespace tolvenmark::mixnet::client_core
