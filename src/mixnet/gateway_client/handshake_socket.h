// The registration handshake over a whole WebSocket stream: frames from the
// stream's buffered reader, texts written under the write limit.
#pragma once

#include "mixnet/gateway_client/websocket.h"
#include "mixnet/gateway_requests/registration/handshake.h"

namespace tolvenmark::mixnet::gateway_client {

class StreamHandshakeSocket final : public gateway_requests::registration::HandshakeSocket {
 public:
  StreamHandshakeSocket(WsStream& stream, runtime::Clock& clock, runtime::Duration write_timeout)
      : stream_(stream), clock_(clock), write_timeout_(write_timeout) {}

  std::optional<gateway_requests::registration::HandshakeFrame> poll_frame(
      const runtime::WakerPtr& w) override;
  asio::awaitable<bool> send_text(std::string text) override;

 private:
  WsStream& stream_;
  runtime::Clock& clock_;
  runtime::Duration write_timeout_;
};

}  // namespace tolvenmark::mixnet::gateway_client
