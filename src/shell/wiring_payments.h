// The chat, state, invoice and payment commands joined to the shell.
#pragma once

#include "credit/host.h"
#include "shell/dispatcher.h"
#include "shell/held_credit.h"

namespace tolvenmark::shell {

// The payment bodies' view of the application: its data directory, its
// runtime's blocking pool, and the held credit of its wallet.
credit::Host payment_host(App* app);

// Installs chat, state, invoice, invoice_status, invoice_cancel, collect, redeem
// and coconut_redeem.
void install_payment_bodies(CommandBodies& bodies);

}  // namespace tolvenmark::shell
