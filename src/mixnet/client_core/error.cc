// Texts of ClientCoreError.
#include "mixnet/client_core/error.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::client_core {
namespace {

using K = ClientCoreError::Kind;

// An absent error gives an empty string, so message() can format a value whose payload was not
// filled in: an IoError made through of() reads "I/O error: " with nothing after the colon.
std::string inner_text(const std::optional<BoxedError>& e) {
  return e ? e->message() : std::string();
}

// The same rule for errors kept in their own type. Any E whose message() converts to a string
// fits, so the erased, key, resolver, HTTP, topology, URL and registry errors share it.
template <typename E>
std::string text_of(const std::optional<E>& e) {
  return e ? std::string(e->message()) : std::string();
}

// The three helpers below and here fill the kind and one payload field. Factories that need more
// fields start from one of them and set the rest afterwards.
ClientCoreError with_text(K kind, std::string text) {
  ClientCoreError e{kind};
  e.text = std::move(text);
  return e;
}

// `gateway` holds the gateway's id as a string; message() puts it into the text without checking
// that it is present.
ClientCoreError with_gateway(K kind, std::string gateway) {
  ClientCoreError e{kind};
  e.gateway = std::move(gateway);
  return e;
}

// The inner error arrives already reduced to BoxedError, so its text and optional source are kept
// but its original type is not.
ClientCoreError with_boxed(K kind, BoxedError inner) {
  ClientCoreError e{kind};
  e.boxed = std::move(inner);
  return e;
}

}  // namespace

// There is no default label, so a compiler that checks switches over enums can report a kind left
// out here. A new kind needs a case both here and in message().
std::string_view ClientCoreError::kind_name() const {
  switch (kind) {
    case K::StateMigrationFailure: return "StateMigrationFailure";
    case K::IoError: return "IoError";
    case K::GatewayClientError: return "GatewayClientError";
    case K::ErasedGatewayClientError: return "ErasedGatewayClientError";
    case K::Ed25519RecoveryError: return "Ed25519RecoveryError";
    case K::ValidatorClientError: return "ValidatorClientError";
    case K::NoGatewayWithId: return "NoGatewayWithId";
    case K::InvalidUrl: return "InvalidUrl";
    case K::NoAdvertisedIpAddresses: return "NoAdvertisedIpAddresses";
    case K::ResolutionFailed: return "ResolutionFailed";
    case K::NoGatewaysOnNetwork: return "NoGatewaysOnNetwork";
    case K::NoNewGateways: return "NoNewGateways";
    case K::EmptyZelApiList: return "EmptyZelApiList";
    case K::ZelApiQueryFailure: return "ZelApiQueryFailure";
    case K::InsufficientNetworkTopology: return "InsufficientNetworkTopology";
    case K::SurbStorageError: return "SurbStorageError";
    case K::KeyStoreError: return "KeyStoreError";
    case K::GatewaysDetailsStoreError: return "GatewaysDetailsStoreError";
    case K::CredentialStoreError: return "CredentialStoreError";
    case K::InvalidTicketType: return "InvalidTicketType";
    case K::InvalidGatewayId: return "InvalidGatewayId";
    case K::MalformedNode: return "MalformedNode";
    case K::GatewayConnectionFailure: return "GatewayConnectionFailure";
    case K::GatewayConnectionAbruptlyClosed: return "GatewayConnectionAbruptlyClosed";
    case K::GatewayConnectionTimeout: return "GatewayConnectionTimeout";
    case K::MixMessageForwardingFailure: return "MixMessageForwardingFailure";
    case K::NoGatewayMeasurements: return "NoGatewayMeasurements";
    case K::ReceiverRegistrationFailure: return "ReceiverRegistrationFailure";
    case K::UnexpectedExit: return "UnexpectedExit";
    case K::ForbiddenGatewayKeyOverwrite: return "ForbiddenGatewayKeyOverwrite";
    case K::ForbiddenKeyOverwrite: return "ForbiddenKeyOverwrite";
    case K::NoActiveGatewaySet: return "NoActiveGatewaySet";
    case K::UnavailableGatewayDetails: return "UnavailableGatewayDetails";
    case K::UnavailableSharedKey: return "UnavailableSharedKey";
    case K::UnexpectedGatewayDetails: return "UnexpectedGatewayDetails";
    case K::MismatchedGatewayDetails: return "MismatchedGatewayDetails";
    case K::ConfigUpgradeFromFailure: return "ConfigUpgradeFromFailure";
    case K::ConfigUpgradeToFailure: return "ConfigUpgradeToFailure";
    case K::ConfigUpgradeFailure: return "ConfigUpgradeFailure";
    case K::MismatchedStoredGatewayDetails: return "MismatchedStoredGatewayDetails";
    case K::CustomGatewaySelectionExpected: return "CustomGatewaySelectionExpected";
    case K::UnexpectedCustomGatewaySelection: return "UnexpectedCustomGatewaySelection";
    case K::UnexpectedPersistedCustomGatewayDetails:
      return "UnexpectedPersistedCustomGatewayDetails";
    case K::InitialisedInAnotherSession: return "InitialisedInAnotherSession";
    case K::NoWssGateways: return "NoWssGateways";
    case K::UnsupportedWssProtocol: return "UnsupportedWssProtocol";
    case K::UnsupportedEntry: return "UnsupportedEntry";
    case K::CustomTopologyLoadFailure: return "CustomTopologyLoadFailure";
    case K::ConfigSaveFailure: return "ConfigSaveFailure";
    case K::MalformedGatewayIdentity: return "MalformedGatewayIdentity";
    case K::MalformedListeningAddress: return "MalformedListeningAddress";
    case K::AlreadyInitialised: return "AlreadyInitialised";
    case K::AlreadyRegistered: return "AlreadyRegistered";
    case K::UnexpectedKeyUpgrade: return "UnexpectedKeyUpgrade";
    case K::KeyDerivationFailure: return "KeyDerivationFailure";
    case K::RpcClientMissingUrl: return "RpcClientMissingUrl";
    case K::InvalidNetworkDetails: return "InvalidNetworkDetails";
    case K::RpcClientCreationFailure: return "RpcClientCreationFailure";
    case K::GatewayLatencyUnavailable: return "GatewayLatencyUnavailable";
    case K::TaskRegistryAccess: return "TaskRegistryAccess";
  }
  // Reached only when `kind` holds a value outside the cases above. Like the names, the empty
  // result is a literal, so the returned view does not depend on this object's lifetime.
  return "";
}

// The kind alone decides which payload fields are read; others are ignored even when set. A field
// can mean different things: `text` is a client id for AlreadyInitialised, a node for
// UnsupportedEntry and an address for MalformedListeningAddress. Each case must therefore agree
// with the factory that fills it.
std::string ClientCoreError::message() const {
  switch (kind) {
    case K::StateMigrationFailure:
      return fmt::format("could not perform the state migration: {}", text);
    case K::IoError:
      return fmt::format("I/O error: {}", inner_text(boxed));
    case K::GatewayClientError:
      // Joins two fields: id "gw1" with an inner text "timed out" gives "gateway client error
      // (gw1): timed out".
      return fmt::format("gateway client error ({}): {}", gateway, inner_text(boxed));
    case K::ErasedGatewayClientError:
      // ErasedGatewayError forwards to the error it holds, so the text after the prefix is the
      // custom transceiver's own.
      return fmt::format("custom gateway client error: {}", text_of(erased));
    case K::Ed25519RecoveryError:
      return fmt::format("ed25519 error: {}", text_of(ed25519));
    case K::ValidatorClientError:
      return fmt::format("validator client error: {}", inner_text(boxed));
    case K::NoGatewayWithId:
      return fmt::format("no gateway with id: {}", gateway);
    case K::InvalidUrl:
      return fmt::format("Invalid URL: {}", text);
    case K::NoAdvertisedIpAddresses:
      return fmt::format("node doesn't advertise ip addresses : {}", text);
    case K::ResolutionFailed:
      return fmt::format("resolution failed: {}", text_of(resolve));
    case K::NoGatewaysOnNetwork:
      return "no gateways on network";
    case K::NoNewGateways:
      return "there are no more new gateways on the network - it seems this client has already "
             "registered with all nodes it could have";
    case K::EmptyZelApiList:
      return "list of zel apis is empty";
    case K::ZelApiQueryFailure:
      return fmt::format("failed to resolve a query to zel API: {}", text_of(http));
    case K::InsufficientNetworkTopology:
      // The inner text goes on a second line after a tab, so this message spans more than one line
      // in a log.
      return fmt::format(
          "the current network topology seem to be insufficient to route any packets "
          "through:\n\t{}",
          text_of(topology));
    case K::SurbStorageError:
      return fmt::format("experienced a failure with our reply surb persistent storage: {}",
                         inner_text(boxed));
    case K::KeyStoreError:
      return fmt::format(
          "experienced a failure with our cryptographic keys persistent storage: {}",
          inner_text(boxed));
    case K::GatewaysDetailsStoreError:
      return fmt::format("experienced a failure with our gateways details storage: {}",
                         inner_text(boxed));
    case K::CredentialStoreError:
      return fmt::format("experienced a failure with our credentials storage: {}",
                         inner_text(boxed));
    case K::InvalidTicketType:
      return "the provided ticket type is invalid";
    case K::InvalidGatewayId:
      // Reads the same `ed25519` field as Ed25519RecoveryError and MalformedGatewayIdentity. The
      // offending id is not in this text; MalformedGatewayIdentity is the kind that carries it.
      return fmt::format("the gateway id is invalid - {}", text_of(ed25519));
    case K::MalformedNode:
      return fmt::format("the node is malformed: {}", inner_text(boxed));
    case K::GatewayConnectionFailure:
      return fmt::format("failed to establish connection to gateway: {}", inner_text(boxed));
    case K::GatewayConnectionAbruptlyClosed:
      return "gateway connection was abruptly closed";
    case K::GatewayConnectionTimeout:
      return "timed out while trying to establish gateway connection";
    case K::MixMessageForwardingFailure:
      return "failed to forward mix messages to gateway";
    case K::NoGatewayMeasurements:
      return fmt::format("no ping measurements for the gateway ({}) performed", gateway);
    case K::ReceiverRegistrationFailure:
      return "failed to register receiver for reconstructed mixnet messages";
    case K::UnexpectedExit:
      return "unexpected exit";
    case K::ForbiddenGatewayKeyOverwrite:
      // The id passes through quoted_debug here and in UnavailableGatewayDetails, while the other
      // gateway texts insert it as it stands. Code that compares messages has to allow for that.
      return fmt::format(
          "this operation would have resulted in the gateway {} key being overwritten without "
          "permission",
          quoted_debug(gateway));
    case K::ForbiddenKeyOverwrite:
      return "this operation would have resulted in clients keys being overwritten without "
             "permission";
    case K::NoActiveGatewaySet:
      return "the client doesn't have any gateway set as active";
    case K::UnavailableGatewayDetails:
      return fmt::format("gateway details for gateway {} are unavailable", quoted_debug(gateway));
    case K::UnavailableSharedKey:
      return "gateway shared key is unavailable whilst we have full node information";
    case K::UnexpectedGatewayDetails:
      return "attempted to obtain fresh gateway details whilst already knowing about one";
    case K::MismatchedGatewayDetails:
      // The id is inserted plain here, between parentheses that belong to the format string.
      return fmt::format(
          "the provided gateway details (for gateway {}) do not correspond to the shared keys",
          gateway);
    case K::ConfigUpgradeFromFailure:
      return fmt::format("unable to upgrade config file from `{}`", text);
    case K::ConfigUpgradeToFailure:
      return fmt::format("unable to upgrade config file to `{}`", text);
    case K::ConfigUpgradeFailure:
      return fmt::format("failed to upgrade config file: {}", text);
    case K::MismatchedStoredGatewayDetails:
      return "the provided gateway details don't much the stored data";
    case K::CustomGatewaySelectionExpected:
      return "custom selection of gateway was expected";
    case K::UnexpectedCustomGatewaySelection:
      return "custom selection of gateway was unexpected";
    case K::UnexpectedPersistedCustomGatewayDetails:
      return "the persisted gateway details were set for a custom setup";
    case K::InitialisedInAnotherSession:
      return "this client has performed gateway initialisation in another session";
    case K::NoWssGateways:
      return "there are no gateways supporting the wss protocol available";
    case K::UnsupportedWssProtocol:
      return fmt::format("the specified gateway '{}' does not support the wss protocol", gateway);
    case K::UnsupportedEntry:
      // Number first, then the node's string: 7 and "abc" give "node 7 (abc) does not support
      // mixnet entry mode".
      return fmt::format("node {} ({}) does not support mixnet entry mode", node_id, text);
    case K::CustomTopologyLoadFailure:
      return fmt::format("failed to load custom topology using path '{}'. detailed message: {}",
                         path, inner_text(boxed));
    case K::ConfigSaveFailure:
      // Uses four fields, in this order: type "native", id "alice", path "/tmp/c.toml" and the
      // inner text. It begins "failed to save config file for client-native id alice using path
      // '/tmp/c.toml'".
      return fmt::format(
          "failed to save config file for client-{} id {} using path '{}'. detailed message: {}",
          client_type, text, path, inner_text(boxed));
    case K::MalformedGatewayIdentity:
      return fmt::format("the provided gateway identity {} is malformed: {}", gateway,
                         text_of(ed25519));
    case K::MalformedListeningAddress:
      // The address comes from `text` and the reason from `url_parse`, so both the rejected input
      // and the parser's complaint are visible.
      return fmt::format("the listening address of gateway {} ({}) is malformed: {}", gateway,
                         text, text_of(url_parse));
    case K::AlreadyInitialised:
      return fmt::format(
          "this client (id: '{}') has already been initialised before. If you want to add "
          "additional gateway, use `add-gateway` command",
          text);
    case K::AlreadyRegistered:
      return fmt::format("this client has already registered with gateway {}", gateway);
    case K::UnexpectedKeyUpgrade:
      return fmt::format("fresh registration with gateway {} somehow requires an additional key "
                         "upgrade!",
                         gateway);
    case K::KeyDerivationFailure:
      return "failed to derive keys from master key";
    case K::RpcClientMissingUrl:
      return "missing url for constructing RPC client";
    case K::InvalidNetworkDetails:
      return fmt::format("provided zel network details were malformed: {}", inner_text(boxed));
    case K::RpcClientCreationFailure:
      return fmt::format("failed to construct RPC client: {}", inner_text(boxed));
    case K::GatewayLatencyUnavailable:
      return "failed to select valid gateway due to incomputable latency";
    case K::TaskRegistryAccess:
      // The registry error's text follows a comma rather than the colon used by most of the other
      // wrapped errors.
      return fmt::format("Could not access task registry, {}", text_of(registry));
  }
  // As in kind_name, only a kind value outside the listed cases gets here.
  return "";
}

// Meant for kinds whose text is fixed, such as ReceiverRegistrationFailure, which
// ClientOutput::register_receiver returns. It accepts any kind, but one that needs a payload gets
// gaps: NoGatewayWithId would read "no gateway with id: " and end there.
ClientCoreError ClientCoreError::of(Kind kind) {
  return ClientCoreError{kind};
}

// Like the other factories it takes its argument by value and moves it on, so a caller that passes
// a temporary or a moved string pays for no copy.
ClientCoreError ClientCoreError::state_migration_failure(std::string text) {
  return with_text(K::StateMigrationFailure, std::move(text));
}
// BoxedError::from_io makes the argument from a std::error_code. That keeps the code's text only,
// so the number and category cannot be recovered from the result.
ClientCoreError ClientCoreError::io_error(BoxedError e) {
  return with_boxed(K::IoError, std::move(e));
}
// The id is added after the helper has set the kind and inner error; without it the parentheses in
// the message would be empty.
ClientCoreError ClientCoreError::gateway_client_error(std::string gateway_id, BoxedError e) {
  ClientCoreError out = with_boxed(K::GatewayClientError, std::move(e));
  out.gateway = std::move(gateway_id);
  return out;
}
// Keeps the handle rather than just its text, so a caller that knows the transceiver can get the
// original back with downcast on `erased`. Copies of the handle share one inner error.
ClientCoreError ClientCoreError::erased_gateway_client_error(ErasedGatewayError e) {
  ClientCoreError out{K::ErasedGatewayClientError};
  out.erased = std::move(e);
  return out;
}
// For a key failure with no gateway named. invalid_gateway_id and malformed_gateway_identity store
// the same error type, so callers must look at the kind, not at which field is set.
ClientCoreError ClientCoreError::ed25519_recovery_error(packets::Ed25519RecoveryError e) {
  ClientCoreError out{K::Ed25519RecoveryError};
  out.ed25519 = std::move(e);
  return out;
}
ClientCoreError ClientCoreError::validator_client_error(BoxedError e) {
  return with_boxed(K::ValidatorClientError, std::move(e));
}
ClientCoreError ClientCoreError::no_gateway_with_id(std::string gateway_id) {
  return with_gateway(K::NoGatewayWithId, std::move(gateway_id));
}
// The string is shown after "Invalid URL: " as given; no parsing takes place here.
ClientCoreError ClientCoreError::invalid_url(std::string text) {
  return with_text(K::InvalidUrl, std::move(text));
}
ClientCoreError ClientCoreError::no_advertised_ip_addresses(std::string text) {
  return with_text(K::NoAdvertisedIpAddresses, std::move(text));
}
// The resolver's error is stored in its own type instead of as a BoxedError, so callers can still
// examine it through `resolve`.
ClientCoreError ClientCoreError::resolution_failed(directory_api::dns::ResolveError e) {
  ClientCoreError out{K::ResolutionFailed};
  out.resolve = std::move(e);
  return out;
}
// Stored whole in `http`, so a caller can look into the failed request instead of reading its
// text.
ClientCoreError ClientCoreError::zel_api_query_failure(directory_api::HttpClientError e) {
  ClientCoreError out{K::ZelApiQueryFailure};
  out.http = std::move(e);
  return out;
}
// The topology error stays typed in `topology`; message() asks it for its text each time, and
// nothing is formatted at this point.
ClientCoreError ClientCoreError::insufficient_network_topology(packets::ZelTopologyError e) {
  ClientCoreError out{K::InsufficientNetworkTopology};
  out.topology = std::move(e);
  return out;
}
// This and the next three storage factories differ only in kind. The kind is what tells a caller
// which store failed, since the payload has the same shape in each.
ClientCoreError ClientCoreError::surb_storage_error(BoxedError e) {
  return with_boxed(K::SurbStorageError, std::move(e));
}
ClientCoreError ClientCoreError::key_store_error(BoxedError e) {
  return with_boxed(K::KeyStoreError, std::move(e));
}
ClientCoreError ClientCoreError::gateways_details_store_error(BoxedError e) {
  return with_boxed(K::GatewaysDetailsStoreError, std::move(e));
}
ClientCoreError ClientCoreError::credential_store_error(BoxedError e) {
  return with_boxed(K::CredentialStoreError, std::move(e));
}
// Takes no id, so a caller that has the id and wants it in the text needs
// malformed_gateway_identity.
ClientCoreError ClientCoreError::invalid_gateway_id(packets::Ed25519RecoveryError e) {
  ClientCoreError out{K::InvalidGatewayId};
  out.ed25519 = std::move(e);
  return out;
}
ClientCoreError ClientCoreError::malformed_node(BoxedError e) {
  return with_boxed(K::MalformedNode, std::move(e));
}
ClientCoreError ClientCoreError::gateway_connection_failure(BoxedError e) {
  return with_boxed(K::GatewayConnectionFailure, std::move(e));
}
// The parameter has the same name as the member it ends up in. Inside this static function the
// plain name means the parameter, which is moved into the helper.
ClientCoreError ClientCoreError::no_gateway_measurements(std::string gateway) {
  return with_gateway(K::NoGatewayMeasurements, std::move(gateway));
}
ClientCoreError ClientCoreError::forbidden_gateway_key_overwrite(std::string gateway_id) {
  return with_gateway(K::ForbiddenGatewayKeyOverwrite, std::move(gateway_id));
}
ClientCoreError ClientCoreError::unavailable_gateway_details(std::string gateway_id) {
  return with_gateway(K::UnavailableGatewayDetails, std::move(gateway_id));
}
ClientCoreError ClientCoreError::mismatched_gateway_details(std::string gateway_id) {
  return with_gateway(K::MismatchedGatewayDetails, std::move(gateway_id));
}
// The string lands between backticks in the message: "1.0" gives "unable to upgrade config file
// from `1.0`". The counterpart below does the same for the target.
ClientCoreError ClientCoreError::config_upgrade_from_failure(std::string text) {
  return with_text(K::ConfigUpgradeFromFailure, std::move(text));
}
ClientCoreError ClientCoreError::config_upgrade_to_failure(std::string text) {
  return with_text(K::ConfigUpgradeToFailure, std::move(text));
}
// Here the string is a free explanation after a colon, not a value set in backticks as in the two
// factories above.
ClientCoreError ClientCoreError::config_upgrade_failure(std::string text) {
  return with_text(K::ConfigUpgradeFailure, std::move(text));
}
ClientCoreError ClientCoreError::unsupported_wss_protocol(std::string gateway) {
  return with_gateway(K::UnsupportedWssProtocol, std::move(gateway));
}
// The node's string goes into `text`, not `gateway`, because that is where message() looks for
// this kind. The number has its own field.
ClientCoreError ClientCoreError::unsupported_entry(std::uint32_t node_id, std::string node) {
  ClientCoreError out = with_text(K::UnsupportedEntry, std::move(node));
  out.node_id = node_id;
  return out;
}
// The path and the I/O error are kept apart, so a caller can read `path` without taking the
// message to pieces.
ClientCoreError ClientCoreError::custom_topology_load_failure(std::string path, BoxedError io) {
  ClientCoreError out = with_boxed(K::CustomTopologyLoadFailure, std::move(io));
  out.path = std::move(path);
  return out;
}
// The first three parameters are all strings, so the compiler will not notice a swapped pair. The
// order is client type, client id, path.
ClientCoreError ClientCoreError::config_save_failure(std::string client_type,
                                                     std::string client_id,
                                                     std::string path,
                                                     BoxedError io) {
  ClientCoreError out = with_boxed(K::ConfigSaveFailure, std::move(io));
  out.client_type = std::move(client_type);
  // The client id has no field of its own and travels in `text`, as it does for
  // already_initialised.
  out.text = std::move(client_id);
  out.path = std::move(path);
  return out;
}
// Keeps the rejected id next to the reason it failed to decode, so the message can show both.
ClientCoreError ClientCoreError::malformed_gateway_identity(std::string gateway_id,
                                                            packets::Ed25519RecoveryError e) {
  ClientCoreError out = with_gateway(K::MalformedGatewayIdentity, std::move(gateway_id));
  out.ed25519 = std::move(e);
  return out;
}
// Two strings in a row again: gateway id first, then its address. A swap would compile and only
// show up as a misleading message.
ClientCoreError ClientCoreError::malformed_listening_address(std::string gateway_id,
                                                             std::string address,
                                                             directory_api::UrlParseError e) {
  ClientCoreError out = with_gateway(K::MalformedListeningAddress, std::move(gateway_id));
  out.text = std::move(address);
  out.url_parse = std::move(e);
  return out;
}
// The id ends up in `text`, and the message quotes it in single quotes ahead of the hint about
// adding a gateway.
ClientCoreError ClientCoreError::already_initialised(std::string client_id) {
  return with_text(K::AlreadyInitialised, std::move(client_id));
}
// Concerns a gateway, so the id goes into `gateway`; already_initialised concerns the client and
// uses `text`.
ClientCoreError ClientCoreError::already_registered(std::string gateway_id) {
  return with_gateway(K::AlreadyRegistered, std::move(gateway_id));
}
ClientCoreError ClientCoreError::unexpected_key_upgrade(std::string gateway_id) {
  return with_gateway(K::UnexpectedKeyUpgrade, std::move(gateway_id));
}
// Takes a boxed error, so any error with a message() can be passed after BoxedError::from, which
// also carries over its source when there is one.
ClientCoreError ClientCoreError::invalid_network_details(BoxedError e) {
  return with_boxed(K::InvalidNetworkDetails, std::move(e));
}
ClientCoreError ClientCoreError::rpc_client_creation_failure(BoxedError e) {
  return with_boxed(K::RpcClientCreationFailure, std::move(e));
}
// The registry's error keeps its type in `registry`, and text_of reads it when the message is
// built.
ClientCoreError ClientCoreError::task_registry_access(task::RegistryAccessError e) {
  ClientCoreError out{K::TaskRegistryAccess};
  out.registry = std::move(e);
  return out;
}

}  // namespace tolvenmark::mixnet::client_core
