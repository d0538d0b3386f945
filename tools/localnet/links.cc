/*
 * Carries packets between nodes over TCP, with all socket work on one thread that the constructor
 * starts. Callers of listen and send only post work to that thread, so the acceptors and the map
 * of outgoing connections need no lock. On the receiving side accept starts one serve coroutine
 * per connection, which cuts the stream into frames for the handler. On the sending side each
 * endpoint has a queue and at most one drain coroutine, which connects if needed and writes the
 * frames in order.
 */
#include "localnet/links.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace tolvenmark::localnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);

std::optional<tcp::endpoint> endpoint_of(const mixnet::sphinx::NodeAddressBytes& a) {
  const auto& b = a.bytes;
  const std::uint16_t port = static_cast<std::uint16_t>((b[1] << 8) | b[2]);
  if (b[0] == 4)
    return tcp::endpoint(asio::ip::address_v4({b[3], b[4], b[5], b[6]}), port);
  if (b[0] == 6) {
    asio::ip::address_v6::bytes_type octets;
    std::copy_n(b.begin() + 3, 16, octets.begin());
    return tcp::endpoint(asio::ip::address_v6(octets), port);
  }
  return std::nullopt;
}

}  // namespace

struct TcpLinks::State : std::enable_shared_from_this<TcpLinks::State> {
  struct Outgoing {
    explicit Outgoing(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::deque<common::Bytes> queue;
    bool writing = false;
  };

  // Declared before the acceptors and sockets so that it is destroyed after them, as they refer to
  // it.
  asio::io_context io;
  // Keeps run() from returning while no socket work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Complaint complaint;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::map<std::string, std::shared_ptr<Outgoing>> outgoing;  // by endpoint text
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Handler> handler) {
    for (;;) {
      std::array<std::uint8_t, 4> head{};
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head),
                                               asio::as_tuple(asio::use_awaitable));
      // A close before a whole length has come ends the connection without a complaint.
      if (ec)
        co_return;
      const std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                                 (std::size_t{head[2]} << 8) | head[3];
      // Checked before the buffer is allocated. Returning destroys the socket, so nothing after a
      // refused length is read as a frame.
      if (length == 0 || length > kMaxLinkFrame) {
        complaint("link: refused a frame of " + std::to_string(length) + " bytes");
        co_return;
      }
      common::Bytes packet(length);
      auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(packet),
                                                 asio::as_tuple(asio::use_awaitable));
      if (rec) {
        complaint("link: connection closed inside a frame");
        co_return;
      }
      // Runs inline on the links' thread: no other link moves until the handler returns.
      if (*handler)
        (*handler)(std::move(packet));
    }
  }

  // The reference stays good because State owns the acceptor through a unique_ptr, so growth of
  // the vector does not move it.
  asio::awaitable<void> accept(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      asio::co_spawn(io, serve(std::move(socket), handler), asio::detached);
    }
  }

  // Holds its own share of `out`, which therefore outlives its erasure from the map.
  asio::awaitable<void> drain(std::string key, std::shared_ptr<Outgoing> out, tcp::endpoint to) {
    if (!out->socket.is_open()) {
      asio::steady_timer limit(io, kConnectLimit);
      // Closing the socket makes a pending connect finish with an error, which bounds the wait to
      // kConnectLimit.
      limit.async_wait([out](boost::system::error_code ec) {
        if (!ec)
          out->socket.close();
      });
      auto [ec] = co_await out->socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
      limit.cancel();
      if (ec) {
        complaint("link: no connection to " + key + " (" + ec.message() + "), dropped " +
                  std::to_string(out->queue.size()) + " packets");
        // The queued packets go with the entry; the next send to this endpoint makes a new one and
        // connects again.
        outgoing.erase(key);
        co_return;
      }
      out->socket.set_option(tcp::no_delay(true));
    }
    while (!out->queue.empty()) {
      // Moved into the coroutine's frame, because the buffers below only point at the bytes and
      // they must last until the write completes.
      common::Bytes packet = std::move(out->queue.front());
      out->queue.pop_front();
      const auto n = static_cast<std::uint32_t>(packet.size());
      const std::array<std::uint8_t, 4> head = {
          static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(packet)};
      auto [ec, written] =
          co_await asio::async_write(out->socket, buffers, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        complaint("link: lost the connection to " + key + " (" + ec.message() + ")");
        outgoing.erase(key);
        co_return;
      }
    }
    // Nothing suspends between the last empty check and this line, so a send cannot queue a packet
    // in between and find nobody to write it.
    out->writing = false;
  }
};

TcpLinks::TcpLinks(Complaint complaint) : state_(std::make_shared<State>()) {
  state_->complaint = std::move(complaint);
  state_->thread = std::thread([s = state_] { s->io.run(); });
}

TcpLinks::~TcpLinks() {
  stop();
}

// A second call finds the thread joined and returns. After the join no handler is running or will
// run. Since it joins, it must not be called from the links' thread.
void TcpLinks::stop() {
  if (!state_->thread.joinable())
    return;
  state_->work.reset();
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TcpLinks::listen(const std::function<Handler(std::uint16_t port)>& make) {
  auto acceptor = std::make_unique<tcp::acceptor>(state_->io);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(ep.protocol());
  acceptor->bind(ep);
  // Listening starts before `make` runs; connections made meanwhile wait in the system's backlog
  // until the accept loop takes them.
  acceptor->listen();
  const auto port = acceptor->local_endpoint().port();
  // Built before the accept loop starts, so the links' thread never sees it
  // change.
  auto handler = std::make_shared<const Handler>(make(port));
  auto* raw = acceptor.get();
  // A weak hold, as in send: links stopped before this ran must not keep
  // their own state alive from inside its queue.
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_), acceptor = std::move(acceptor), raw,
                          handler]() mutable {
    const auto s = weak.lock();
    if (!s)
      return;
    s->acceptors.push_back(std::move(acceptor));
    asio::co_spawn(s->io, s->accept(*raw, handler), asio::detached);
  });
  return port;
}

void TcpLinks::send(const mixnet::sphinx::NodeAddressBytes& to, common::Bytes packet) {
  auto endpoint = endpoint_of(to);
  if (!endpoint) {
    // This complaint comes on the caller's thread, others on the links' thread, so the callback
    // must bear both.
    state_->complaint("link: a packet for an address of unknown form");
    return;
  }
  // A weak hold: a packet still queued when the links stop must not keep
  // their state (and so itself) alive.
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_), to = *endpoint,
                          packet = std::move(packet)]() mutable {
    const auto s = weak.lock();
    if (!s)
      return;
    const std::string key = to.address().to_string() + ":" + std::to_string(to.port());
    auto& out = s->outgoing[key];
    if (!out)
      out = std::make_shared<State::Outgoing>(s->io);
    out->queue.push_back(std::move(packet));
    // One drain per endpoint: two at once would mix their frames on the same socket. A running
    // drain picks up the packet just queued.
    if (!out->writing) {
      out->writing = true;
      asio::co_spawn(s->io, s->drain(key, out, to), asio::detached);
    }
  });
}

}  // namespace tolvenmark::localnet
