// Runs one command coroutine to its end on a private io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvenmark::documents::fakes {

template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return done.get();
}

}  // namespace tolvenmark::documents::fakes
