// Drives coroutines on a single-threaded io_context under virtual time.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <memory>

#include "runtime/clock.h"

namespace tolvenmark::runtime::testing {

class Harness {
 public:
  // Runs everything that is ready, without moving time.
  void settle() {
    ctx.restart();
    ctx.poll();
    if (failure)
      std::rethrow_exception(std::exchange(failure, nullptr));
  }
  void advance(Duration d) {
    clock.advance(d, [this] { settle(); });
  }

  // Starts `coro`; `done` becomes true when it returns. An exception fails the
  // next settle().
  std::shared_ptr<bool> start(asio::awaitable<void> coro) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ctx, std::move(coro), [this, done](std::exception_ptr e) {
      *done = true;
      if (e)
        failure = e;
    });
    settle();
    return done;
  }

  asio::io_context ctx;
  VirtualClock clock;
  std::exception_ptr failure;
};

}  // namespace tolvenmark::runtime::testing
