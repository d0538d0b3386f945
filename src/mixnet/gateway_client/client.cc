/*
 * Opens the WebSocket to the gateway, passes it between this client and a background listener, and
 * runs request and reply exchanges over it. connection_ records who holds the socket: this client
 * while Available, the listener and a handle here while PartiallyDelegated. A control request
 * stops a running listener, writes, reads frames until a text reply comes, then starts the
 * listener again; binary frames that decrypt are routed meanwhile. The order is connect,
 * authenticate, listen. connection_ changes across suspension points without a lock, so exchanges
 * on one client must not overlap.
 */
#include "mixnet/gateway_client/client.h"

#include "common/log.h"
#include "mixnet/network_defaults/network_details.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::gateway_client {

namespace log = common::log;
using K = GatewayClientError::Kind;

GatewayClientConfig GatewayClientConfig::new_default() {
  GatewayClientConfig cfg;
  cfg.trust_ca_file = network_defaults::process_trust_ca_file();
  return cfg;
}

// clock and blocking_pool are copied as raw pointers, so both must outlive the connect.
// write_timeout is left out because send_control reads it from cfg_ for each write.
ConnectSettings GatewayClientConfig::connect_settings() const {
  ConnectSettings s;
  s.clock = clock;
  s.connect_timeout = connect_timeout;
  s.handshake_timeout = handshake_timeout;
  s.extra_ca_file = trust_ca_file;
  s.resolver = resolver;
  s.blocking_pool = blocking_pool;
  s.link_executor = link_executor;
  return s;
}

std::string SocketState::to_string() const {
  switch (kind_) {
    case Kind::Available:
      return "available";
    case Kind::PartiallyDelegated:
      return "partially delegated";
    case Kind::NotConnected:
      return "not connected";
    case Kind::Invalid:
      return "invalid";
  }
  return {};
}

// bandwidth_ is built from the member cfg_ because the parameter has already been moved from. This
// relies on cfg_ being declared before bandwidth_ in the class, and on a clock that is not null.
GatewayClient::GatewayClient(asio::any_io_executor ex,
                             GatewayClientConfig cfg,
                             GatewayConfig gateway,
                             std::shared_ptr<const packets::ed25519::KeyPair> local_identity,
                             SharedKey shared_key,
                             PacketRouter packet_router,
                             std::unique_ptr<bandwidth::BandwidthTicketProvider> ticket_provider,
                             statistics::ClientStatsSender stats_reporter,
                             ConnectionFdCallback connection_fd_callback,
                             task::ShutdownToken shutdown_token)
    : ex_(std::move(ex)),
      cfg_(std::move(cfg)),
      gateway_(std::move(gateway)),
      local_identity_(std::move(local_identity)),
      shared_key_(std::move(shared_key)),
      packet_router_(std::move(packet_router)),
      ticket_provider_(std::move(ticket_provider)),
      stats_reporter_(std::move(stats_reporter)),
      connection_fd_callback_(std::move(connection_fd_callback)),
      shutdown_token_(std::move(shutdown_token)),
      bandwidth_(*cfg_.clock) {}

// Does no I/O: the client starts NotConnected and unauthenticated even when a shared key is passed
// in.
GatewayClient GatewayClient::create(asio::any_io_executor ex,
                                    GatewayClientConfig cfg,
                                    GatewayConfig gateway_config,
                                    std::shared_ptr<const packets::ed25519::KeyPair> local_identity,
                                    SharedKey shared_key,
                                    PacketRouter packet_router,
                                    std::unique_ptr<bandwidth::BandwidthTicketProvider> provider,
                                    statistics::ClientStatsSender stats_reporter,
                                    ConnectionFdCallback connection_fd_callback,
                                    task::ShutdownToken shutdown_token) {
  return GatewayClient(std::move(ex), std::move(cfg), std::move(gateway_config),
                       std::move(local_identity), std::move(shared_key), std::move(packet_router),
                       std::move(provider), std::move(stats_reporter),
                       std::move(connection_fd_callback), std::move(shutdown_token));
}

// Tries the primary listener, then the fallback once if there is one. If neither connects,
// connection_ keeps its former state; authenticated_ is not touched either way.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::establish_connection() {
  const auto& listeners = gateway_.listeners;
  if (listeners.fallback)
    log::debug(
        "[gateway_client] Attempting to establish connection to gateway at: {}, with fallback "
        "at: {}",
        listeners.primary, *listeners.fallback);
  else
    log::debug("[gateway_client] Attempting to establish connection to gateway at: {}",
               listeners.primary);
  auto r = co_await connect_async_inner(listeners.primary, connection_fd_callback_,
                                        cfg_.own_dns_resolution, cfg_.connect_settings());
  if (!r && listeners.fallback) {
    log::warn("[gateway_client] Main endpoint failed {} : {}, trying fallback : {}",
              listeners.primary, r.error().message(), *listeners.fallback);
    // Overwrites r, so when both endpoints fail the caller gets the fallback's error and the
    // primary's is only logged.
    r = co_await connect_async_inner(*listeners.fallback, connection_fd_callback_,
                                     cfg_.own_dns_resolution, cfg_.connect_settings());
  }
  if (!r)
    co_return std::unexpected(std::move(r.error()));
  connection_ = SocketState::available(std::move(r->stream));
  co_return std::expected<void, GatewayClientError>{};
}

// Finds the descriptor on the stream or on the listener's handle, whichever exists. The
// const_casts are needed because SocketState's accessors are non-const.
std::optional<int> GatewayClient::ws_fd() const {
  switch (connection_.kind()) {
    case SocketState::Kind::Available:
      return const_cast<SocketState&>(connection_).stream()->fd();
    case SocketState::Kind::PartiallyDelegated:
      return const_cast<SocketState&>(connection_).handle()->fd;
    default:
      return std::nullopt;
  }
}

// Hands the whole socket to a listener on ex_. A second call while it is delegated succeeds
// without effect; NotConnected and Invalid are refused.
std::expected<void, GatewayClientError> GatewayClient::start_listening_for_mixnet_messages() {
  if (!authenticated_)
    return std::unexpected(GatewayClientError::of(K::NotAuthenticated));
  switch (connection_.kind()) {
    case SocketState::Kind::PartiallyDelegated:
      return {};
    case SocketState::Kind::Available: {
      if (!shared_key_)
        throw std::logic_error("no shared key present even though we're authenticated!");
      auto stream = connection_.take_stream();
      // take_stream empties the pointer but leaves kind_ at Available. Marking the state Invalid
      // first means an exception from the split cannot leave an Available state whose stream() is
      // null.
      connection_ = SocketState::invalid();
      auto handle = PartiallyDelegatedHandle::split_and_listen_for_mixnet_messages(
          ex_, std::move(*stream), packet_router_, shared_key_, bandwidth_, shutdown_token_);
      connection_ = SocketState::partially_delegated(std::move(handle));
      return {};
    }
    default:
      log::error("[gateway_client] attempted to start mixnet listener whilst the connection is in "
                 "{} state!",
                 connection_.to_string());
      return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
  }
}

// Undoes start_listening_for_mixnet_messages: asks the listener to stop, waits for the read half
// and joins it to the writer kept in the handle. Once the handle has been taken, every failure
// leaves the state Invalid, so a new connection is needed before sending again.
asio::awaitable<std::expected<void, GatewayClientError>>
GatewayClient::recover_socket_connection() {
  using Result = std::expected<void, GatewayClientError>;
  if (connection_.kind() == SocketState::Kind::Available)
    co_return Result{};
  if (connection_.kind() != SocketState::Kind::PartiallyDelegated)
    co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
  auto handle = connection_.take_handle();
  connection_ = SocketState::invalid();

  // A listener that has already ended left its reason here.
  {
    // Polled once without waiting. An empty outer result means the channel closed without a
    // reason, an inner error is the listener's own, and a stream is impossible because stop has
    // not been sent yet.
    auto event = handle->hand_back.recv_event();
    if (auto ready = event.poll(runtime::Waker::create())) {
      if (!*ready)
        co_return std::unexpected(GatewayClientError::of(K::ConnectionAbruptlyClosed));
      if (!**ready)
        co_return std::unexpected(std::move((*ready)->error()));
      throw std::logic_error(
          "This should have NEVER happened - returned a stream before receiving notification");
    }
  }
  if (!std::move(handle->stop).send(std::monostate{}))
    co_return std::unexpected(GatewayClientError::of(K::ConnectionAbruptlyClosed));
  auto back = co_await handle->hand_back.recv();
  if (!back)
    co_return std::unexpected(GatewayClientError::of(K::ConnectionAbruptlyClosed));
  if (!*back)
    co_return std::unexpected(std::move(back->error()));
  auto whole = WsStream::reunite(std::move(**back), std::move(handle->writer));
  if (!whole)
    throw std::logic_error("the returned read half belongs to another stream");
  connection_ = SocketState::available(std::move(*whole));
  co_return Result{};
}

asio::awaitable<std::expected<ServerResponse, GatewayClientError>>
GatewayClient::read_control_response() {
  return read_control_response_until(std::nullopt);
}

// Returns the first text frame, parsed. Nothing here matches a reply to its request, so a caller
// must have only one exchange open at a time.
asio::awaitable<std::expected<ServerResponse, GatewayClientError>>
GatewayClient::read_control_response_until(std::optional<runtime::Instant> outer_deadline) {
  if (!connection_.is_available())
    co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
  runtime::Clock& clock = *cfg_.clock;
  // Fixed before the loop, so a steady flow of packets cannot push the limit back. The earlier
  // deadline wins: with the 300 s default, a second read begun at 100 s would end at 400 s, but an
  // outer deadline of 300 s cuts it short.
  runtime::Instant deadline = clock.now() + cfg_.gateway_response_timeout;
  if (outer_deadline && *outer_deadline < deadline)
    deadline = *outer_deadline;
  WsReader reader = connection_.stream()->reader();
  for (;;) {
    auto r = co_await runtime::select_random(shutdown_token_.cancelled_event(),
                                             runtime::sleep_until_event(clock, deadline),
                                             reader.next_event());
    if (r.index() == 0) {
      log::trace("[gateway_client] GatewayClient control response: Received shutdown");
      log::debug("[gateway_client] GatewayClient control response: Exiting");
      co_return std::unexpected(GatewayClientError::of(K::ConnectionClosedGatewayShutdown));
    }
    if (r.index() == 1)
      co_return std::unexpected(GatewayClientError::of(K::Timeout));
    auto message = cleanup_socket_message(std::move(std::get<2>(r)));
    if (!message)
      co_return std::unexpected(std::move(message.error()));
    switch (message->kind) {
      case WsMessageKind::kBinary: {
        if (!shared_key_) {
          // Before registration the gateway has nothing to deliver to us;
          // unencrypted bytes could come from anyone on the path.
          log::warn("[gateway_client] dropping a binary frame that arrived before a key was agreed");
          // Leaves only the switch; the loop goes on to the next frame under the same deadline.
          break;
        }
        // A frame that does not decrypt is skipped, and a routing error below is only logged;
        // neither ends the exchange.
        auto plaintext = try_decrypt_binary_message(message->data, *shared_key_);
        if (!plaintext)
          break;
        std::vector<common::Bytes> one;
        one.push_back(std::move(*plaintext));
        if (auto routed = packet_router_.route_received(std::move(one)); !routed)
          log::warn("[gateway_client] Route received failed: {}", routed.error().message());
        break;
      }
      case WsMessageKind::kText: {
        auto parsed = ServerResponse::try_from(message->text);
        if (!parsed)
          co_return std::unexpected(GatewayClientError::of(K::MalformedResponse));
        co_return std::move(*parsed);
      }
      default:
        break;
    }
  }
}

// Writes one request, first taking the socket back from a running listener. listener_flag must
// come in false; it is true on return only if the send succeeded and the caller has to restart the
// listener after the reply.
asio::awaitable<std::expected<void, GatewayClientError>> GatewayClient::send_control(
    ClientControlRequest request,
    bool& listener_flag) {
  using Result = std::expected<void, GatewayClientError>;
  if (connection_.kind() == SocketState::Kind::PartiallyDelegated) {
    auto recovered = co_await recover_socket_connection();
    if (!recovered)
      co_return std::unexpected(std::move(recovered.error()));
    listener_flag = true;
  }
  // Tested apart from the next check so that NotConnected gives ConnectionNotEstablished and
  // Invalid gives ConnectionInInvalidState.
  if (connection_.kind() == SocketState::Kind::NotConnected)
    co_return std::unexpected(GatewayClientError::of(K::ConnectionNotEstablished));
  if (!connection_.is_available())
    co_return std::unexpected(GatewayClientError::of(K::ConnectionInInvalidState));
  WsMessage text = WsMessage::text_message(request.to_json_text());
  auto sent = co_await connection_.stream()->send(std::move(text), *cfg_.clock, cfg_.write_timeout);
  if (!sent) {
    // Pushed packets must keep being read: the listener we stopped comes back,
    // and on a dead stream it ends at once for the next send to notice.
    if (listener_flag)
      (void)start_listening_for_mixnet_messages();
    // The restart was already tried here, so the caller must not do it again.
    listener_flag = false;
    co_return std::unexpected(GatewayClientError::from(std::move(sent.error())));
  }
  co_return Result{};
}

// A stopped listener is restarted whether or not a reply came. If the restart fails, its error
// replaces the reply, so an error does not prove that the gateway ignored the request.
asio::awaitable<std::expected<ServerResponse, GatewayClientError>>
GatewayClient::send_websocket_message_with_response(ClientControlRequest request) {
  bool listener_flag = false;
  auto sent = co_await send_control(std::move(request), listener_flag);
  if (!sent)
    co_return std::unexpected(std::move(sent.error()));
  auto result = co_await read_control_response();
  if (listener_flag)
    if (auto started = start_listening_for_mixnet_messages(); !started)
      co_return std::unexpected(std::move(started.error()));
  co_return result;
}

// Passes over replies of kind Send and returns the first of another kind, or the first error.
asio::awaitable<std::expected<ServerResponse, GatewayClientError>>
GatewayClient::send_websocket_message_with_non_send_response(ClientControlRequest request) {
  bool listener_flag = false;
  auto sent = co_await send_control(std::move(request), listener_flag);
  if (!sent)
    co_return std::unexpected(std::move(sent.error()));
  // One deadline for all the reads, taken after the write; without it each skipped Send reply
  // would grant another full gateway_response_timeout.
  const runtime::Instant deadline = cfg_.clock->now() + cfg_.gateway_response_timeout;
  std::expected<ServerResponse, GatewayClientError> result =
      std::unexpected(GatewayClientError::of(K::Timeout));
  for (;;) {
    result = co_await read_control_response_until(deadline);
    if (result && result->kind() == ServerResponse::Kind::Send)
      continue;
    break;
  }
  if (listener_flag)
    if (auto started = start_listening_for_mixnet_messages(); !started)
      co_return std::unexpected(std::move(started.error()));
  co_return result;
}

}  // namespace tolvenmark::mixnet::gateway_client
