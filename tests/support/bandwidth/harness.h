// Runs a coroutine to its end on the runtime test harness.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "runtime/harness.h"

namespace tolvenmark::test_support::bandwidth {

using runtime::testing::Harness;

namespace detail {
template <typename T>
boost::asio::awaitable<void> store_into(std::optional<T>* out, boost::asio::awaitable<T> op) {
  out->emplace(co_await std::move(op));
}
inline boost::asio::awaitable<void> run_void(bool* ran, boost::asio::awaitable<void> op) {
  co_await std::move(op);
  *ran = true;
}
}  // namespace detail

// The operation must finish without time moving.
template <typename T>
T block_on(Harness& h, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  h.start(detail::store_into(&out, std::move(op)));
  if (!out)
    throw std::runtime_error("operation did not finish");
  return std::move(*out);
}

inline void block_on(Harness& h, boost::asio::awaitable<void> op) {
  bool ran = false;
  h.start(detail::run_void(&ran, std::move(op)));
  if (!ran)
    throw std::runtime_error("operation did not finish");
}

}  // namespace tolvenmark::test_support::bandwidth
