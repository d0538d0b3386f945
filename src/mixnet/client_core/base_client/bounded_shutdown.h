// Stopping a client core without letting one stuck task hold the caller: the
// token is cancelled and the tracked tasks get a bounded time to leave.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mixnet/task/shutdown.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::base_client {

// Every task leaves on the token within one step, so a normal stop takes
// milliseconds; longer means a task is stuck.
inline constexpr runtime::Duration kShutdownWaitBound = std::chrono::seconds(10);

// Cancels the token, closes the tracker and waits for its tasks, at most
// `bound`. False when tasks were still tracked then (logged as a warning);
// the token stays cancelled either way.
boost::asio::awaitable<bool> cancel_and_wait_bounded(task::ShutdownTracker tracker,
                                                     runtime::Clock& clock,
                                                     runtime::Duration bound = kShutdownWaitBound);

}  // namespace tolvenmark::mixnet::client_core::base_client
