// What the reply controller keeps per anonymous sender while replies to it
// wait for SURBs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "common/log.h"
#include "mixnet/client_core/real_messages_control/message_handler.h"
#include "mixnet/client_core/sending_records.h"
#include "mixnet/client_core/transmission_buffer.h"
#include "mixnet/packets/fragment.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::client_core::replies {

using real_messages_control::FragmentWithMaxRetransmissions;

struct SenderData {
  // When a queue-clearing SURB request to this sender last failed.
  runtime::UtcTime last_request_failure{};  // the Unix epoch
  TransmissionBuffer<FragmentWithMaxRetransmissions> pending_replies;
  // Explicit re-requests since SURBs last arrived.
  std::size_t surb_request_attempts = 0;
  // Timed-out reply fragments waiting for SURBs; the acknowledgement
  // controller owns them.
  std::map<packets::FragmentIdentifier, std::weak_ptr<PendingAcknowledgement>>
      pending_retransmissions;

  explicit SenderData(const runtime::Clock& clock = runtime::Clock::system(),
                      crypto::Rng* rng = nullptr)
      : pending_replies(clock, rng) {}

  // Stores `now`, returning what it replaced.
  runtime::UtcTime reset_last_request_failure(runtime::UtcTime now) {
    return std::exchange(last_request_failure, now);
  }

  std::size_t total_pending() const {
    const std::size_t data = pending_replies.total_size();
    const std::size_t retransmissions = pending_retransmissions.size();
    common::log::debug("[client_core] total queue size: {} = pending data {} + pending "
                       "retransmission {}",
                       data + retransmissions, data, retransmissions);
    return data + retransmissions;
  }
};

}  // namespace tolvenmark::mixnet::client_core::replies
