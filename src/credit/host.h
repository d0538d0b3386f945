// What the chat and payment bodies need of the shell, bound by it: the data
// directory, the blocking pool for file and keyring work, and the held
// credit of the application's wallet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

namespace tolvenmark::credit {

struct Host {
  // The application data directory, or the resolver's failure text.
  wallet::DataDirSource data_dir;
  // Runs file and keyring work off the event loop; none runs it inline.
  runtime::BlockingPool* pool = nullptr;
  // coconut_held_kelvo of the application: KELVO in the wallet's purses.
  std::function<std::uint64_t()> held;
  // For tests: answers true to end the operation at this named step, as
  // if the process had ended there; none binds nothing.
  std::function<bool(std::string_view step)> stop_at;
};

inline constexpr std::string_view kStopped = "stopped at a test kill point";
inline bool stopped_at(const Host& host, std::string_view step) {
  return host.stop_at && host.stop_at(step);
}

// f() on the host's blocking pool, or inline without one.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> off_loop(const Host& host, F f) {
  if (host.pool == nullptr)
    co_return f();
  R r = co_await host.pool->run(std::move(f));
  co_return r;
}

// The wallet and the chat server it names (wallet, environment, config file
// or the built-in address).
struct WalletServer {
  wallet::Wallet wallet;
  std::string server;
};
boost::asio::awaitable<WalletServer> load_wallet_server(const Host& host,
                                                        std::filesystem::path dir);

// The held credit, read on the pool; 0 when the host binds none.
boost::asio::awaitable<std::uint64_t> held_credit(const Host& host);

}  // namespace tolvenmark::credit
