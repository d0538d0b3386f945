// Waiting on kit events, alone or several at once.
//
// An event is polled: poll(waker) either yields its output, or registers the
// waker and yields nothing. Polling takes an item only when it returns it, so a
// select that returns one branch has taken nothing from the others; Asio's
// `||` does not give that guarantee and must not be used for receives.
#pragma once

#include <cstddef>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/waker.h"

namespace tolvenmark::runtime {

template <typename E>
concept Event = requires(E& e, const WakerPtr& w) {
  typename E::Output;
  { e.poll(w) } -> std::same_as<std::optional<typename E::Output>>;
};

template <Event E>
using EventOutput = typename E::Output;

// Waits for one event.
template <Event E>
asio::awaitable<EventOutput<E>> wait(E event) {
  auto waker = Waker::create();
  std::optional<EventOutput<E>> out;
  for (;;) {
    out = event.poll(waker);
    if (out)
      break;
    co_await waker->wait();
  }
  co_return std::move(*out);
}

// A branch that can be left out of a wait: when empty it never becomes ready.
template <Event E>
class Maybe {
 public:
  using Output = EventOutput<E>;
  Maybe() = default;
  explicit Maybe(std::optional<E> e) : event_(std::move(e)) {}
  std::optional<Output> poll(const WakerPtr& w) {
    if (!event_)
      return std::nullopt;
    return event_->poll(w);
  }

 private:
  std::optional<E> event_;
};

template <Event E>
Maybe<E> when(bool enabled, E event) {
  return enabled ? Maybe<E>(std::move(event)) : Maybe<E>();
}

namespace detail {

template <typename Tuple, typename Result, std::size_t... Is>
bool poll_at(std::size_t i,
             Tuple& events,
             const WakerPtr& w,
             std::optional<Result>& out,
             std::index_sequence<Is...>) {
  auto one = [&]<std::size_t I>() {
    if (i != I)
      return false;
    auto r = std::get<I>(events).poll(w);
    if (!r)
      return false;
    out.emplace(std::in_place_index<I>, std::move(*r));
    return true;
  };
  return (one.template operator()<Is>() || ...);
}

std::size_t random_start(std::size_t n);

template <bool kRandom, Event... E>
asio::awaitable<std::variant<EventOutput<E>...>> select_impl(E... events) {
  using Result = std::variant<EventOutput<E>...>;
  constexpr std::size_t n = sizeof...(E);
  std::tuple<E...> all(std::move(events)...);
  auto waker = Waker::create();
  std::optional<Result> out;
  for (;;) {
    const std::size_t start = kRandom ? random_start(n) : 0;
    bool ready = false;
    for (std::size_t k = 0; k < n && !ready; ++k)
      ready = poll_at((start + k) % n, all, waker, out, std::index_sequence_for<E...>{});
    if (ready)
      break;
    co_await waker->wait();
  }
  co_return std::move(*out);
}

}  // namespace detail

// Takes the first ready event, looking at them in the order given at every
// wake-up. The result's index names the branch.
template <Event... E>
asio::awaitable<std::variant<EventOutput<E>...>> select_biased(E... events) {
  return detail::select_impl<false>(std::move(events)...);
}

// Like select_biased, but every wake-up starts at a random branch, so none has
// priority when several are ready at once.
template <Event... E>
asio::awaitable<std::variant<EventOutput<E>...>> select_random(E... events) {
  return detail::select_impl<true>(std::move(events)...);
}

}  // namespace tolvenmark::runtime
