/*
 * Runs the statistics loop of a client as a spawned task. start_statistics_control picks the
 * client type and create_and_start wires a channel between the returned sender and the task, which
 * owns the controller. Events, snapshots, reports and local summaries are handled one at a time in
 * run, so the controller's state is touched by one coroutine and needs no lock here.
 */
#include "mixnet/statistics/statistics_control.h"

#include "common/log.h"
#include "mixnet/directory_api/client.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::mixnet::statistics {

namespace {

namespace log = common::log;
constexpr std::string_view kTag = "[zel_client_core::statistics_control] ";

// The coroutine owns the state, so the spawned task needs nothing else alive.
boost::asio::awaitable<void> run_owned(std::unique_ptr<StatisticsControl> control,
                                       task::ShutdownToken token) {
  // control is a parameter and so lives in the coroutine frame; it is destroyed only after run has
  // finished.
  co_await control->run(std::move(token));
}

}  // namespace

ClientStatsSender StatisticsControl::create_and_start(sdk::StatsReporting settings,
                                                      std::string client_type,
                                                      std::string client_stats_id,
                                                      ReportTx report_tx,
                                                      const task::ShutdownTracker& shutdown_tracker,
                                                      runtime::Clock& clock) {
  auto sender_token = shutdown_tracker.child_shutdown_token();
  // The receiver goes to the task and the sender to the caller. Once the senders are gone, run
  // sees the channel closed and ends.
  auto [stats_tx, stats_rx] = runtime::unbounded_channel<ClientStatsEvents>();
  auto controller =
      ClientStatsController::create(std::move(client_stats_id), std::move(client_type), clock);
  // The control keeps a pointer to the clock, which must therefore outlive the spawned task, not
  // just this call.
  auto control = std::make_unique<StatisticsControl>(
      std::move(settings), std::move(controller), std::move(stats_rx), std::move(report_tx), clock);
  auto task_token = shutdown_tracker.clone_shutdown_token();
  shutdown_tracker.try_spawn_named(run_owned(std::move(control), std::move(task_token)),
                                   kStatisticsControlTaskName);
  return ClientStatsSender(std::move(stats_tx), std::move(sender_token));
}

boost::asio::awaitable<void> StatisticsControl::run(task::ShutdownToken shutdown_token) {
  log::debug("{}Started StatisticsControl with graceful shutdown support", kTag);
  using runtime::MissedTickBehavior;
  runtime::Interval report_interval(*clock_, settings_.reporting_interval,
                                    MissedTickBehavior::kBurst);
  runtime::Interval local_report_interval(*clock_, std::chrono::seconds(2),
                                          MissedTickBehavior::kBurst);
  runtime::Interval snapshot_interval(*clock_, std::chrono::milliseconds(500),
                                      MissedTickBehavior::kBurst);
  for (;;) {
    // The order of the arguments is the priority when several are ready: shutdown wins over
    // everything, and waiting events are applied before a snapshot or report that is due, so those
    // include them. The indexes tested below follow this order.
    auto ready = co_await runtime::select_biased(
        shutdown_token.cancelled_event(), stats_rx_.recv_event(), snapshot_interval.tick_event(),
        report_interval.tick_event(), local_report_interval.tick_event());
    if (ready.index() == 0) {
      log::trace("{}StatisticsControl: Received shutdown", kTag);
      break;
    }
    if (ready.index() == 1) {
      auto& event = std::get<1>(ready);
      // An empty result means the channel is closed and no event can follow.
      if (!event) {
        log::trace("{}StatisticsControl: shutting down due to closed stats channel", kTag);
        break;
      }
      controller_.handle_event(*event);
    } else if (ready.index() == 2) {
      controller_.snapshot();
    } else if (ready.index() == 3) {
      // Ticks are consumed even when reporting is off or no recipient is set. While a report is
      // being sent the loop waits here, and new events collect in the channel.
      if (settings_.provider_address && settings_.enabled)
        co_await report_stats(*settings_.provider_address);
    } else {
      controller_.local_report();
    }
  }
  log::debug("{}StatisticsControl: Exiting", kTag);
}

boost::asio::awaitable<void> StatisticsControl::report_stats(packets::Recipient recipient) {
  // into_bytes can be called only on an rvalue, which the temporary report is.
  common::Bytes data = controller_.build_report().into_bytes();
  auto message = client_core::InputMessage::new_regular(
      recipient, std::move(data), task::TransmissionLane::General(), std::nullopt);
  auto sent = co_await report_tx_.send(std::move(message));
  if (!sent) {
    log::error("{}Failed to report client stats: {}", kTag, "SendError { .. }");
    co_return;
  }
  // Reached only after a successful send; a failed one returns earlier and leaves the controller
  // as it was, so its figures remain for the next report.
  controller_.reset();
}

ClientStatsSender start_statistics_control(
    const sdk::StatsReporting& settings,
    const std::optional<directory_api::UserAgent>& user_agent,
    std::string client_stats_id,
    StatisticsControl::ReportTx input_sender,
    const task::ShutdownTracker& shutdown_tracker,
    runtime::Clock& clock) {
  log::info("{}Starting statistics control...", kTag);
  // Without a user agent the report still carries a client type, the text "unknown".
  std::string client_type = user_agent ? user_agent->application : std::string("unknown");
  return StatisticsControl::create_and_start(settings, std::move(client_type),
                                             std::move(client_stats_id), std::move(input_sender),
                                             shutdown_tracker, clock);
}

}  // namespace tolvenmark::mixnet::statistics
