// The double's sockets: a plain WebSocket acceptor, and a TLS front that
// terminates wss and hands the bytes to the plain acceptor over loopback, so
// only one Beast stream type is compiled.
#include "support/gateway/gateway.h"
#include "support/gateway/tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>


#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.h"

namespace tolvenmark::test::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The detour through unsigned char matters: std::tolower is undefined for a negative char, which a
// byte of 0x80 or above can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bounds the blocking waits in latest_session and wait_for, so a test whose event never comes
// fails instead of hanging.
constexpr auto kRealWait = std::chrono::seconds(10);

}  // namespace

// Only the asked name is lowered here, since serve_ws stored the header names in lower case
// already. A header sent twice yields its first entry.
std::optional<std::string> UpgradeRecord::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == lower(name))
      return v;
  return std::nullopt;
}

// One instruction for a session's socket. Resets and read stops never enter the queue, because
// enqueue acts on them directly; the payload matters for text and binary only.
struct Outgoing {
  enum class Kind { kText, kBinary, kPing, kClose, kReset, kStopReading } kind;
  std::string payload;
};

// The socket side of a Session, kept alive together by the handles, the queued tasks and the two
// loops. The stream, the queue and the plain flags belong to the io thread; other threads go
// through enqueue, or read the atomic `gone` and the fields fixed at construction.
struct Session::State : std::enable_shared_from_this<Session::State> {
  State(asio::io_context& io, tcp::socket s, std::size_t i) : io(io), ws(std::move(s)), index(i) {
    error_code ec;
    // Asked with an error code because the peer may have left already; the port is then 0 and
    // nothing throws.
    remote_port = ws.next_layer().remote_endpoint(ec).port();
  }
  asio::io_context& io;
  websocket::stream<tcp::socket> ws;
  std::size_t index;
  std::uint16_t remote_port = 0;
  // Beast allows one outstanding async_write per stream, so frames wait here until write_loop gets
  // to them.
  std::deque<Outgoing> queue;
  bool writing = false;
  std::atomic<bool> gone = false;
  bool reading_stopped = false;

  // Callable from any thread: the work is posted to the io thread, and the captured pointer keeps
  // this State alive until it has run.
  void enqueue(Outgoing o) {
    asio::post(io, [self = shared_from_this(), o = std::move(o)]() mutable {
      if (self->gone)
        return;
      if (o.kind == Outgoing::Kind::kStopReading) {
        self->reading_stopped = true;
        return;
      }
      // A reset overtakes the queue: frames still waiting behind an unfinished write are never
      // sent.
      if (o.kind == Outgoing::Kind::kReset) {
        self->hard_reset();
        return;
      }
      self->queue.push_back(std::move(o));
      // Starts a writer only when none runs; a running one finds the new entry when it next checks
      // the queue.
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->io, write_loop(self), asio::detached);
      }
    });
  }

  // Linger with a zero timeout makes close send a RST and discard unsent data, where a plain close
  // would send a FIN. It touches the socket directly, so it has to run on the io thread.
  void hard_reset() {
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws);
    sock.set_option(asio::socket_base::linger(true, 0), ignored);
    sock.close(ignored);
    gone = true;
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<State> self) {
    while (!self->queue.empty() && !self->gone) {
      // Moved into the coroutine's frame, because async_write only refers to the payload and the
      // bytes must outlive the suspended write.
      Outgoing o = std::move(self->queue.front());
      self->queue.pop_front();
      error_code ec;
      switch (o.kind) {
        case Outgoing::Kind::kText:
          // The text or binary mode sticks to the stream, so each kind sets its own before
          // writing.
          self->ws.text(true);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(
              asio::buffer(o.payload), asio::as_tuple(asio::use_awaitable));
          break;
        case Outgoing::Kind::kBinary:
          self->ws.binary(true);
          std::tie(ec, std::ignore) = co_await self->ws.async_write(
              asio::buffer(o.payload), asio::as_tuple(asio::use_awaitable));
          break;
        case Outgoing::Kind::kPing:
          std::tie(ec) =
              co_await self->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
          break;
        case Outgoing::Kind::kClose:
          std::tie(ec) = co_await self->ws.async_close(websocket::close_code::normal,
                                                       asio::as_tuple(asio::use_awaitable));
          break;
        default:
          break;
      }
      if (ec)
        break;
    }
    // Nothing suspends between the last look at the queue and this line, so on the single io
    // thread no entry can slip in and be left without a writer.
    self->writing = false;
  }
};

void Session::send_text(std::string text) {
  state_->enqueue({Outgoing::Kind::kText, std::move(text)});
}
void Session::send_binary(Bytes data) {
  state_->enqueue({Outgoing::Kind::kBinary, std::string(data.begin(), data.end())});
}
void Session::send_ping() {
  state_->enqueue({Outgoing::Kind::kPing, {}});
}
void Session::close() {
  state_->enqueue({Outgoing::Kind::kClose, {}});
}
void Session::reset() {
  state_->enqueue({Outgoing::Kind::kReset, {}});
}
void Session::stop_reading() {
  state_->enqueue({Outgoing::Kind::kStopReading, {}});
}
std::size_t Session::index() const {
  return state_->index;
}
std::uint16_t Session::remote_port() const {
  return state_->remote_port;
}
bool Session::alive() const {
  return !state_->gone;
}

// What only the TLS front can see of a client. serve_ws picks it up by the port of the front's
// inner connection, to describe the client rather than that hop.
struct FrontInfo {
  std::string sni;
  std::string local_address;
};

// Everything behind the double, run by one thread. The acceptors, the TLS context and the ports
// are set before that thread starts and only read afterwards; the faults, the handler and the
// records are shared with the test's threads under `mutex`.
struct GatewayDouble::State : std::enable_shared_from_this<GatewayDouble::State> {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> ws_acceptors;
  std::vector<std::unique_ptr<tcp::acceptor>> wss_acceptors;
  std::vector<std::string> addresses;
  std::uint16_t ws_port = 0;
  std::uint16_t wss_port = 0;
  std::optional<int> receive_buffer;

  mutable std::mutex mutex;
  // One condition serves all waiters, so each change to the records notifies everyone and each
  // waiter rechecks its own predicate.
  mutable std::condition_variable changed;
  Fault fault = Fault::kNone;
  Handler handler;
  std::size_t accepted = 0;
  std::vector<UpgradeRecord> upgrades;
  std::vector<Frame> received;
  std::vector<std::shared_ptr<Session::State>> sessions;
  // Taken before the WebSocket handshake finishes, so a failed handshake leaves a gap: an index is
  // not a position in `sessions`.
  std::size_t next_index = 0;
  std::map<std::uint16_t, FrontInfo> fronts;  // local port of a TLS front's hop
  std::thread thread;

  // Looks at the standing fault only and spends nothing; the counted ones are used up in
  // connection_fault.
  Fault current_fault() {
    std::lock_guard lock(mutex);
    return fault;
  }
  // Once per connection: spends one of the counted faults first.
  Fault connection_fault() {
    std::lock_guard lock(mutex);
    // With a count of 2, two connections bring it to 1 and then 0, and the third falls through to
    // the standing fault. A wss client spends its one when its hop reaches serve_ws.
    if (counted_faults > 0) {
      --counted_faults;
      return counted_fault;
    }
    return fault;
  }
  std::size_t counted_faults = 0;
  Fault counted_fault = Fault::kNone;

  // The caller's frame stays suspended with its socket open, so the client sees neither data nor a
  // close for the hour the timer runs.
  asio::awaitable<void> park_forever() {
    asio::steady_timer timer(io, std::chrono::hours(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Takes one plain connection from accept to its read loop. It serves direct ws clients and the
  // hops of the TLS front alike, and `front` tells them apart.
  asio::awaitable<void> serve_ws(tcp::socket socket, std::string local) {
    std::optional<FrontInfo> front;
    {
      error_code ec;
      auto remote = socket.remote_endpoint(ec);
      std::lock_guard lock(mutex);
      // A hop comes from a registered port and from the very address it connects to. register_hop
      // must have run by now, or the hop would count as a second client. The entry is erased
      // because the kernel may hand the same port to a later connection.
      if (!ec)
        if (auto it = fronts.find(remote.port());
            it != fronts.end() && remote.address() == socket.local_endpoint(ec).address()) {
          front = it->second;
          fronts.erase(it);
        }
      // A hop's client was already counted by the front's on_accept.
      if (!front)
        ++accepted;
      changed.notify_all();
    }
    // Drawn once and kept for all later stages, since every call may spend a counted fault.
    const Fault f = connection_fault();
    if (!front && f == Fault::kSilentAfterAccept) {
      co_await park_forever();
      co_return;
    }
    {
      // Frames leave as written: with Nagle's algorithm a second frame to a
      // peer that sends nothing back waits out its delayed acknowledgement
      // (40 ms on Linux).
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    if (receive_buffer) {
      error_code ignored;
      socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer), ignored);
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    auto [rec, rn] =
        co_await beast::http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    // A client that leaves before its request is complete shows up in accepted() but not in
    // upgrades().
    if (rec)
      co_return;
    UpgradeRecord record;
    record.target = std::string(req.target());
    record.tls = front.has_value();
    record.local_address = front ? front->local_address : local;
    if (front)
      record.sni = front->sni;
    for (const auto& field : req)
      record.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    {
      // Recorded before the answer is chosen, so refused upgrades and plain HTTP requests are
      // visible to the test too.
      std::lock_guard lock(mutex);
      upgrades.push_back(record);
      changed.notify_all();
    }
    if (f == Fault::kRefuseUpgrade || !websocket::is_upgrade(req)) {
      // Beast writes HTTP/1.1 as 11. prepare_payload then sets the length header from the body, so
      // it has to follow the body.
      beast::http::response<beast::http::string_body> res{beast::http::status::forbidden, 11};
      res.body() = "not a gateway";
      res.prepare_payload();
      co_await beast::http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    std::shared_ptr<Session::State> session;
    {
      std::lock_guard lock(mutex);
      session = std::make_shared<Session::State>(io, std::move(socket), next_index++);
    }
    auto [aec] = co_await session->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec)
      co_return;
    {
      // Listed only after the handshake succeeded, so latest_session never returns a socket that
      // is still being upgraded.
      std::lock_guard lock(mutex);
      sessions.push_back(session);
      changed.notify_all();
    }
    switch (f) {
      case Fault::kCloseAfterUpgrade:
        // Queued like any close, while read_loop below goes on to receive the client's half of the
        // closing handshake.
        Session(session).close();
        break;
      case Fault::kResetAfterUpgrade:
        session->hard_reset();
        co_return;
      case Fault::kStopReading:
        // Set before the first read, so not even one frame is taken in. A later stop_reading can
        // still let through the frame whose read is already pending.
        session->reading_stopped = true;
        break;
      default:
        break;
    }
    co_await read_loop(session);
  }

  // Reads until the socket fails or closes. Beast handles pings and close frames inside its reads,
  // so a session that stopped reading does not answer those either.
  asio::awaitable<void> read_loop(std::shared_ptr<Session::State> session) {
    for (;;) {
      // Polls, since nothing clears reading_stopped again: the only way out of this wait is
      // `gone`.
      while (session->reading_stopped && !session->gone) {
        asio::steady_timer timer(io, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (session->gone)
        co_return;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await session->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        session->gone = true;
        co_return;
      }
      Frame frame{session->ws.got_text(), beast::buffers_to_string(buffer.data())};
      Handler h;
      {
        std::lock_guard lock(mutex);
        received.push_back(frame);
        // Copied under the lock but called outside it, so a handler may itself use the double's
        // locking methods, and set_handler may replace it meanwhile.
        h = handler;
        changed.notify_all();
      }
      if (h) {
        Session s(session);
        // Runs on the io thread: a handler that blocks stalls every session, and what it sends
        // leaves only after it has returned.
        h(s, frame);
        // Waiters may be watching what the handler recorded.
        std::lock_guard lock(mutex);
        changed.notify_all();
      }
    }
  }

  // Gives the TLS front its view of this State as callbacks. A bare `this` is enough, because
  // these coroutines run on io, which is a member of the same State.
  asio::awaitable<void> serve_wss(tcp::socket socket, std::string local) {
    FrontHooks hooks;
    hooks.on_accept = [this] {
      std::lock_guard lock(mutex);
      ++accepted;
      changed.notify_all();
    };
    hooks.fault = [this] { return current_fault(); };
    hooks.register_hop = [this, local](std::uint16_t port, std::string sni) {
      std::lock_guard lock(mutex);
      fronts[port] = FrontInfo{std::move(sni), local};
    };
    // All hops go to the first plain acceptor, whichever address the client reached, which is why
    // the real one travels in FrontInfo.
    hooks.inner = ws_acceptors.front()->local_endpoint();
    co_await serve_tls_front(std::move(socket), *tls, std::move(hooks));
  }

  // Spawns a coroutine per connection, so a parked or slow client does not hold up the next
  // accept. The reference stays good because the acceptors live on the heap.
  asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string local, bool secure) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      if (secure)
        asio::co_spawn(io, serve_wss(std::move(socket), local), asio::detached);
      else
        asio::co_spawn(io, serve_ws(std::move(socket), local), asio::detached);
    }
  }

  std::uint16_t listen(std::vector<std::unique_ptr<tcp::acceptor>>& into,
                       const std::string& address,
                       std::uint16_t port) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint ep(asio::ip::make_address(address), port);
    acceptor->open(ep.protocol());
    // Has to precede bind; it lets a fixed port be taken again while old connections on it are
    // still in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    const auto got = acceptor->local_endpoint().port();
    into.push_back(std::move(acceptor));
    return got;
  }
};

// Binds everything first, then queues the accept loops, then starts the thread, so a failing bind
// throws before any thread exists.
GatewayDouble::GatewayDouble(GatewayOptions options) : state_(std::make_shared<State>()) {
  state_->addresses = options.addresses;
  state_->receive_buffer = options.receive_buffer;
  state_->ws_port = options.ws_port;
  state_->wss_port = options.wss_port;
  // The port found for the first address is reused for the rest: asked for 0, the first bind may
  // get 40000, and the second address is then bound to 40000 as well.
  for (const auto& a : options.addresses)
    state_->ws_port = state_->listen(state_->ws_acceptors, a, state_->ws_port);
  if (options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    state_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
    for (const auto& a : options.addresses)
      state_->wss_port = state_->listen(state_->wss_acceptors, a, state_->wss_port);
  }
  // The index pairs each acceptor with its address, as listen appended them in the order of
  // options.addresses.
  for (std::size_t i = 0; i < state_->ws_acceptors.size(); ++i)
    asio::co_spawn(state_->io, state_->accept(*state_->ws_acceptors[i], options.addresses[i], false),
                   asio::detached);
  for (std::size_t i = 0; i < state_->wss_acceptors.size(); ++i)
    asio::co_spawn(state_->io, state_->accept(*state_->wss_acceptors[i], options.addresses[i], true),
                   asio::detached);
  state_->thread = std::thread([s = state_] {
    // Frames are timed on arrival here: a late wake-up would shift them.
    runtime::request_short_slice();
    s->io.run();
  });
}

GatewayDouble::~GatewayDouble() {
  stop();
}

// Leaves suspended coroutines where they are; they go with the State. A second call finds nothing
// to join. A handler must not call this, since the thread would be joining itself.
void GatewayDouble::stop() {
  state_->io.stop();
  if (state_->thread.joinable())
    state_->thread.join();
}

std::uint16_t GatewayDouble::ws_port() const {
  return state_->ws_port;
}
std::uint16_t GatewayDouble::wss_port() const {
  return state_->wss_port;
}

std::string GatewayDouble::ws_url(const std::string& host, const std::string& path) const {
  return "ws://" + host + ":" + std::to_string(ws_port()) + path;
}
std::string GatewayDouble::wss_url(const std::string& host, const std::string& path) const {
  return "wss://" + host + ":" + std::to_string(wss_port()) + path;
}

void GatewayDouble::set_fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
}

void GatewayDouble::set_fault_for_next(Fault fault, std::size_t count) {
  std::lock_guard lock(state_->mutex);
  state_->counted_fault = fault;
  state_->counted_faults = count;
}

// Applies from the next frame on; a call that read_loop has already begun still uses the old
// handler.
void GatewayDouble::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::size_t GatewayDouble::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::vector<UpgradeRecord> GatewayDouble::upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::vector<Frame> GatewayDouble::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Returns at once if any session was ever accepted, even one that has since closed, because
// entries are not removed.
std::optional<Session> GatewayDouble::latest_session() const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, kRealWait, [&] { return !state_->sessions.empty(); }))
    return std::nullopt;
  return Session(state_->sessions.back());
}

// The predicate runs with the mutex held, so it must not call the double's locking methods.
bool GatewayDouble::wait_for(const std::function<bool(const std::vector<Frame>&)>& pred) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kRealWait, [&] { return pred(state_->received); });
}

// The kernel picks a free port and the listener closes on return. Nothing reserves the port after
// that.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

FullBacklog::FullBacklog(const std::string& address, std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  // Nobody ever accepts from this listener. With a backlog of 0 Linux still queues one finished
  // connection, which the fillers below take up.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0)
    throw std::runtime_error("backlog listener");
  // Needed when port 0 was asked for: it puts the real port into addr, which the connects below
  // use.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the queue; once it is full the kernel drops further SYNs.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang here; its
    // result is ignored for the same reason.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  // Gives the handshakes time to occupy the queue before a test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullBacklog::~FullBacklog() {
  for (int fd : fillers_)
    ::close(fd);
  ::close(listener_);
}

}  // namespace tolvenmark::test::gateway
