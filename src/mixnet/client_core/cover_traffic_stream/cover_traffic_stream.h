// The loop cover stream: packets to ourselves at random intervals, sent
// whatever the real traffic does. It never waits for room on the mix input,
// so under load cover thins out and real traffic keeps its place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "crypto/rng.h"
#include "mixnet/client_core/mix_traffic.h"
#include "mixnet/client_core/real_messages_control/out_queue.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/shutdown.h"
#include "runtime/clock.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::client_core::cover_traffic_stream {

class LoopCoverTrafficStream {
 public:
  LoopCoverTrafficStream(std::shared_ptr<const packets::AckKey> ack_key,
                         runtime::Duration average_ack_delay,
                         BatchMixMessageSender mix_tx,
                         packets::Recipient own_address,
                         topology_control::TopologyAccessor topology_access,
                         const sdk::Traffic& traffic,
                         const sdk::CoverTraffic& cover,
                         statistics::ClientStatsSender stats_tx,
                         runtime::Clock& clock = runtime::Clock::system(),
                         crypto::Rng& rng = crypto::os_rng());

  // The task body; consumes the stream. Runs until it is dropped.
  static boost::asio::awaitable<void> run(LoopCoverTrafficStream self);

  // Pieces of the loop, public for tests.
  void set_next_delay(runtime::Duration delay);
  packets::PacketSize loop_cover_message_size();
  // True once the next packet is due; the deadline then moves on by a fresh gap.
  bool poll_next(const runtime::WakerPtr& waker);
  boost::asio::awaitable<void> on_new_message();
  runtime::Instant next_deadline() const { return next_deadline_; }

  // Builds each packet on `ex` before its deadline, so that it leaves at the
  // deadline as a real packet does, not a build's time (about a millisecond,
  // longer while the workers are busy) after it. None: built at the tick.
  void build_ahead_on(boost::asio::any_io_executor ex) { builders_ = std::move(ex); }

 private:
  using Built = real_messages_control::BuiltCover;
  // Copies of what one build reads, so that a build on the workers can finish
  // after the stream's task was dropped.
  struct Recipe {
    real_messages_control::OutQueueConfig config;
    topology_control::TopologyAccessor topology;
    real_messages_control::LockedRng rng;
    packets::PacketSize size;
  };
  // Draws the next packet's size.
  Recipe recipe();
  static boost::asio::awaitable<std::optional<Built>> build(Recipe recipe, bool at_tick);
  boost::asio::awaitable<std::optional<Built>> build_ahead();
  void offer(Built built);

  std::optional<boost::asio::any_io_executor> builders_;
  std::shared_ptr<const packets::AckKey> ack_key_;
  runtime::Duration average_ack_delay_;
  runtime::Duration average_packet_delay_;
  runtime::Duration average_cover_delay_;
  double cover_primary_size_ratio_;
  bool disable_loop_cover_traffic_;
  bool use_legacy_sphinx_format_;
  packets::PacketType packet_type_;
  packets::PacketSize primary_packet_size_;
  std::optional<packets::PacketSize> secondary_packet_size_;
  BatchMixMessageSender mix_tx_;
  topology_control::TopologyAccessor topology_access_;
  statistics::ClientStatsSender stats_tx_;
  packets::Recipient own_address_;
  runtime::Clock* clock_;
  // Drawn from here and by the builds on the workers, as the out-queue does.
  real_messages_control::LockedRng rng_;
  runtime::Instant next_deadline_;
  runtime::TimerHandle timer_;
  runtime::WakerPtr armed_for_;
};

// Spawns the stream as "CoverTrafficStream", dropped when the tracker's token
// fires. The caller leaves it out when loop cover is disabled. With `ticks_on`
// the schedule runs there and the packets are built ahead on the tracker's
// executor.
void start_cover_traffic_stream(const sdk::DebugConfig& config,
                                std::shared_ptr<const packets::AckKey> ack_key,
                                packets::Recipient self_address,
                                topology_control::TopologyAccessor topology_accessor,
                                BatchMixMessageSender mix_tx,
                                statistics::ClientStatsSender stats_tx,
                                const task::ShutdownTracker& shutdown_tracker,
                                runtime::Clock& clock = runtime::Clock::system(),
                                crypto::Rng& rng = crypto::os_rng(),
                                std::optional<boost::asio::any_io_executor> ticks_on = {});

}  // namespace tolvenmark::mixnet::client_core::cover_traffic_stream
