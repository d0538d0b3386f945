// Drives an io_context on the calling thread until one awaitable is done, so
// a test can call async code as if it were blocking.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tolvenmark::testing {
namespace run_loop_detail {

// Results need no default value: they travel wrapped.
template <typename T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};

}  // namespace run_loop_detail

// Runs `io` until `op` is done and hands back its result or rethrows its
// exception; `limit` (real time) only bounds a hung test. The outcome is
// shared with the handler, so an op that ends after the limit writes into
// live memory.
template <typename T>
T run_until_done(boost::asio::io_context& io,
                 boost::asio::awaitable<T> op,
                 std::chrono::steady_clock::duration limit) {
  auto out = std::make_shared<run_loop_detail::Outcome<T>>();
  boost::asio::co_spawn(io, run_loop_detail::wrapped(std::move(op)),
                        [out](std::exception_ptr e, std::optional<T> v) {
                          if (e)
                            out->failure = e;
                          else
                            out->value = std::move(v);
                        });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!out->value.has_value() && !out->failure && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(2));
  }
  if (out->failure)
    std::rethrow_exception(out->failure);
  if (!out->value.has_value())
    throw std::runtime_error("operation did not finish");
  return std::move(*out->value);
}

inline void run_until_done(boost::asio::io_context& io,
                           boost::asio::awaitable<void> op,
                           std::chrono::steady_clock::duration limit) {
  run_until_done(io, run_loop_detail::finished(std::move(op)), limit);
}

}  // namespace tolvenmark::testing
