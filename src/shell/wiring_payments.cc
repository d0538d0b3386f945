// Binds the state and invoice commands to the application and the Transport.
#include "shell/wiring_payments.h"

#include <utility>

#include "chat/state.h"
#include "credit/invoice.h"
#include "runtime/runtime.h"
#include "shell/paths.h"
#include "transport/transport.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;

}  // namespace

credit::Host payment_host(App* app, std::shared_ptr<const PurseReader> reader) {
  credit::Host host;
  host.data_dir = [app] { return data_dir(*app); };
  if (runtime::Runtime* rt = app->runtime())
    host.pool = &rt->blocking_pool();
  host.held = [app, reader = std::move(reader)] { return coconut_held_kelvo(*app, *reader); };
  return host;
}

void install_payment_bodies(CommandBodies& bodies, std::shared_ptr<const PurseReader> reader) {
  bodies.set_task("state", [reader](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app, reader);
    co_return co_await chat::state(host, *c.transport);
  });
  bodies.set_task("invoice", [reader](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app, reader);
    std::optional<std::string> method = c.args.opt_string("method");
    co_return co_await credit::invoice(host, *c.transport, c.args.u32("usd"), std::move(method),
                                       c.args.opt_bool("testnet"));
  });
  bodies.set_task("invoice_status", [reader](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app, reader);
    co_return co_await credit::invoice_status(host, *c.transport, c.args.string("id"));
  });
  bodies.set_task("invoice_cancel", [reader](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app, reader);
    co_return co_await credit::invoice_cancel(host, *c.transport, c.args.string("id"));
  });
}

}  // namespace tolvenmark::shell
