// Errors of the gateway wire-message layer, of v2 authentication, and the
// gateway's typed error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_reader.h"
#include "crypto/error.h"
#include "ecash/error.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/packets/routing_address.h"

namespace tolvenmark::mixnet::gateway_requests {

// Why a client failed to authenticate. The kind says which of the optional fields matter; the
// factories fill those and leave the rest at their defaults.
struct AuthenticationFailure {
  enum class Kind : std::uint8_t {
    KeyUsageFailure,
    MalformedCiphertext,
    InvalidSignature,
    NotRegistered,
    ExcessiveTimestampSkew,
    RequestReuse,
  };

  // Must stay the first member, as of() and the factories initialise the struct by position.
  Kind kind;
  std::optional<SharedKeyUsageError> key_usage = std::nullopt;  // KeyUsageFailure
  std::optional<crypto::CryptoError> signature = std::nullopt;  // InvalidSignature
  // ExcessiveTimestampSkew, both UTC.
  std::chrono::sys_seconds received{};
  std::chrono::sys_seconds server{};

  // The cause for an error chain, stored as a snapshot by the factories; changing key_usage or
  // signature later does not update it.
  std::optional<common::ErrorSource> source = std::nullopt;

  // Suits the kinds without a payload. Used with KeyUsageFailure it gives an empty message, and
  // with ExcessiveTimestampSkew both times read as 1970.
  static AuthenticationFailure of(Kind kind) { return AuthenticationFailure{kind}; }
  static AuthenticationFailure key_usage_failure(SharedKeyUsageError e);
  static AuthenticationFailure invalid_signature(crypto::CryptoError e);
  static AuthenticationFailure excessive_timestamp_skew(std::chrono::sys_seconds received,
                                                        std::chrono::sys_seconds server);

  std::string message() const;
  std::string debug() const;
};

// A small comparable error with two cases: too little bandwidth, with both amounts in bytes, or a
// ticket spent before.
struct SimpleGatewayRequestsError {
  enum class Kind : std::uint8_t { OutOfBandwidth, TicketReplay };

  Kind kind;
  std::int64_t required = 0;   // OutOfBandwidth
  // Signed, so a balance below zero can be reported as it is.
  std::int64_t available = 0;  // OutOfBandwidth

  static SimpleGatewayRequestsError out_of_bandwidth(std::int64_t required,
                                                     std::int64_t available) {
    return {Kind::OutOfBandwidth, required, available};
  }
  // Leaves both amounts at 0, so any two replay errors made this way compare equal.
  static SimpleGatewayRequestsError ticket_replay() { return {Kind::TicketReplay}; }

  // No source.
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const SimpleGatewayRequestsError&,
                         const SimpleGatewayRequestsError&) = default;
};

// One flat struct stands for the whole set of errors: the kind selects the payload field to read,
// and the others keep their defaults. Build it through the factories, which keep kind, payload and
// source in step.
struct GatewayRequestsError {
  enum class Kind : std::uint8_t {
    KeyUsageFailure,
    MalformedRequest,
    MalformedResponse,
    UnknownRequestKind,
    UnknownResponseKind,
    InvalidEncryptionFlag,
    TooShortRequest,
    InvalidMac,
    IncorrectlyEncodedAddress,
    RequestOfInvalidSize,
    MalformedSphinxPacket,
    SphinxSerialisationFailure,
    MalformedEncryption,
    InvalidPacketMode,
    EcashCredentialDeserializationFailure,
    CredentialDeserializationFailureEOF,
    CredentialDeserializationFailureMalformedString,
    InvalidNumberOfEmbededParameters,
    Authentication,
    Other,
  };

  // The factories use designated initialisers, which must follow declaration order, so reordering
  // the fields can stop them compiling.
  Kind kind;
  std::optional<SharedKeyUsageError> key_usage = std::nullopt;  // KeyUsageFailure
  std::optional<common::JsonError> json = std::nullopt;  // MalformedRequest, MalformedResponse
  std::uint8_t request_kind = 0;                         // UnknownRequestKind, UnknownResponseKind
  // Set for IncorrectlyEncodedAddress only.
  std::optional<packets::ZelNodeRoutingAddressError> address = std::nullopt;
  std::size_t size = 0;  // RequestOfInvalidSize
  // Set for SphinxSerialisationFailure only; its own source is carried into this error's source.
  std::optional<packets::MixPacketFormattingError> formatting = std::nullopt;
  std::optional<ecash::CompactEcashError> ecash = std::nullopt;
  // CredentialDeserializationFailureMalformedString: the decoding error; Other: the text.
  std::string text = {};
  std::uint32_t count = 0;  // InvalidNumberOfEmbededParameters
  // Set for Authentication and null otherwise, which message() and debug() render as empty text.
  std::shared_ptr<const AuthenticationFailure> authentication = nullptr;
  // The wrapped error; for KeyUsageFailure the wrapped error's own source.
  std::optional<common::ErrorSource> source = std::nullopt;

  // Sets neither payload nor source, so it fits kinds such as TooShortRequest or
  // InvalidEncryptionFlag that are complete without them.
  static GatewayRequestsError of(Kind kind) { return GatewayRequestsError{.kind = kind}; }
  static GatewayRequestsError key_usage_failure(SharedKeyUsageError e);
  static GatewayRequestsError malformed_request(common::JsonError e);
  static GatewayRequestsError malformed_response(common::JsonError e);
  static GatewayRequestsError unknown_request_kind(std::uint8_t kind);
  static GatewayRequestsError unknown_response_kind(std::uint8_t kind);
  static GatewayRequestsError incorrectly_encoded_address(packets::ZelNodeRoutingAddressError e);
  static GatewayRequestsError request_of_invalid_size(std::size_t size);
  static GatewayRequestsError sphinx_serialisation_failure(packets::MixPacketFormattingError e);
  static GatewayRequestsError ecash_credential_deserialization_failure(ecash::CompactEcashError e);
  static GatewayRequestsError credential_malformed_string(std::string utf8_error);
  static GatewayRequestsError invalid_number_of_embeded_parameters(std::uint32_t count);
  static GatewayRequestsError authentication_failure(AuthenticationFailure e);
  static GatewayRequestsError other(std::string text);

  std::string message() const;
  std::string debug() const;

 private:
  // Derives source from the kind and the stored payload, so both must be set before the call. A
  // private method keeps the struct an aggregate, whereas a private data member would break the
  // brace initialisation used by the factories.
  std::optional<common::ErrorSource> source_of_wrapped() const;
};

}  // namespace tolvenmark::mixnet::gateway_requests
