/*
 * Adapts a WebSocket stream to the frames and text sends of the registration handshake, passing on
 * the content of text messages only.
 */
#include "mixnet/gateway_client/handshake_socket.h"

namespace tolvenmark::mixnet::gateway_client {

using gateway_requests::registration::HandshakeFrame;

// An empty result means nothing has arrived yet, which differs from kEnd, the end of the stream.
// Reader and event are made anew on each call, so this object keeps no read state between polls.
std::optional<HandshakeFrame> StreamHandshakeSocket::poll_frame(const runtime::WakerPtr& w) {
  auto reader = stream_.reader();
  auto event = reader.next_event();
  auto r = event.poll(w);
  if (!r)
    return std::nullopt;
  WsRead read = std::move(*r);
  if (!read)
    return HandshakeFrame{HandshakeFrame::Kind::kEnd, {}};
  if (!*read)
    return HandshakeFrame{HandshakeFrame::Kind::kError, {}};
  if ((*read)->kind == WsMessageKind::kText)
    return HandshakeFrame{HandshakeFrame::Kind::kText, std::move((*read)->text)};
  return HandshakeFrame{HandshakeFrame::Kind::kOther, {}};
}

// Any failed send, a timeout included, comes back as false without its error.
asio::awaitable<bool> StreamHandshakeSocket::send_text(std::string text) {
  WsMessage message = WsMessage::text_message(std::move(text));
  auto r = co_await stream_.send(std::move(message), clock_, write_timeout_);
  co_return r.has_value();
}

}  // namespace tolvenmark::mixnet::gateway_client
