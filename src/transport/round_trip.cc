// One request and its reply: "app" stamped, sent through the client in the
// slot, and the reply matched by "id" before the deadline or a cancel.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

#include "runtime/channel.h"
#include "runtime/post_gate.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "transport/transport.h"
#include "transport/wait_batch.h"

namespace tolvenmark::transport {
namespace {

namespace asio = boost::asio;
using Batch = std::optional<std::vector<ReconstructedMessage>>;

// Guards `g_app_ver`, which is read for each stamped request and may be set from another thread.
std::mutex g_app_ver_mutex;
std::optional<std::string> g_app_ver;

// Shared by `race` and the spawned operation, so it lives until both are done with it. The
// operation and its cancellation run on `strand`; `value` and `error` are written there and read
// by `race` only after the done message has arrived.
template <typename T>
struct RaceState {
  explicit RaceState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::optional<T> value;
  std::exception_ptr error;
};

// Expects a non-null exception. It tells the expected end of an operation that `race` cancelled
// from a genuine failure.
bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Stores the result in the shared state instead of returning it, so `value` stays empty when the
// operation throws or is cancelled before it finishes.
template <typename T>
asio::awaitable<void> run_into(asio::awaitable<T> op, std::shared_ptr<RaceState<T>> state) {
  state->value.emplace(co_await std::move(op));
}

template <typename T>
struct Raced {
  WaitOutcome::Kind kind;
  // What the operation gave: always with kBatch, and with the other kinds
  // when it finished before it could be cancelled.
  std::optional<T> value;
};

// Runs `op` against the cancel notifier (registered by the caller before
// `op` was made) and the deadline; the three are looked at in a random order
// at every wake-up. An abandoned operation is cancelled and awaited.
template <typename T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op,
                               runtime::Notify::Notified cancelled,
                               runtime::Clock& clock,
                               runtime::Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  // `signal` is not thread-safe, so the operation and the later `emit` have to share one strand.
  auto state = std::make_shared<RaceState<T>>(asio::make_strand(ex));
  auto [done_tx, done_rx] = runtime::oneshot<std::monostate>();
  // Wakes from other threads pass the runtime's gate, as its own races' do.
  asio::co_spawn(
      runtime::detail::gate_posts(state->strand), run_into(std::move(op), state),
      asio::bind_cancellation_slot(state->signal.slot(),
                                   [state, tx = std::move(done_tx)](std::exception_ptr e) mutable {
                                     // The error is stored before the done message is sent, so the
                                     // receiver finds the outcome complete.
                                     state->error = e;
                                     (void)std::move(tx).send({});
                                   }));

  std::size_t winner = 0;
  bool outer_cancelled = false;
  try {
    // The index follows the argument order: 0 when the operation is done, 1 for the cancel
    // notifier, 2 for the deadline.
    auto r = co_await runtime::select_random(done_rx.recv_event(), std::move(cancelled),
                                             runtime::sleep_until_event(clock, deadline));
    winner = r.index();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      throw;
    // The awaiting coroutine itself was cancelled. The exception is held back until the operation
    // has stopped, then thrown again below.
    outer_cancelled = true;
  }
  if (winner != 0 || outer_cancelled) {
    // Posted rather than emitted here, because this coroutine does not run on the operation's
    // strand.
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
    // A cancelled coroutine would throw again at its next `co_await`; resetting the state lets it
    // wait for the operation to end.
    if (outer_cancelled)
      co_await asio::this_coro::reset_cancellation_state();
    // The operation holds references to the client or sender, so `race` must not return while it
    // still runs.
    co_await done_rx.recv();
    if (outer_cancelled)
      throw boost::system::system_error(asio::error::operation_aborted, "wait_batch");
    // An abort is the expected answer to the signal and is swallowed; another failure still
    // reaches the caller, even though the cancel or the deadline won.
    if (state->error && !is_aborted(state->error))
      std::rethrow_exception(state->error);
    // `value` is filled when the operation completed despite losing the race, for instance a
    // message that was taken just as the deadline passed.
    co_return Raced<T>{winner == 1 ? WaitOutcome::Kind::kCancelled : WaitOutcome::Kind::kTimedOut,
                       std::move(state->value)};
  }
  if (state->error)
    std::rethrow_exception(state->error);
  // The operation ended without an exception, so `run_into` has filled `value`; callers may read
  // it unchecked for kBatch.
  co_return Raced<T>{WaitOutcome::Kind::kBatch, std::move(state->value)};
}

// A coroutine of its own, so `wait_for_messages` is called only once the operation has started on
// the strand, not while `wait_batch` prepares the race.
asio::awaitable<Batch> take_batch(MixnetClient& client) {
  co_return co_await client.wait_for_messages();
}

// Takes the recipient and the message by value so they live in this frame for the whole send.
// `sender` is a reference and stays valid because `race` waits for the operation to end.
asio::awaitable<std::expected<void, MixnetError>> take_message(
    MixnetMessageSender& sender,
    mixnet::packets::Recipient recipient,
    common::Bytes message,
    std::uint32_t surbs) {
  co_return co_await sender.send_message(recipient, std::move(message), surbs);
}

}  // namespace

// Waits for the client's next batch, the cancel notifier or the deadline,
// whichever is first. An abandoned wait is cancelled and awaited before
// returning, so the client is never left with a waiter.
asio::awaitable<WaitOutcome> wait_batch(MixnetClient& client,
                                        const runtime::Notify& cancel,
                                        runtime::Clock& clock,
                                        runtime::Instant deadline) {
  // Registered before the operation is created, so a cancel signalled from here on is not missed.
  auto cancelled = cancel.notified();
  auto op = take_batch(client);
  Raced<Batch> r = co_await race(std::move(op), std::move(cancelled), clock, deadline);
  if (r.kind != WaitOutcome::Kind::kBatch)
    co_return WaitOutcome{r.kind, std::nullopt};
  // Two layers of optional: the outer one says the operation finished, the inner one whether the
  // stream is still open. kBatch with an empty batch therefore tells the caller that the stream
  // has ended.
  co_return WaitOutcome{r.kind, r.value ? std::move(*r.value) : std::nullopt};
}

asio::awaitable<SendOutcome> send_within(MixnetMessageSender& sender,
                                         const mixnet::packets::Recipient& recipient,
                                         common::Bytes message,
                                         std::uint32_t surbs,
                                         const runtime::Notify& cancel,
                                         runtime::Clock& clock,
                                         runtime::Instant deadline) {
  auto cancelled = cancel.notified();
  auto op = take_message(sender, recipient, std::move(message), surbs);
  Raced<std::expected<void, MixnetError>> r =
      co_await race(std::move(op), std::move(cancelled), clock, deadline);
  // True even if the cancel or the deadline won, provided the client accepted the message before
  // the send was stopped. Callers use it to choose between "not sent" and "no answer" errors.
  const bool taken = r.value && r.value->has_value();
  if (r.kind == WaitOutcome::Kind::kCancelled)
    co_return SendOutcome{SendOutcome::Kind::kCancelled, {}, taken};
  if (r.kind == WaitOutcome::Kind::kTimedOut)
    co_return SendOutcome{SendOutcome::Kind::kTimedOut, {}, taken};
  // The send completed, but the client returned an error; its text is passed on and the caller
  // decides what becomes of the client.
  if (!*r.value)
    co_return SendOutcome{SendOutcome::Kind::kRefused, r.value->error().text};
  co_return SendOutcome{SendOutcome::Kind::kTaken, {}};
}

// The first call wins; later calls leave the version as it is.
void set_app_ver(std::string_view version) {
  std::lock_guard l(g_app_ver_mutex);
  if (!g_app_ver)
    g_app_ver = std::string(version);
}

// Returns a copy made under the lock, so the caller holds no reference to the shared value.
std::optional<std::string> app_ver() {
  std::lock_guard l(g_app_ver_mutex);
  return g_app_ver;
}

namespace internal {

std::optional<std::pair<std::string, Json>> read_reply(std::span<const std::uint8_t> message) {
  // Parses without exceptions: malformed input gives a discarded value, and the message is skipped
  // like any other that is not a reply.
  Json reply = Json::parse(message.begin(), message.end(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object())
    return std::nullopt;
  auto rid = reply.find("id");
  if (rid == reply.end() || !rid->is_string())
    return std::nullopt;
  // `rid` points into `reply`, so the id is copied out before `reply` is moved into the pair.
  std::string id = rid->get<std::string>();
  return std::pair{std::move(id), std::move(reply)};
}

// An empty optional means the message is not the reply to `id` and the search goes on. A filled
// one ends the search, with either the JSON or the server's error text.
std::optional<Reply> reply_for(std::span<const std::uint8_t> message,
                               const std::string& id,
                               bool check_error) {
  auto read = read_reply(message);
  if (!read || read->first != id)
    return std::nullopt;
  Json& reply = read->second;
  // Needs "kind" to be "error"; an "error" field alone passes as a normal reply. For example
  // {"id":"7","kind":"error","error":"full"} gives the error "full", and without a string "error"
  // it gives "server error". With `check_error` off, the same object is returned as a reply.
  if (check_error) {
    auto kind = reply.find("kind");
    if (kind != reply.end() && kind->is_string() && kind->get<std::string>() == "error") {
      auto err = reply.find("error");
      if (err != reply.end() && err->is_string())
        return std::unexpected(err->get<std::string>());
      return std::unexpected(std::string("server error"));
    }
  }
  return std::move(reply);
}

}  // namespace internal

// Stamps a copy, so the caller's request stays unchanged; anything but an object is serialised as
// it is.
std::expected<std::string, std::string> stamp_app(const Json& request) {
  Json copy = request;
  if (copy.is_object())
    copy["app"] = app_ver().value_or("0.0.0");  // ordered_json: replaced in place, else last
  // `dump` throws on strings that are not valid UTF-8; the exception becomes an error result here,
  // before anything is sent.
  try {
    return copy.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

boost::asio::awaitable<Reply> Transport::round_trip(std::string server,
                                                    Json request,
                                                    std::uint64_t deadline_ms,
                                                    std::uint32_t surbs) {
  OnSent none;
  co_return co_await round_trip_notify_inner(std::move(server), std::move(request), deadline_ms,
                                             surbs, std::move(none), true, true);
}

boost::asio::awaitable<Reply> Transport::round_trip_notify(std::string server,
                                                           Json request,
                                                           std::uint64_t deadline_ms,
                                                           std::uint32_t surbs,
                                                           OnSent on_sent) {
  co_return co_await round_trip_notify_inner(std::move(server), std::move(request), deadline_ms,
                                             surbs, std::move(on_sent), true, true);
}

boost::asio::awaitable<Reply> Transport::round_trip_text(std::string server,
                                                         Json request,
                                                         std::uint64_t deadline_ms,
                                                         std::uint32_t surbs,
                                                         std::string& text) {
  OnSent none;
  // `text` is a reference that is written when the reply arrives, so it must outlive the awaited
  // call. It is left untouched on failure.
  co_return co_await round_trip_notify_inner(std::move(server), std::move(request), deadline_ms,
                                             surbs, std::move(none), true, true, &text);
}

boost::asio::awaitable<Reply> Transport::round_trip_raw_notify(std::string server,
                                                               Json request,
                                                               std::uint64_t deadline_ms,
                                                               std::uint32_t surbs,
                                                               OnSent on_sent) {
  // Without the error check, a reply of kind "error" comes back as ordinary JSON and the caller
  // has to inspect it.
  co_return co_await round_trip_notify_inner(std::move(server), std::move(request), deadline_ms,
                                             surbs, std::move(on_sent), false, true);
}

boost::asio::awaitable<Reply> Transport::probe(std::string server,
                                               Json request,
                                               std::uint64_t deadline_ms,
                                               std::uint32_t surbs) {
  OnSent none;
  // A probe that gets no reply leaves the client in place, so a silent server does not cost the
  // connection.
  co_return co_await round_trip_notify_inner(std::move(server), std::move(request), deadline_ms,
                                             surbs, std::move(none), true, false);
}

boost::asio::awaitable<Reply> Transport::round_trip_notify_inner(std::string server,
                                                                 Json request,
                                                                 std::uint64_t deadline_ms,
                                                                 std::uint32_t surbs,
                                                                 OnSent on_sent,
                                                                 bool check_error,
                                                                 bool drop_on_deadline,
                                                                 std::string* reply_text) {
  // The address and the JSON are checked before connecting, so bad input fails without needing a
  // client.
  auto recipient = mixnet::packets::Recipient::try_from_base58_string(server);
  if (!recipient)
    co_return std::unexpected("bad server address: " + recipient.error().message());
  std::string id;
  // The id is taken from the request as given; it is the only thing that ties a reply to it.
  if (request.is_object() && request.contains("id") && request["id"].is_string())
    id = request["id"].get<std::string>();
  auto bytes = stamp_app(request);
  if (!bytes)
    co_return std::unexpected(bytes.error());

  auto connected = co_await ensure_connected();
  if (!connected)
    co_return std::unexpected(connected.error());

  // The slot stays locked until this function returns, so exchanges on one client run one after
  // another and do not take each other's batches.
  auto slot = co_await client_.lock();
  if (!*slot)
    co_return std::unexpected(std::string(kNotConnected));
  MixnetClient& client = **slot;

  // Capped before the conversion to a signed duration and the addition to the clock's time.
  const auto reply_time = std::chrono::milliseconds(std::min(deadline_ms, kLongestDeadlineMs));
  // Temporaries stay out of co_await expressions (GCC 12).
  common::Bytes message(bytes->begin(), bytes->end());
  const runtime::Instant send_deadline = clock_->now() + reply_time;
  SendOutcome sent = co_await send_within(client, *recipient, std::move(message), surbs, cancel_,
                                          *clock_, send_deadline);
  switch (sent.kind) {
    case SendOutcome::Kind::kTaken:
      break;
    case SendOutcome::Kind::kCancelled:
      // Cancelling keeps the client in the slot; only the error text depends on whether the
      // message had been taken.
      co_return std::unexpected(std::string(sent.taken ? kCancelled : kCancelledUnsent));
    case SendOutcome::Kind::kTimedOut:
      // A client that cannot take one message within the whole reply time
      // is stuck, also for a probe.
      discard_client(slot);
      co_return std::unexpected(std::string(sent.taken ? kNoReplyInTime : kUnsentInTime));
    case SendOutcome::Kind::kRefused:
      discard_client(slot);
      co_return std::unexpected("mixnet send failed: " + sent.error +
                                " — reconnecting on the next attempt");
  }
  // Called once the client has taken the message and before the first wait, with the slot still
  // locked.
  if (on_sent)
    on_sent();
  // Counted anew from the end of the send: a `deadline_ms` of 5000, if under the cap, allows up to
  // 5 s for sending and then 5 s for the reply, with connecting and waiting for the lock on top.
  const runtime::Instant deadline = clock_->now() + reply_time;

  for (;;) {
    // Needed because `wait_batch` looks at its events in random order: with a steady flow of
    // foreign messages, a batch could keep winning after the deadline has passed.
    if (clock_->now() >= deadline)
      break;
    WaitOutcome got = co_await wait_batch(client, cancel_, *clock_, deadline);
    if (got.kind == WaitOutcome::Kind::kCancelled)
      co_return std::unexpected(std::string(kCancelled));
    if (got.kind == WaitOutcome::Kind::kTimedOut)
      break;
    if (!got.batch) {
      discard_client(slot);
      co_return std::unexpected(std::string(kStreamEnded));
    }
    // Messages with another id or no readable JSON are skipped, such as a late answer to an
    // earlier request. The first match ends the exchange and the rest of the batch is not read.
    for (const ReconstructedMessage& m : *got.batch) {
      if (auto reply = internal::reply_for(m.message, id, check_error)) {
        // Copies the message exactly as received, because serialising the parsed JSON again could
        // change spacing or number forms.
        if (reply_text && reply->has_value())
          reply_text->assign(m.message.begin(), m.message.end());
        co_return std::move(*reply);
      }
    }
  }
  // Reached only when the reply time has run out.
  if (drop_on_deadline)
    discard_client(slot);
  co_return std::unexpected(std::string(kNoReplyInTime));
}

}  // namespace tolvenmark::transport
