/*
 * Builds, prints and classifies the errors of the gateway client. Each factory starts from of(),
 * which sets the kind and leaves all payload fields at their defaults, then fills just the fields
 * that kind uses. message(), debug() and source() switch on the kind and read those same fields
 * back, so a factory and its cases in these switches have to agree on where a value lives. The two
 * cleanup functions at the end turn raw WebSocket read results into messages or into these errors.
 */
#include "mixnet/gateway_client/error.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::gateway_client {

using K = GatewayClientError::Kind;

// The WsError moves into a shared const object, so copies of the resulting error share one payload
// that can't be changed through them. is_closed_connection() later looks into it, which works only
// for the kind set here.
GatewayClientError GatewayClientError::from(WsError e) {
  auto out = of(K::NetworkError);
  out.ws = std::make_shared<const WsError>(std::move(e));
  return out;
}

// Uses the same ws field as from() but a different kind, so that a failed connect keeps its
// address and isn't taken for a closed connection by is_closed_connection().
GatewayClientError GatewayClientError::network_connection_failed(std::string address,
                                                                 WsError source) {
  auto out = of(K::NetworkConnectionFailed);
  out.text = std::move(address);
  out.ws = std::make_shared<const WsError>(std::move(source));
  return out;
}

GatewayClientError GatewayClientError::no_endpoint(std::string address) {
  auto out = of(K::NoEndpointForConnection);
  out.text = std::move(address);
  return out;
}

GatewayClientError GatewayClientError::invalid_url(std::string url) {
  auto out = of(K::InvalidUrl);
  out.text = std::move(url);
  return out;
}

// The payload is held by value in an optional, so copying the error copies the ResolveError too,
// unlike the shared ws and controller fields.
GatewayClientError GatewayClientError::resolution_failed(ResolveError e) {
  auto out = of(K::ResolutionFailed);
  out.resolve = std::move(e);
  return out;
}

// Carries only the gateway's free text. An error that callers need to tell apart by its own kind
// goes through typed_gateway_error(), since is_ticket_replay() never looks at text.
GatewayClientError GatewayClientError::gateway_error(std::string text) {
  auto out = of(K::GatewayError);
  out.text = std::move(text);
  return out;
}

GatewayClientError GatewayClientError::typed_gateway_error(
    gateway_requests::SimpleGatewayRequestsError e) {
  auto out = of(K::TypedGatewayError);
  out.typed = std::move(e);
  return out;
}

GatewayClientError GatewayClientError::request_error(gateway_requests::GatewayRequestsError e) {
  auto out = of(K::RequestError);
  out.request = std::move(e);
  return out;
}

// Shared and const like ws: copies of the error point at the same controller error.
GatewayClientError GatewayClientError::bandwidth_controller(bandwidth::BandwidthControllerError e) {
  auto out = of(K::BandwidthControllerError);
  out.controller = std::make_shared<const bandwidth::BandwidthControllerError>(std::move(e));
  return out;
}

GatewayClientError GatewayClientError::registration_failure(HandshakeError e) {
  auto out = of(K::RegistrationFailure);
  out.handshake = std::move(e);
  return out;
}

// An empty version is accepted and kept as such; both printers then show it as None through
// optional_debug().
GatewayClientError GatewayClientError::outdated_credential_version(
    std::optional<std::uint8_t> version) {
  auto out = of(K::OutdatedGatewayCredentialVersion);
  out.negotiated_protocol = version;
  return out;
}

// Both arguments have the same type, so a swap would compile. With estimated 100 and remaining 40,
// message() ends in "estimated 100, remaining: 40" and debug() gives "NotEnoughBandwidth(100,
// 40)".
GatewayClientError GatewayClientError::not_enough_bandwidth(std::int64_t estimated,
                                                            std::int64_t remaining) {
  auto out = of(K::NotEnoughBandwidth);
  out.estimated = estimated;
  out.remaining = remaining;
  return out;
}

// The available amount goes into the shared text field and only the cutoff has a field of its own.
// Both arrive as finished strings and are printed unchanged.
GatewayClientError GatewayClientError::below_cutoff(std::string available_bi2,
                                                    std::string cutoff_bi2) {
  auto out = of(K::BandwidthBelowCutoffValue);
  out.text = std::move(available_bi2);
  out.cutoff_bi2 = std::move(cutoff_bi2);
  return out;
}

GatewayClientError GatewayClientError::unexpected_response(std::string name) {
  auto out = of(K::UnexpectedResponse);
  out.text = std::move(name);
  return out;
}

// The gateway's version comes first, ours second. For (3, 5) message() says "Ours is 5 and the
// gateway reports 3", while debug() prints "gateway: 3, current: 5".
GatewayClientError GatewayClientError::incompatible_protocol(std::uint8_t gateway,
                                                             std::uint8_t current) {
  auto out = of(K::IncompatibleProtocol);
  out.gateway = gateway;
  out.current = current;
  return out;
}

namespace {

// Gives "Some(2)" for a version of 2 and "None" for an empty one, so that a missing version can't
// be mistaken for 0.
std::string optional_debug(const std::optional<std::uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Accepts a null pointer, since an error made with of() alone has the kind but no WsError. The
// result is then an empty string.
std::string ws_text(const std::shared_ptr<const WsError>& ws) {
  return ws ? ws->message() : std::string();
}

}  // namespace

// The text for people. Payloads held in an optional or a shared pointer are tested before use,
// because of() can produce any kind without its payload; the sentence then just ends after its
// prefix.
std::string GatewayClientError::message() const {
  switch (kind) {
    case K::ConnectionNotEstablished:
      return "Connection to the gateway is not established";
    case K::GatewayError:
      return fmt::format("gateway returned an error response: {}", text);
    case K::TypedGatewayError:
      return fmt::format("gateway returned an error response: {}",
                         typed ? typed->message() : std::string());
    case K::RequestError:
      return fmt::format("request error: {}", request ? request->message() : std::string());
    case K::NetworkError:
      return fmt::format("There was a network error: {}", ws_text(ws));
    case K::FatalKeyUpgradeFailure:
      return "failed to upgrade our shared key - the gateway sent malformed response";
    case K::KeyAlreadyUpgraded:
      return "the current key is already up to date! there's no need to upgrade it";
    case K::KeyAlreadyInUse:
      return "can't perform key upgrade as the key is already being used elsewhere";
    case K::NetworkConnectionFailed:
      return fmt::format("connection failed: {}: {}", text, ws_text(ws));
    case K::NoEndpointForConnection:
      return fmt::format("no socket address for endpoint: {}", text);
    case K::InvalidUrl:
      return fmt::format("Invalid URL: {}", text);
    case K::ResolutionFailed:
      return fmt::format("resolution failed: {}", resolve ? resolve->message() : std::string());
    case K::NoSharedKeyAvailable:
      return "No shared key was provided or obtained";
    case K::BandwidthControllerError:
      return fmt::format("Bandwidth controller error: {}",
                         controller ? controller->message() : std::string());
    case K::ConnectionAbruptlyClosed:
      return "Connection was abruptly closed";
    case K::ConnectionClosedGatewayShutdown:
      return "Connection was abruptly closed as gateway was stopped";
    case K::MalformedResponse:
      return "Received response was malformed";
    case K::SerializeCredential:
      return "Credential could not be serialized";
    case K::OutdatedGatewayCredentialVersion:
      return fmt::format(
          "can not spend bandwidth credential with the gateway as it's using outdated protocol "
          "(version: {})",
          optional_debug(negotiated_protocol));
    case K::NotAuthenticated:
      return "Client is not authenticated";
    case K::NotRegistered:
      return "Client is not registered";
    case K::NotEnoughBandwidth:
      return fmt::format("Client does not have enough bandwidth: estimated {}, remaining: {}",
                         estimated, remaining);
    case K::NoMoreBandwidthCredentials:
      return "There are no more bandwidth credentials acquired. Please buy some more if you want "
             "to use the mixnet";
    case K::BandwidthBelowCutoffValue:
      return fmt::format(
          "the current available bandwidth ({}) is below the minimum cutoff threshold off {}", text,
          cutoff_bi2);
    case K::UnexpectedResponse:
      return fmt::format("received an unexpected response of type {}", text);
    case K::ConnectionInInvalidState:
      return "Connection is in an invalid state - please send a bug report";
    case K::RegistrationFailure:
      return fmt::format("Failed to finish registration handshake: {}",
                         handshake ? handshake->message() : std::string());
    case K::AuthenticationFailure:
      return "Authentication failure";
    case K::AuthenticationFailureWithPreexistingSharedKey:
      return "Authentication failure with preexisting shared key";
    case K::Timeout:
      return "Timed out";
    case K::MixnetMsgSenderFailedToSend:
      return "Failed to send mixnet message";
    case K::IncompatibleProtocol:
      return fmt::format(
          "Attempted to negotiate connection with gateway using incompatible protocol version. "
          "Ours is {} and the gateway reports {}",
          current, gateway);
    case K::PacketRouterUnavailable:
      return "The packet router hasn't been set - are you sure you started up the client "
             "correctly?";
    case K::ShutdownInProgress:
      return "this operation couldn't be completed as the program is in the process of shutting "
             "down";
    case K::UnexpectedUpgradeModeState:
      return "the system is an unexpected upgrade mode state";
  }
  // Every declared kind returns inside the switch, which has no default so that compilers can warn
  // when a new kind lacks a case. This line serves only a value outside the enumeration.
  return {};
}

// The text for logs: the kind's name, followed by its payload where it has one. Wrapped errors are
// printed with their own debug(), except WsError, for which ws_text() supplies the message.
std::string GatewayClientError::debug() const {
  // Indexed by the numeric value of Kind, so the entries must stay in the enumeration's order.
  // NetworkError has the value 4 and is the fifth entry. A kind inserted in the header without a
  // name at the same position would shift every name after it.
  static constexpr const char* kNames[] = {
      "ConnectionNotEstablished",
      "GatewayError",
      "TypedGatewayError",
      "RequestError",
      "NetworkError",
      "FatalKeyUpgradeFailure",
      "KeyAlreadyUpgraded",
      "KeyAlreadyInUse",
      "NetworkConnectionFailed",
      "NoEndpointForConnection",
      "InvalidUrl",
      "ResolutionFailed",
      "NoSharedKeyAvailable",
      "BandwidthControllerError",
      "ConnectionAbruptlyClosed",
      "ConnectionClosedGatewayShutdown",
      "MalformedResponse",
      "SerializeCredential",
      "OutdatedGatewayCredentialVersion",
      "NotAuthenticated",
      "NotRegistered",
      "NotEnoughBandwidth",
      "NoMoreBandwidthCredentials",
      "BandwidthBelowCutoffValue",
      "UnexpectedResponse",
      "ConnectionInInvalidState",
      "RegistrationFailure",
      "AuthenticationFailure",
      "AuthenticationFailureWithPreexistingSharedKey",
      "Timeout",
      "MixnetMsgSenderFailedToSend",
      "IncompatibleProtocol",
      "PacketRouterUnavailable",
      "ShutdownInProgress",
      "UnexpectedUpgradeModeState",
  };
  // No range check: kind must be a declared enumerator, otherwise this reads outside the array.
  const std::string name = kNames[static_cast<int>(kind)];
  switch (kind) {
    case K::GatewayError:
      return fmt::format("{}(\"{}\")", name, text);
    case K::TypedGatewayError:
      return fmt::format("{}({})", name, typed ? typed->debug() : std::string());
    case K::RequestError:
      return fmt::format("{}({})", name, request ? request->debug() : std::string());
    case K::BandwidthControllerError:
      return fmt::format("{}({})", name, controller ? controller->debug() : std::string());
    case K::NetworkError:
      return fmt::format("{}({})", name, ws_text(ws));
    case K::NetworkConnectionFailed:
      return fmt::format("{} {{ address: \"{}\", source: {} }}", name, text, ws_text(ws));
    case K::NoEndpointForConnection:
      return fmt::format("{} {{ address: \"{}\" }}", name, text);
    case K::InvalidUrl:
      return fmt::format("{}(\"{}\")", name, text);
    case K::ResolutionFailed:
      return fmt::format("{}({})", name, resolve ? resolve->debug() : std::string());
    case K::OutdatedGatewayCredentialVersion:
      return fmt::format("{} {{ negotiated_protocol: {} }}", name,
                         optional_debug(negotiated_protocol));
    case K::NotEnoughBandwidth:
      return fmt::format("{}({}, {})", name, estimated, remaining);
    case K::BandwidthBelowCutoffValue:
      return fmt::format("{} {{ available_bi2: \"{}\", cutoff_bi2: \"{}\" }}", name, text,
                         cutoff_bi2);
    case K::UnexpectedResponse:
      return fmt::format("{} {{ name: \"{}\" }}", name, text);
    case K::RegistrationFailure:
      return fmt::format("{}({})", name, handshake ? handshake->debug() : std::string());
    case K::IncompatibleProtocol:
      return fmt::format("{} {{ gateway: {}, current: {} }}", name, gateway, current);
    // Kinds without a payload print as the bare name, for example "Timeout". A new kind that
    // carries data also lands here until it gets its own case.
    default:
      return name;
  }
}

// Hands out the wrapped error's message as text, not the error object. message() already includes
// that same text, so code that prints an error followed by its source shows it twice.
std::optional<common::ErrorSource> GatewayClientError::source() const {
  switch (kind) {
    case K::RequestError:
      return request ? std::optional(common::ErrorSource(request->message())) : std::nullopt;
    case K::BandwidthControllerError:
      return controller ? std::optional(common::ErrorSource(controller->message()))
                        : std::nullopt;
    // Unlike the other cases this one always returns a source, with empty text when ws is null.
    case K::NetworkConnectionFailed:
      return common::ErrorSource(ws_text(ws));
    case K::ResolutionFailed:
      return resolve ? std::optional(common::ErrorSource(resolve->message())) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// The kind is tested as well as ws, because NetworkConnectionFailed fills ws too: a connect that
// never succeeded answers false here. A null ws also answers false.
bool GatewayClientError::is_closed_connection() const {
  return kind == K::NetworkError && ws && ws->is_closed_connection();
}

// True only for the structured gateway error. A GatewayError whose text happens to mention a
// replay answers false.
bool GatewayClientError::is_ticket_replay() const {
  return kind == K::TypedGatewayError && typed &&
         typed->kind == gateway_requests::SimpleGatewayRequestsError::Kind::TicketReplay;
}

// An empty batch gives an empty vector, not an error. The results are taken by value so that
// messages can be moved out of them instead of copied.
std::expected<std::vector<WsMessage>, GatewayClientError> cleanup_socket_messages(
    std::vector<std::expected<WsMessage, WsError>> results) {
  std::vector<WsMessage> out;
  out.reserve(results.size());
  for (auto& r : results) {
    // Messages already collected are dropped with the vector. For a batch of message, error,
    // message the caller gets only the error and neither message.
    if (!r)
      return std::unexpected(GatewayClientError::from(std::move(r.error())));
    out.push_back(std::move(*r));
  }
  return out;
}

// WsRead has two layers: the outer one is empty at the end of the stream, the inner one holds a
// message or a WsError. The outer layer must be tested first, since the inner one can't be read
// without it.
std::expected<WsMessage, GatewayClientError> cleanup_socket_message(WsRead result) {
  if (!result)
    return std::unexpected(GatewayClientError::of(K::ConnectionAbruptlyClosed));
  // A failed read becomes NetworkError with its WsError kept, so is_closed_connection() can still
  // judge it.
  if (!*result)
    return std::unexpected(GatewayClientError::from(std::move(result->error())));
  return std::move(**result);
}

}  // namespace tolvenmark::mixnet::gateway_client
