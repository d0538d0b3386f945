// The gateway client: one WebSocket link to the entry gateway, its settings,
// socket state, keys and handles; connecting, the listener, recovering the
// read side and the control request exchange.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mixnet/bandwidth/requests.h"
#include "mixnet/gateway_client/connection.h"
#include "mixnet/gateway_client/error.h"
#include "mixnet/gateway_client/listener.h"
#include "mixnet/gateway_client/packet_router.h"
#include "mixnet/gateway_requests/bandwidth.h"
#include "mixnet/gateway_requests/binary.h"
#include "mixnet/gateway_requests/text.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/mix_packet.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/shutdown.h"

namespace tolvenmark::mixnet::gateway_client {

using namespace std::chrono_literals;
using gateway_requests::ClientControlRequest;
using gateway_requests::ClientRequest;
using gateway_requests::GatewayRequestsError;
using gateway_requests::ServerResponse;

struct BandwidthTickets {
  std::optional<std::int64_t> cutoff;
  std::int64_t remaining_bandwidth_threshold = 40'000'000;
  bool credentials_mode = false;

  // BandwidthBelowCutoffValue when a cutoff is set and `remaining` is below it.
  std::expected<void, GatewayClientError> ensure_above_cutoff(std::int64_t remaining) const;
};

// The highest gateway protocol version this client speaks, and the lowest it
// accepts (authentication v2).
inline constexpr std::uint8_t CLIENT_PROTOCOL_VERSION = 6;
inline constexpr std::uint8_t kMinimumProtocolVersion = 4;

// Turns one packet request into its sealed binary frame.
using PacketEncoder = std::function<std::expected<gateway_requests::WsMessage,
                                                  gateway_requests::GatewayRequestsError>(
    gateway_requests::BinaryRequest request,
    const SharedSymmetricKey& key)>;

struct GatewayClientConfig {
  BandwidthTickets bandwidth;
  runtime::Duration gateway_response_timeout = 300s;
  runtime::Duration reconnection_backoff = 5s;
  std::size_t reconnection_attempts = 10;
  bool reconnect_on_failure = true;
  bool own_dns_resolution = true;
  // Every network wait is bounded: per address tried, for TLS and the
  // upgrade together, and per write.
  runtime::Duration connect_timeout = 10s;
  runtime::Duration handshake_timeout = 10s;
  runtime::Duration write_timeout = 30s;
  // Authorities trusted besides the built-in ones (a PEM file); by default
  // the network details file's, which start-up installs for the process.
  std::optional<std::string> trust_ca_file;
  // Seams; the defaults are the process's clock, a fresh DnsResolver() per
  // connect and Asio's resolver thread.
  runtime::Clock* clock = &runtime::Clock::system();
  std::function<directory_api::dns::DnsResolver()> resolver;
  runtime::BlockingPool* blocking_pool = nullptr;
  // Where the socket's I/O runs; none: the executor of the connecting task.
  std::optional<asio::any_io_executor> link_executor;
  // None: BinaryRequest::into_ws_message with fresh nonces.
  PacketEncoder packet_encoder;

  static GatewayClientConfig new_default();
  ConnectSettings connect_settings() const;
};

struct GatewayListeners {
  std::string primary;
  std::optional<std::string> fallback;
};

// The listeners together with the gateway's identity key.
struct GatewayConfig {
  GatewayListeners listeners;
  packets::ed25519::PublicKey gateway_identity;
};

class SocketState {
 public:
  enum class Kind { Available, PartiallyDelegated, NotConnected, Invalid };

  static SocketState not_connected() { return SocketState(Kind::NotConnected); }
  static SocketState invalid() { return SocketState(Kind::Invalid); }
  static SocketState available(WsStream stream) {
    SocketState s(Kind::Available);
    s.stream_ = std::make_unique<WsStream>(std::move(stream));
    return s;
  }
  static SocketState partially_delegated(PartiallyDelegatedHandle handle) {
    SocketState s(Kind::PartiallyDelegated);
    s.handle_ = std::make_unique<PartiallyDelegatedHandle>(std::move(handle));
    return s;
  }

  Kind kind() const { return kind_; }
  bool is_available() const { return kind_ == Kind::Available; }
  // "available", "partially delegated", "not connected", "invalid".
  std::string to_string() const;

  WsStream* stream() { return stream_.get(); }
  PartiallyDelegatedHandle* handle() { return handle_.get(); }
  std::unique_ptr<WsStream> take_stream() { return std::move(stream_); }
  std::unique_ptr<PartiallyDelegatedHandle> take_handle() { return std::move(handle_); }

 private:
  explicit SocketState(Kind k) : kind_(k) {}
  Kind kind_;
  std::unique_ptr<WsStream> stream_;
  std::unique_ptr<PartiallyDelegatedHandle> handle_;
};

using ConnectionFdCallbackPtr = ConnectionFdCallback;

class GatewayClient {
 public:
  // `ex` runs the listener task.
  static GatewayClient create(asio::any_io_executor ex,
                              GatewayClientConfig cfg,
                              GatewayConfig gateway_config,
                              std::shared_ptr<const packets::ed25519::KeyPair> local_identity,
                              SharedKey shared_key,
                              PacketRouter packet_router,
                              std::unique_ptr<bandwidth::BandwidthTicketProvider> ticket_provider,
                              statistics::ClientStatsSender stats_reporter,
                              ConnectionFdCallback connection_fd_callback,
                              task::ShutdownToken shutdown_token);

  GatewayClient(GatewayClient&&) = default;
  GatewayClient& operator=(GatewayClient&&) = default;

  asio::awaitable<std::expected<void, GatewayClientError>> establish_connection();
  SharedKey shared_key() const { return shared_key_; }
  std::optional<int> ws_fd() const;
  std::expected<void, GatewayClientError> start_listening_for_mixnet_messages();

  asio::awaitable<std::expected<void, GatewayClientError>> recover_socket_connection();
  // Every message in order over whichever half of the socket this client holds.
  asio::awaitable<std::expected<void, GatewayClientError>> send_without_response(
      std::vector<WsMessage> messages, std::string_view failure);
  asio::awaitable<std::expected<ServerResponse, GatewayClientError>> read_control_response();
  asio::awaitable<std::expected<ServerResponse, GatewayClientError>>
  send_websocket_message_with_response(ClientControlRequest request);
  asio::awaitable<std::expected<ServerResponse, GatewayClientError>>
  send_websocket_message_with_non_send_response(ClientControlRequest request);

  // Authentication and registration.
  asio::awaitable<std::expected<SharedKey, GatewayClientError>> perform_initial_authentication();
  asio::awaitable<std::expected<void, GatewayClientError>> authenticate(
      std::optional<std::uint8_t> requested_protocol);
  asio::awaitable<std::expected<void, GatewayClientError>> register_client(
      std::uint8_t protocol_version);

  // Bandwidth claims.
  asio::awaitable<std::expected<void, GatewayClientError>> claim_initial_bandwidth();
  asio::awaitable<std::expected<void, GatewayClientError>> claim_bandwidth();
  // The granted total and the gateway's upgrade-mode flag.
  asio::awaitable<std::expected<std::pair<std::int64_t, bool>, GatewayClientError>>
  wait_for_bandwidth_response(ClientControlRequest request);

  // Reconnection after a closed connection.
  asio::awaitable<std::expected<void, GatewayClientError>> try_reconnect();
  asio::awaitable<std::expected<void, GatewayClientError>> attempt_reconnection();

  // Sending.
  asio::awaitable<std::expected<void, GatewayClientError>> send_mix_packet(
      packets::MixPacket packet);
  asio::awaitable<std::expected<void, GatewayClientError>> batch_send_mix_packets(
      std::vector<packets::MixPacket> packets);
  asio::awaitable<std::expected<void, GatewayClientError>> send_websocket_message_without_response(
      WsMessage message);
  asio::awaitable<std::expected<void, GatewayClientError>> send_websocket_message_without_response(
      ClientControlRequest request);
  asio::awaitable<std::expected<void, GatewayClientError>>
  batch_send_websocket_messages_without_response(std::vector<WsMessage> messages);
  std::expected<WsMessage, GatewayRequestsError> mix_packet_to_ws_message(
      packets::MixPacket packet) const;
  asio::awaitable<std::expected<void, GatewayClientError>> send_client_request(
      ClientRequest request);
  // `packet` is the frame's packet, kept so the frame can be rebuilt for a
  // resend after a reconnection.
  asio::awaitable<std::expected<void, GatewayClientError>> send_with_reconnection_on_failure(
      WsMessage frame,
      std::optional<packets::MixPacket> packet = std::nullopt);

  // Record access for the other operations of the client.
  const GatewayClientConfig& cfg() const { return cfg_; }
  const GatewayConfig& gateway_config() const { return gateway_; }
  const packets::ed25519::PublicKey& gateway_identity() const { return gateway_.gateway_identity; }
  const std::shared_ptr<const packets::ed25519::KeyPair>& local_identity() const {
    return local_identity_;
  }
  SocketState& connection() { return connection_; }
  const SocketState& connection() const { return connection_; }
  ClientBandwidth& bandwidth() { return bandwidth_; }
  std::optional<std::uint8_t>& negotiated_protocol() { return negotiated_protocol_; }
  bool& authenticated() { return authenticated_; }
  void set_shared_key(SharedKey key) { shared_key_ = std::move(key); }
  const task::ShutdownToken& shutdown_token() const { return shutdown_token_; }
  const PacketRouter& packet_router() const { return packet_router_; }
  bandwidth::BandwidthTicketProvider& bandwidth_ticket_provider() { return *ticket_provider_; }
  const statistics::ClientStatsSender& stats_reporter() const { return stats_reporter_; }
  const ConnectionFdCallback& connection_fd_callback() const { return connection_fd_callback_; }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  friend class InitGatewayClient;

  GatewayClient(asio::any_io_executor ex,
                GatewayClientConfig cfg,
                GatewayConfig gateway,
                std::shared_ptr<const packets::ed25519::KeyPair> local_identity,
                SharedKey shared_key,
                PacketRouter packet_router,
                std::unique_ptr<bandwidth::BandwidthTicketProvider> ticket_provider,
                statistics::ClientStatsSender stats_reporter,
                ConnectionFdCallback connection_fd_callback,
                task::ShutdownToken shutdown_token);

  asio::awaitable<std::expected<ServerResponse, GatewayClientError>> read_control_response_until(
      std::optional<runtime::Instant> outer_deadline);
  asio::awaitable<std::expected<void, GatewayClientError>> send_control(
      ClientControlRequest request,
      bool& listener_flag);

  asio::awaitable<std::expected<void, GatewayClientError>> authenticate_v2(
      std::uint8_t protocol_version);
  asio::awaitable<std::expected<void, GatewayClientError>>
  send_authenticate_request_and_handle_response(ClientControlRequest request,
                                                std::uint8_t proposed_protocol);
  asio::awaitable<std::expected<std::uint8_t, GatewayClientError>> query_protocol_version();
  asio::awaitable<std::expected<void, GatewayClientError>> try_claim_testnet_bandwidth();
  asio::awaitable<std::expected<void, GatewayClientError>> claim_ecash_bandwidth(
      bandwidth::PreparedCredential ticket);
  // Both packet sends: authenticated, the bandwidth gate, a connected socket.
  asio::awaitable<std::expected<void, GatewayClientError>> check_before_sending();
  // The mended tail of a send that failed on a closed connection.
  asio::awaitable<std::expected<void, GatewayClientError>> reconnect_and_resend(
      std::vector<packets::MixPacket> unsent);

  asio::any_io_executor ex_;
  GatewayClientConfig cfg_;
  GatewayConfig gateway_;
  std::shared_ptr<const packets::ed25519::KeyPair> local_identity_;
  SharedKey shared_key_;
  PacketRouter packet_router_;
  std::unique_ptr<bandwidth::BandwidthTicketProvider> ticket_provider_;
  statistics::ClientStatsSender stats_reporter_;
  ConnectionFdCallback connection_fd_callback_;
  task::ShutdownToken shutdown_token_;
  SocketState connection_ = SocketState::not_connected();
  ClientBandwidth bandwidth_;
  std::optional<std::uint8_t> negotiated_protocol_;
  bool authenticated_ = false;
};

}  // namespace tolvenmark::mixnet::gateway_client
