// What the WebSocket layer's files share: the link record with its read
// buffer, and the entry points the Beast files provide. Asio sockets appear
// here, Beast does not.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <mutex>

#include "mixnet/gateway_client/websocket.h"

namespace tolvenmark::mixnet::gateway_client::internal {

using tcp = asio::ip::tcp;

// Reads run ahead of the consumer up to this many results.
inline constexpr std::size_t kReadAhead = 64;

// The Beast stream and the buffer its reads fill. Shared by the handles and by
// the operations in flight.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}
  virtual ~Core() = default;

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  int fd() const { return fd_; }
  bool is_tls() const { return tls_; }

  // Tears the TCP connection down; operations in flight end with an error.
  virtual void close_now() = 0;
  // Sends a close frame (once); reads go on until the peer's close arrives.
  virtual void close_gracefully() = 0;
  // One message written and flushed; runs on the strand.
  virtual asio::awaitable<std::expected<void, WsError>> write_one(WsMessage message) = 0;

  // Reader side, any thread.
  std::optional<std::vector<WsRead>> take(std::size_t max, const runtime::WakerPtr* w);
  std::size_t buffered() const;
  // Reads run from the upgrade on, so nothing waits in the kernel unseen.
  void start_reading();

 protected:
  // Reads one result into the buffer; runs on the strand. Returns false when
  // the stream has ended.
  virtual asio::awaitable<bool> read_one() = 0;
  void push(WsRead r);
  void push_end();

  int fd_ = -1;
  bool tls_ = false;

 private:
  void kick_locked();
  static asio::awaitable<void> read_loop(std::shared_ptr<Core> self);

  asio::strand<asio::any_io_executor> strand_;
  mutable std::mutex mutex_;
  std::deque<WsRead> buffer_;
  bool reading_ = false;
  bool ended_ = false;  // the end marker is the buffer's last item
  runtime::WakerPtr waker_;
};

// What every handle points at: dropping the last one closes the connection.
struct Link {
  explicit Link(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~Link() {
    if (core)
      core->close_now();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  std::shared_ptr<Core> core;
};

struct UpgradeTarget {
  bool tls = false;
  std::string host;         // for SNI and the certificate check; IPv6 without brackets
  bool host_is_ip = false;  // certificate checked against an IP address, no SNI
  std::string host_header;  // host[:port] as the URL wrote it
  std::string target;       // path and query
};

struct TlsTrust {
  // PEM text of an extra authority file, already read.
  std::optional<std::string> extra_pem;
};

struct Upgraded {
  WsStream stream;
  UpgradeResponse response;
};

// TLS (for wss) and the opening handshake over a connected socket, both under
// `limit`; a time-out closes the socket.
asio::awaitable<std::expected<Upgraded, WsError>> open_plain(tcp::socket socket,
                                                             UpgradeTarget target,
                                                             runtime::Clock& clock,
                                                             runtime::Duration limit);
asio::awaitable<std::expected<Upgraded, WsError>> open_tls(tcp::socket socket,
                                                           UpgradeTarget target,
                                                           TlsTrust trust,
                                                           runtime::Clock& clock,
                                                           runtime::Duration limit);

// The authorities compiled in from the build machine's bundle.
std::string_view built_in_trust_anchors();

}  // namespace tolvenmark::mixnet::gateway_client::internal
