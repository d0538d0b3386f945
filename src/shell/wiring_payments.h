// The state and invoice commands joined to the shell.
#pragma once

#include <memory>

#include "credit/host.h"
#include "shell/dispatcher.h"
#include "shell/held_credit.h"

namespace tolvenmark::shell {

// The payment bodies' view of the application: its data directory, its
// runtime's blocking pool, and the held credit read through `reader`.
credit::Host payment_host(App* app, std::shared_ptr<const PurseReader> reader);

// Installs state, invoice, invoice_status and invoice_cancel.
void install_payment_bodies(CommandBodies& bodies,
                            std::shared_ptr<const PurseReader> reader = no_purse_reader());

}  // namespace tolvenmark::shell
