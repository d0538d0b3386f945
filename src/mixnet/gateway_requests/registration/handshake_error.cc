/*
 * Fills in the error variants that carry data and renders an error in two forms. message() is the
 * readable text, which the client handshake also sends to the gateway when it fails, while debug()
 * names the exact variant with its fields. Which data members mean anything depends on kind, and
 * both renderers read just those that belong to it.
 */
#include "mixnet/gateway_requests/registration/handshake_error.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::gateway_requests::registration {

HandshakeError HandshakeError::remote(std::string text) {
  auto e = of(Kind::RemoteError);
  e.text = std::move(text);
  return e;
}

// Keeps both renderings of the key error, since message() returns the first unchanged and debug()
// prefers the second.
HandshakeError HandshakeError::key_usage(std::string message, std::string debug) {
  auto e = of(Kind::KeyUsageFailure);
  e.text = std::move(message);
  e.text_debug = std::move(debug);
  return e;
}

HandshakeError HandshakeError::unsupported(std::uint8_t version) {
  auto e = of(Kind::UnsupportedProtocol);
  e.version = version;
  return e;
}

std::string HandshakeError::message() const {
  switch (kind) {
    case Kind::KeyMaterialOfInvalidSize:
      return fmt::format("received key material of invalid length: {}. Expected: {}", received,
                         expected);
    case Kind::MissingNonceForCurrentKey:
      return "no nonce has been provided for aes256-gcm-siv key derivation";
    case Kind::KeyUsageFailure:
      return text;
    case Kind::InvalidSignature:
      return "received invalid signature";
    // These two kinds share one text, so the message cannot tell a failed read from a closed
    // stream; debug() or kind can.
    case Kind::NetworkError:
    case Kind::ClosedStream:
      return "encountered network error";
    case Kind::RemoteError:
      return fmt::format("error on the remote: {}", text);
    case Kind::MalformedResponse:
      return "received response was malformed:";
    // A refusal by the gateway's final byte (HandshakeFailure) reads the same as a malformed
    // request here.
    case Kind::MalformedRequest:
    case Kind::HandshakeFailure:
      return "sent request was malformed";
    case Kind::ReceivedShutdown:
      return "received shutdown";
    case Kind::Timeout:
      return "timed out waiting for a handshake message";
    case Kind::ConnectionInInvalidState:
      return "Connection is in an invalid state - please send a bug report";
    case Kind::UnsupportedProtocol:
      // A gateway announcing 7 yields "it wants to use v7 whilst we only understand up to v6".
      return fmt::format(
          "the gateway requests protocol version that's not supported by this client. it wants "
          "to use v{} whilst we only understand up to v{}",
          version, kClientProtocolVersion);
  }
  // Reached only if kind holds a value outside the enumeration, as the cases above cover each
  // enumerator.
  return {};
}

std::string HandshakeError::debug() const {
  switch (kind) {
    case Kind::KeyMaterialOfInvalidSize:
      // The doubled braces are fmt's escape for literal ones.
      return fmt::format("KeyMaterialOfInvalidSize {{ received: {}, expected: {} }}", received,
                         expected);
    case Kind::MissingNonceForCurrentKey:
      return "MissingNonceForCurrentKey";
    case Kind::KeyUsageFailure:
      // Falls back to the plain message when no debug form was supplied.
      return fmt::format("KeyUsageFailure({})", text_debug.empty() ? text : text_debug);
    case Kind::InvalidSignature:
      return "InvalidSignature";
    case Kind::NetworkError:
      return "NetworkError";
    case Kind::ClosedStream:
      return "ClosedStream";
    case Kind::RemoteError:
      return fmt::format("RemoteError(\"{}\")", text);
    case Kind::MalformedResponse:
      return "MalformedResponse";
    case Kind::MalformedRequest:
      return "MalformedRequest";
    case Kind::HandshakeFailure:
      return "HandshakeFailure";
    case Kind::ReceivedShutdown:
      return "ReceivedShutdown";
    case Kind::Timeout:
      return "Timeout";
    case Kind::ConnectionInInvalidState:
      return "ConnectionInInvalidState";
    case Kind::UnsupportedProtocol:
      return fmt::format("UnsupportedProtocol {{ version: {} }}", version);
  }
  return {};
}

}  // namespace tolvenmark::mixnet::gateway_requests::registration
