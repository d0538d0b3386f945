// Held credit of the application's wallet.
#include "shell/held_credit.h"

#include "shell/paths.h"
#include "transport/transport.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {

std::uint64_t coconut_held_kelvo(const App& app) {
  auto dir = data_dir(app);
  if (!dir)
    return 0;
  const wallet::Wallet w = wallet::load(*dir);
  return credit::held_for(w, wallet::server_addr(w, &transport::Transport::validate_address));
}

}  // namespace tolvenmark::shell
