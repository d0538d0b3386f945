// The waits both exchanges share: the client taking a message, or its next
// batch, against the cancel notifier and a deadline, whichever comes first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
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

struct SendOutcome {
  enum class Kind { kTaken, kRefused, kCancelled, kTimedOut } kind;
  // With kRefused: the client's error text.
  std::string error;
  // With kCancelled and kTimedOut: the client had taken the message all the
  // same (both were ready at once), so it did leave.
  bool taken = false;
};

// `send_message` raced like wait_batch: a client that cannot take the
// message (its queue stuck behind a slow gateway) must not hold the exchange
// past its deadline or a cancel. A send that lost the race is cancelled and
// awaited before this returns, so nothing of it is queued afterwards.
boost::asio::awaitable<SendOutcome> send_within(MixnetMessageSender& sender,
                                                const mixnet::packets::Recipient& recipient,
                                                common::Bytes message,
                                                std::uint32_t surbs,
                                                const runtime::Notify& cancel,
                                                runtime::Clock& clock,
                                                runtime::Instant deadline);

}  // namespace tolvenmark::transport
