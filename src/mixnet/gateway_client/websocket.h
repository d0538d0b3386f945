// The gateway link's WebSocket layer behind a plain interface: connecting
// (name resolution, TCP per address, TLS, the RFC 6455 upgrade), one buffered
// reader per socket, bounded writes, and the split into read and write sides.
// Nothing outside websocket*.cc sees Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "runtime/clock.h"
#include "runtime/waker.h"

namespace tolvenmark::mixnet::gateway_client {

namespace asio = boost::asio;

// An error of the WebSocket layer, kept with the code it came from.
struct WsError {
  enum class Kind {
    kConnectionClosed,  // the closing handshake completed
    kAlreadyClosed,     // used after it had been closed
    kIo,                // an operating-system error; `code` holds it
    kTls,
    kProtocol,          // framing, or a peer that left without the closing handshake
    kHttp,              // the upgrade was refused
    kUrl,
    kTimeout,
  };
  Kind kind = Kind::kIo;
  boost::system::error_code code;
  std::string detail;

  // Sorts an Asio, OpenSSL or Beast error code into its kind.
  static WsError from_code(const boost::system::error_code& ec);
  static WsError of(Kind kind, std::string detail);
  static WsError timed_out(std::string what);

  std::string message() const;
  // A normal or repeated close, or a reset, abort or broken pipe.
  bool is_closed_connection() const;
};

enum class WsMessageKind { kText, kBinary, kPing, kPong, kClose };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::kText;
  std::string text;    // kText
  common::Bytes data;  // kBinary; the payload of control frames

  static WsMessage text_message(std::string text) {
    return WsMessage{WsMessageKind::kText, std::move(text), {}};
  }
  static WsMessage binary_message(common::Bytes data) {
    return WsMessage{WsMessageKind::kBinary, {}, std::move(data)};
  }
};

// One read: a message or an error; none is the end of the stream.
using WsRead = std::optional<std::expected<WsMessage, WsError>>;

// The gateway's answer to the upgrade request.
struct UpgradeResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

namespace internal {
struct Link;
}

// The read side: the buffered reader of one socket. Results come in arrival
// order; a wait that is abandoned loses nothing, since reads complete into the
// buffer.
class WsReader {
 public:
  WsReader() = default;
  explicit WsReader(std::shared_ptr<internal::Link> link) : link_(std::move(link)) {}

  // Up to `max` results: waits for the first, then takes what is buffered.
  // The end of the stream comes after everything read before it.
  class BatchEvent {
   public:
    using Output = std::vector<WsRead>;
    BatchEvent(internal::Link* link, std::size_t max) : link_(link), max_(max) {}
    std::optional<Output> poll(const runtime::WakerPtr& w);

   private:
    internal::Link* link_;
    std::size_t max_;
  };
  class NextEvent {
   public:
    using Output = WsRead;
    explicit NextEvent(internal::Link* link) : link_(link) {}
    std::optional<Output> poll(const runtime::WakerPtr& w);

   private:
    internal::Link* link_;
  };

  // The events borrow the reader, which must outlive them.
  BatchEvent batch_event(std::size_t max) { return BatchEvent(link_.get(), max); }
  NextEvent next_event() { return NextEvent(link_.get()); }
  // The next result if one is buffered, without waiting.
  std::optional<WsRead> try_next();
  std::size_t buffered() const;

  bool valid() const { return link_ != nullptr; }
  const std::shared_ptr<internal::Link>& link() const { return link_; }

 private:
  std::shared_ptr<internal::Link> link_;
};

// The write side. Writes are bounded: one that does not finish within the
// limit closes the connection, since part of a frame may be on the wire.
class WsWriter {
 public:
  WsWriter() = default;
  explicit WsWriter(std::shared_ptr<internal::Link> link) : link_(std::move(link)) {}

  asio::awaitable<std::expected<void, WsError>> send(WsMessage message,
                                                     runtime::Clock& clock,
                                                     runtime::Duration limit);
  // Several messages, one after another, under one limit each.
  asio::awaitable<std::expected<void, WsError>> send_all(std::vector<WsMessage> messages,
                                                         runtime::Clock& clock,
                                                         runtime::Duration limit);
  // Starts the closing handshake; does not wait for it.
  void close();

  bool valid() const { return link_ != nullptr; }
  const std::shared_ptr<internal::Link>& link() const { return link_; }

 private:
  std::shared_ptr<internal::Link> link_;
};

// A whole WebSocket stream over TCP, with or without TLS. Dropping the last
// holder of a link (stream, reader or writer) closes the TCP connection.
class WsStream {
 public:
  WsStream() = default;
  explicit WsStream(std::shared_ptr<internal::Link> link) : link_(std::move(link)) {}

  int fd() const;
  bool is_tls() const;

  // Both share the stream's link; events made from the reader borrow it.
  WsReader reader() const { return WsReader(link_); }
  WsWriter writer() const { return WsWriter(link_); }

  // The two sides; reunite only takes sides of the same stream.
  std::pair<WsReader, WsWriter> split() &&;
  static std::optional<WsStream> reunite(WsReader reader, WsWriter writer);

  // A coroutine of its own, so the writer it sends through lives as long as
  // the send (the writer's send runs after it was started).
  asio::awaitable<std::expected<void, WsError>> send(WsMessage message,
                                                     runtime::Clock& clock,
                                                     runtime::Duration limit) {
    WsWriter w = writer();
    co_return co_await w.send(std::move(message), clock, limit);
  }
  void close() { writer().close(); }

  bool valid() const { return link_ != nullptr; }

 private:
  std::shared_ptr<internal::Link> link_;
};

}  // namespace tolvenmark::mixnet::gateway_client
