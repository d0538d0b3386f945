#include "mixnet/statistics/events.h"

#include "common/log.h"

namespace tolvenmark::mixnet::statistics {

void ClientStatsSender::report(ClientStatsEvents event) const {
  if (!stats_tx_)
    return;
  auto sent = stats_tx_->try_send(std::move(event));
  if (sent)
    return;
  // Unbounded, so the only failure is a receiver that is gone.
  if (!shutdown_token_.is_cancelled())
    common::log::error("[zel_statistics_common::clients] Failed to send stats event: {}",
                       "channel closed");
}

}  // namespace tolvenmark::mixnet::statistics
