/*
 * Feeds packet, ticket and exit-country events into the statistics types and checks the counters,
 * rates, log lines and JSON that come out. The tests start with bare counters, go on to the
 * controls that take snapshots and write local reports, and end with the controller that joins the
 * parts in one report. Time comes from a VirtualClock moved by hand, so rates and timestamps are
 * exact. The metrics registry outlives a single test, so its counters are compared with values
 * read beforehand and not with zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "mixnet/statistics/controller.h"
#include "mixnet/statistics/fixtures.h"
#include "mixnet/statistics/metrics/metrics.h"

namespace tolvenmark::mixnet::statistics {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using K = PacketStatisticsEvent::Kind;
using S = PacketStatistics;

// The packet part of a report with nothing counted. It is used both on its own and inside the
// golden report, so a renamed, added or moved counter fails both tests.
constexpr char kZeroPackets[] =
    "{\"real_packets_sent\":0,\"real_packets_sent_size\":0,\"cover_packets_sent\":0,"
    "\"cover_packets_sent_size\":0,\"real_packets_received\":0,\"real_packets_received_size\":0,"
    "\"cover_packets_received\":0,\"cover_packets_received_size\":0,\"total_acks_received\":0,"
    "\"total_acks_received_size\":0,\"real_acks_received\":0,\"real_acks_received_size\":0,"
    "\"cover_acks_received\":0,\"cover_acks_received_size\":0,\"real_packets_queued\":0,"
    "\"retransmissions_queued\":0,\"reply_surbs_queued\":0,\"additional_reply_surbs_queued\":0}";

// Handles one event on a fresh object and compares the whole object, so a counter that rises by
// mistake fails too. An AckReceived of size 13, for example, must raise the total ack count and
// size but leave the real and cover ack counters at 0.
TEST(PacketStatistics, EventsRaiseTheirCounters) {
  struct Case {
    K kind;
    std::uint64_t size;
    std::size_t count_index;
    std::optional<std::size_t> size_index;
  } cases[] = {
      {K::RealPacketSent, 2413, S::kRealPacketsSent, S::kRealPacketsSentSize},
      {K::CoverPacketSent, 7, S::kCoverPacketsSent, S::kCoverPacketsSentSize},
      {K::RealPacketReceived, 9, S::kRealPacketsReceived, S::kRealPacketsReceivedSize},
      {K::CoverPacketReceived, 11, S::kCoverPacketsReceived, S::kCoverPacketsReceivedSize},
      {K::AckReceived, 13, S::kTotalAcksReceived, S::kTotalAcksReceivedSize},
      {K::RealAckReceived, 15, S::kRealAcksReceived, S::kRealAcksReceivedSize},
      {K::CoverAckReceived, 17, S::kCoverAcksReceived, S::kCoverAcksReceivedSize},
      {K::RealPacketQueued, 0, S::kRealPacketsQueued, std::nullopt},
      {K::RetransmissionQueued, 0, S::kRetransmissionsQueued, std::nullopt},
      {K::ReplySurbRequestQueued, 0, S::kReplySurbsQueued, std::nullopt},
      {K::AdditionalReplySurbsQueued, 0, S::kAdditionalReplySurbsQueued, std::nullopt},
  };
  auto& reg = metrics::REGISTRY();
  for (const auto& c : cases) {
    PacketStatistics s;
    const std::string count_metric =
        "zel_statistics_common_" + std::string(S::kKeys[c.count_index]);
    const auto before = reg.counter_value(count_metric).value_or(0);
    s.handle({c.kind, c.size});
    PacketStatistics want;
    want.counters[c.count_index] = 1;
    if (c.size_index)
      want.counters[*c.size_index] = c.size;
    EXPECT_EQ(s, want) << static_cast<int>(c.kind);
    EXPECT_EQ(reg.counter_value(count_metric), before + 1) << count_metric;
  }
}

TEST(PacketStatistics, CountersWrapAndRenderInOrder) {
  PacketStatistics s;
  s.counters[S::kRealPacketsSentSize] = UINT64_MAX;
  // The sum is taken modulo 2^64: UINT64_MAX + 2 gives 1, with no clamping at the top.
  s.handle({K::RealPacketSent, 2});
  EXPECT_EQ(s[S::kRealPacketsSentSize], 1u);
  EXPECT_EQ(PacketStatistics{}.to_json(), kZeroPackets);
  EXPECT_TRUE(PacketStatistics{}.debug_string().starts_with(
      "PacketStatistics { real_packets_sent: 0, real_packets_sent_size: 0, cover_packets_sent: "
      "0,"));
  EXPECT_TRUE(PacketStatistics{}.debug_string().ends_with("additional_reply_surbs_queued: 0 }"));
}

// Sends 2413 bytes per 100 ms and takes a snapshot at every fifth step, so at 0.5, 1.0 and so on
// up to 3.0 s. Between two neighbouring snapshots lie 5 packets in 0.5 s, which makes 10 packets/s
// and 24130 B/s whichever pair the rate is taken from.
TEST(PacketStatisticsControl, SteadyTrafficRatesAndLocalReport) {
  runtime::VirtualClock clock;
  PacketStatisticsControl control(clock);
  for (int step = 1; step <= 30; ++step) {  // 100 ms steps, 3 s
    clock.advance(std::chrono::milliseconds(100));
    control.stats().handle({K::RealPacketSent, 2413});
    if (step % 5 == 0)
      control.snapshot();
  }
  ASSERT_FALSE(control.rates().empty());
  const PacketRates& r = control.rates().back().second;
  EXPECT_NEAR(r[S::kRealPacketsSent], 10.0, 1e-9);
  EXPECT_NEAR(r[S::kRealPacketsSentSize], 24130.0, 1e-6);
  // 24130 / 1024 = 23.564, shown as 23.56 kiB/s: the units step by 1024, not 1000.
  EXPECT_EQ(r.summary(),
            "down: 0.00 B/s, up: 23.56 kiB/s (cover down: 0.00 B/s, cover up: 0.00 B/s)");
  // Six snapshots were taken but five are held: the one from 0.5 s has left the window, while the
  // one from 1.0 s, exactly 2 s old, is still inside.
  EXPECT_EQ(control.history().size(), 5u);

  CapturedLines log;
  control.local_report();
  const std::string t = "[zel_statistics_common::clients::packet_statistics] ";
  // The whole list is compared, so order, levels and the lack of extra lines count too. No
  // retransmission lines appear, as nothing was retransmitted; the next test brings them out.
  std::vector<std::pair<Level, std::string>> want = {
      {Level::kDebug, t + r.summary()},
      {Level::kDebug,
       t + "RX: 0.0 mixpkt/s, 0.00 B/s (real: 0.00 B/s, acks: 0.00 B/s), TX: 10.0 mixpkt/s, "
           "23.56 kiB/s (real: 23.56 kiB/s)"},
      {Level::kTrace, t + "packet statistics: " + control.stats().debug_string()},
      {Level::kDebug, t + "packets sent: 30 (real: 30, cover: 0, retransmissions: 0)"},
      {Level::kDebug, t + "packets received: 0, (real: 0, cover: 0, acks: 0, acks for cover: 0)"},
  };
  std::vector<std::pair<Level, std::string>> got;
  for (const auto& l : log.lines())
    got.emplace_back(l.level, l.text);
  EXPECT_EQ(got, want);
}

TEST(PacketStatisticsControl, RetransmissionLinesAndStall) {
  runtime::VirtualClock clock;
  PacketStatisticsControl control(clock);
  // A rate needs two snapshots with time between them. This first one is the base, so no rate is
  // stored yet.
  control.snapshot();
  EXPECT_TRUE(control.rates().empty());  // no time has passed
  clock.advance(std::chrono::milliseconds(500));
  // One retransmission in 0.5 s makes 2.0 per second.
  control.stats().handle({K::RetransmissionQueued, 0});
  control.stats().handle({K::RealPacketQueued, 0});
  control.snapshot();
  ASSERT_EQ(control.rates().size(), 1u);
  EXPECT_DOUBLE_EQ(control.rates().back().second[S::kRetransmissionsQueued], 2.0);
  {
    CapturedLines log;
    control.local_report();
    const std::string t = "[zel_statistics_common::clients::packet_statistics] ";
    EXPECT_TRUE(log.contains(Level::kDebug, t + "retransmissions: 2.00 pkt/s"));
    // Both numbers of 1/1 count queued packets: this test sends none, so the sent counters are
    // still 0.
    EXPECT_TRUE(
        log.contains(Level::kDebug, t + "mix packet retransmissions/real mix packets: 1/1"));
  }
  // A stall past the window leaves only the snapshot just taken: no rates.
  clock.advance(std::chrono::milliseconds(2400));
  // The snapshots from 0 and 0.5 s are now 2.9 and 2.4 s old, so both go, and the rates worked out
  // from them go as well.
  control.snapshot();
  EXPECT_EQ(control.history().size(), 1u);
  EXPECT_TRUE(control.rates().empty());
  clock.advance(std::chrono::milliseconds(500));
  // The lone snapshot is the new base. No events came since, so the rates are 0 although the
  // totals are not.
  control.snapshot();
  ASSERT_EQ(control.rates().size(), 1u);
  for (double v : control.rates().back().second.values)
    EXPECT_EQ(v, 0.0);
}

TEST(PacketStatisticsControl, FreshLocalReportWritesOnlyTotals) {
  runtime::VirtualClock clock;
  PacketStatisticsControl control(clock);
  CapturedLines log;
  // Without a snapshot there are no rates, so the trace dump and the two totals lines are what
  // remains.
  control.local_report();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, Level::kTrace);
  EXPECT_EQ(lines[1].text,
            "[zel_statistics_common::clients::packet_statistics] packets sent: 0 (real: 0, cover: "
            "0, retransmissions: 0)");
}

TEST(GatewayStatistics, EventsJsonAndLocalReport) {
  EXPECT_EQ(GatewayStats{}.to_json(),
            "{\"real_packets_sent\":0,\"real_packets_sent_size\":0,\"failures\":[]}");
  ZelApiStats with_failures;
  // A failure carries no data: an entry prints as null in JSON and as () in the debug text, so
  // just their number can be read.
  with_failures.failures.resize(2);
  EXPECT_EQ(with_failures.to_json(),
            "{\"real_packets_sent\":0,\"real_packets_sent_size\":0,\"failures\":[null,null]}");
  EXPECT_EQ(with_failures.debug_string(),
            "ZelApiStats { real_packets_sent: 0, real_packets_sent_size: 0, failures: [(), ()] }");

  auto& reg = metrics::REGISTRY();
  const auto sent = reg.counter_value("zel_statistics_common_real_packets_sent").value_or(0);
  const auto size = reg.counter_value("zel_statistics_common_real_packets_sent_size").value_or(0);
  GatewayStatsControl gw;
  ZelApiStatsControl api;
  gw.handle_event({GatewayStatsEvent::Kind::RealPacketSent, 100});
  gw.handle_event({GatewayStatsEvent::Kind::RealPacketSent, 200});
  api.handle_event({ZelApiStatsEvent::Kind::RealPacketSent, 0});
  EXPECT_EQ(gw.stats().real_packets_sent, 2u);
  EXPECT_EQ(gw.stats().real_packets_sent_size, 300u);
  EXPECT_EQ(api.stats().real_packets_sent, 1u);
  EXPECT_EQ(api.stats().real_packets_sent_size, 0u);
  // Two gateway events and one API event raise the same metric by 3, and 100 + 200 + 0 raise the
  // size by 300, while the controls keep separate counts.
  EXPECT_EQ(reg.counter_value("zel_statistics_common_real_packets_sent"), sent + 3);
  EXPECT_EQ(reg.counter_value("zel_statistics_common_real_packets_sent_size"), size + 300);

  CapturedLines log;
  gw.local_report();
  const std::string t = "[zel_statistics_common::clients::gateway_conn_statistics] ";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, t + "packet statistics: GatewayStats { real_packets_sent: 2, "
                               "real_packets_sent_size: 300, failures: [] }");
  EXPECT_EQ(lines[1].text, t + "packets sent: 2");
  EXPECT_EQ(lines[2].text, t + "packets received: todo");
  EXPECT_EQ(lines[2].level, Level::kDebug);
}

TEST(ConnectionStatistics, TicketsAndCountries) {
  // The order of the type numbers differs from that of the JSON: type 1 is the mixnet exit, yet
  // vpn_entry_spent comes second in the JSON.
  struct Case {
    std::uint8_t type;
    std::uint32_t ConnectionStats::*field;
  } cases[] = {
      {0, &ConnectionStats::mixnet_entry_spent},
      {1, &ConnectionStats::mixnet_exit_spent},
      {2, &ConnectionStats::vpn_entry_spent},
      {3, &ConnectionStats::vpn_exit_spent},
  };
  for (const auto& c : cases) {
    ConnectionStatsControl control;
    control.handle_event(ConnectionStatsEvent::ticket_spent(c.type, 3));
    ConnectionStats want;
    want.*c.field = 3;
    EXPECT_EQ(control.stats(), want) << int(c.type);
  }
  ConnectionStatsControl control;
  control.handle_event(ConnectionStatsEvent::ticket_spent(4, 9));  // no such type
  EXPECT_EQ(control.stats(), ConnectionStats{});
  // The counters are 32 bits wide and wrap: 4294967295 + 2 gives 1.
  control.handle_event(ConnectionStatsEvent::ticket_spent(0, UINT32_MAX));
  control.handle_event(ConnectionStatsEvent::ticket_spent(0, 2));
  EXPECT_EQ(control.stats().mixnet_entry_spent, 1u);
  // A later country replaces the earlier one, so CH remains. The mix exit country is a separate
  // field and stays empty.
  control.handle_event(ConnectionStatsEvent::wg_exit_country("DE"));
  control.handle_event(ConnectionStatsEvent::wg_exit_country("CH"));
  EXPECT_EQ(control.stats().to_json(),
            "{\"mixnet_entry_spent\":1,\"vpn_entry_spent\":0,\"mixnet_exit_spent\":0,"
            "\"vpn_exit_spent\":0,\"wg_exit_country_code\":\"CH\",\"mix_exit_country_code\":\"\"}");
  control.reset();
  EXPECT_EQ(control.stats(), ConnectionStats{});
}

// Passes file texts in directly instead of reading the machine's own files. ID becomes os_type,
// and NAME and VERSION_ID go into the brackets of os_version: a missing name turns into unknown, a
// missing version is left out. Without os_release the lsb text supplies name and version, but
// os_type stays linux. An absent or empty machine gives x86_64, and text with no usable pair ends
// in the plain fallback.
TEST(OsInformation, ReleaseFileFallbacks) {
  struct Case {
    std::optional<std::string> os_release, lsb_release, machine;
    std::string os_type, os_version, os_arch;
  } cases[] = {
      {"ID=\"debian\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", std::nullopt, "aarch64",
       "debian", "Linux (Debian GNU/Linux 12)", "aarch64"},
      {"ID=fedora\nVERSION_ID=39\n", std::nullopt, "x86_64", "fedora", "Linux (unknown 39)",
       "x86_64"},
      {"ID=arch\nNAME=Arch Linux\n", std::nullopt, "x86_64", "arch", "Linux (Arch Linux)",
       "x86_64"},
      {std::nullopt, "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n", std::nullopt, "linux",
       "Linux (Ubuntu 22.04)", "x86_64"},
      {std::nullopt, std::nullopt, std::nullopt, "linux", "Linux", "x86_64"},
      {"", "", "", "linux", "Linux", "x86_64"},
      {"garbage without equals\n=x\nID\n", std::nullopt, "x86_64", "linux", "Linux", "x86_64"},
      {"ID=\xff\xfe\n", std::nullopt, "x86_64", "linux", "Linux", "x86_64"},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto info = OsInformation::from_texts(c.os_release, c.lsb_release, c.machine);
    EXPECT_EQ(info.os_type, c.os_type) << c.os_release.value_or("-");
    EXPECT_EQ(info.os_version, c.os_version) << c.os_release.value_or("-");
    EXPECT_EQ(info.os_arch, c.os_arch);
  }
  const OsInformation no_version{"x", std::nullopt, "y"};
  EXPECT_EQ(no_version.to_json(), "{\"os_type\":\"x\",\"os_version\":null,\"os_arch\":\"y\"}");
}

// Floors instead of rounding: 1797292799.999 goes down to 1797292740, and a time already on a
// minute stays put. Before 1970 the direction shows: -30 s becomes -60, where cutting towards zero
// would give 0.
TEST(Controller, GetUpdateTimeFloorsToTheMinute) {
  using namespace std::chrono;
  struct Case {
    runtime::UtcTime at, want;
  } cases[] = {
      {runtime::UtcTime(seconds(1'797'292'799) + milliseconds(999)),
       runtime::UtcTime(seconds(1'797'292'740))},
      {runtime::UtcTime(seconds(1'797'292'800)), runtime::UtcTime(seconds(1'797'292'800))},
      {runtime::UtcTime(seconds(-30)), runtime::UtcTime(seconds(-60))},
  };
  for (const auto& c : cases) {
    runtime::VirtualClock clock(c.at);
    EXPECT_EQ(ClientStatsController::get_update_time(clock), c.want);
  }
  // The list begins with year, day of the year, hour, minute and second: day 348 of 2026,
  // 01:23:00.
  EXPECT_EQ(utc_time_json(runtime::UtcTime(seconds(1'797'211'380))), "[2026,348,1,23,0,0,0,0,0]");
}

TEST(Controller, FreshReportGoldenJson) {
  runtime::VirtualClock clock(testing::report_start());
  // The client type holds quotes and a backslash followed by b, so the golden text shows both
  // characters escaped and the pair not taken for a backspace.
  ClientStatsController c(std::string(64, 'a'), "type \"q\" \\b", testing::debian_os(), clock);
  const std::string want =
      "{\"kind\":\"client_stats_report\",\"api_version\":\"v1\",\"last_update_time\":[2026,348,1,"
      "23,"
      "0,0,0,0,0],\"client_id\":\"" +
      std::string(64, 'a') +
      "\",\"client_type\":\"type \\\"q\\\" \\\\b\",\"os_information\":{\"os_type\":\"debian\","
      "\"os_version\":\"Linux (Debian GNU/Linux 12)\",\"os_arch\":\"x86_64\"},\"packet_stats\":" +
      std::string(kZeroPackets) +
      ",\"gateway_conn_stats\":{\"real_packets_sent\":0,\"real_packets_sent_size\":0,\"failures\":["
      "]},"
      "\"zel_api_stats\":{\"real_packets_sent\":0,\"real_packets_sent_size\":0,\"failures\":[]},"
      "\"connection_stats\":{\"mixnet_entry_spent\":0,\"vpn_entry_spent\":0,\"mixnet_exit_spent\":"
      "0,"
      "\"vpn_exit_spent\":0,\"wg_exit_country_code\":\"\",\"mix_exit_country_code\":\"\"}}";
  EXPECT_EQ(c.build_report().to_json(), want);
  // Building again gives the same report, so build_report() leaves the counters as they are.
  const auto bytes = c.build_report().into_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);

  auto def = ClientStatsReport::make_default(clock);
  EXPECT_EQ(def.last_update_time, testing::report_start());  // not rounded
  EXPECT_EQ(def.kind, "client_stats_report");
}

// Reset clears the connection, gateway and API parts but lets the packet totals run on: 5 packets
// of 100 bytes still read 5 and 500. A reader of successive reports must take differences for
// packets and plain values for the rest.
TEST(Controller, ResetKeepsPacketTotalsAndZeroesTheRest) {
  runtime::VirtualClock clock(testing::report_start());
  ClientStatsController c("id", "t", testing::debian_os(), clock);
  for (int i = 0; i < 5; ++i)
    c.handle_event(PacketStatisticsEvent{K::RealPacketSent, 100});
  c.handle_event(ConnectionStatsEvent::ticket_spent(0, 1));
  c.handle_event(ConnectionStatsEvent::ticket_spent(0, 1));
  c.handle_event(GatewayStatsEvent{GatewayStatsEvent::Kind::RealPacketSent, 10});
  c.handle_event(ZelApiStatsEvent{ZelApiStatsEvent::Kind::RealPacketSent, 10});
  c.handle_event(ConnectionStatsEvent::mix_exit_country("NL"));
  clock.advance(std::chrono::minutes(7));
  c.reset();
  auto r = c.build_report();
  EXPECT_EQ(r.packet_stats[S::kRealPacketsSent], 5u);
  EXPECT_EQ(r.packet_stats[S::kRealPacketsSentSize], 500u);
  EXPECT_EQ(r.connection_stats, ConnectionStats{});
  EXPECT_EQ(r.gateway_conn_stats, GatewayStats{});
  EXPECT_EQ(r.zel_api_stats, ZelApiStats{});
  EXPECT_EQ(r.last_update_time, runtime::UtcTime(std::chrono::seconds(1'797'211'380 + 7 * 60)));
  // The two tickets from before the reset are gone, so one more makes 1, not 3.
  c.handle_event(ConnectionStatsEvent::ticket_spent(0, 1));
  EXPECT_EQ(c.build_report().connection_stats.mixnet_entry_spent, 1u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::statistics
