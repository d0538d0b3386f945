// Connecting: the step orders, the gateway description, the traffic
// overrides, the 180 s limit and the one-connect-at-a-time slot.
#include <gtest/gtest.h>

#include "support/transport/fixture.h"

namespace tolvenmark::transport::testing {
namespace {

using namespace std::chrono_literals;
using Phases = std::vector<std::string>;

TEST(ConnectTest, PhaseOrdersAndGatewayDescriptions) {
  const std::string picked = identity(0x61);
  const std::string unknown = "UnknownGatewayIdentity";
  // The phases show where the directory load falls: before the keys when a random pick needs it,
  // after the client when only the description does, and not at all when it is cached. The last
  // field is the gateway handed to the client build.
  struct Case {
    const char* name;
    std::optional<std::string> choice;
    bool directory_loaded_before;
    bool directory_down;
    Phases phases;
    std::optional<std::string> requested;
  } cases[] = {
      {"no choice: the random pick loads the directory first",
       std::nullopt,
       false,
       false,
       {"directory", "keys", "client", "gateway:DE · gw1.example", "cover", "ready"},
       picked},
      {"a choice: the description loads the directory",
       picked,
       false,
       false,
       {"keys", "client", "directory", "gateway:DE · gw1.example", "cover", "ready"},
       picked},
      {"a choice with the directory cached",
       picked,
       true,
       false,
       {"keys", "client", "gateway:DE · gw1.example", "cover", "ready"},
       picked},
      {"a choice the directory does not know",
       unknown,
       true,
       false,
       {"keys", "client", "gateway:UnknownGatew", "cover", "ready"},
       unknown},
      {"no country: the host alone, from the first IP",
       identity(0x62),
       true,
       false,
       {"keys", "client", "gateway:CH · 192.0.2.2", "cover", "ready"},
       identity(0x62)},
      {"no choice and no directory",
       std::nullopt,
       false,
       true,
       {"directory", "keys", "client", "gateway:gateway picked by the SDK", "cover", "ready"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps a cached directory or a connected client from leaking into
    // the next one.
    Fixture f;
    if (c.directory_down)
      f.http->answer(kNodesUrl, 503, "{\"error\":\"down\"}");
    // Loading here fills the cache and records a "directory" phase of its own, which is why the
    // phases are cleared before the connect.
    if (c.directory_loaded_before) {
      ASSERT_TRUE(f.run(f.t().geo_map()));
    }
    f.run(f.t().store_entry_gateway(c.choice));
    f.phases.clear();
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    EXPECT_EQ(f.phases, c.phases);
    ASSERT_EQ(f.net->builds().size(), 1u);
    // With no choice and no directory there is nothing to request, and the build gets an empty
    // gateway. The unknown id is still requested in full, although its label is cut to 12
    // characters.
    EXPECT_EQ(f.net->builds()[0].entry_gateway, c.requested);
    EXPECT_TRUE(f.t().connected());
  }
}

TEST(ConnectTest, DescriptionLabelFallsBackToTheIdWithoutHost) {
  Fixture f;
  const std::string id = identity(0x63);
  // A listed gateway with no country, host or IP leaves nothing to describe it by. The status
  // listing names only 0x62, so it adds nothing for this one.
  f.http->answer(kNodesUrl, 200, Json{{"data", Json::array({node(id, "", "", {}, true)})}}.dump());
  f.run(f.t().store_entry_gateway(id));
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  // The order is keys, client, directory, gateway, so the label sits at index 3. It uses the first
  // 8 characters of the id, where an unlisted id shows 12.
  EXPECT_EQ(f.phases[3], "gateway:" + id.substr(0, 8));
}

TEST(ConnectTest, ConnectedClientRecordsItsGatewayAndIsReusedWithoutSteps) {
  Fixture f;
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  EXPECT_EQ(f.t().active_gateway(), identity(0x61));
  // Only the flag changes and the client stays in its slot, so the next connect returns at once
  // with no phases and no second build.
  f.t().mark_dead();  // the flag is not consulted, only the slot
  f.phases.clear();
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  EXPECT_TRUE(f.phases.empty());
  EXPECT_EQ(f.net->builds().size(), 1u);
}

TEST(ConnectTest, TwoCallersAtOnceMakeOneConnect) {
  Fixture f;
  f.net->set_connect_delay(2s);
  auto a = f.spawn(f.t().ensure_connected());
  // The second caller waits while the first one connects and then finds its client in the slot, so
  // both succeed after the same two seconds.
  auto b = f.spawn(f.t().ensure_connected());
  f.advance(2s);
  ASSERT_TRUE(*a && *b);
  EXPECT_TRUE(**a && **b);
  EXPECT_EQ(f.net->builds().size(), 1u);
  EXPECT_EQ(std::count(f.phases.begin(), f.phases.end(), "ready"), 1);
}

TEST(ConnectTest, TrafficSettingsBecomeOverridesOfAtLeastOneMillisecond) {
  // MixPerf lists the loop cover delay first, then the packet and message delays, and its flag
  // turns cover traffic on while the override turns it off. So {1000, 7, 9, true} becomes {7, 9,
  // 1000, false}, and zero delays are raised to 1.
  struct Case {
    MixPerf perf;
    TrafficOverrides expected;
  } cases[] = {
      {MixPerf{}, TrafficOverrides{15, 20, 200, false}},
      {MixPerf{0, 0, 0, false}, TrafficOverrides{1, 1, 1, true}},
      {MixPerf{1000, 7, 9, true}, TrafficOverrides{7, 9, 1000, false}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Stored before connecting, because the overrides are passed along when the client is built.
    f.t().store_perf(c.perf);
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    const auto got = f.net->builds().at(0).traffic;
    EXPECT_EQ(got.average_packet_delay_ms, c.expected.average_packet_delay_ms);
    EXPECT_EQ(got.message_sending_average_delay_ms, c.expected.message_sending_average_delay_ms);
    EXPECT_EQ(got.average_loop_cover_traffic_delay_ms,
              c.expected.average_loop_cover_traffic_delay_ms);
    EXPECT_EQ(got.disable_loop_cover_traffic_stream, c.expected.disable_loop_cover_traffic_stream);
  }
}

TEST(ConnectTest, FailuresReportFailedAndLeaveTheSlotEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> build_failure, connect_failure;
    std::string text;
  } cases[] = {
      {"build", "invalid mnemonic: x", std::nullopt, "mixnet build failed: invalid mnemonic: x"},
      {"connect", std::nullopt, "no available gateway",
       "mixnet connect failed: no available gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The failure that is not set stays empty, so each case stops at one step only.
    f.net->fail_build(c.build_failure);
    f.net->fail_connect(c.connect_failure);
    auto r = f.run(f.t().ensure_connected());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // The last phase carries the same text as the returned error, so the progress display and the
    // caller agree.
    EXPECT_EQ(f.phases.back(), "failed:" + c.text);
    EXPECT_FALSE(f.slot_filled());
    EXPECT_FALSE(f.t().connected());
    EXPECT_FALSE(f.t().active_gateway());
  }
}

TEST(ConnectTest, ConnectGivesUpAfter180SecondsAndTheNextCallStartsAgain) {
  Fixture f;
  f.net->set_connect_delay(200s);
  auto r = f.spawn(f.t().ensure_connected());
  // At 179 s the call must still be waiting and the next second must end it, which pins the limit
  // to 180 s although the connect itself would need 200 s.
  f.advance(179s);
  EXPECT_FALSE(*r);
  f.advance(1s);
  ASSERT_TRUE(*r);
  // The outer optional says the call has returned, the inner expected whether it succeeded.
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error(), std::string(kConnectTimedOut));
  EXPECT_EQ(f.phases.back(), "failed:" + std::string(kConnectTimedOut));
  EXPECT_EQ(f.net->log(), (std::vector<std::string>{"build"}));  // abandoned mid-connect
  EXPECT_FALSE(f.slot_filled());

  f.net->set_connect_delay(0s);
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  // The abandoned attempt counts as the first build, so the retry makes two; it built a new client
  // instead of resuming the old one.
  EXPECT_EQ(f.net->builds().size(), 2u);
}

TEST(ConnectTest, TheLimitCoversTheDirectoryLoad) {
  Fixture f;
  // The requests run one after the other: the first answers at 100 s and the second would at 200
  // s, so the limit strikes during the second and no client is built.
  f.http->set_delay(100s);  // two requests: 200 s
  auto r = f.spawn(f.t().ensure_connected());
  f.advance(180s);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error(), std::string(kConnectTimedOut));
  EXPECT_EQ(f.phases, (Phases{"directory", "failed:" + std::string(kConnectTimedOut)}));
  EXPECT_TRUE(f.net->builds().empty());
  // Nothing was cached: the next connect loads the directory again.
  f.http->set_delay(0s);
  f.phases.clear();
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  EXPECT_EQ(f.phases.front(), "directory");
}

}  // namespace
}  // namespace tolvenmark::transport::testing
