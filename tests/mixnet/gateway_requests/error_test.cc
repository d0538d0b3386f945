/*
 * Pins the exact text that the gateway request errors show to people and to logs, so a reworded
 * message breaks a test here. Errors are built through static factories and read back through
 * message(), debug() and source. They nest: a shared-key error can sit inside an authentication
 * failure, which can sit inside a GatewayRequestsError, and each layer either passes the inner
 * text through or puts a prefix before it. Two of the tests walk a table of cases, while the
 * others check single values, among them time and bandwidth formatting.
 */
#include "mixnet/gateway_requests/error.h"

#include <gtest/gtest.h>

namespace tolvenmark::mixnet::gateway_requests {
namespace {

using K = GatewayRequestsError::Kind;

TEST(GatewayRequestsError, MessagesDebugFormsAndSources) {
  // This error carries no cause while the next one wraps a CryptoError. Passing both through
  // key_usage_failure shows that the outer error has a source only if the inner one does.
  const auto malformed_nonce = SharedKeyUsageError::of(SharedKeyUsageError::Kind::MalformedNonce);
  const auto aead = SharedKeyUsageError::aead_failure(
      crypto::CryptoError{crypto::CryptoError::Kind::kAeadFailure});
  // The expected strings below are built from json.message(), so this test fixes the text around
  // the JSON error and leaves the wording of the JSON error itself free to change.
  const common::JsonError json{
      .kind = common::JsonError::Kind::kTrailingCharacters, .offset = 3, .line = 1, .column = 3};
  using Auth = AuthenticationFailure;
  struct Case {
    GatewayRequestsError error;
    std::string message;
    std::string debug;
    // Depends on the wrapper as well as the cause. MalformedNonce under key_usage_failure gives
    // false because that layer is transparent, yet the same error under authentication_failure
    // gives true because the authentication failure itself counts as the source.
    bool has_source;
  };
  // Key usage failures show the inner message unchanged, while malformed and authentication errors
  // put their own prefix before it. The debug form nests instead, as in
  // Authentication(KeyUsageFailure(MalformedNonce)), and quotes strings, so other("") has an empty
  // message but still prints Other("").
  const Case cases[] = {
      {GatewayRequestsError::key_usage_failure(malformed_nonce),
       "the provided nonce (or legacy IV) did not have the expected length",
       "KeyUsageFailure(MalformedNonce)", false},
      {GatewayRequestsError::key_usage_failure(aead),
       "failed to either encrypt or decrypt provided message",
       "KeyUsageFailure(AeadFailure(" + aead.aead->message() + "))", true},
      {GatewayRequestsError::malformed_request(json),
       "the received request is malformed: " + json.message(),
       "MalformedRequest { source: \"" + json.message() + "\" }", true},
      {GatewayRequestsError::malformed_response(json),
       "the received response is malformed: " + json.message(),
       "MalformedResponse { source: \"" + json.message() + "\" }", true},
      {GatewayRequestsError::unknown_request_kind(7), "received request with an unknown kind: 7",
       "UnknownRequestKind { kind: 7 }", false},
      {GatewayRequestsError::unknown_response_kind(2), "received response with an unknown kind: 2",
       "UnknownResponseKind { kind: 2 }", false},
      {GatewayRequestsError::of(K::InvalidEncryptionFlag),
       "the encryption flag had an unexpected value", "InvalidEncryptionFlag", false},
      {GatewayRequestsError::of(K::TooShortRequest), "the request is too short", "TooShortRequest",
       false},
      {GatewayRequestsError::of(K::InvalidMac), "provided MAC is invalid", "InvalidMac", false},
      {GatewayRequestsError::request_of_invalid_size(1000),
       "received request had invalid size. (actual: 1000, but expected one of: 386 (ACK), 2413 "
       "(REGULAR), 8557, 16749, 33133 (EXTENDED))",
       "RequestOfInvalidSize(1000)", false},
      {GatewayRequestsError::of(K::MalformedSphinxPacket), "received sphinx packet was malformed",
       "MalformedSphinxPacket", false},
      {GatewayRequestsError::of(K::MalformedEncryption),
       "the received encrypted data was malformed", "MalformedEncryption", false},
      {GatewayRequestsError::of(K::InvalidPacketMode), "provided packet mode is invalid",
       "InvalidPacketMode", false},
      {GatewayRequestsError::of(K::CredentialDeserializationFailureEOF),
       "failed to deserialize provided credential: EOF", "CredentialDeserializationFailureEOF",
       false},
      {GatewayRequestsError::credential_malformed_string("invalid utf-8"),
       "failed to deserialize provided credential: malformed string: invalid utf-8",
       "CredentialDeserializationFailureMalformedString(\"invalid utf-8\")", true},
      {GatewayRequestsError::invalid_number_of_embeded_parameters(3),
       "the provided [v1] credential has invalid number of parameters - 3",
       "InvalidNumberOfEmbededParameters(3)", false},
      {GatewayRequestsError::authentication_failure(Auth::key_usage_failure(malformed_nonce)),
       "failed to authenticate the client: the provided nonce (or legacy IV) did not have the "
       "expected length",
       "Authentication(KeyUsageFailure(MalformedNonce))", true},
      {GatewayRequestsError::authentication_failure(Auth::of(Auth::Kind::RequestReuse)),
       "failed to authenticate the client: the provided request timestamp is smaller or equal to "
       "one previously used",
       "Authentication(RequestReuse)", true},
      {GatewayRequestsError::other(""), "", "Other(\"\")", false},
      {GatewayRequestsError::other("text"), "text", "Other(\"text\")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The debug form labels a failure because it is non-empty in each row, whereas the message of
    // other("") would print nothing.
    EXPECT_EQ(c.error.source.has_value(), c.has_source) << c.debug;
  }
  // The table checks only that a source exists. This line checks that it still carries the JSON
  // error's own text.
  EXPECT_EQ(GatewayRequestsError::malformed_request(json).source->text(), json.message());
}

TEST(AuthenticationFailure, MessagesInOrder) {
  using Auth = AuthenticationFailure;
  // The client's time comes first and the server's second. 1700000000 is 2023-11-14 22:13:20 UTC,
  // and 600 seconds more gives 22:23:20, so swapped arguments would show up in the message.
  const auto skew =
      Auth::excessive_timestamp_skew(std::chrono::sys_seconds(std::chrono::seconds(1700000000)),
                                     std::chrono::sys_seconds(std::chrono::seconds(1700000600)));
  EXPECT_EQ(skew.message(),
            "the provided request timestamp is excessively skewed. got 2023-11-14 22:13:20 "
            "+00:00:00 whilst the server time is 2023-11-14 22:23:20 +00:00:00");
  // The inner message comes through without a prefix. The words "failed to authenticate the
  // client" are added one layer up, by GatewayRequestsError.
  EXPECT_EQ(
      Auth::key_usage_failure(SharedKeyUsageError::of(SharedKeyUsageError::Kind::MalformedNonce))
          .message(),
      "the provided nonce (or legacy IV) did not have the expected length");
  // The message stays fixed whatever the crypto error says, and the detail is reachable only
  // through source.
  const auto bad_sig =
      Auth::invalid_signature(crypto::CryptoError{crypto::CryptoError::Kind::kSignatureInvalid});
  EXPECT_EQ(bad_sig.message(), "failed to verify request signature");
  EXPECT_TRUE(bad_sig.source);
  EXPECT_EQ(Auth::of(Auth::Kind::MalformedCiphertext).message(),
            "failed to verify provided address ciphertext");
  EXPECT_EQ(Auth::of(Auth::Kind::NotRegistered).message(), "the client is not registered");
}

TEST(SimpleGatewayRequestsError, Messages) {
  EXPECT_EQ(SimpleGatewayRequestsError::out_of_bandwidth(1024, 0).message(),
            "insufficient bandwidth available to process the request. required: 1024B, "
            "available: 0B");
  // Available bandwidth is signed and can be below zero, so -20 has to print as -20B and not wrap
  // to a huge unsigned number.
  EXPECT_EQ(SimpleGatewayRequestsError::out_of_bandwidth(5, -20).message(),
            "insufficient bandwidth available to process the request. required: 5B, "
            "available: -20B");
  // The debug form gives bare numbers, without the B unit that the message adds.
  EXPECT_EQ(SimpleGatewayRequestsError::out_of_bandwidth(1, 2).debug(),
            "OutOfBandwidth { required: 1, available: 2 }");
  EXPECT_EQ(SimpleGatewayRequestsError::ticket_replay().message(),
            "the provided ticket has already been spent before at this gateway");
  EXPECT_EQ(SimpleGatewayRequestsError::ticket_replay().debug(), "TicketReplay");
}

// Covers the kinds built from a kind alone, which therefore have no source. AeadFailure is left to
// the first test, since aead_failure builds it around a crypto error.
TEST(SharedKeyUsageError, MessagesAndSources) {
  using UK = SharedKeyUsageError::Kind;
  struct Case {
    UK kind;
    const char* message;
  };
  const Case cases[] = {
      {UK::TooShortRequest, "the request is too short"},
      {UK::InvalidMac, "provided MAC is invalid"},
      {UK::MalformedNonce, "the provided nonce (or legacy IV) did not have the expected length"},
      {UK::MissingAeadNonce, "did not provide a valid nonce for aead encryption"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedKeyUsageError::of(c.kind).message(), c.message);
    EXPECT_FALSE(SharedKeyUsageError::of(c.kind).source);
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_requests
