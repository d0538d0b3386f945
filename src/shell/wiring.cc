// The areas' bodies as far as they exist in this build.
#include "shell/wiring.h"

#include "shell/paths.h"
#include "transport/transport.h"

namespace tolvenmark::shell {

void install_area_bodies(CommandBodies& bodies) {
  // The account, wallet, vault, document, transport-route and payment areas
  // install their bodies here as they land.
  (void)bodies;
}

boost::asio::awaitable<void> startup_task(App* app, std::shared_ptr<transport::Transport>) {
  if (!data_dir(*app))
    co_return;
  // The wallet's entry-gateway choice is applied here once the wallet exists.
  co_return;
}

}  // namespace tolvenmark::shell
