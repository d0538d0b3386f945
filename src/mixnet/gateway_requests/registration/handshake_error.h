// The error of the registration handshake. The client produces only some of
// its variants; the rest belong to the error type the protocol shares with the
// gateway side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvenmark::mixnet::gateway_requests::registration {

// The highest gateway protocol version this client understands.
inline constexpr std::uint8_t kClientProtocolVersion = 6;
inline constexpr std::uint8_t CLIENT_PROTOCOL_VERSION = kClientProtocolVersion;

struct HandshakeError {
  // Declared in this order.
  enum class Kind {
    KeyMaterialOfInvalidSize,
    MissingNonceForCurrentKey,
    KeyUsageFailure,
    InvalidSignature,
    NetworkError,
    ClosedStream,
    RemoteError,
    MalformedResponse,
    MalformedRequest,
    HandshakeFailure,
    ReceivedShutdown,
    Timeout,
    ConnectionInInvalidState,
    UnsupportedProtocol,
  };

  Kind kind = Kind::ClosedStream;
  std::size_t received = 0;  // KeyMaterialOfInvalidSize
  std::size_t expected = 0;
  // KeyUsageFailure: the key error's message and debug form; RemoteError: the
  // gateway's text.
  std::string text;
  std::string text_debug;
  std::uint8_t version = 0;  // UnsupportedProtocol

  static HandshakeError of(Kind kind) {
    HandshakeError e;
    e.kind = kind;
    return e;
  }
  static HandshakeError remote(std::string text);
  static HandshakeError key_usage(std::string message, std::string debug);
  static HandshakeError unsupported(std::uint8_t version);

  std::string message() const;
  std::string debug() const;
  bool operator==(const HandshakeError&) const = default;
};

}  // namespace tolvenmark::mixnet::gateway_requests::registration
