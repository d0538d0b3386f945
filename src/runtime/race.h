// Racing any awaitable against a kit event: time-outs and "run until
// cancelled". The awaitable runs as its own coroutine; when the event wins it
// gets Asio terminal cancellation at its current waiting point, and the race
// waits for it to unwind, so nothing it references is left dangling.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/post_gate.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::runtime {

namespace detail {

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct RaceState {
  explicit RaceState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;

  void cancel(const std::shared_ptr<RaceState>& self) {
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

bool is_operation_aborted(const std::exception_ptr& e);

}  // namespace detail

// Runs `op` until it finishes (its result is returned) or `stop` fires first
// (nothing is returned). The operation is looked at before the event at every
// wake-up, so one that finishes together with the event counts as finished.
template <typename T, Event E>
asio::awaitable<std::optional<detail::ValueOf<T>>> run_until(asio::awaitable<T> op, E stop) {
  using State = detail::RaceState<T>;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(asio::make_strand(ex));
  auto [done_tx, done_rx] = oneshot<std::monostate>();

  auto finish = [state, tx = std::move(done_tx)](std::exception_ptr e, auto... v) mutable {
    if (e)
      state->error = e;
    else if constexpr (sizeof...(v) == 1)
      state->value.emplace(std::move(v)...);
    else
      state->value.emplace();
    (void)std::move(tx).send({});
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(
        detail::gate_posts(state->strand), std::move(op),
        asio::bind_cancellation_slot(
            state->signal.slot(), [f = std::move(finish)](std::exception_ptr e) mutable { f(e); }));
  } else {
    asio::co_spawn(
        detail::gate_posts(state->strand), std::move(op),
        asio::bind_cancellation_slot(
            state->signal.slot(),
            [f = std::move(finish)](std::exception_ptr e, T v) mutable { f(e, std::move(v)); }));
  }

  bool stopped = false;
  bool outer_cancelled = false;
  try {
    auto r = co_await select_biased(done_rx.recv_event(), std::move(stop));
    stopped = r.index() == 1;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      throw;
    outer_cancelled = true;
  }
  if (stopped || outer_cancelled) {
    state->cancel(state);
    if (outer_cancelled)
      co_await asio::this_coro::reset_cancellation_state();
    co_await done_rx.recv();
    if (outer_cancelled)
      throw boost::system::system_error(asio::error::operation_aborted, "run_until");
  }
  if (state->value)
    co_return std::move(*state->value);
  if (detail::is_operation_aborted(state->error) && stopped)
    co_return std::nullopt;
  std::rethrow_exception(state->error);
}

struct Elapsed {};

// `op` bounded by `limit` on `clock`.
template <typename T>
asio::awaitable<std::expected<detail::ValueOf<T>, Elapsed>> timeout(Clock& clock,
                                                                    Duration limit,
                                                                    asio::awaitable<T> op) {
  auto r = co_await run_until(std::move(op), sleep_event(clock, limit));
  if (!r)
    co_return std::unexpected(Elapsed{});
  co_return std::move(*r);
}

// `op` bounded by an absolute deadline.
template <typename T>
asio::awaitable<std::expected<detail::ValueOf<T>, Elapsed>> timeout_at(Clock& clock,
                                                                       Instant deadline,
                                                                       asio::awaitable<T> op) {
  auto r = co_await run_until(std::move(op), sleep_until_event(clock, deadline));
  if (!r)
    co_return std::unexpected(Elapsed{});
  co_return std::move(*r);
}

}  // namespace tolvenmark::runtime
