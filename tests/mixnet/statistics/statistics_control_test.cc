/*
 * Runs the statistics task on a virtual clock and inspects the reports it sends. Events enter
 * through a stats channel, the task adds them to its controller, and at start and then every 300
 * seconds it hands a JSON report to a bounded input channel. Tests that need the controller's
 * state build StatisticsControl directly, while the others use start_statistics_control and see
 * only reports, logs and the tracker's task count. Nothing runs by itself: a test has to settle or
 * advance the harness after sending events or cancelling.
 */
#include "mixnet/statistics/statistics_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "common/log.h"
#include "mixnet/directory_api/client.h"
#include "mixnet/statistics/fixtures.h"

namespace tolvenmark::mixnet::statistics {
namespace {

using namespace std::chrono_literals;
using client_core::InputMessage;
using common::log::CapturedLines;
using common::log::Level;

// Coroutines on one io_context under a virtual clock that starts at `utc`.
struct Harness {
  explicit Harness(runtime::UtcTime utc) : clock(utc) {}
  // Runs whatever is ready and returns without waiting. The restart is needed because an
  // io_context that ran out of work stays stopped and a later poll would do nothing. A coroutine's
  // exception is rethrown here, in the test's own call, and cleared first so that it is reported
  // once.
  void settle() {
    ctx.restart();
    ctx.poll();
    if (failure)
      std::rethrow_exception(std::exchange(failure, nullptr));
  }
  // The clock is given settle as a callback, so coroutines woken by the passing time get to run as
  // part of the advance.
  void advance(runtime::Duration d) {
    clock.advance(d, [this] { settle(); });
  }
  // Starts a coroutine and runs it up to its first wait. The flag is shared with the completion
  // handler because either side may outlive the other; it becomes true on normal and on
  // exceptional endings alike.
  std::shared_ptr<bool> start(boost::asio::awaitable<void> coro) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(ctx, std::move(coro), [this, done](std::exception_ptr e) {
      *done = true;
      if (e)
        failure = e;
    });
    settle();
    return done;
  }
  boost::asio::io_context ctx;
  runtime::VirtualClock clock;
  std::exception_ptr failure;
};
using K = PacketStatisticsEvent::Kind;

const std::string kTag = "[zel_client_core::statistics_control] ";

// The leading :: selects GoogleTest, since plain testing names the fixtures' namespace here. The
// channel ends are optional so that a test can destroy one of them midway.
class StatisticsControlTest : public ::testing::Test {
 protected:
  StatisticsControlTest() {
    // With a capacity of one, a report left unread occupies the whole channel, so tests take each
    // report before the next is due.
    auto [tx, rx] = runtime::bounded_channel<InputMessage>(1);
    input_tx.emplace(std::move(tx));
    input_rx.emplace(std::move(rx));
  }

  sdk::StatsReporting reporting(bool enabled) {
    sdk::StatsReporting s;
    s.provider_address = testing::recipient(3);
    s.enabled = enabled;
    return s;
  }

  // The report data of the next message on the input channel, parsed.
  std::optional<nlohmann::ordered_json> next_report() {
    // Does not wait: no message gives nullopt, which lets a test assert that no report has been
    // sent.
    auto m = input_rx->try_recv();
    if (!m)
      return std::nullopt;
    const auto* regular = m->get<InputMessage::Regular>();
    EXPECT_NE(regular, nullptr);
    if (!regular)
      return std::nullopt;
    EXPECT_EQ(regular->lane, task::TransmissionLane::General());
    EXPECT_EQ(regular->max_retransmissions, std::nullopt);
    // Parsing into ordered_json keeps the keys in their written order, which the key list test
    // relies on.
    return nlohmann::ordered_json::parse(regular->data.begin(), regular->data.end());
  }

  // Declared before the tracker, which takes its executor and must be destroyed first. The 45
  // seconds past the minute reveal whether report times are cut to the minute.
  Harness h{runtime::UtcTime(std::chrono::seconds(1'797'211'425))};  // 01:23:45
  task::ShutdownToken root;
  task::ShutdownTracker tracker{h.ctx.get_executor(), root, runtime::TaskTracker()};
  std::optional<runtime::Sender<InputMessage>> input_tx;
  std::optional<runtime::Receiver<InputMessage>> input_rx;
};

// Covers two reasons for silence: default settings without a recipient, and a recipient with
// reporting switched off.
TEST_F(StatisticsControlTest, NoReportWithoutRecipientOrWhenDisabled) {
  for (bool with_recipient : {false, true}) {
    auto settings = with_recipient ? reporting(false) : sdk::StatsReporting{};
    auto sender =
        start_statistics_control(settings, std::nullopt, "id", *input_tx, tracker, h.clock);
    sender.report(PacketStatisticsEvent{K::RealPacketSent, 10});
    h.settle();
    // Forty minutes span eight report intervals, so a periodic report could not be missed.
    for (int i = 0; i < 4; ++i)
      h.advance(10min);
    EXPECT_FALSE(input_rx->try_recv()) << with_recipient;
  }
  // Cancelling the root token and settling must leave no tracked task behind.
  root.cancel();
  h.settle();
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

TEST_F(StatisticsControlTest, ReportsAfterWaitingEventsThenEveryIntervalAndResets) {
  auto [stats_tx, stats_rx] = runtime::unbounded_channel<ClientStatsEvents>();
  StatisticsControl control(reporting(true),
                            ClientStatsController("id", "t", testing::debian_os(), h.clock),
                            std::move(stats_rx), *input_tx, h.clock);
  // Queued before the task starts, so the first report shows whether waiting events are counted
  // ahead of it.
  stats_tx.try_send(PacketStatisticsEvent{K::RealPacketSent, 2413});
  stats_tx.try_send(ConnectionStatsEvent::ticket_spent(0, 1));
  auto done = h.start(control.run(root));

  auto first = next_report();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["packet_stats"]["real_packets_sent"], 1);
  EXPECT_EQ((*first)["connection_stats"]["mixnet_entry_spent"], 1);
  // 348 is the day of the year of 14 December. The clock reads 01:23:45, but the seconds are
  // reported as zero.
  EXPECT_EQ((*first)["last_update_time"], nlohmann::json::parse("[2026,348,1,23,0,0,0,0,0]"));
  // A successful hand-over clears the connection counters, while the packet totals carry on, as
  // the second report shows.
  EXPECT_EQ(control.controller().connection_stats().stats(), ConnectionStats{});

  h.advance(2min);
  stats_tx.try_send(PacketStatisticsEvent{K::CoverPacketSent, 2413});
  h.settle();
  // Together with the two minutes above this makes 299 seconds, one short of the interval. The
  // event in between must not shift the deadline.
  h.advance(299s - 2min);
  EXPECT_FALSE(input_rx->try_recv());
  h.advance(1s);
  auto second = next_report();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["packet_stats"]["real_packets_sent"], 1);  // totals since start
  EXPECT_EQ((*second)["packet_stats"]["cover_packets_sent"], 1);
  EXPECT_EQ((*second)["connection_stats"]["mixnet_entry_spent"], 0);
  // The period began at the first hand-over, 01:23.
  EXPECT_EQ((*second)["last_update_time"], nlohmann::json::parse("[2026,348,1,23,0,0,0,0,0]"));
  // The hand-over happens at 01:28:45 and is stored as 01:28:00, which is 01:23:00 plus 300
  // seconds.
  EXPECT_EQ(control.controller().last_update_time(),
            runtime::UtcTime(std::chrono::seconds(1'797'211'380 + 300)));
  EXPECT_FALSE(*done);
  root.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

TEST_F(StatisticsControlTest, ReportCarriesExactlyTheTenKeysAndNoOtherText) {
  directory_api::UserAgent agent{"tolvenmark", "1.0", "linux", "abcdef0123"};
  auto sender = start_statistics_control(reporting(true), agent, std::string(64, 'c'), *input_tx,
                                         tracker, h.clock);
  h.settle();
  // Taking the first report also frees the channel's single slot for the one expected after 300
  // seconds.
  ASSERT_TRUE(next_report());  // the immediate first one
  sender.report(PacketStatisticsEvent{K::RealPacketSent, 2413});
  sender.report(PacketStatisticsEvent{K::RealPacketReceived, 2413});
  sender.report(ConnectionStatsEvent::ticket_spent(0, 1));
  h.advance(300s);
  auto report = next_report();
  ASSERT_TRUE(report);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report->items())
    keys.push_back(k);
  // Compares the sequence and not just the set, so a new, missing or moved key fails.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kind", "api_version", "last_update_time", "client_id",
                                      "client_type", "os_information", "packet_stats",
                                      "gateway_conn_stats", "zel_api_stats", "connection_stats"}));
  EXPECT_EQ((*report)["client_type"], "tolvenmark");
  EXPECT_EQ((*report)["client_id"], std::string(64, 'c'));
  EXPECT_EQ((*report)["packet_stats"]["real_packets_received_size"], 2413);
  // Strings only where identity and OS texts belong; the codes stay empty.
  const std::set<std::string> text_keys = {"kind", "api_version", "client_id", "client_type"};
  for (const auto& [k, v] : report->items()) {
    // These two have shapes of their own, an OS description and a time array, so the string rule
    // does not apply to them.
    if (k == "os_information" || k == "last_update_time")
      continue;
    if (v.is_string()) {
      EXPECT_TRUE(text_keys.contains(k)) << k;
      continue;
    }
    if (!v.is_object())
      continue;
    for (const auto& [ik, iv] : v.items()) {
      if (iv.is_string()) {
        EXPECT_EQ(iv, "") << k << "." << ik;
      } else {
        // Non-negative integers parse as unsigned, so a negative counter or a nested object would
        // fail here.
        EXPECT_TRUE(iv.is_number_unsigned() || iv.is_array()) << k << "." << ik;
      }
    }
  }
  root.cancel();
  h.settle();
}

TEST_F(StatisticsControlTest, WithoutUserAgentTheTypeIsUnknown) {
  CapturedLines log;
  auto sender =
      start_statistics_control(reporting(true), std::nullopt, "id", *input_tx, tracker, h.clock);
  h.settle();
  EXPECT_TRUE(log.contains(Level::kInfo, kTag + "Starting statistics control..."));
  EXPECT_TRUE(log.contains(Level::kDebug,
                           kTag + "Started StatisticsControl with graceful shutdown support"));
  auto report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["client_type"], "unknown");
  root.cancel();
  h.settle();
}

TEST_F(StatisticsControlTest, ClosedInputChannelLogsAndKeepsCounting) {
  CapturedLines log;
  auto [stats_tx, stats_rx] = runtime::unbounded_channel<ClientStatsEvents>();
  StatisticsControl control(reporting(true),
                            ClientStatsController("id", "t", testing::debian_os(), h.clock),
                            std::move(stats_rx), *input_tx, h.clock);
  stats_tx.try_send(ConnectionStatsEvent::ticket_spent(1, 2));
  // Destroying the only receiver closes the channel, so the hand-over at start fails instead of
  // waiting for room.
  input_rx.reset();  // the input listener has ended
  auto done = h.start(control.run(root));
  EXPECT_TRUE(
      log.contains(Level::kError, kTag + "Failed to report client stats: SendError { .. }"));
  stats_tx.try_send(ConnectionStatsEvent::ticket_spent(1, 1));
  // The second hand-over fails too. The counter reads 2 + 1 = 3, since counters are cleared only
  // after a successful one.
  h.advance(300s);
  // Not reset: both periods' tickets are still there.
  EXPECT_EQ(control.controller().connection_stats().stats().mixnet_exit_spent, 3u);
  EXPECT_FALSE(*done);
  root.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

TEST_F(StatisticsControlTest, DroppingEverySenderEndsTheTask) {
  CapturedLines log;
  {
    // Even with default settings, which send no reports, the task runs and takes events; the
    // tracker shows one task.
    auto sender = start_statistics_control({}, std::nullopt, "id", *input_tx, tracker, h.clock);
    auto copy = sender;
    h.settle();
    EXPECT_EQ(tracker.task_tracker().len(), 1u);
  }
  // Both the sender and its copy are gone now, so the task sees a closed channel once it is
  // polled.
  h.settle();
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
  auto lines = log.lines();
  // Guards the size - 2 index below. The closing lines are checked by position, because their
  // order matters: the reason first, then the exit.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].text,
            kTag + "StatisticsControl: shutting down due to closed stats channel");
  EXPECT_EQ(lines[lines.size() - 2].level, Level::kTrace);
  EXPECT_EQ(lines.back().text, kTag + "StatisticsControl: Exiting");
  EXPECT_EQ(lines.back().level, Level::kDebug);
}

TEST_F(StatisticsControlTest, CancellationWithQueuedEventsEndsAtOnce) {
  CapturedLines log;
  auto [stats_tx, stats_rx] = runtime::unbounded_channel<ClientStatsEvents>();
  StatisticsControl control({}, ClientStatsController("id", "t", testing::debian_os(), h.clock),
                            std::move(stats_rx), *input_tx, h.clock);
  auto done = h.start(control.run(root));
  // No settle between these sends and the cancellation, so the task wakes to find both ready and
  // must choose.
  for (int i = 0; i < 3; ++i)
    stats_tx.try_send(PacketStatisticsEvent{K::RealPacketSent, 1});
  root.cancel();
  h.settle();
  EXPECT_TRUE(*done);
  // Zero proves that cancellation wins over queued events: the three packets are discarded, not
  // counted on the way out.
  EXPECT_EQ(control.controller().packet_stats().stats()[PacketStatistics::kRealPacketsSent], 0u);
  EXPECT_TRUE(log.contains(Level::kTrace, kTag + "StatisticsControl: Received shutdown"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::statistics
