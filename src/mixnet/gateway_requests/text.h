// Gateway text messages: control requests, encrypted inner requests and
// responses, server responses and the registration handshake's wrapper, as
// compact JSON with fixed member order, and their strict readers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/bytes.h"
#include "common/json_reader.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/credentials/ticket_book.h"
#include "mixnet/gateway_requests/binary.h"
#include "mixnet/gateway_requests/error.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/statistics/session_type.h"

namespace tolvenmark::mixnet::gateway_requests {

using Bytes = common::Bytes;
using statistics::SessionType;

// The signed part of a v2 authentication request (built by the authentication code).
struct AuthenticateRequestContent {
  std::uint8_t protocol_version = 0;
  crypto::Array<32> client_identity{};
  Bytes address_ciphertext;
  Nonce nonce{};
  std::uint64_t request_unix_timestamp = 0;
  friend bool operator==(const AuthenticateRequestContent&,
                         const AuthenticateRequestContent&) = default;
};

// The signature sits beside the content, not inside it, so the signed part can be handled without
// the signature. Equality needs both to match: the same content under a different signature
// compares unequal.
struct AuthenticateRequest {
  AuthenticateRequestContent content;
  crypto::Array<64> request_signature{};
  friend bool operator==(const AuthenticateRequest&, const AuthenticateRequest&) = default;
};

class ClientControlRequest {
 public:
  // The order must match the alternatives of Value one for one, because kind() casts the variant's
  // index straight to this enum. EcashCredential, for instance, is third in both lists, so index 2
  // becomes Kind::EcashCredential. Inserting or moving an entry in only one list would still
  // compile but would mislabel every message from that position on.
  enum class Kind : std::uint8_t {
    AuthenticateV2,
    RegisterHandshakeInitRequest,
    EcashCredential,
    UpgradeModeJWT,
    ClaimFreeTestnetBandwidth,
    EncryptedRequest,
    SupportedProtocol,
    Authenticate,
    BandwidthCredential,
    BandwidthCredentialV2,
  };

  struct AuthenticateV2 {
    // Copies of the message share one immutable request instead of duplicating it. The pointer can
    // be null, as it is in a default-constructed value, so test it before dereferencing.
    std::shared_ptr<const AuthenticateRequest> request;
    friend bool operator==(const AuthenticateV2& a, const AuthenticateV2& b) {
      // Two non-null requests are compared by content, so separately allocated but identical ones
      // are equal. If either is null the pointers themselves are compared: null equals null, and
      // null never equals a real request.
      return a.request && b.request ? *a.request == *b.request : a.request == b.request;
    }
  };
  struct RegisterHandshakeInitRequest {
    std::uint8_t protocol_version = 0;
    Bytes data;
    friend bool operator==(const RegisterHandshakeInitRequest&,
                           const RegisterHandshakeInitRequest&) = default;
  };
  struct EcashCredential {
    Bytes enc_credential;
    Bytes iv;
    friend bool operator==(const EcashCredential&, const EcashCredential&) = default;
  };
  struct UpgradeModeJWT {
    std::string token;
    friend bool operator==(const UpgradeModeJWT&, const UpgradeModeJWT&) = default;
  };
  struct ClaimFreeTestnetBandwidth {
    friend bool operator==(const ClaimFreeTestnetBandwidth&,
                           const ClaimFreeTestnetBandwidth&) = default;
  };
  struct EncryptedRequest {
    Bytes ciphertext;
    // Plain bytes, so the type does not fix a length here, unlike the Nonce member of
    // AuthenticateRequestContent.
    Bytes nonce;
    friend bool operator==(const EncryptedRequest&, const EncryptedRequest&) = default;
  };
  struct SupportedProtocol {
    friend bool operator==(const SupportedProtocol&, const SupportedProtocol&) = default;
  };
  struct Authenticate {
    // An absent version is distinct from version 0: the two compare unequal.
    std::optional<std::uint8_t> protocol_version;
    // This and the next two members stay as text, whereas the credential messages hold Bytes, so a
    // consumer has to decode them before using them as binary.
    std::string address;
    std::string enc_address;
    std::string iv;
    friend bool operator==(const Authenticate&, const Authenticate&) = default;
  };
  struct BandwidthCredential {
    Bytes enc_credential;
    Bytes iv;
    friend bool operator==(const BandwidthCredential&, const BandwidthCredential&) = default;
  };
  // Same members as BandwidthCredential and EcashCredential, yet it must remain a separate type:
  // the variant alternative is what tells the three apart, and std::get_if needs each type to
  // occur once in Value.
  struct BandwidthCredentialV2 {
    Bytes enc_credential;
    Bytes iv;
    friend bool operator==(const BandwidthCredentialV2&, const BandwidthCredentialV2&) = default;
  };

  using Value = std::variant<AuthenticateV2,
                             RegisterHandshakeInitRequest,
                             EcashCredential,
                             UpgradeModeJWT,
                             ClaimFreeTestnetBandwidth,
                             EncryptedRequest,
                             SupportedProtocol,
                             Authenticate,
                             BandwidthCredential,
                             BandwidthCredentialV2>;

  // Implicit on purpose of use: a function returning ClientControlRequest can return one of the
  // alternatives directly. The first condition excludes the class itself, so that copies and moves
  // go to the ordinary constructors and the constructibility test is not evaluated for the class
  // while it is being resolved. As no default constructor exists, an object starts out holding
  // some alternative.
  template <typename T>
  requires(!std::is_same_v<T, ClientControlRequest> && std::is_constructible_v<Value, T>)
      ClientControlRequest(T v)
      : value(std::move(v)) {}

  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <typename T>
  const T* as() const {
    // Null when another alternative is active. Otherwise the pointer refers into this object, so
    // it must not outlive it or be used after value switches to a different alternative.
    return std::get_if<T>(&value);
  }

  // "encryptedRequest" etc.
  std::string_view tag() const;
  std::string to_json_text() const;
  // Const despite its name: the request is left intact, and each call serialises it again.
  WsMessage into_ws_message() const { return WsMessage::text(to_json_text()); }
  static std::expected<ClientControlRequest, common::JsonError> try_from(std::string_view text);

  // "ecashCredential" with the spending data's bytes sealed under the key.
  static std::expected<ClientControlRequest, GatewayRequestsError> new_enc_ecash_credential(
      credentials::CredentialSpendingData credential,
      const SharedSymmetricKey& key,
      crypto::Rng& nonce_rng = crypto::thread_rng());

  // Different alternatives are unequal even if their members match, as with equal bytes in
  // EcashCredential and BandwidthCredential.
  friend bool operator==(const ClientControlRequest&, const ClientControlRequest&) = default;
};

// The plaintext inside "encryptedRequest".
class ClientRequest {
 public:
  // Must follow the order of Value below, since kind() casts the index: ForgetMe is 0, RememberMe
  // is 1.
  enum class Kind : std::uint8_t { ForgetMe, RememberMe };
  struct ForgetMe {
    bool client = false;
    bool stats = false;
    friend bool operator==(const ForgetMe&, const ForgetMe&) = default;
  };
  struct RememberMe {
    SessionType session_type = SessionType::Unknown;
    friend bool operator==(const RememberMe&, const RememberMe&) = default;
  };
  using Value = std::variant<ForgetMe, RememberMe>;

  template <typename T>
  requires(!std::is_same_v<T, ClientRequest> && std::is_constructible_v<Value, T>)
      ClientRequest(T v)
      : value(std::move(v)) {}
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string to_json_text() const;
  std::string debug() const;
  static std::expected<ClientRequest, common::JsonError> try_from(std::string_view text);

  // An "encryptedRequest" holding this request sealed under the key.
  std::expected<ClientControlRequest, GatewayRequestsError> encrypt(
      const SharedSymmetricKey& key,
      crypto::Rng& nonce_rng = crypto::thread_rng()) const;

  friend bool operator==(const ClientRequest&, const ClientRequest&) = default;
};

struct BandwidthResponse {
  std::int64_t available_total = 0;
  bool upgrade_mode = false;
  friend bool operator==(const BandwidthResponse&, const BandwidthResponse&) = default;
};

struct SendResponse {
  std::int64_t remaining_bandwidth = 0;
  bool upgrade_mode = false;
  friend bool operator==(const SendResponse&, const SendResponse&) = default;
};

class ServerResponse {
 public:
  // Matched to Value by position only, and the names do not always help: Bandwidth stands for
  // BandwidthResponse and Send for SendResponse, both declared outside the class. A SendResponse
  // has index 4, which kind() turns into Kind::Send.
  enum class Kind : std::uint8_t {
    Authenticate,
    Register,
    EncryptedResponse,
    Bandwidth,
    Send,
    SupportedProtocol,
    Error,
    TypedError,
  };

  struct Authenticate {
    std::uint8_t protocol_version = 0;
    bool status = false;
    std::int64_t bandwidth_remaining = 0;
    bool upgrade_mode = false;
    friend bool operator==(const Authenticate&, const Authenticate&) = default;
  };
  struct Register {
    std::uint8_t protocol_version = 0;
    bool status = false;
    bool upgrade_mode = false;
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct EncryptedResponse {
    Bytes ciphertext;
    Bytes nonce;
    friend bool operator==(const EncryptedResponse&, const EncryptedResponse&) = default;
  };
  struct SupportedProtocol {
    std::uint8_t version = 0;
    friend bool operator==(const SupportedProtocol&, const SupportedProtocol&) = default;
  };
  // An error reported as free text, whereas TypedError carries a structured value. Both are
  // ordinary alternatives, so code looking for failures has to check for each.
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct TypedError {
    SimpleGatewayRequestsError error;
    friend bool operator==(const TypedError&, const TypedError&) = default;
  };

  using Value = std::variant<Authenticate,
                             Register,
                             EncryptedResponse,
                             BandwidthResponse,
                             SendResponse,
                             SupportedProtocol,
                             Error,
                             TypedError>;

  template <typename T>
  requires(!std::is_same_v<T, ServerResponse> && std::is_constructible_v<Value, T>)
      ServerResponse(T v)
      : value(std::move(v)) {}
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  // "Authenticate", "Send", ...
  std::string name() const;
  std::string to_json_text() const;
  // The unexpected branch concerns reading the text. An error sent by the gateway is a
  // ServerResponse value, so a successful result still needs its kind() checked.
  static std::expected<ServerResponse, common::JsonError> try_from(std::string_view text);

  friend bool operator==(const ServerResponse&, const ServerResponse&) = default;
};

// The plaintext inside "encryptedResponse".
class SensitiveServerResponse {
 public:
  // Neither acknowledgement carries data, so this enum is the object's whole state and no variant
  // is needed.
  enum class Kind : std::uint8_t { ForgetMeAck, RememberMeAck };
  // Has no default value, so set it when creating the object:
  // SensitiveServerResponse{Kind::RememberMeAck}. A plain local declaration without braces leaves
  // it indeterminate.
  Kind kind;

  std::string to_json_text() const;
  static std::expected<SensitiveServerResponse, common::JsonError> try_from(std::string_view text);
  // A nonce of other than 12 bytes fails before anything is decrypted.
  static std::expected<SensitiveServerResponse, GatewayRequestsError>
  decrypt(common::ByteSpan ciphertext, common::ByteSpan nonce, const SharedSymmetricKey& key);
  // The gateway's side, for test doubles.
  std::expected<ServerResponse, GatewayRequestsError> encrypt(
      const SharedSymmetricKey& key,
      crypto::Rng& nonce_rng = crypto::thread_rng()) const;

  friend bool operator==(const SensitiveServerResponse&, const SensitiveServerResponse&) = default;
};

class RegistrationHandshake {
 public:
  // Keep in step with Value: index 0 is the payload, index 1 the error.
  enum class Kind : std::uint8_t { HandshakePayload, HandshakeError };
  struct HandshakePayload {
    std::uint8_t protocol_version = 0;
    Bytes data;
    friend bool operator==(const HandshakePayload&, const HandshakePayload&) = default;
  };
  // A failure told by the other side, held as a normal value. It is separate from the JsonError of
  // from_str, so callers handle both.
  struct HandshakeError {
    std::string message;
    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
  };
  using Value = std::variant<HandshakePayload, HandshakeError>;

  template <typename T>
  requires(!std::is_same_v<T, RegistrationHandshake> && std::is_constructible_v<Value, T>)
      RegistrationHandshake(T v)
      : value(std::move(v)) {}
  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string to_json_text() const;
  static std::expected<RegistrationHandshake, common::JsonError> from_str(std::string_view text);

  friend bool operator==(const RegistrationHandshake&, const RegistrationHandshake&) = default;
};

}  // namespace tolvenmark::mixnet::gateway_requests
