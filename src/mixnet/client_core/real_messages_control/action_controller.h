// The action controller: the one owner of every fragment still waiting for
// its acknowledgement, with the timers that hand a silent fragment over for
// retransmission. Other tasks reach it only through `Action`s.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mixnet/client_core/sending_records.h"
#include "mixnet/packets/fragment.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/delay_queue.h"

template <>
struct std::hash<tolvenmark::mixnet::packets::FragmentIdentifier> {
  std::size_t operator()(const tolvenmark::mixnet::packets::FragmentIdentifier& id) const noexcept {
    const auto set = static_cast<std::uint32_t>(id.set_id);
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(set) << 8) | id.fragment_index);
  }
};

namespace tolvenmark::mixnet::client_core::real_messages_control {

// A request to the action controller; nobody is answered.
struct Action {
  // Registers the fragments of one prepared batch, without timers.
  struct Insert {
    std::vector<PendingAcknowledgement> pending_acks;
  };
  // Acknowledged, or given up.
  struct Remove {
    packets::FragmentIdentifier id;
  };
  // The fragment's packet has left the client.
  struct StartTimer {
    packets::FragmentIdentifier id;
  };
  // The fragment was packed again; its new packet's total delay.
  struct UpdatePendingAck {
    packets::FragmentIdentifier id;
    std::uint64_t new_delay = 0;  // nanoseconds
  };

  using Value = std::variant<Insert, Remove, StartTimer, UpdatePendingAck>;
  Value value;

  static Action new_insert(std::vector<PendingAcknowledgement> pending_acks) {
    return Action{Insert{std::move(pending_acks)}};
  }
  static Action new_remove(packets::FragmentIdentifier id) { return Action{Remove{id}}; }
  static Action new_start_timer(packets::FragmentIdentifier id) { return Action{StartTimer{id}}; }
  static Action new_update_pending_ack(packets::FragmentIdentifier id, std::uint64_t new_delay) {
    return Action{UpdatePendingAck{id, new_delay}};
  }
};

// Unbounded, so no sender ever waits for the controller.
using ActionSender = runtime::Sender<Action>;
using ActionReceiver = runtime::Receiver<Action>;

// Timed-out fragments, read by the retransmission listener. The references are
// weak: a removal voids a request still on its way.
using RetransmissionRequestSender = runtime::Sender<std::weak_ptr<PendingAcknowledgement>>;
using RetransmissionRequestReceiver = runtime::Receiver<std::weak_ptr<PendingAcknowledgement>>;

inline std::pair<ActionSender, ActionReceiver> action_channel() {
  return runtime::unbounded_channel<Action>();
}
inline std::pair<RetransmissionRequestSender, RetransmissionRequestReceiver>
retransmission_channel() {
  return runtime::unbounded_channel<std::weak_ptr<PendingAcknowledgement>>();
}

struct ActionConfig {
  double ack_timeout_multiplier = 1.5;
  runtime::Duration ack_timeout_addition = std::chrono::milliseconds(1500);
};

// delay × multiplier, saturated to whole nanoseconds (negative or NaN gives
// 0, beyond the u64 range the maximum), plus the addition, again saturated.
runtime::Duration ack_timeout(std::uint64_t delay_ns, const ActionConfig& config);

class ActionController {
 public:
  ActionController(ActionConfig config,
                   RetransmissionRequestSender retransmission_sender,
                   ActionReceiver incoming_actions,
                   runtime::Clock& clock = runtime::Clock::system());
  ActionController(ActionController&&) noexcept = default;

  void process_action(Action action);
  void handle_expired_ack_timer(packets::FragmentIdentifier id);

  // The task body; consumes the controller. Returns at shutdown or when every
  // action sender is gone.
  static boost::asio::awaitable<void> run(ActionController self, task::ShutdownToken shutdown);

  // For inspection.
  std::size_t pending_count() const { return pending_acks_data_.size(); }
  bool is_pending(const packets::FragmentIdentifier& id) const {
    return pending_acks_data_.contains(id);
  }
  bool has_timer(const packets::FragmentIdentifier& id) const;
  std::shared_ptr<const PendingAcknowledgement> pending(const packets::FragmentIdentifier& id) const;
  std::size_t queued_timers() const { return pending_acks_timers_->size(); }

 private:
  using TimerQueue = runtime::DelayQueue<packets::FragmentIdentifier>;
  struct Entry {
    std::shared_ptr<PendingAcknowledgement> ack;
    std::optional<TimerQueue::Key> timer;
  };

  void handle_insert(std::vector<PendingAcknowledgement> pending_acks);
  void handle_start_timer(packets::FragmentIdentifier id);
  void handle_remove(packets::FragmentIdentifier id);
  void handle_update_pending_ack(packets::FragmentIdentifier id, std::uint64_t new_delay);
  void cancel_timer(Entry& entry);

  ActionConfig config_;
  runtime::Clock* clock_;
  std::unordered_map<packets::FragmentIdentifier, Entry> pending_acks_data_;
  // Behind a pointer so the controller can move into its task.
  std::unique_ptr<TimerQueue> pending_acks_timers_;
  ActionReceiver incoming_actions_;
  RetransmissionRequestSender retransmission_sender_;
};

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
