// Gateway choice, traffic settings and the storage commands.
#include "shell/wiring_network.h"

#include "chat/chat.h"
#include "runtime/runtime.h"
#include "shell/paths.h"
#include "shell/wiring_payments.h"
#include "transport/transport.h"
#include "vault/commands.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {
namespace {

using WalletResult = std::expected<wallet::Wallet, wallet::WalletError>;

// The file and keyring work blocks, so it goes to the pool when there is one.
boost::asio::awaitable<WalletResult> update_wallet(App& app,
                                                   std::filesystem::path dir,
                                                   std::optional<std::string> gateway) {
  // The closure owns the directory and the choice, so it can run on a pool thread without touching
  // this coroutine's locals.
  auto work = [dir = std::move(dir), gateway = std::move(gateway)]() -> WalletResult {
    return wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      // An empty optional is stored as it is, which clears a choice saved earlier.
      w.entry_gateway = gateway;
      // An empty expected<void> means success: this edit never refuses, so an error can come only
      // from the update around it.
      return {};
    });
  };
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr)
    co_return work();
  WalletResult result = co_await rt->blocking_pool().run(std::move(work));
  co_return result;
}

// The "turn" of every message of a conversation as the page stores it.
std::vector<std::string> question_turns(const Json& conversation) {
  std::vector<std::string> turns;
  // A conversation of an unexpected shape gives an empty list, not an error, so removing it can
  // still go ahead.
  if (!conversation.is_object())
    return turns;
  auto messages = conversation.find("messages");
  if (messages == conversation.end() || !messages->is_array())
    return turns;
  for (const Json& m : *messages) {
    if (!m.is_object())
      continue;
    // Only a non-empty string counts. Messages with the turns "a", "" and 7, and one with none,
    // give just "a"; a turn that occurs twice is listed twice.
    if (auto t = m.find("turn");
        t != m.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
      turns.push_back(t->get<std::string>());
  }
  return turns;
}

// The shared answer of the storage commands that need the pool. They check for a runtime first
// because the pool is reached through a pointer that may be null.
Answer no_pool() {
  return std::unexpected(std::string("no blocking pool in this process"));
}

}  // namespace

boost::asio::awaitable<Answer> list_entry_gateways(transport::Transport& transport) {
  auto list = co_await transport.entry_gateways();
  if (!list)
    co_return std::unexpected(list.error());
  // Starting from an array makes a directory without entry gateways answer [] and not null.
  Json out = Json::array();
  for (const auto& g : *list)
    out.push_back(transport::gateway_json(g));
  co_return out;
}

boost::asio::awaitable<Answer> set_entry_gateway(App& app,
                                                 transport::Transport& transport,
                                                 std::optional<std::string> id) {
  auto dir = data_dir(app);
  if (!dir)
    co_return std::unexpected(dir.error());
  // Stays empty both for a missing id and for one of white space only, so either clears the
  // choice: " abc " becomes "abc", "  " becomes none.
  std::optional<std::string> value;
  if (id) {
    std::string trimmed(transport::trim_white_space(*id));
    if (!trimmed.empty())
      value = std::move(trimmed);
  }
  // `value` is passed as a copy because the transport and the answer still need it below. The
  // wallet is written first, so the choice that is put in force is one that a later start will
  // find.
  auto saved = co_await update_wallet(app, *dir, value);
  if (!saved)
    co_return std::unexpected(saved.error().message());
  co_await transport.set_entry_gateway(value);
  Json answer = Json::object();
  // A cleared choice is reported as an explicit null, so the key is present in either case.
  answer["entry_gateway"] = value ? Json(*value) : Json();
  co_return answer;
}

boost::asio::awaitable<Answer> set_mixnet_perf(transport::Transport& transport,
                                               std::uint64_t cover_ms,
                                               std::uint64_t mix_ms,
                                               std::uint64_t send_ms,
                                               bool continuous) {
  // Zeros are passed on as they are; the transport raises an interval to at least 1 when it builds
  // the next client. If the settings are stored, the wait includes disconnecting the current
  // client.
  co_await transport.set_perf(cover_ms, mix_ms, send_ms, continuous);
  co_return Json();
}

void install_network_bodies(CommandBodies& bodies) {
  bodies.set_task("list_entry_gateways", [](Call c) -> boost::asio::awaitable<Answer> {
    // The Call is a by-value parameter and so lives in the coroutine frame; its shared pointer
    // keeps the transport valid across the awaits.
    co_return co_await list_entry_gateways(*c.transport);
  });
  bodies.set_task("set_entry_gateway", [](Call c) -> boost::asio::awaitable<Answer> {
    std::optional<std::string> id = c.args.opt_string("id");
    co_return co_await set_entry_gateway(*c.app, *c.transport, std::move(id));
  });
  bodies.set_task("set_mixnet_perf", [](Call c) -> boost::asio::awaitable<Answer> {
    const Args& a = c.args;
    // The three intervals have the same type, so a swapped pair would still compile: the order is
    // cover, mix, send.
    co_return co_await set_mixnet_perf(*c.transport, a.u64("coverMs"), a.u64("mixMs"),
                                       a.u64("sendMs"), a.boolean("continuous"));
  });
}

void install_storage_bodies(CommandBodies& bodies) {
  namespace vc = vault::commands;
  bodies.set_task("vault_list", [](Call c) -> boost::asio::awaitable<Answer> {
    if (c.app->runtime() == nullptr)
      co_return no_pool();
    // The outcome of data_dir is handed on without a check here, and the vault command has to
    // answer for a directory that could not be found. The other pool commands below do the same.
    vc::DataDir dir = data_dir(*c.app);
    co_return co_await vc::vault_list(c.app->runtime()->blocking_pool(), std::move(dir));
  });
  bodies.set_task("vault_load", [](Call c) -> boost::asio::awaitable<Answer> {
    if (c.app->runtime() == nullptr)
      co_return no_pool();
    vc::DataDir dir = data_dir(*c.app);
    std::string id = c.args.string("id");
    co_return co_await vc::vault_load(c.app->runtime()->blocking_pool(), std::move(dir),
                                      std::move(id));
  });
  bodies.set_task("vault_save", [](Call c) -> boost::asio::awaitable<Answer> {
    if (c.app->runtime() == nullptr)
      co_return no_pool();
    vc::DataDir dir = data_dir(*c.app);
    Json session = c.args.take("session");
    // A missing "updated" goes on as an empty optional and is not replaced by a default here.
    std::optional<std::uint64_t> updated = c.args.opt_u64("updated");
    co_return co_await vc::vault_save(c.app->runtime()->blocking_pool(), std::move(dir),
                                      std::move(session), updated);
  });
  bodies.set_task("vault_remove", [](Call c) -> boost::asio::awaitable<Answer> {
    if (c.app->runtime() == nullptr)
      co_return no_pool();
    runtime::BlockingPool& pool = c.app->runtime()->blocking_pool();
    vc::DataDir dir = data_dir(*c.app);
    std::string id = c.args.string("id");
    // The stored conversation names its questions: what is kept for them
    // goes with it.
    std::vector<std::string> turns;
    // The load must come before the removal, since the turns can be read only from the stored
    // conversation. `dir` and `id` are copied here because the removal still needs them. A failed
    // load leaves the list empty and does not stop the removal.
    if (Answer stored = co_await vc::vault_load(pool, dir, id); stored)
      turns = question_turns(*stored);
    Answer removed = co_await vc::vault_remove(pool, std::move(dir), std::move(id));
    // Kept questions are let go only once the conversation is really gone; after a failed removal
    // they stay with it. Without a transport this step is skipped.
    if (removed && c.transport)
      co_await chat::let_go_questions(payment_host(c.app), *c.transport, std::move(turns));
    // The caller learns only how the removal went; letting the questions go does not change the
    // answer.
    co_return removed;
  });
  bodies.set_task("pending_load", [](Call c) -> boost::asio::awaitable<Answer> {
    if (c.app->runtime() == nullptr)
      co_return no_pool();
    vc::DataDir dir = data_dir(*c.app);
    co_return co_await vc::pending_load(c.app->runtime()->blocking_pool(), std::move(dir));
  });
  bodies.set_task("pending_save", [](Call c) -> boost::asio::awaitable<Answer> {
    if (c.app->runtime() == nullptr)
      co_return no_pool();
    vc::DataDir dir = data_dir(*c.app);
    Json list = c.args.take("list");
    co_return co_await vc::pending_save(c.app->runtime()->blocking_pool(), std::move(dir),
                                        std::move(list));
  });
  bodies.set_task("vault_purge_webdata", [](Call c) -> boost::asio::awaitable<Answer> {
    std::shared_ptr<WebView> view = c.view;
    // This command works on the web view and not on files, so it checks for a view where the
    // others check for a runtime.
    if (!view)
      co_return std::unexpected(std::string("no web view to clear"));
    // The closure holds its own share of the view, so the view stays alive for as long as the
    // vault code keeps the callback.
    vc::ClearBrowsingData clear = [view](auto done) { view->clear_browsing_data(std::move(done)); };
    co_return co_await vc::vault_purge_webdata(std::move(clear));
  });
}

}  // namespace tolvenmark::shell
