// The sending side of the link: packets as sealed binary frames, control
// requests without an answer, and reconnection after a closed connection.
#include "common/log.h"
#include "mixnet/gateway_client/client.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;
using K = GatewayClientError::Kind;

namespace {

// Turns a request-layer message into a link-layer one. The text is copied out of a view into m,
// while binary data is moved.
WsMessage to_link_message(gateway_requests::WsMessage m) {
  if (m.kind == gateway_requests::WsMessage::Kind::Text)
    return WsMessage::text_message(std::string(m.text_view()));
  return WsMessage::binary_message(std::move(m.data));
}

}  // namespace

// Wraps one packet as an encrypted frame and consumes it, so callers that may have to resend must
// copy the packet first.
std::expected<WsMessage, GatewayRequestsError> GatewayClient::mix_packet_to_ws_message(
    packets::MixPacket packet) const {
  // The version is read on each call, not stored with the packet. A packet framed again after a
  // reconnection therefore follows whatever the new session negotiated.
  auto request = gateway_requests::supports_key_rotation_packet(negotiated_protocol_)
                     ? gateway_requests::BinaryRequest::mix_packet_v2(std::move(packet))
                     : gateway_requests::BinaryRequest::mix_packet_v1(std::move(packet));
  // Sending starts with check_before_sending, which lets only an authenticated client through. A
  // missing key is then a broken invariant, so it is thrown and not returned as a send error.
  if (!shared_key_)
    throw std::logic_error("no shared key present even though we're authenticated!");
  // A configured encoder takes the place of the built-in encryption; it gets the same request and
  // key, and its failure is returned in the same way.
  auto message = cfg_.packet_encoder ? cfg_.packet_encoder(std::move(request), *shared_key_)
                                     : std::move(request).into_ws_message(*shared_key_);
  if (!message)
    return std::unexpected(std::move(message.error()));
  return to_link_message(std::move(*message));
}

// Common gate for single and batch sends: the client must be authenticated, have enough bandwidth
// and hold a socket. It may suspend while bandwidth is claimed.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::check_before_sending() {
  using Result = std::expected<void, GatewayClientError>;
  if (!authenticated_)
    co_return std::unexpected(GatewayClientError::of(K::NotAuthenticated));
  const std::int64_t remaining = bandwidth_.remaining();
  // With a threshold of 100, a balance of 100 goes straight on and a balance of 99 leads to a
  // claim. The cutoff is tested first, so a balance it refuses ends the send without a claim.
  if (remaining < cfg_.bandwidth.remaining_bandwidth_threshold) {
    if (auto above = cfg_.bandwidth.ensure_above_cutoff(remaining); !above)
      co_return std::unexpected(std::move(above.error()));
    auto claimed = co_await claim_bandwidth();
    if (!claimed)
      co_return std::unexpected(std::move(claimed.error()));
  }
  // The two remaining states can both write: Available through the whole stream,
  // PartiallyDelegated through the writer in the listener's handle.
  if (connection_.kind() == SocketState::Kind::NotConnected ||
      connection_.kind() == SocketState::Kind::Invalid)
    co_return std::unexpected(GatewayClientError::of(K::ConnectionNotEstablished));
  co_return Result{};
}

asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::send_mix_packet(
    packets::MixPacket packet) {
  auto ready = co_await check_before_sending();
  if (!ready)
    co_return std::unexpected(std::move(ready.error()));
  // Kept for the one resend after a reconnection.
  std::optional<packets::MixPacket> spare;
  // The copy has to be made before the packet is moved into its frame, and it is skipped when no
  // reconnection could use it.
  if (cfg_.reconnect_on_failure)
    spare.emplace(packet);
  auto frame = mix_packet_to_ws_message(std::move(packet));
  if (!frame)
    co_return std::unexpected(GatewayClientError::request_error(std::move(frame.error())));
  co_return co_await send_with_reconnection_on_failure(std::move(*frame), std::move(spare));
}

// The frame is gone once it has been written, so the packet comes along separately as the source
// of a second frame. It is empty when reconnection is off.
asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::send_with_reconnection_on_failure(WsMessage frame,
                                                 std::optional<packets::MixPacket> packet) {
  using Result = std::expected<void, GatewayClientError>;
  auto sent = co_await send_websocket_message_without_response(std::move(frame));
  if (sent)
    co_return Result{};
  GatewayClientError e = std::move(sent.error());
  // Only a closed connection is worth a new socket. Other errors go back to the caller, and so
  // does a closed connection when reconnection is disabled.
  if (e.is_closed_connection() && cfg_.reconnect_on_failure) {
    log::debug("[gateway_client] Going to attempt a reconnection");
    std::vector<packets::MixPacket> unsent;
    if (packet)
      unsent.push_back(std::move(*packet));
    // The caller sees the outcome of the reconnection and resend, not the first error.
    co_return co_await reconnect_and_resend(std::move(unsent));
  }
  log::warn("[gateway_client] {}", e.message());
  co_return std::unexpected(std::move(e));
}

asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::batch_send_mix_packets(
    std::vector<packets::MixPacket> packets) {
  log::debug("[gateway_client] Sending {} mix packets", packets.size());
  auto ready = co_await check_before_sending();
  if (!ready)
    co_return std::unexpected(std::move(ready.error()));
  std::vector<packets::MixPacket> spare;
  // A full copy of the batch, because the loop below moves every packet out of the original.
  if (cfg_.reconnect_on_failure)
    spare = packets;
  std::vector<WsMessage> frames;
  frames.reserve(packets.size());
  // All frames are built before the first write, so a packet that cannot be encoded fails the call
  // with nothing sent.
  for (auto& p : packets) {
    auto frame = mix_packet_to_ws_message(std::move(p));
    if (!frame)
      co_return std::unexpected(GatewayClientError::request_error(std::move(frame.error())));
    frames.push_back(std::move(*frame));
  }
  auto sent = co_await batch_send_websocket_messages_without_response(std::move(frames));
  // The failed write does not say how many frames got out, so the whole batch is sent again. Of
  // ten packets, all ten are resent even if some had already left.
  if (!sent && sent.error().is_closed_connection() && cfg_.reconnect_on_failure)
    co_return co_await reconnect_and_resend(std::move(spare));
  co_return sent;
}

// Sends through the plain senders and not through send_with_reconnection_on_failure, so a second
// closed connection is returned to the caller and cannot start another round of reconnection.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::reconnect_and_resend(
    std::vector<packets::MixPacket> unsent) {
  using Result = std::expected<void, GatewayClientError>;
  auto reconnected = co_await attempt_reconnection();
  // Without a new connection the copies are dropped and the caller gets the reconnection error.
  if (!reconnected)
    co_return reconnected;
  if (unsent.empty())
    co_return Result{};
  // The failed write delivered nothing we can count on: send it once more
  // over the new connection, in the frame kind the new session agreed.
  std::vector<WsMessage> frames;
  frames.reserve(unsent.size());
  for (auto& p : unsent) {
    auto frame = mix_packet_to_ws_message(std::move(p));
    if (!frame)
      co_return std::unexpected(GatewayClientError::request_error(std::move(frame.error())));
    frames.push_back(std::move(*frame));
  }
  // Taken now because frames may be moved away before the warning below needs the number.
  const std::size_t count = frames.size();
  Result resent;
  // Both calls end in send_without_response; they differ only in the text logged when a delegated
  // writer fails.
  if (count == 1)
    resent = co_await send_websocket_message_without_response(std::move(frames.front()));
  else
    resent = co_await batch_send_websocket_messages_without_response(std::move(frames));
  if (!resent)
    log::warn("[gateway_client] failed to resend {} mix packet(s) after reconnecting: {}",
              count, resent.error().message());
  co_return resent;
}

asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::send_websocket_message_without_response(ClientControlRequest request) {
  WsMessage text = WsMessage::text_message(request.to_json_text());
  co_return co_await send_websocket_message_without_response(std::move(text));
}

asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::send_websocket_message_without_response(WsMessage message) {
  std::vector<WsMessage> one;
  one.push_back(std::move(message));
  co_return co_await send_without_response(std::move(one),
                                           "failed to send message without response");
}

asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::batch_send_websocket_messages_without_response(std::vector<WsMessage> messages) {
  co_return co_await send_without_response(std::move(messages), "failed to batch send messages");
}

// Every send here ends in this function, which picks the writer from the socket state. Success
// means the frames were written within the configured timeout; no answer is awaited.
asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::send_without_response(std::vector<WsMessage> messages,
                                     std::string_view failure) {
  using Result = std::expected<void, GatewayClientError>;
  switch (connection_.kind()) {
    case SocketState::Kind::NotConnected:
      co_return std::unexpected(GatewayClientError::of(K::ConnectionNotEstablished));
    case SocketState::Kind::Invalid:
      co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
    case SocketState::Kind::Available: {
      // No listener runs in this state, so the writer comes from the undivided stream. A failure
      // is returned without changing connection_ here.
      WsWriter writer = connection_.stream()->writer();
      auto sent = co_await writer.send_all(std::move(messages), *cfg_.clock, cfg_.write_timeout);
      if (!sent)
        co_return std::unexpected(GatewayClientError::from(std::move(sent.error())));
      co_return Result{};
    }
    case SocketState::Kind::PartiallyDelegated: {
      // The listener task owns the read side, so the write goes through the half kept in the
      // handle and reading can continue meanwhile.
      auto sent = co_await connection_.handle()->writer.send_all(std::move(messages), *cfg_.clock,
                                                                 cfg_.write_timeout);
      if (sent)
        co_return Result{};
      log::error("[gateway_client] {} - {}...", failure, sent.error().message());
      // After a failed write the read side is called back from the listener. If that fails too,
      // its error is only logged: the caller gets the write error, which decides through
      // is_closed_connection whether to reconnect.
      if (auto recovered = co_await recover_socket_connection(); !recovered)
        log::error("[gateway_client] ... and the delegated stream has also errored out - {}",
                   recovered.error().message());
      co_return std::unexpected(GatewayClientError::from(std::move(sent.error())));
    }
  }
  // Each listed state returns inside the switch; this answers for any other value.
  co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
}

// Encrypts a control request with the shared key before sending it, so it needs a key from an
// earlier registration or authentication and fails without one.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::send_client_request(
    ClientRequest request) {
  auto key = shared_key();
  if (!key)
    co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
  auto encrypted = request.encrypt(*key);
  if (!encrypted)
    co_return std::unexpected(GatewayClientError::request_error(std::move(encrypted.error())));
  co_return co_await send_websocket_message_without_response(std::move(*encrypted));
}

// One attempt: connect if there is no usable socket, authenticate, then start the listener. The
// first step to fail ends it, and attempt_reconnection clears the socket before the next try.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::try_reconnect() {
  using Result = std::expected<void, GatewayClientError>;
  if (connection_.kind() == SocketState::Kind::NotConnected ||
      connection_.kind() == SocketState::Kind::Invalid) {
    auto connected = co_await establish_connection();
    if (!connected)
      co_return connected;
  }
  // This has to come before the listener starts. The listener takes over the read side and only
  // logs and skips texts it does not expect in an authenticated client.
  auto authenticated = co_await authenticate(std::nullopt);
  if (!authenticated)
    co_return authenticated;
  if (auto started = start_listening_for_mixnet_messages(); !started)
    co_return started;
  co_return Result{};
}

// Makes up to reconnection_attempts tries with a pause after each failed one but the last. With 3
// attempts, tries 1 and 2 run in the loop, each followed by the back-off, and try 3 runs after it.
// With 1 attempt the loop is skipped.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::attempt_reconnection() {
  using Result = std::expected<void, GatewayClientError>;
  const std::size_t attempts = cfg_.reconnection_attempts;
  log::info("[gateway_client] Attempting gateway reconnection...");
  // The old session ended with its socket. While this is false, check_before_sending refuses
  // packets with NotAuthenticated.
  authenticated_ = false;
  for (std::size_t i = 1; i < attempts; ++i) {
    log::info("[gateway_client] reconnection attempt {}...", i);
    // Whatever socket we hold failed us: a new attempt starts on a new one.
    connection_ = SocketState::not_connected();
    auto attempt = co_await try_reconnect();
    if (attempt) {
      log::info("[gateway_client] managed to reconnect!");
      co_return Result{};
    }
    // The pause gives way to shutdown; the caller has nothing left to wait for.
    auto pause = runtime::select_biased(shutdown_token_.cancelled_event(),
                                        runtime::sleep_event(*cfg_.clock, cfg_.reconnection_backoff));
    auto woke = co_await std::move(pause);
    if (woke.index() == 0)
      co_return std::unexpected(GatewayClientError::of(K::ShutdownInProgress));
  }
  log::info("[gateway_client] reconnection attempt {}", attempts);
  // The last try stands outside the loop because no pause follows it and its error is the one
  // returned; earlier errors are not kept.
  connection_ = SocketState::not_connected();
  auto last = co_await try_reconnect();
  if (last) {
    log::info("[gateway_client] managed to reconnect!");
    co_return Result{};
  }
  log::error("[gateway_client] failed to reconnect after {} attempts", attempts);
  co_return last;
}

}  // namespace tolvenmark::mixnet::gateway_client
