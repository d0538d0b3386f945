// The "StatisticsControl" task: applies statistics events, takes packet
// snapshots, writes local summaries and hands reports to a configured recipient.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "mixnet/client_core/inbound_messages.h"
#include "mixnet/sdk/config/debug_config.h"
#include "mixnet/statistics/controller.h"
#include "mixnet/statistics/events.h"
#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::directory_api {
struct UserAgent;
}

namespace tolvenmark::mixnet::statistics {

inline constexpr std::string_view kStatisticsControlTaskName = "StatisticsControl";

class StatisticsControl {
 public:
  using ReportTx = runtime::Sender<client_core::InputMessage>;

  // Spawns the task on the tracker and returns the sender that feeds it.
  static ClientStatsSender create_and_start(sdk::StatsReporting settings,
                                            std::string client_type,
                                            std::string client_stats_id,
                                            ReportTx report_tx,
                                            const task::ShutdownTracker& shutdown_tracker,
                                            runtime::Clock& clock = runtime::Clock::system());

  StatisticsControl(sdk::StatsReporting settings,
                    ClientStatsController controller,
                    runtime::Receiver<ClientStatsEvents> stats_rx,
                    ReportTx report_tx,
                    runtime::Clock& clock)
      : settings_(std::move(settings)),
        controller_(std::move(controller)),
        stats_rx_(std::move(stats_rx)),
        report_tx_(std::move(report_tx)),
        clock_(&clock) {}

  // Until the token fires or every sender is gone.
  boost::asio::awaitable<void> run(task::ShutdownToken shutdown_token);
  boost::asio::awaitable<void> report_stats(packets::Recipient recipient);

  const ClientStatsController& controller() const { return controller_; }

 private:
  sdk::StatsReporting settings_;
  ClientStatsController controller_;
  runtime::Receiver<ClientStatsEvents> stats_rx_;
  ReportTx report_tx_;
  runtime::Clock* clock_;
};

// The client core's start-up: the client type is the user agent's first text,
// else "unknown".
ClientStatsSender start_statistics_control(
    const sdk::StatsReporting& settings,
    const std::optional<directory_api::UserAgent>& user_agent,
    std::string client_stats_id,
    StatisticsControl::ReportTx input_sender,
    const task::ShutdownTracker& shutdown_tracker,
    runtime::Clock& clock = runtime::Clock::system());

}  // namespace tolvenmark::mixnet::statistics
