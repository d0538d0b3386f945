// Held credit of the application's wallet.
#include "shell/held_credit.h"

#include "shell/paths.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {

std::uint64_t coconut_held_kelvo(const App& app) {
  auto dir = data_dir(app);
  if (!dir)
    return 0;
  return credit::held_in_wallet(wallet::load(*dir));
}

}  // namespace tolvenmark::shell
