/*
 * Builds the errors of the gateway message layer and renders them as text. The factories set the
 * kind, then the payload that belongs to it, and, where an error is wrapped, derive its source
 * last. Afterwards message() gives the readable sentence and debug() the variant name with its
 * payload, both choosing by kind. A payload that was not set renders as empty text, so an error
 * made from a bare kind can still be printed.
 */
#include "mixnet/gateway_requests/error.h"
#include "common/debug_text.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <utility>

namespace tolvenmark::mixnet::gateway_requests {

namespace {

// The offset is fixed text, which holds because sys_seconds is UTC: 0 gives "1970-01-01 00:00:00
// +00:00:00".
std::string date_time(std::chrono::sys_seconds t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +00:00:00", t);
}

}  // namespace

// ---- AuthenticationFailure ----

std::string AuthenticationFailure::message() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new kind. The empty return after it is reached only by a value outside the enum.
  switch (kind) {
    case Kind::KeyUsageFailure:
      // Passes the wrapped text on with no prefix, which is why key_usage_failure does not also
      // list that error as the source.
      return key_usage ? key_usage->message() : std::string();
    case Kind::MalformedCiphertext:
      return "failed to verify provided address ciphertext";
    // The crypto error's own text is left out here; it can be read from source and from debug().
    case Kind::InvalidSignature:
      return "failed to verify request signature";
    case Kind::NotRegistered:
      return "the client is not registered";
    case Kind::ExcessiveTimestampSkew:
      return fmt::format(
          "the provided request timestamp is excessively skewed. got {} whilst the server time is "
          "{}",
          date_time(received), date_time(server));
    case Kind::RequestReuse:
      return "the provided request timestamp is smaller or equal to one previously used";
  }
  return {};
}

std::string AuthenticationFailure::debug() const {
  switch (kind) {
    case Kind::KeyUsageFailure:
      return "KeyUsageFailure(" + (key_usage ? key_usage->debug() : std::string()) + ")";
    case Kind::MalformedCiphertext:
      return "MalformedCiphertext";
    case Kind::InvalidSignature:
      // Quotes the crypto error's message, whereas KeyUsageFailure above nests the wrapped error's
      // debug() text unquoted.
      return "InvalidSignature(" +
             common::debug_quoted(signature ? signature->message() : std::string()) + ")";
    case Kind::NotRegistered:
      return "NotRegistered";
    case Kind::ExcessiveTimestampSkew:
      // Doubled braces are fmt's escape for a literal brace, so the output has single ones.
      return fmt::format("ExcessiveTimestampSkew {{ received: {}, server: {} }}",
                         date_time(received), date_time(server));
    case Kind::RequestReuse:
      return "RequestReuse";
  }
  return {};
}

AuthenticationFailure AuthenticationFailure::key_usage_failure(SharedKeyUsageError e) {
  AuthenticationFailure out{Kind::KeyUsageFailure};
  // Must come before the move below, which may leave e.source empty. It takes the cause beneath
  // the wrapped error, since message() already shows the wrapped error itself.
  out.source = e.source;
  out.key_usage = std::move(e);
  return out;
}

AuthenticationFailure AuthenticationFailure::invalid_signature(crypto::CryptoError e) {
  AuthenticationFailure out{Kind::InvalidSignature};
  // Reads the text before e is moved away. Here the wrapped error itself is the source, because
  // message() does not show it.
  out.source = common::ErrorSource(e.message());
  out.signature = std::move(e);
  return out;
}

AuthenticationFailure AuthenticationFailure::excessive_timestamp_skew(
    std::chrono::sys_seconds received,
    std::chrono::sys_seconds server) {
  AuthenticationFailure out{Kind::ExcessiveTimestampSkew};
  out.received = received;
  out.server = server;
  return out;
}

// ---- SimpleGatewayRequestsError ----

std::string SimpleGatewayRequestsError::message() const {
  // There are just two kinds, so whatever is not OutOfBandwidth is worded as a ticket replay; a
  // third kind would need its own branch here and in debug().
  if (kind == Kind::OutOfBandwidth)
    return fmt::format(
        "insufficient bandwidth available to process the request. required: {}B, available: {}B",
        required, available);
  return "the provided ticket has already been spent before at this gateway";
}

std::string SimpleGatewayRequestsError::debug() const {
  if (kind == Kind::OutOfBandwidth)
    return fmt::format("OutOfBandwidth {{ required: {}, available: {} }}", required, available);
  return "TicketReplay";
}

// ---- GatewayRequestsError ----

GatewayRequestsError GatewayRequestsError::key_usage_failure(SharedKeyUsageError e) {
  GatewayRequestsError out{.kind = Kind::KeyUsageFailure};
  out.key_usage = std::move(e);
  // The source is worked out from the payload, so this must follow the line that stores it; called
  // earlier, it would find key_usage empty and give no source. The other wrapping factories below
  // keep the same order.
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::malformed_request(common::JsonError e) {
  GatewayRequestsError out{.kind = Kind::MalformedRequest};
  // Shares the json field with malformed_response; only the kind tells a bad request from a bad
  // response.
  out.json = std::move(e);
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::malformed_response(common::JsonError e) {
  GatewayRequestsError out{.kind = Kind::MalformedResponse};
  out.json = std::move(e);
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::unknown_request_kind(std::uint8_t kind) {
  return GatewayRequestsError{.kind = Kind::UnknownRequestKind, .request_kind = kind};
}

GatewayRequestsError GatewayRequestsError::unknown_response_kind(std::uint8_t kind) {
  // The byte goes into request_kind although it came from a response; message() and debug() read
  // it from there for both directions.
  return GatewayRequestsError{.kind = Kind::UnknownResponseKind, .request_kind = kind};
}

GatewayRequestsError GatewayRequestsError::incorrectly_encoded_address(
    packets::ZelNodeRoutingAddressError e) {
  GatewayRequestsError out{.kind = Kind::IncorrectlyEncodedAddress};
  out.address = std::move(e);
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::request_of_invalid_size(std::size_t size) {
  // Wraps no other error, so source stays empty, as it does for the other factories that store
  // only a number or plain text.
  return GatewayRequestsError{.kind = Kind::RequestOfInvalidSize, .size = size};
}

GatewayRequestsError GatewayRequestsError::sphinx_serialisation_failure(
    packets::MixPacketFormattingError e) {
  GatewayRequestsError out{.kind = Kind::SphinxSerialisationFailure};
  out.formatting = std::move(e);
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::ecash_credential_deserialization_failure(
    ecash::CompactEcashError e) {
  GatewayRequestsError out{.kind = Kind::EcashCredentialDeserializationFailure};
  out.ecash = std::move(e);
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::credential_malformed_string(std::string utf8_error) {
  // The decoding error arrives as text, so it is kept in the text field and source_of_wrapped
  // makes the source from that same string.
  GatewayRequestsError out{.kind = Kind::CredentialDeserializationFailureMalformedString,
                           .text = std::move(utf8_error)};
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::invalid_number_of_embeded_parameters(
    std::uint32_t count) {
  return GatewayRequestsError{.kind = Kind::InvalidNumberOfEmbededParameters, .count = count};
}

GatewayRequestsError GatewayRequestsError::authentication_failure(AuthenticationFailure e) {
  GatewayRequestsError out{.kind = Kind::Authentication};
  // Held through a pointer to const, so copies of this error share one unchanging
  // AuthenticationFailure.
  out.authentication = std::make_shared<const AuthenticationFailure>(std::move(e));
  out.source = out.source_of_wrapped();
  return out;
}

GatewayRequestsError GatewayRequestsError::other(std::string text) {
  // Text is both the payload and the whole message; no source is set, as it could only repeat it.
  return GatewayRequestsError{.kind = Kind::Other, .text = std::move(text)};
}

std::string GatewayRequestsError::message() const {
  switch (kind) {
    case Kind::KeyUsageFailure:
      // No prefix is added, so a key failure reads the same here as in the wrapped error.
      return key_usage ? key_usage->message() : std::string();
    case Kind::MalformedRequest:
      return "the received request is malformed: " + (json ? json->message() : std::string());
    case Kind::MalformedResponse:
      return "the received response is malformed: " + (json ? json->message() : std::string());
    case Kind::UnknownRequestKind:
      // The fmt library prints a uint8_t as a number, so kind 7 appears as "7" and not as a
      // control character.
      return fmt::format("received request with an unknown kind: {}", request_kind);
    case Kind::UnknownResponseKind:
      return fmt::format("received response with an unknown kind: {}", request_kind);
    case Kind::InvalidEncryptionFlag:
      return "the encryption flag had an unexpected value";
    case Kind::TooShortRequest:
      return "the request is too short";
    case Kind::InvalidMac:
      return "provided MAC is invalid";
    case Kind::IncorrectlyEncodedAddress:
      return "address field was incorrectly encoded: " +
             (address ? address->message() : std::string());
    case Kind::RequestOfInvalidSize:
      // Only the actual size comes from the error. The expected sizes are literals, so they do not
      // follow a change made to packet sizes elsewhere.
      return fmt::format(
          "received request had invalid size. (actual: {}, but expected one of: {} (ACK), {} "
          "(REGULAR), {}, {}, {} (EXTENDED))",
          size, 386, 2413, 8557, 16749, 33133);
    case Kind::MalformedSphinxPacket:
      return "received sphinx packet was malformed";
    case Kind::SphinxSerialisationFailure:
      return "failed to serialise created sphinx packet: " +
             (formatting ? formatting->message() : std::string());
    case Kind::MalformedEncryption:
      return "the received encrypted data was malformed";
    case Kind::InvalidPacketMode:
      return "provided packet mode is invalid";
    case Kind::EcashCredentialDeserializationFailure:
      return "failed to deserialize provided credential: " +
             (ecash ? ecash->message() : std::string());
    case Kind::CredentialDeserializationFailureEOF:
      return "failed to deserialize provided credential: EOF";
    case Kind::CredentialDeserializationFailureMalformedString:
      return "failed to deserialize provided credential: malformed string: " + text;
    case Kind::InvalidNumberOfEmbededParameters:
      return fmt::format("the provided [v1] credential has invalid number of parameters - {}",
                         count);
    case Kind::Authentication:
      // Nests the inner sentence: a NotRegistered failure gives "failed to authenticate the
      // client: the client is not registered".
      return "failed to authenticate the client: " +
             (authentication ? authentication->message() : std::string());
    case Kind::Other:
      return text;
  }
  return {};
}

// Names the variant and puts its payload in brackets or braces. Key usage, ecash and
// authentication errors nest their own debug() text; the other wrapped errors appear as their
// quoted message, and plain text is quoted too.
std::string GatewayRequestsError::debug() const {
  switch (kind) {
    case Kind::KeyUsageFailure:
      return "KeyUsageFailure(" + (key_usage ? key_usage->debug() : std::string()) + ")";
    case Kind::MalformedRequest:
      return "MalformedRequest { source: " +
             common::debug_quoted(json ? json->message() : std::string()) + " }";
    case Kind::MalformedResponse:
      return "MalformedResponse { source: " +
             common::debug_quoted(json ? json->message() : std::string()) + " }";
    case Kind::UnknownRequestKind:
      return fmt::format("UnknownRequestKind {{ kind: {} }}", request_kind);
    case Kind::UnknownResponseKind:
      return fmt::format("UnknownResponseKind {{ kind: {} }}", request_kind);
    case Kind::InvalidEncryptionFlag:
      return "InvalidEncryptionFlag";
    case Kind::TooShortRequest:
      return "TooShortRequest";
    case Kind::InvalidMac:
      return "InvalidMac";
    case Kind::IncorrectlyEncodedAddress:
      return "IncorrectlyEncodedAddress { source: " +
             common::debug_quoted(address ? address->message() : std::string()) + " }";
    case Kind::RequestOfInvalidSize:
      return fmt::format("RequestOfInvalidSize({})", size);
    case Kind::MalformedSphinxPacket:
      return "MalformedSphinxPacket";
    case Kind::SphinxSerialisationFailure:
      return "SphinxSerialisationFailure(" +
             common::debug_quoted(formatting ? formatting->message() : std::string()) + ")";
    case Kind::MalformedEncryption:
      return "MalformedEncryption";
    case Kind::InvalidPacketMode:
      return "InvalidPacketMode";
    case Kind::EcashCredentialDeserializationFailure:
      return "EcashCredentialDeserializationFailure(" + (ecash ? ecash->debug() : std::string()) +
             ")";
    case Kind::CredentialDeserializationFailureEOF:
      return "CredentialDeserializationFailureEOF";
    case Kind::CredentialDeserializationFailureMalformedString:
      return "CredentialDeserializationFailureMalformedString(" + common::debug_quoted(text) + ")";
    case Kind::InvalidNumberOfEmbededParameters:
      return fmt::format("InvalidNumberOfEmbededParameters({})", count);
    case Kind::Authentication:
      return "Authentication(" + (authentication ? authentication->debug() : std::string()) + ")";
    case Kind::Other:
      return "Other(" + common::debug_quoted(text) + ")";
  }
  return {};
}

std::optional<common::ErrorSource> GatewayRequestsError::source_of_wrapped() const {
  switch (kind) {
    case Kind::KeyUsageFailure:
      // Skips one level: message() already is the wrapped error's text, so returning that error
      // here would print the same sentence twice in a chain.
      return key_usage ? key_usage->source : std::nullopt;
    case Kind::MalformedRequest:
    case Kind::MalformedResponse:
      if (json)
        return common::ErrorSource(json->message());
      return std::nullopt;
    case Kind::IncorrectlyEncodedAddress:
      if (address)
        return common::ErrorSource(address->message());
      return std::nullopt;
    case Kind::SphinxSerialisationFailure:
      // Carries the formatting error's own source along, so the chain continues one level further
      // down.
      if (formatting)
        return common::ErrorSource(formatting->message(), formatting->source);
      return std::nullopt;
    case Kind::EcashCredentialDeserializationFailure:
      if (ecash)
        return common::ErrorSource(ecash->message());
      return std::nullopt;
    case Kind::CredentialDeserializationFailureMalformedString:
      // Needs no presence check, since text is a plain string; if it is empty, the source is still
      // set, with an empty message.
      return common::ErrorSource(text);
    case Kind::Authentication:
      // Passes the inner source on as well. For an invalid signature the chain is this error, then
      // "failed to verify request signature", then the crypto error's text.
      if (authentication)
        return common::ErrorSource(authentication->message(), authentication->source);
      return std::nullopt;
    // These kinds wrap no error. A new kind that does must get a case above, because this default
    // hides its absence from compiler warnings.
    default:
      return std::nullopt;
  }
}

}  // namespace tolvenmark::mixnet::gateway_requests
