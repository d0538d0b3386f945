// The gateway choice and traffic settings: when they drop the client, and
// that they wait for an exchange instead of cutting it off.
#include <gtest/gtest.h>

#include <functional>

#include "support/transport/fixture.h"

namespace tolvenmark::transport::testing {
namespace {

using namespace std::chrono_literals;

TEST(SettersTest, SetEntryGatewayAlwaysDropsTheClientInOrder) {
  Fixture f;
  f.net->set_disconnect_delay(3s);
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  const std::string chosen = identity(0x62);
  // Twice with the same id: each call drops the client it finds.
  for (int i = 0; i < 2; ++i) {
    auto done = f.start(f.t().set_entry_gateway(chosen));
    EXPECT_FALSE(f.t().connected());  // marked dead before the disconnect ends
    EXPECT_FALSE(*done);
    f.advance(3s);
    EXPECT_TRUE(*done);
    EXPECT_FALSE(f.slot_filled());
    EXPECT_EQ(f.run(f.t().entry_gateway_choice()), chosen);
    ASSERT_TRUE(f.run(f.t().ensure_connected()));
    EXPECT_EQ(f.net->builds().back().entry_gateway, chosen);
    EXPECT_EQ(f.t().active_gateway(), chosen);
  }
  EXPECT_EQ(f.net->log(), (std::vector<std::string>{"build", "connect", "disconnect", "build",
                                                    "connect", "disconnect", "build", "connect"}));
  // Clearing it: the next connect picks at random again.
  f.start(f.t().set_entry_gateway(std::nullopt));
  f.advance(3s);
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  EXPECT_EQ(f.net->builds().back().entry_gateway, identity(0x61));
}

TEST(SettersTest, SetPerfDropsTheClientOnlyWhenSomethingChanged) {
  Fixture f;
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  f.run(f.t().set_perf(200, 15, 20, true));  // the values in force
  EXPECT_TRUE(f.t().connected());
  EXPECT_TRUE(f.slot_filled());

  f.run(f.t().set_perf(200, 0, 20, true));
  EXPECT_FALSE(f.t().connected());
  EXPECT_FALSE(f.slot_filled());
  EXPECT_EQ(f.net->log().back(), "disconnect");
  ASSERT_TRUE(f.run(f.t().ensure_connected()));
  EXPECT_EQ(f.net->builds().back().traffic.average_packet_delay_ms, 1u);
  EXPECT_EQ(f.t().perf(), (MixPerf{200, 0, 20, true}));  // stored unchanged
}

TEST(SettersTest, SettersWaitForAnExchangeAndDoNotWakeIt) {
  Fixture f;
  f.server.set_mode(ReplyMode::kLate);
  f.server.set_late_by(5s);
  Json ping = {{"v", 1}, {"kind", "ping"}, {"id", "w"}};
  auto r = f.spawn(f.t().round_trip(server_address(), ping, 30'000, 8));
  f.settle();
  auto gw = f.start(f.t().set_entry_gateway(identity(0x62)));
  auto perf = f.start(f.t().set_perf(1, 1, 1, false));
  EXPECT_FALSE(f.t().connected());
  f.advance(4s);
  EXPECT_FALSE(*r || *gw || *perf);
  f.advance(1s);
  ASSERT_TRUE(*r && **r);  // the exchange ran to its end
  EXPECT_TRUE(*gw && *perf);
  EXPECT_FALSE(f.slot_filled());
}

// A connect that holds the slot when a setter starts finishes first and sets
// the flag again; the setter then takes that client, and the transport must
// end dead, with no gateway shown and nothing in the slot.
TEST(SettersTest, ASetterRacingAConnectLeavesTheTransportDead) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Transport&)> set;
  };
  const Case cases[] = {
      {"set_entry_gateway",
       [](Transport& t) { return t.set_entry_gateway(identity(0x62)); }},
      {"set_perf", [](Transport& t) { return t.set_perf(1, 2, 3, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.net->set_connect_delay(5s);
    auto connecting = f.spawn(f.t().ensure_connected());
    auto setter = f.start(c.set(f.t()));
    EXPECT_FALSE(*connecting || *setter);
    f.advance(5s);
    ASSERT_TRUE(*connecting && **connecting);
    EXPECT_TRUE(*setter);
    EXPECT_FALSE(f.t().connected());
    EXPECT_EQ(f.t().active_gateway(), std::nullopt);
    EXPECT_FALSE(f.slot_filled());
    EXPECT_EQ(f.net->log(), (std::vector<std::string>{"build", "connect", "disconnect"}));
  }
}

TEST(SettersTest, WithNoClientTheySimplyStore) {
  Fixture f;
  f.run(f.t().set_entry_gateway("any text at all"));
  f.run(f.t().set_perf(1, 2, 3, false));
  EXPECT_EQ(f.run(f.t().entry_gateway_choice()), "any text at all");
  EXPECT_EQ(f.t().perf(), (MixPerf{1, 2, 3, false}));
  EXPECT_TRUE(f.net->log().empty());
}

}  // namespace
}  // namespace tolvenmark::transport::testing
