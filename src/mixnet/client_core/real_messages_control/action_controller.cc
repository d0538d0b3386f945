// The action controller's handlers and its loop.
#include "mixnet/client_core/real_messages_control/action_controller.h"

#include <cmath>
#include <limits>

#include "common/log.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

namespace log = common::log;

namespace {

// Durations count signed nanoseconds; a u64 count beyond their range is kept
// at their maximum, which lies centuries ahead all the same.
std::uint64_t saturating_nanos(double value) {
  if (!(value > 0.0))  // negative, zero or NaN
    return 0;
  // 2^64 as a double; anything at or above it does not fit.
  if (value >= 18446744073709551616.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

runtime::Duration saturating_duration(std::uint64_t base_ns, runtime::Duration addition) {
  using Rep = runtime::Duration::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  const std::uint64_t add = addition.count() > 0 ? static_cast<std::uint64_t>(addition.count()) : 0;
  std::uint64_t total = base_ns > kMax ? kMax : base_ns;
  total = add > kMax - total ? kMax : total + add;
  return runtime::Duration(static_cast<Rep>(total));
}

}  // namespace

runtime::Duration ack_timeout(std::uint64_t delay_ns, const ActionConfig& config) {
  const double scaled = static_cast<double>(delay_ns) * config.ack_timeout_multiplier;
  return saturating_duration(saturating_nanos(scaled), config.ack_timeout_addition);
}

ActionController::ActionController(ActionConfig config,
                                   RetransmissionRequestSender retransmission_sender,
                                   ActionReceiver incoming_actions,
                                   runtime::Clock& clock)
    : config_(config),
      clock_(&clock),
      pending_acks_timers_(std::make_unique<TimerQueue>(clock)),
      incoming_actions_(std::move(incoming_actions)),
      retransmission_sender_(std::move(retransmission_sender)) {}

bool ActionController::has_timer(const packets::FragmentIdentifier& id) const {
  auto it = pending_acks_data_.find(id);
  return it != pending_acks_data_.end() && it->second.timer.has_value();
}

std::shared_ptr<const PendingAcknowledgement> ActionController::pending(
    const packets::FragmentIdentifier& id) const {
  auto it = pending_acks_data_.find(id);
  if (it == pending_acks_data_.end())
    return nullptr;
  return it->second.ack;
}

void ActionController::cancel_timer(Entry& entry) {
  if (auto key = std::exchange(entry.timer, std::nullopt))
    pending_acks_timers_->remove(*key);
}

void ActionController::process_action(Action action) {
  std::visit(
      [this](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Insert>)
          handle_insert(std::move(a.pending_acks));
        else if constexpr (std::is_same_v<A, Action::Remove>)
          handle_remove(a.id);
        else if constexpr (std::is_same_v<A, Action::StartTimer>)
          handle_start_timer(a.id);
        else
          handle_update_pending_ack(a.id, a.new_delay);
      },
      std::move(action.value));
}

void ActionController::handle_insert(std::vector<PendingAcknowledgement> pending_acks) {
  for (PendingAcknowledgement& pending : pending_acks) {
    const packets::FragmentIdentifier id = pending.inner_fragment_identifier();
    log::trace("[client_core] {} is inserted", id.to_string());
    auto ack = std::make_shared<PendingAcknowledgement>(std::move(pending));
    auto [it, inserted] = pending_acks_data_.try_emplace(id, Entry{ack, std::nullopt});
    if (!inserted) {
      // A timer left running would fire on the new record and resend it.
      cancel_timer(it->second);
      it->second = Entry{std::move(ack), std::nullopt};
      log::error("[client_core] Tried to insert duplicate pending ack! This should not be possible!");
    }
  }
}

void ActionController::handle_start_timer(packets::FragmentIdentifier id) {
  log::trace("[client_core] {} is starting its timer", id.to_string());
  auto it = pending_acks_data_.find(id);
  if (it == pending_acks_data_.end()) {
    log::debug("[client_core] Tried to START TIMER on pending ack that is already gone! - {}",
               id.to_string());
    return;
  }
  const runtime::Duration timeout = ack_timeout(it->second.ack->delay, config_);
  // One timer per entry: an earlier one still queued would fire needlessly.
  cancel_timer(it->second);
  const runtime::Instant now = clock_->now();
  const runtime::Instant latest = runtime::Instant::max();
  const runtime::Instant deadline = timeout > latest - now ? latest : now + timeout;
  it->second.timer = pending_acks_timers_->insert_at(id, deadline);
}

void ActionController::handle_remove(packets::FragmentIdentifier id) {
  log::trace("[client_core] {} is getting removed", id.to_string());
  auto node = pending_acks_data_.extract(id);
  if (node.empty()) {
    log::debug("[client_core] Tried to REMOVE pending ack that is already gone! - {}",
               id.to_string());
    return;
  }
  if (node.mapped().timer)
    pending_acks_timers_->remove(*node.mapped().timer);
  else
    log::debug("[client_core] Tried to REMOVE pending ack without TIMER active - {}",
               id.to_string());
  // The record goes with the node: weak references to it can no longer be upgraded.
}

void ActionController::handle_update_pending_ack(packets::FragmentIdentifier id,
                                                 std::uint64_t new_delay) {
  log::trace("[client_core] {} is updating its delay", id.to_string());
  auto it = pending_acks_data_.find(id);
  if (it == pending_acks_data_.end()) {
    log::debug("[client_core] Tried to UPDATE TIMER on pending ack that is already gone! - {}",
               id.to_string());
    return;
  }
  // A new record rather than a write to the shared one: a task that has just
  // upgraded its weak reference may still be reading the old one. The old
  // record's weak references go void with it, as the one-owner rule expects.
  PendingAcknowledgement updated = *it->second.ack;
  updated.delay = new_delay;
  updated.retransmissions += 1;
  it->second.ack = std::make_shared<PendingAcknowledgement>(std::move(updated));
}

void ActionController::handle_expired_ack_timer(packets::FragmentIdentifier id) {
  log::trace("[client_core] {} has expired", id.to_string());
  auto it = pending_acks_data_.find(id);
  if (it == pending_acks_data_.end()) {
    log::error("[client_core] An already removed pending ack has expired");
    return;
  }
  if (!it->second.timer) {
    log::error("[client_core] Ack expired before it was even scheduled!");
    return;
  }
  it->second.timer.reset();
  // A listener that is gone cannot act on it; nothing else to do.
  (void)retransmission_sender_.try_send(std::weak_ptr<PendingAcknowledgement>(it->second.ack));
}

boost::asio::awaitable<void> ActionController::run(ActionController self,
                                                   task::ShutdownToken shutdown) {
  log::debug("[client_core] Started ActionController with graceful shutdown support");
  for (;;) {
    auto next = runtime::select_biased(shutdown.cancelled_event(),
                                       self.incoming_actions_.recv_event(),
                                       self.pending_acks_timers_->expired_event());
    auto ready = co_await std::move(next);
    if (ready.index() == 0) {
      log::trace("[client_core] ActionController: Received shutdown");
      break;
    }
    if (ready.index() == 1) {
      auto& action = std::get<1>(ready);
      if (!action) {
        log::trace("[client_core] ActionController: Stopping since incoming actions channel closed");
        break;
      }
      self.process_action(std::move(*action));
      continue;
    }
    // The timer queue never ends, so this is the only other outcome. Earlier
    // timers are cancelled whenever a key is replaced, so the key is the live one.
    auto& expired = std::get<2>(ready);
    const packets::FragmentIdentifier id = expired.second;
    self.handle_expired_ack_timer(id);
  }
  log::debug("[client_core] ActionController: Exiting");
}

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
