// The wait both exchanges share: the client's next batch, the cancel
// notifier or a deadline, whichever comes first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "runtime/clock.h"
#include "runtime/sync.h"
#include "transport/mixnet_client.h"

namespace tolvenmark::transport {

struct WaitOutcome {
  enum class Kind { kBatch, kCancelled, kTimedOut } kind;
  // With kBatch: the batch, or none once the client's stream has ended.
  std::optional<std::vector<ReconstructedMessage>> batch;
};

// The three are looked at in a random order at every wake-up; an abandoned
// wait for the client is cancelled and awaited before this returns.
boost::asio::awaitable<WaitOutcome> wait_batch(MixnetClient& client,
                                               const runtime::Notify& cancel,
                                               runtime::Clock& clock,
                                               runtime::Instant deadline);

}  // namespace tolvenmark::transport
