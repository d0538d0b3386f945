// Authentication with the stored shared key, registration through the
// handshake, and the protocol version the two sides settle on.
#include <chrono>

#include "common/log.h"
#include "mixnet/gateway_client/authenticate_request.h"
#include "mixnet/gateway_client/client.h"
#include "mixnet/gateway_client/handshake_socket.h"
#include "mixnet/gateway_requests/registration/handshake.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;
using K = GatewayClientError::Kind;
using gateway_requests::AuthenticateRequest;
using gateway_requests::AuthenticateRequestContent;

// Builds the exact bytes that the identity key signs, by joining the fields with no separators or
// length prefixes. Field order and widths are thus part of the format: changing either changes the
// signed bytes and so the signature. By the layout in the header, 1 + 32 + 12 + 8 bytes are fixed,
// which leaves 48 of the 101 for the address ciphertext.
common::Bytes authenticate_signed_text(const AuthenticateRequestContent& content) {
  common::Bytes out;
  out.reserve(1 + content.client_identity.size() + content.address_ciphertext.size() +
              content.nonce.size() + 8);
  out.push_back(content.protocol_version);
  common::append(out, content.client_identity);
  common::append(out, content.address_ciphertext);
  common::append(out, content.nonce);
  // Writes the timestamp with the highest byte first: a value of 0x0102 gives six zero bytes, then
  // 01, then 02. The counter has to be signed, since the loop ends when it steps from 0 to -8.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(content.request_unix_timestamp >> shift));
  return out;
}

// Fills the content field by field, then signs it. The order matters: the nonce must exist before
// the encryption that uses it, and the ciphertext and timestamp must be in place before the
// signature, which covers them.
std::expected<AuthenticateRequest, GatewayRequestsError> new_authenticate_request(
    std::uint8_t protocol_version,
    const SharedSymmetricKey& shared_key,
    const packets::ed25519::KeyPair& identity,
    const runtime::Clock& clock,
    crypto::Rng& nonce_rng) {
  AuthenticateRequestContent content;
  content.protocol_version = protocol_version;
  content.client_identity = identity.public_key().to_bytes();
  // The nonce travels in the content next to the ciphertext, because the holder of the shared key
  // needs the same one to decrypt. A new one is drawn for each request, so a request built again
  // under the same key doesn't reuse it.
  content.nonce = SharedSymmetricKey::random_nonce(nonce_rng);
  const auto address = identity.public_key().derive_destination_address();
  auto ciphertext = shared_key.encrypt(address, content.nonce);
  if (!ciphertext)
    return std::unexpected(GatewayRequestsError::key_usage_failure(std::move(ciphertext.error())));
  content.address_ciphertext = std::move(*ciphertext);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast
  // to unsigned, so it is sent as 0. Fractions are dropped: 1.9 seconds after the epoch gives 1.
  content.request_unix_timestamp = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  // Signs the ciphertext rather than the plain address, so the signature can be checked without
  // decrypting first.
  const auto signature = identity.private_key().sign(authenticate_signed_text(content));
  AuthenticateRequest request;
  request.content = std::move(content);
  request.request_signature = signature.to_bytes();
  return request;
}

std::expected<ClientControlRequest, GatewayRequestsError> new_authenticate_v2(
    const SharedSymmetricKey& shared_key,
    const packets::ed25519::KeyPair& identity,
    std::uint8_t protocol_version,
    const runtime::Clock& clock,
    crypto::Rng& nonce_rng) {
  auto request = new_authenticate_request(protocol_version, shared_key, identity, clock, nonce_rng);
  if (!request)
    return std::unexpected(std::move(request.error()));
  // The finished request is held through a shared pointer to const, so copies of that pointer
  // share one request that can't be altered after signing.
  return ClientControlRequest(ClientControlRequest::AuthenticateV2{
      std::make_shared<const AuthenticateRequest>(std::move(*request))});
}

namespace {

// True for the two states in which there is no connection to use. Other states pass, even one in
// which the stream can't be used directly; register_client checks for that separately.
bool has_no_socket(const SocketState& s) {
  return s.kind() == SocketState::Kind::NotConnected || s.kind() == SocketState::Kind::Invalid;
}

constexpr const char* kUpgradeModeWarning =
    "[gateway_client] the system is currently undergoing an upgrade. some of its functionalities "
    "might be unstable";

// The info records that open and close the initial authentication.
struct AuthenticationRecord {
  std::string gateway;
  std::string gateway_address;
  AuthenticationRecord(std::string g, std::string a)
      : gateway(std::move(g)), gateway_address(std::move(a)) {
    log::info("[gateway_client] perform_initial_authentication: start; gateway: {}, "
              "gateway_address: {}",
              gateway, gateway_address);
  }
  // Runs on each way out of the coroutine, early errors included, so a start record gets its end
  // record without a log call at every co_return.
  ~AuthenticationRecord() {
    log::info("[gateway_client] perform_initial_authentication: end; gateway: {}, "
              "gateway_address: {}",
              gateway, gateway_address);
  }
  // A copy would log a second end record when destroyed, so copying is ruled out.
  AuthenticationRecord(const AuthenticationRecord&) = delete;
  AuthenticationRecord& operator=(const AuthenticationRecord&) = delete;
};

}  // namespace

// Asks the gateway which protocol it supports and returns the number as announced, without judging
// or storing it. Needs an open connection; perform_initial_authentication opens one first and does
// the range checks on the result.
asio::awaitable<std::expected<std::uint8_t, GatewayClientError>>
GatewayClient::query_protocol_version() {
  if (has_no_socket(connection_))
    co_return std::unexpected(GatewayClientError::of(K::ConnectionNotEstablished));
  ClientControlRequest query(ClientControlRequest::SupportedProtocol{});
  auto answer = co_await send_websocket_message_with_non_send_response(std::move(query));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  if (const auto* p = answer->as<ServerResponse::SupportedProtocol>()) {
    log::debug("[gateway_client] supported gateway protocol: {}", p->version);
    co_return p->version;
  }
  if (const auto* e = answer->as<ServerResponse::Error>())
    co_return std::unexpected(GatewayClientError::gateway_error(e->message));
  co_return std::unexpected(GatewayClientError::unexpected_response(answer->name()));
}

// Connects if needed, settles the protocol version, then authenticates with the stored key or
// registers to get one. Success means that the gateway accepted the client and that the returned
// key is not null.
asio::awaitable<std::expected<SharedKey, GatewayClientError>>
GatewayClient::perform_initial_authentication() {
  AuthenticationRecord record(gateway_.gateway_identity.to_base58_string(),
                              gateway_.listeners.primary);
  if (has_no_socket(connection_)) {
    auto connected = co_await establish_connection();
    if (!connected)
      co_return std::unexpected(std::move(connected.error()));
  }
  auto announced = co_await query_protocol_version();
  if (!announced)
    co_return std::unexpected(std::move(announced.error()));
  // The checks below aren't exclusive, so an old gateway can cause several warnings: version 2
  // logs two and is refused, version 4 logs two and goes on, version 5 logs one and goes on.
  const std::uint8_t v = *announced;
  if (v <= 2)
    log::warn("[gateway_client] this gateway is on an old version that doesn't support "
              "AES256-GCM-SIV");
  if (v <= 3) {
    log::warn("[gateway_client] this gateway is on an old version that doesn't support "
              "authentication v2");
    co_return std::unexpected(
        GatewayClientError::incompatible_protocol(v, CLIENT_PROTOCOL_VERSION));
  }
  if (v == 4)
    log::warn("[gateway_client] this gateway is on an old version that doesn't support key "
              "rotation packets");
  if (v <= 5)
    log::warn("[gateway_client] this gateway is on an old version that doesn't support upgrade "
              "mode");
  // The lower of the two versions is proposed: a gateway at or below the client's version gets its
  // own number back, a newer one gets the client's.
  std::uint8_t settled = v;
  if (v > CLIENT_PROTOCOL_VERSION) {
    log::warn("[gateway_client] we're running outdated software as gateway is announcing "
              "protocol {} whilst we're using {}. we're going to attempt to downgrade",
              v, CLIENT_PROTOCOL_VERSION);
    settled = CLIENT_PROTOCOL_VERSION;
  }

  // Tested after the version query, so a repeated call still talks to the gateway and can still
  // fail on an incompatible version. Being authenticated without a key is an inconsistent state
  // and is reported as an error rather than mended by registering anew.
  if (authenticated_) {
    log::debug("[gateway_client] Already authenticated");
    if (shared_key_)
      co_return shared_key_;
    co_return std::unexpected(
        GatewayClientError::of(K::AuthenticationFailureWithPreexistingSharedKey));
  }
  // A stored key decides the road. If authentication with it fails, the error goes back to the
  // caller; there is no fallback to registration, which would replace the key.
  if (shared_key_) {
    auto done = co_await authenticate(settled);
    if (!done)
      co_return std::unexpected(std::move(done.error()));
  } else {
    auto done = co_await register_client(settled);
    if (!done)
      co_return std::unexpected(std::move(done.error()));
  }
  // Both calls above return success for any well-formed answer, even one whose status is false.
  // This test is what turns such a refusal into an error.
  if (authenticated_ && shared_key_)
    co_return shared_key_;
  co_return std::unexpected(GatewayClientError::of(K::AuthenticationFailure));
}

// The requested version wins; without one, the version settled earlier is used, as when
// authenticating again later. With neither, there is nothing to propose and the call fails before
// anything is sent.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::authenticate(
    std::optional<std::uint8_t> requested_protocol) {
  const auto version = requested_protocol ? requested_protocol : negotiated_protocol_;
  if (!version)
    co_return std::unexpected(GatewayClientError::of(K::NotRegistered));
  if (has_no_socket(connection_))
    co_return std::unexpected(GatewayClientError::of(K::ConnectionNotEstablished));
  log::debug("[gateway_client] authenticating with gateway");
  co_return co_await authenticate_v2(*version);
}

asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::authenticate_v2(
    std::uint8_t protocol_version) {
  log::debug("[gateway_client] using v2 authentication");
  // The key is dereferenced just below, so a missing one has to end the call here.
  if (!shared_key_)
    co_return std::unexpected(GatewayClientError::of(K::NoSharedKeyAvailable));
  auto request = new_authenticate_v2(*shared_key_, *local_identity_, protocol_version, *cfg_.clock);
  if (!request)
    co_return std::unexpected(GatewayClientError::request_error(std::move(request.error())));
  co_return co_await send_authenticate_request_and_handle_response(std::move(*request),
                                                                   protocol_version);
}

// Sends the request and takes the answer's status, bandwidth and version into the client's state.
// A false status is still a success here, so callers must look at authenticated_ as well.
asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::send_authenticate_request_and_handle_response(ClientControlRequest request,
                                                             std::uint8_t proposed_protocol) {
  using Result = std::expected<void, GatewayClientError>;
  auto answer = co_await send_websocket_message_with_response(std::move(request));
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  if (const auto* a = answer->as<ServerResponse::Authenticate>()) {
    // Comes before any state is changed: on this failure authenticated_, the bandwidth and the
    // negotiated version keep their former values.
    if (a->protocol_version > CLIENT_PROTOCOL_VERSION) {
      log::error("[gateway_client] the gateway insists on using v{} protocol which is not "
                 "supported by this client",
                 a->protocol_version);
      co_return std::unexpected(GatewayClientError::of(K::AuthenticationFailure));
    }
    authenticated_ = a->status;
    bandwidth_.update_and_maybe_log(a->bandwidth_remaining, a->upgrade_mode);
    if (a->protocol_version < kMinimumProtocolVersion) {
      // An unauthenticated answer must not talk us below the floor the
      // protocol query enforces; a reconnection would propose it next.
      log::warn("[gateway_client] the gateway answered authentication with protocol version {}, "
                "below the minimum {}; keeping v{}",
                a->protocol_version, kMinimumProtocolVersion, proposed_protocol);
      negotiated_protocol_ = proposed_protocol;
    } else {
      negotiated_protocol_ = a->protocol_version;
    }
    log::debug("[gateway_client] authenticated: {}, bandwidth remaining: {}", a->status,
               a->bandwidth_remaining);
    if (a->upgrade_mode)
      log::warn(kUpgradeModeWarning);
    co_return Result{};
  }
  if (const auto* e = answer->as<ServerResponse::Error>())
    co_return std::unexpected(GatewayClientError::gateway_error(e->message));
  co_return std::unexpected(GatewayClientError::unexpected_response(answer->name()));
}

// Runs the key handshake on the stream, then reads the gateway's verdict as an ordinary control
// response. The key is stored only once that verdict is positive, so a failed registration doesn't
// touch a key held before.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::register_client(
    std::uint8_t protocol_version) {
  using Result = std::expected<void, GatewayClientError>;
  if (has_no_socket(connection_))
    co_return std::unexpected(GatewayClientError::of(K::ConnectionNotEstablished));
  log::debug("[gateway_client] registering with gateway");
  // The handshake reads and writes the stream directly, so it needs the connection in its
  // available state; merely having a connection isn't enough.
  if (!connection_.is_available())
    co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));

  // Declared outside the block so that the result outlives the socket adapter, which is destroyed
  // at the closing brace, before the control response is read from the same connection.
  std::optional<gateway_requests::registration::HandshakeResult> agreed;
  {
    StreamHandshakeSocket socket(*connection_.stream(), *cfg_.clock, cfg_.write_timeout);
    auto handshake = gateway_requests::registration::client_handshake(
        crypto::os_rng(), socket, *local_identity_, gateway_.gateway_identity, protocol_version,
        shutdown_token_, *cfg_.clock);
    auto result = co_await std::move(handshake);
    if (!result)
      co_return std::unexpected(GatewayClientError::registration_failure(std::move(result.error())));
    agreed.emplace(std::move(*result));
  }
  // On every road below but success the new key is released, and wiped.
  auto answer = co_await read_control_response();
  if (!answer)
    co_return std::unexpected(std::move(answer.error()));
  if (const auto* r = answer->as<ServerResponse::Register>()) {
    if (r->upgrade_mode)
      log::warn(kUpgradeModeWarning);
    authenticated_ = r->status;
    // With a false status the agreed key is dropped at return while the negotiated version is
    // still recorded. The key is moved out of the result, but its version is a separate member and
    // stays readable.
    if (r->status)
      shared_key_ = std::make_shared<const SharedSymmetricKey>(std::move(agreed->key));
    negotiated_protocol_ = agreed->protocol_version;
    co_return Result{};
  }
  if (const auto* e = answer->as<ServerResponse::Error>())
    co_return std::unexpected(GatewayClientError::gateway_error(e->message));
  co_return std::unexpected(GatewayClientError::unexpected_response(answer->name()));
}

}  // namespace tolvenmark::mixnet::gateway_client
