// How much e-cash the application's wallet holds.
#pragma once

#include <cstdint>

#include "credit/purse.h"
#include "shell/app.h"

namespace tolvenmark::shell {

using credit::first_funded_purse;
using credit::held_in_purses;
using credit::kUnitsPerTicket;

// The held credit in the application's wallet that the server in use can
// be paid from (books of other servers are not spendable there), a pending
// redemption included; purses that cannot be restored count 0, and an
// unavailable data directory gives 0.
std::uint64_t coconut_held_kelvo(const App& app);

}  // namespace tolvenmark::shell
