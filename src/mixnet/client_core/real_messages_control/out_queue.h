// The out-queue: turns bursts of prepared packets into one Poisson-timed
// stream towards the mix traffic controller, filling the gaps with loop cover
// packets, and slows the stream down while the gateway side falls behind.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/client_core/inbound_messages.h"
#include "mixnet/client_core/mix_traffic.h"
#include "mixnet/client_core/real_messages_control/action_controller.h"
#include "mixnet/client_core/sending_records.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/client_core/transmission_buffer.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/lane.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

// One item of the real-message channel: never an empty list.
struct RealMessageBatch {
  std::vector<RealMessage> messages;
  task::TransmissionLane lane;
};

inline constexpr std::size_t kRealMessageChannelCapacity = 8;  // batches, not packets

using BatchRealMessageSender = runtime::Sender<RealMessageBatch>;
using BatchRealMessageReceiver = runtime::Receiver<RealMessageBatch>;
inline std::pair<BatchRealMessageSender, BatchRealMessageReceiver> real_message_channel() {
  return runtime::bounded_channel<RealMessageBatch>(kRealMessageChannelCapacity);
}

// One identifier per sent packet that carries a fragment; unbounded.
using SentPacketNotificationSender = runtime::Sender<packets::FragmentIdentifier>;
using SentPacketNotificationReceiver = runtime::Receiver<packets::FragmentIdentifier>;
inline std::pair<SentPacketNotificationSender, SentPacketNotificationReceiver>
sent_notification_channel() {
  return runtime::unbounded_channel<packets::FragmentIdentifier>();
}

using ConnectionCommandReceiver = runtime::Receiver<ConnectionCommand>;

struct OutQueueConfig {
  std::shared_ptr<const packets::AckKey> ack_key;
  // Cover packets go here.
  packets::Recipient own_address;
  runtime::Duration average_packet_delay = std::chrono::milliseconds(15);
  runtime::Duration average_message_sending_delay = std::chrono::milliseconds(20);
  bool disable_main_poisson_distribution = false;
  bool use_legacy_sphinx_format = false;
  packets::PacketType packet_type = packets::PacketType::Mix;
  packets::PacketSize primary_packet_size = packets::PacketSize::Regular;
  std::optional<packets::PacketSize> secondary_packet_size = std::nullopt;
  runtime::Duration average_ack_delay = std::chrono::milliseconds(15);
  double cover_primary_size_ratio = 0.7;

  // The whole traffic group, the ack delay and the cover size ratio.
  static OutQueueConfig new_from(const sdk::Traffic& traffic,
                                 const sdk::CoverTraffic& cover,
                                 const sdk::Acknowledgements& acks,
                                 std::shared_ptr<const packets::AckKey> ack_key,
                                 packets::Recipient own_address);
};

// What the sending step gets: a real packet, or the order to send cover now.
struct OutQueueItem {
  struct Real {
    RealMessage message;
  };
  struct Cover {};
  std::variant<Real, Cover> value;
};

// Back-pressure state: the factor on the mean sending gap.
class SendingDelayController {
 public:
  static constexpr std::uint32_t kUpperBound = 6;
  static constexpr std::uint32_t kLowerBound = 1;
  // Used slots of the mix input above which back-pressure is recorded.
  static constexpr std::size_t kBackpressureThreshold = 10;
  static constexpr runtime::Duration kIncreaseSpacing = std::chrono::seconds(1);
  static constexpr runtime::Duration kCalmTime = std::chrono::seconds(2);
  static constexpr runtime::Duration kStatusLogSpacing = std::chrono::seconds(60);
  static constexpr std::uint32_t kPollsBeforeStatusLog = 21;

  explicit SendingDelayController(const runtime::Clock& clock = runtime::Clock::system());

  std::uint32_t current_multiplier() const { return current_multiplier_; }
  std::uint32_t polls_above_minimum() const { return polls_above_minimum_; }

  void record_backpressure_detected();
  bool was_backpressure_detected_recently() const;
  bool not_increased_delay_recently() const;
  bool not_decreased_delay_recently() const;
  void increase_delay_multiplier();
  void decrease_delay_multiplier();
  void record_delay_multiplier();

 private:
  const runtime::Clock* clock_;
  runtime::Instant last_status_log_;
  runtime::Instant last_change_;
  runtime::Instant last_backpressure_;
  std::uint32_t current_multiplier_ = 1;
  std::uint32_t upper_bound_ = kUpperBound;
  std::uint32_t lower_bound_ = kLowerBound;
  std::uint32_t polls_above_minimum_ = 0;
};

// A loop cover packet of `size` through the accessor's topology, from the
// config's keys, address, delays and format; none when it cannot be built.
// Warns about the failure when `at_tick`; one built ahead fails quietly and
// leaves the warning to the tick that then builds its own.
struct BuiltCover {
  packets::MixPacket packet;
  packets::PacketSize size;
  std::uint64_t topology_updates;  // the accessor's count it was built under
};
boost::asio::awaitable<std::optional<BuiltCover>> build_loop_cover(
    const OutQueueConfig& config,
    topology_control::TopologyAccessor& topology,
    crypto::Rng& rng,
    packets::PacketSize size,
    bool at_tick);

// A view of a random source for use on several threads. Every view of one
// source takes the same lock, so the out-queue, its cover builder and the
// cover stream may each make their own. Copies are views of the same source.
class LockedRng final : public crypto::Rng {
 public:
  explicit LockedRng(crypto::Rng& inner);
  void fill(common::MutableByteSpan out) override;
  std::uint32_t next_u32() override;
  std::uint64_t next_u64() override;

 private:
  crypto::Rng* inner_;
  std::mutex* mutex_;
};

// A gap of E × mean, E exponential with rate 1, rounded to the nearest
// nanosecond and clamped to 0 … 2^64 − 1 (here: the duration's range).
runtime::Duration sample_poisson_delay(crypto::Rng& rng, runtime::Duration mean);

class OutQueueControl {
 public:
  static constexpr runtime::Duration kStatusPeriod = std::chrono::seconds(5);

  OutQueueControl(OutQueueConfig config,
                  BatchMixMessageSender mix_tx,
                  BatchRealMessageReceiver real_receiver,
                  topology_control::TopologyAccessor topology_access,
                  task::LaneQueueLengths lane_queue_lengths,
                  statistics::ClientStatsSender stats_tx,
                  task::ShutdownToken shutdown,
                  SentPacketNotificationSender sent_notifier,
                  ConnectionCommandReceiver connection_command_receiver,
                  // Told to forget fragments whose packets the queue drops.
                  ActionSender action_sender,
                  runtime::Clock& clock = runtime::Clock::system(),
                  crypto::Rng& rng = crypto::os_rng());
  OutQueueControl(OutQueueControl&&) noexcept;
  ~OutQueueControl();

  // The task body; consumes the out-queue.
  static boost::asio::awaitable<void> run(OutQueueControl self);
  // Where covers are built ahead of their ticks; by default the executor
  // under the loop's strand. Set before run.
  void build_covers_on(boost::asio::any_io_executor ex);

  // Pieces of the loop, public for tests. The poll functions register `waker`
  // and give nothing when no item is ready; an empty inner optional is the end
  // of the stream.
  std::optional<std::optional<OutQueueItem>> poll_poisson(const runtime::WakerPtr& waker);
  std::optional<std::optional<OutQueueItem>> poll_immediate(const runtime::WakerPtr& waker);
  std::optional<RealMessage> pop_next_message();
  boost::asio::awaitable<void> on_message(OutQueueItem item);
  void adjust_current_average_message_sending_delay();
  void on_close_connection(std::uint64_t connection_id);
  void log_status() const;

  const SendingDelayController& sending_delay_controller() const;
  const TransmissionBuffer<RealMessage>& transmission_buffer() const;
  runtime::Duration current_average_message_sending_delay() const;
  // The deadline of the next tick; none before the first poll.
  std::optional<runtime::Instant> next_tick() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
