// The one error type of the gateway client, with the two questions callers
// decide on: is the connection closed (reconnect), was a ticket replayed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "mixnet/bandwidth/error.h"
#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/gateway_requests/error.h"
#include "mixnet/gateway_client/websocket.h"
#include "mixnet/gateway_requests/registration/handshake_error.h"

namespace tolvenmark::mixnet::gateway_client {

using directory_api::dns::ResolveError;
using gateway_requests::registration::HandshakeError;

struct GatewayClientError {
  // Declared in this order.
  enum class Kind {
    ConnectionNotEstablished,
    GatewayError,
    TypedGatewayError,
    RequestError,
    NetworkError,
    FatalKeyUpgradeFailure,
    KeyAlreadyUpgraded,
    KeyAlreadyInUse,
    NetworkConnectionFailed,
    NoEndpointForConnection,
    InvalidUrl,
    ResolutionFailed,
    NoSharedKeyAvailable,
    BandwidthControllerError,
    ConnectionAbruptlyClosed,
    ConnectionClosedGatewayShutdown,
    MalformedResponse,
    SerializeCredential,
    OutdatedGatewayCredentialVersion,
    NotAuthenticated,
    NotRegistered,
    NotEnoughBandwidth,
    NoMoreBandwidthCredentials,
    BandwidthBelowCutoffValue,
    UnexpectedResponse,
    ConnectionInInvalidState,
    RegistrationFailure,
    AuthenticationFailure,
    AuthenticationFailureWithPreexistingSharedKey,
    Timeout,
    MixnetMsgSenderFailedToSend,
    IncompatibleProtocol,
    PacketRouterUnavailable,
    ShutdownInProgress,
    UnexpectedUpgradeModeState,
  };

  Kind kind = Kind::ConnectionNotEstablished;
  // GatewayError: the gateway's text; InvalidUrl: the URL text;
  // NetworkConnectionFailed, NoEndpointForConnection: `address`;
  // UnexpectedResponse: `name`; BandwidthBelowCutoffValue: `available_bi2`.
  std::string text;
  std::string cutoff_bi2;  // BandwidthBelowCutoffValue
  // NetworkError, NetworkConnectionFailed (`source`).
  std::shared_ptr<const WsError> ws;
  std::optional<ResolveError> resolve;      // ResolutionFailed
  std::optional<HandshakeError> handshake;  // RegistrationFailure
  std::optional<gateway_requests::SimpleGatewayRequestsError> typed;  // TypedGatewayError
  std::optional<gateway_requests::GatewayRequestsError> request;     // RequestError
  std::shared_ptr<const bandwidth::BandwidthControllerError> controller;  // BandwidthControllerError
  std::optional<std::uint8_t> negotiated_protocol;  // OutdatedGatewayCredentialVersion
  std::int64_t estimated = 0;                        // NotEnoughBandwidth
  std::int64_t remaining = 0;
  std::uint8_t gateway = 0;  // IncompatibleProtocol
  std::uint8_t current = 0;

  static GatewayClientError of(Kind kind) {
    GatewayClientError e;
    e.kind = kind;
    return e;
  }
  // The conversion every socket read and write goes through.
  static GatewayClientError from(WsError e);
  static GatewayClientError network_connection_failed(std::string address, WsError source);
  static GatewayClientError no_endpoint(std::string address);
  static GatewayClientError invalid_url(std::string url);
  static GatewayClientError resolution_failed(ResolveError e);
  static GatewayClientError gateway_error(std::string text);
  static GatewayClientError typed_gateway_error(gateway_requests::SimpleGatewayRequestsError e);
  static GatewayClientError request_error(gateway_requests::GatewayRequestsError e);
  static GatewayClientError bandwidth_controller(bandwidth::BandwidthControllerError e);
  static GatewayClientError registration_failure(HandshakeError e);
  static GatewayClientError outdated_credential_version(std::optional<std::uint8_t> version);
  static GatewayClientError not_enough_bandwidth(std::int64_t estimated, std::int64_t remaining);
  static GatewayClientError below_cutoff(std::string available_bi2, std::string cutoff_bi2);
  static GatewayClientError unexpected_response(std::string name);
  static GatewayClientError incompatible_protocol(std::uint8_t gateway, std::uint8_t current);

  std::string message() const;
  std::string debug() const;
  // The wrapped error of RequestError, NetworkConnectionFailed,
  // ResolutionFailed and BandwidthControllerError.
  std::optional<common::ErrorSource> source() const;

  bool is_closed_connection() const;
  bool is_ticket_replay() const;
};

// A batch of read results: all messages in order, or the first error.
std::expected<std::vector<WsMessage>, GatewayClientError> cleanup_socket_messages(
    std::vector<std::expected<WsMessage, WsError>> results);

// One read result: the end of the stream is ConnectionAbruptlyClosed.
std::expected<WsMessage, GatewayClientError> cleanup_socket_message(WsRead result);

}  // namespace tolvenmark::mixnet::gateway_client
