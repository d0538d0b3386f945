// Where the areas' command bodies and the start-up task join the shell.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "shell/dispatcher.h"

namespace tolvenmark::documents {
class SaveDialog;
}
namespace tolvenmark::runtime {
class Runtime;
}

namespace tolvenmark::shell {

// Installs every body that is built in this program; the rest keep
// answering "not available in this build". Without a runtime the commands
// that need its blocking pool stay unfilled too.
void install_area_bodies(CommandBodies& bodies,
                         runtime::Runtime* runtime = nullptr,
                         std::shared_ptr<documents::SaveDialog> dialog = nullptr);

// Applies an entry-gateway choice saved in the wallet; reports nothing.
boost::asio::awaitable<void> startup_task(App* app,
                                          std::shared_ptr<transport::Transport> transport);

}  // namespace tolvenmark::shell
