// Binds the state, invoice and payment commands to the application and the
// Transport.
#include "shell/wiring_payments.h"

#include <utility>

#include "chat/chat.h"
#include "chat/state.h"
#include "credit/invoice.h"
#include "credit/payments.h"
#include "runtime/runtime.h"
#include "shell/paths.h"
#include "shell/wiring_documents.h"
#include "transport/transport.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;

}  // namespace

// Gives the credit and chat code a Host, a narrow view of the application, and registers the chat,
// state, invoice and payment commands over it. Each body builds its Host when it is called and not
// when it is installed, so it uses the runtime the application has at that moment. It then awaits
// the matching function with that Host and the call's transport. The Host is a local of the body's
// coroutine and stays valid until the awaited function is done.
credit::Host payment_host(App* app) {
  credit::Host host;
  // The directory is looked up each time the callback runs. The captured pointer is not owned, so
  // the application must outlive the Host and its copies.
  host.data_dir = [app] { return data_dir(*app); };
  // Without a runtime the pool keeps its default value, and the code that uses the Host has to
  // allow for that.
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
  bodies.set_task("chat", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    // The coroutine owns the link and the context is given only the object behind it, so this
    // pointer has to stay in scope until the chat has ended.
    std::unique_ptr<documents::ChatLink> link = make_transport_link(c.app, c.transport);
    App* app = c.app;
    documents::EmitEvent emit = [app](std::string_view event, const Json& payload) {
      return app->emit(event, payload);
    };
    chat::ChatArgs args;
    args.model = c.args.string("model");
    args.messages = c.args.any("messages");
    args.max_tokens = c.args.opt_u64("maxTokens");
    // The flags fall back to false when absent, while the token limits, image size and turn stay
    // optional, so the chat code can tell "not given" from a value.
    args.free = c.args.opt_bool("free").value_or(false);
    args.live = c.args.opt_bool("live").value_or(false);
    args.thinking_budget = c.args.opt_u64("thinkingBudget");
    args.retry = c.args.opt_bool("retry").value_or(false);
    args.image_size = c.args.opt_string("imageSize");
    args.turn = c.args.opt_string("turn");
    chat::ChatContext context{host, *c.transport, *link, std::move(emit)};
    co_return co_await chat::chat(std::move(context), std::move(args));
  });
  bodies.set_task("chat_kept", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    co_return co_await chat::kept_turn(host, c.args.string("turn"));
  });
  // The page has stored the answer: its question's request need not be
  // kept any longer.
  bodies.set_task("chat_stored", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    // The function takes a list because removing a conversation lets go of many questions at once;
    // here it is a list of one.
    std::vector<std::string> turns{std::string(c.args.string("turn"))};
    co_await chat::let_go_questions(host, *c.transport, std::move(turns));
    // The answer is null in every case; the page is told nothing of what was let go.
    co_return Json(nullptr);
  });
  bodies.set_task("invoice", [](Call c) -> asio::awaitable<Answer> {
    const credit::Host host = payment_host(c.app);
    std::optional<std::string> method = c.args.opt_string("method");
    // Unlike the chat flags, "testnet" keeps its third state: a missing value is passed on as
    // missing, not as false.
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
