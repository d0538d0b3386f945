// The areas' bodies as far as they exist in this build, and the start-up task.
#include "shell/wiring.h"

#include "credit/payments.h"
#include "credit/purse.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "shell/account_commands.h"
#include "shell/paths.h"
#include "shell/route_commands.h"
#include "shell/wiring_documents.h"
#include "shell/wiring_network.h"
#include "shell/wiring_payments.h"
#include "transport/transport.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {

void install_area_bodies(CommandBodies& bodies,
                         runtime::Runtime* runtime,
                         std::shared_ptr<documents::SaveDialog> dialog) {
  install_network_bodies(bodies);
  install_storage_bodies(bodies);
  install_account_bodies(bodies);
  install_route_bodies(bodies);
  install_document_bodies(bodies, runtime, std::move(dialog));
  install_payment_bodies(bodies);
}

boost::asio::awaitable<void> startup_task(App* app,
                                          std::shared_ptr<transport::Transport> transport) {
  auto dir = data_dir(*app);
  if (!dir)
    co_return;
  // No wallet file, no saved choice: the keyring is left alone until a
  // command needs it (reading the wallet would create its key).
  std::error_code ec;
  if (!std::filesystem::exists(*dir / wallet::kWalletFile, ec))
    co_return;
  auto load = [dir = *dir] { return wallet::load(dir); };
  std::optional<wallet::Wallet> w;
  if (runtime::Runtime* rt = app->runtime())
    w.emplace(co_await rt->blocking_pool().run(std::move(load)));
  else
    w.emplace(load());
  // A gateway saved in an earlier run is in force before the first connect;
  // a client that connected before this point is dropped.
  if (w->entry_gateway)
    co_await transport->set_entry_gateway(w->entry_gateway);
  // Money left on its way by an earlier run (a withdrawal between its
  // shares, a redemption without its answer) is finished once the route is
  // up; after a bounded wait the round trips connect by themselves.
  if (!w->mnemonic || (w->pending_withdrawals.empty() && !credit::holds_pending_redeem(*w)))
    co_return;
  constexpr auto kRouteWait = std::chrono::seconds(120);
  constexpr auto kRoutePoll = std::chrono::seconds(1);
  for (auto waited = std::chrono::seconds(0); !transport->connected() && waited < kRouteWait;
       waited += kRoutePoll)
    co_await runtime::sleep(transport->clock(), kRoutePoll);
  const credit::Host host = payment_host(app);
  co_await credit::resume_pending(host, *transport);
}

}  // namespace tolvenmark::shell
