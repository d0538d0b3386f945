/*
 * Checks how client statistics events travel from a sender, through an unbounded channel, to the
 * receiver that the test drains by hand. Senders can be copied, and copies feed the same queue, so
 * the tests look at order within one thread and at totals across several. Delivery failures are
 * visible only in the log, which is why log lines are captured before reporting. The shutdown
 * token given to a sender decides whether a closed channel is worth an error.
 */
#include "mixnet/statistics/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log.h"

namespace tolvenmark::mixnet::statistics {
namespace {

using common::log::CapturedLines;
using common::log::Level;

// Returns both ends so that the test controls when the channel closes: it stays open as long as
// the caller keeps the receiver.
std::pair<ClientStatsSender, runtime::Receiver<ClientStatsEvents>> sender_with_channel(
    task::ShutdownToken token = {}) {
  auto [tx, rx] = runtime::unbounded_channel<ClientStatsEvents>();
  // Structured bindings are not moved implicitly on return, so both ends need an explicit move.
  return {ClientStatsSender(std::move(tx), std::move(token)), std::move(rx)};
}

ClientStatsEvents real_sent(std::uint64_t size) {
  return PacketStatisticsEvent{PacketStatisticsEvent::Kind::RealPacketSent, size};
}

std::size_t error_lines(const CapturedLines& captured) {
  std::size_t n = 0;
  for (const auto& line : captured.lines())
    if (line.level == Level::kError)
      ++n;
  return n;
}

// Having no channel is a normal state, unlike a closed one: reports vanish without a log line.
TEST(ClientStatsSender, WithoutChannelDropsSilently) {
  CapturedLines captured;
  ClientStatsSender sender{task::ShutdownToken()};
  EXPECT_FALSE(sender.has_channel());
  sender.report(real_sent(10));
  sender.report(ConnectionStatsEvent::wg_exit_country("DE"));
  EXPECT_TRUE(captured.lines().empty());
}

TEST(ClientStatsSender, ClosedChannelLogsOneErrorPerEventUnlessShuttingDown) {
  task::ShutdownToken token;
  // The receiver is moved into an inner scope and destroyed there, which closes the channel while
  // the sender lives on.
  auto [sender, rx] = sender_with_channel(token);
  { auto gone = std::move(rx); }
  {
    CapturedLines captured;
    sender.report(real_sent(1));
    sender.report(GatewayStatsEvent{.size = 5});
    ASSERT_EQ(error_lines(captured), 2u);
    EXPECT_TRUE(captured.contains(
        Level::kError,
        "[zel_statistics_common::clients] Failed to send stats event: channel closed"));
  }
  // The test's token and the sender's share their state, so cancelling here silences the error
  // that the same report caused above.
  token.cancel();
  CapturedLines captured;
  sender.report(real_sent(1));
  EXPECT_TRUE(captured.lines().empty());
}

TEST(ClientStatsSender, OneSenderKeepsOrderAndPayloads) {
  auto [sender, rx] = sender_with_channel();
  // Reports alternate between the original and its copy; receiving them in call order shows that
  // both write to one queue.
  ClientStatsSender copy = sender;
  sender.report(real_sent(100));
  copy.report(PacketStatisticsEvent{PacketStatisticsEvent::Kind::RetransmissionQueued});
  sender.report(ZelApiStatsEvent{.size = 7});
  sender.report(ConnectionStatsEvent::ticket_spent(2, 3));
  sender.report(ConnectionStatsEvent::mix_exit_country("CH"));

  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->kind(), ClientStatsEvents::Kind::Packet);
  EXPECT_EQ(*e->as_packet(),
            (PacketStatisticsEvent{PacketStatisticsEvent::Kind::RealPacketSent, 100}));
  e = rx.try_recv();
  ASSERT_TRUE(e && e->as_packet());
  EXPECT_EQ(e->as_packet()->kind, PacketStatisticsEvent::Kind::RetransmissionQueued);
  e = rx.try_recv();
  ASSERT_TRUE(e && e->as_directory_api());
  EXPECT_EQ(e->as_directory_api()->size, 7u);
  e = rx.try_recv();
  ASSERT_TRUE(e && e->as_connection());
  EXPECT_EQ(e->as_connection()->kind, ConnectionStatsEvent::Kind::TicketSpent);
  EXPECT_EQ(e->as_connection()->ticket_type, 2);
  EXPECT_EQ(e->as_connection()->count, 3u);
  e = rx.try_recv();
  ASSERT_TRUE(e && e->as_connection());
  EXPECT_EQ(e->as_connection()->country_code, "CH");
  // Five events went in and five came out, so nothing was duplicated.
  EXPECT_FALSE(rx.try_recv());
}

TEST(ClientStatsSender, CopiesOnManyThreadsDeliverEveryEvent) {
  auto [sender, rx] = sender_with_channel();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([copy = sender, t] {
      // The size field carries the thread number, which lets the drain below attribute each event
      // to its thread.
      for (int i = 0; i < kEach; ++i)
        copy.report(real_sent(static_cast<std::uint64_t>(t)));
    });
  // All threads must finish before the drain, because try_recv does not wait and an early empty
  // result would end the loop short.
  for (auto& th : threads)
    th.join();
  std::vector<int> per_thread(kThreads, 0);
  while (auto e = rx.try_recv())
    ++per_thread[static_cast<std::size_t>(e->as_packet()->size)];
  for (int n : per_thread)
    EXPECT_EQ(n, kEach);
}

// Checks both edges of the size-carrying range: 6 is the last kind with a size and the next group
// starts without one.
TEST(PacketStatisticsEvent, KindsAreNumberedInOrderAndOnlyTheFirstSevenCarrySizes) {
  using K = PacketStatisticsEvent::Kind;
  EXPECT_EQ(static_cast<int>(K::CoverAckReceived), 6);
  EXPECT_EQ(static_cast<int>(K::AdditionalReplySurbsQueued), 10);
  EXPECT_TRUE(PacketStatisticsEvent::carries_size(K::RealPacketSent));
  EXPECT_TRUE(PacketStatisticsEvent::carries_size(K::CoverAckReceived));
  EXPECT_FALSE(PacketStatisticsEvent::carries_size(K::RealPacketQueued));
  EXPECT_FALSE(PacketStatisticsEvent::carries_size(K::AdditionalReplySurbsQueued));
}

}  // namespace
}  // namespace tolvenmark::mixnet::statistics
