// Binds the state, invoice and payment commands to the application and the
// Transport.
#include "shell/wiring_payments.h"

#include <utility>

#include "chat/state.h"
#include "credit/invoice.h"
#include "credit/payments.h"
#include "runtime/runtime.h"
#include "shell/paths.h"
#include "transport/transport.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;

}  // namespace

credit::Host payment_host(App* app) {
  credit::Host host;
  host.data_dir = [app] { return data_dir(*app); };
  if (runtime::Runtime* rt = app->runtime())
    host.pool = &rt->blocking_pool();
  host.held = [app] { return coconut_held_kelvo(*app); };
  return host;
}

void install_payment_bodies(CommandBodies& bodies) {
  bodies.set_task("state", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    co_return co_await chat::state(host, *c.transport);
  });
  bodies.set_task("invoice", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    std::optional<std::string> method = c.args.opt_string("method");
    co_return co_await credit::invoice(host, *c.transport, c.args.u32("usd"), std::move(method),
                                       c.args.opt_bool("testnet"));
  });
  bodies.set_task("invoice_status", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    co_return co_await credit::invoice_status(host, *c.transport, c.args.string("id"));
  });
  bodies.set_task("invoice_cancel", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    co_return co_await credit::invoice_cancel(host, *c.transport, c.args.string("id"));
  });
  bodies.set_task("collect", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    co_return co_await credit::collect(host, *c.transport);
  });
  bodies.set_task("redeem", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    co_return co_await credit::redeem(host, *c.transport);
  });
  bodies.set_task("coconut_redeem", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    std::optional<std::string> server = c.args.opt_string("server");
    std::optional<std::uint64_t> coins = c.args.opt_u64("coins");
    co_return co_await credit::coconut_redeem(host, *c.transport, std::move(server), coins);
  });
}

}  // namespace tolvenmark::shell
