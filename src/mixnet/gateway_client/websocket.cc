// The buffered reader, bounded writes and the split of the WebSocket layer;
// the Beast parts live in websocket_plain.cc and websocket_tls.cc.
#include "mixnet/gateway_client/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/core.h>

#include <cerrno>

#include "mixnet/gateway_client/websocket_internal.h"
#include "runtime/channel.h"
#include "runtime/race.h"

namespace tolvenmark::mixnet::gateway_client {

using internal::Core;

// --- errors -------------------------------------------------------------------

WsError WsError::of(Kind kind, std::string detail) {
  WsError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// The code is set as well, but message() prints only the detail: "write to the gateway" becomes
// "write to the gateway timed out". is_closed_connection() stays false for this kind.
WsError WsError::timed_out(std::string what) {
  WsError e = of(Kind::kTimeout, std::move(what));
  e.code = boost::system::errc::make_error_code(boost::system::errc::timed_out);
  return e;
}

std::string WsError::message() const {
  switch (kind) {
    case Kind::kConnectionClosed:
      return "Connection closed normally";
    case Kind::kAlreadyClosed:
      return "Trying to work with closed connection";
    case Kind::kIo:
      // A detail, where one was set, wins over the code's own text, here and in the TLS and
      // protocol cases.
      return fmt::format("IO error: {}", detail.empty() ? code.message() : detail);
    case Kind::kTls:
      return fmt::format("TLS error: {}", detail.empty() ? code.message() : detail);
    case Kind::kProtocol:
      return fmt::format("WebSocket protocol error: {}", detail.empty() ? code.message() : detail);
    case Kind::kHttp:
      return fmt::format("HTTP error: {}", detail);
    case Kind::kUrl:
      return fmt::format("URL error: {}", detail);
    case Kind::kTimeout:
      return fmt::format("{} timed out", detail);
  }
  return detail;
}

// An EOF without the closing handshake gives false, because from_code sorts it as kProtocol rather
// than kIo.
bool WsError::is_closed_connection() const {
  if (kind == Kind::kConnectionClosed || kind == Kind::kAlreadyClosed)
    return true;
  if (kind != Kind::kIo)
    return false;
  // Whether the number came from the OS or from a library that names the kind.
  const auto cond = code.default_error_condition();
  // Only the generic category uses errno numbers; in another category an equal value would mean
  // something else.
  if (cond.category() != boost::system::generic_category())
    return false;
  const int v = cond.value();
  return v == ECONNRESET || v == ECONNABORTED || v == EPIPE;
}

// --- the read buffer ------------------------------------------------------------

namespace internal {

// An empty return means nothing is buffered yet, while a vector holding one empty WsRead means the
// stream has ended. With two messages and the end marker buffered, take(8) returns the two
// messages and the next call just the marker.
std::optional<std::vector<WsRead>> Core::take(std::size_t max, const runtime::WakerPtr* w) {
  std::vector<WsRead> out;
  std::lock_guard lock(mutex_);
  while (!buffer_.empty() && out.size() < max) {
    if (!buffer_.front().has_value()) {  // the end stays for every later read
      if (out.empty())
        out.push_back(std::nullopt);
      break;
    }
    out.push_back(std::move(buffer_.front()));
    buffer_.pop_front();
  }
  if (!out.empty()) {
    // Room was made, so a read loop that stopped at kReadAhead can start again.
    kick_locked();
    return out;
  }
  // Stored under the same lock that found the buffer empty, so a push cannot slip in between and
  // leave the reader asleep. There is one slot: a later wait replaces the earlier waker.
  if (w)
    waker_ = *w;
  kick_locked();
  return std::nullopt;
}

std::size_t Core::buffered() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

void Core::start_reading() {
  std::lock_guard lock(mutex_);
  kick_locked();
}

// The control callback also calls this during a read, so one read can add several results.
// Anything arriving after the end marker is dropped, which keeps the marker last.
void Core::push(WsRead r) {
  runtime::WakerPtr w;
  {
    std::lock_guard lock(mutex_);
    if (ended_)
      return;
    buffer_.push_back(std::move(r));
    // Taken out of the slot so it fires once, and woken after the lock is released: a wake that
    // polled at once would block on this mutex in take().
    w = std::move(waker_);
  }
  if (w)
    w->wake();
}

void Core::push_end() {
  runtime::WakerPtr w;
  {
    std::lock_guard lock(mutex_);
    if (ended_)
      return;
    ended_ = true;
    buffer_.push_back(std::nullopt);
    w = std::move(waker_);
  }
  if (w)
    w->wake();
}

void Core::kick_locked() {
  if (reading_ || ended_ || buffer_.size() >= kReadAhead)
    return;
  // Set before the loop exists, so another call in the meantime does not start a second one: a
  // Beast stream allows one outstanding read.
  reading_ = true;
  // Posted: the loop takes this lock, and a spawn may run inline.
  asio::post(strand_, [self = shared_from_this()] {
    asio::co_spawn(self->strand_, read_loop(self), asio::detached);
  });
}

asio::awaitable<void> Core::read_loop(std::shared_ptr<Core> self) {
  for (;;) {
    {
      std::lock_guard lock(self->mutex_);
      // The limit is tested between reads: with 63 buffered, a read that delivers a ping and then
      // a text leaves 65, and the loop stops there. Clearing reading_ under the same lock lets the
      // next take() see that a new loop is needed.
      if (self->ended_ || self->buffer_.size() >= kReadAhead) {
        self->reading_ = false;
        co_return;
      }
    }
    if (!co_await self->read_one()) {
      std::lock_guard lock(self->mutex_);
      self->reading_ = false;
      co_return;
    }
  }
}

}  // namespace internal

std::optional<WsReader::BatchEvent::Output> WsReader::BatchEvent::poll(
    const runtime::WakerPtr& w) {
  return link_->core->take(max_, &w);
}

// An empty outer optional means keep waiting; a filled one holding an empty WsRead is the end of
// the stream.
std::optional<WsRead> WsReader::NextEvent::poll(const runtime::WakerPtr& w) {
  auto r = link_->core->take(1, &w);
  if (!r)
    return std::nullopt;
  return std::move(r->front());
}

std::optional<WsRead> WsReader::try_next() {
  auto r = link_->core->take(1, nullptr);
  if (!r)
    return std::nullopt;
  return std::move(r->front());
}

std::size_t WsReader::buffered() const {
  return link_->core->buffered();
}

// --- writes -----------------------------------------------------------------------

namespace {

using WriteResult = std::expected<void, WsError>;

// Owns the core and the message until the write ends, since async_write only borrows the message's
// bytes.
asio::awaitable<void> write_on_strand(std::shared_ptr<Core> core,
                                      WsMessage message,
                                      runtime::OneshotSender<WriteResult> done) {
  auto r = co_await core->write_one(std::move(message));
  (void)std::move(done).send(std::move(r));
}

}  // namespace

asio::awaitable<std::expected<void, WsError>> WsWriter::send(WsMessage message,
                                                             runtime::Clock& clock,
                                                             runtime::Duration limit) {
  // The writer must live until the coroutine first runs; from here on only the core is used. Sends
  // are not queued, so a caller awaits one before starting the next.
  auto core = link_->core;
  auto [tx, rx] = runtime::oneshot<WriteResult>();
  asio::co_spawn(core->strand(), write_on_strand(core, std::move(message), std::move(tx)),
                 asio::detached);
  auto r = co_await runtime::timeout(clock, limit, rx.recv());
  // An empty outer optional is a time-out, an empty inner one means the sender was dropped without
  // a result, and the value inside both is the write's own outcome.
  if (r) {
    if (!*r)
      co_return std::unexpected(WsError::of(WsError::Kind::kAlreadyClosed, "write abandoned"));
    co_return std::move(**r);
  }
  // Part of a frame may be on the wire: the stream cannot be used any more.
  core->close_now();
  (void)co_await rx.recv();
  // The second recv has waited for the write to end, and its result is dropped: a write that
  // succeeds just after the limit is still reported as timed out.
  co_return std::unexpected(WsError::timed_out("write to the gateway"));
}

asio::awaitable<std::expected<void, WsError>> WsWriter::send_all(std::vector<WsMessage> messages,
                                                                 runtime::Clock& clock,
                                                                 runtime::Duration limit) {
  // Stops at the first failure: earlier messages have been written, later ones are discarded.
  for (auto& m : messages) {
    auto r = co_await send(std::move(m), clock, limit);
    if (!r)
      co_return r;
  }
  co_return std::expected<void, WsError>{};
}

void WsWriter::close() {
  link_->core->close_gracefully();
}

// --- the whole stream ---------------------------------------------------------------

int WsStream::fd() const {
  return link_ ? link_->core->fd() : -1;
}

bool WsStream::is_tls() const {
  return link_ && link_->core->is_tls();
}

std::pair<WsReader, WsWriter> WsStream::split() && {
  auto link = std::move(link_);
  return {WsReader(link), WsWriter(link)};
}

std::optional<WsStream> WsStream::reunite(WsReader reader, WsWriter writer) {
  // Two empty handles would compare equal, hence the valid() test. Both were taken by value, so a
  // refusal also releases them, closing a connection whose last handle was passed in.
  if (!reader.valid() || reader.link() != writer.link())
    return std::nullopt;
  return WsStream(reader.link());
}

}  // namespace tolvenmark::mixnet::gateway_client
