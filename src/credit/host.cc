// The wallet reads every body starts with.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "credit/host.h"

#include <utility>

#include "transport/transport.h"

namespace tolvenmark::credit {

boost::asio::awaitable<WalletServer> load_wallet_server(const Host& host,
                                                        std::filesystem::path dir) {
  auto work = [dir = std::move(dir)] {
    WalletServer out{wallet::load(dir), {}};
    out.server = wallet::server_addr(out.wallet, &transport::Transport::validate_address);
    return out;
  };
  WalletServer ws = co_await off_loop(host, std::move(work));
  co_return ws;
}

boost::asio::awaitable<std::uint64_t> held_credit(const Host& host) {
  if (!host.held)
    co_return 0;
  auto work = [&host] { return host.held(); };
  std::uint64_t held = co_await off_loop(host, std::move(work));
  co_return held;
}

}  // namespace tolvenmark::credit
