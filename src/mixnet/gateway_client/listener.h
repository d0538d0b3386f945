// The socket listener: the task that owns the read side while the client
// writes, decrypts pushed frames, handles the gateway's texts, routes the
// payloads, and hands the read side back on request.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "mixnet/gateway_client/error.h"
#include "mixnet/gateway_client/packet_router.h"
#include "mixnet/gateway_client/websocket.h"
#include "mixnet/gateway_requests/bandwidth.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::gateway_client {

using gateway_requests::ClientBandwidth;
using gateway_requests::SharedSymmetricKey;
using SharedKey = std::shared_ptr<const SharedSymmetricKey>;

inline constexpr std::size_t kListenerBatch = 8;

// The read side, or the error that ended the listener.
using HandBack = std::expected<WsReader, GatewayClientError>;

struct PartiallyDelegatedHandle {
  WsWriter writer;
  int fd = -1;
  runtime::OneshotReceiver<HandBack> hand_back;
  runtime::OneshotSender<std::monostate> stop;

  static PartiallyDelegatedHandle split_and_listen_for_mixnet_messages(
      const asio::any_io_executor& ex,
      WsStream stream,
      PacketRouter packet_router,
      SharedKey shared_key,
      ClientBandwidth bandwidth,
      task::ShutdownToken shutdown_token);
};

// The payload of an encrypted frame; nothing (with a warning) when it is
// malformed, plain or fails to decrypt.
std::optional<common::Bytes> try_decrypt_binary_message(common::ByteSpan frame,
                                                        const SharedSymmetricKey& key);

// What one listener round does with a batch; exposed for tests.
struct ListenerState {
  PacketRouter router;
  SharedKey shared_key;
  ClientBandwidth bandwidth;

  // Failure ends the listener.
  std::expected<void, GatewayClientError> handle_socket_messages(std::vector<WsRead> batch);
  std::expected<void, GatewayClientError> handle_text_message(const std::string& text);
};

}  // namespace tolvenmark::mixnet::gateway_client
