// The tuning defaults every client starts from, and the disconnect settings'
// debug forms.
#include <gtest/gtest.h>

#include <chrono>

#include "mixnet/sdk/config/debug_config.h"

namespace tolvenmark::mixnet::sdk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Pins the values that DebugConfig::defaults() hands out, group by group, and the exact text forms
// of ForgetMe and RememberMe. Other tests start from the same defaults and override a few fields,
// so a changed default shows up here under its own name.
TEST(DebugConfigTest, DefaultsOfEveryGroup) {
  const DebugConfig c = DebugConfig::defaults();

  // The address is optional and unset, although reporting itself is switched on.
  EXPECT_FALSE(c.stats_reporting.provider_address);
  EXPECT_EQ(c.stats_reporting.reporting_interval, seconds(300));
  EXPECT_TRUE(c.stats_reporting.enabled);

  // An empty optional means that no limit is set, which is not the same as a limit of zero.
  EXPECT_FALSE(c.traffic.max_retransmissions);
  EXPECT_EQ(c.traffic.average_packet_delay, milliseconds(15));
  EXPECT_EQ(c.traffic.message_sending_average_delay, milliseconds(20));
  EXPECT_FALSE(c.traffic.disable_poisson_sending);
  EXPECT_FALSE(c.traffic.deterministic_route_selection);
  // Cover packets must share the format of real traffic.
  EXPECT_FALSE(c.traffic.use_legacy_sphinx_format);
  EXPECT_FALSE(c.traffic.disable_mix_hops);
  EXPECT_EQ(c.traffic.packet_type, packets::PacketType::Mix);
  EXPECT_EQ(c.traffic.primary_packet_size, packets::PacketSize::Regular);
  // Checked apart from the enum value, so a changed size behind the same name is noticed too.
  EXPECT_EQ(c.traffic.primary_packet_size.size(), 2413u);
  EXPECT_FALSE(c.traffic.secondary_packet_size);

  EXPECT_EQ(c.cover_traffic.loop_cover_average_delay, milliseconds(200));
  // Compared with a small rounding tolerance, because 0.7 has no exact binary form.
  EXPECT_DOUBLE_EQ(c.cover_traffic.cover_primary_size_ratio, 0.7);
  EXPECT_FALSE(c.cover_traffic.disable_loop_cover_stream);

  EXPECT_EQ(c.gateway_connection.gateway_response_timeout, seconds(300));

  EXPECT_EQ(c.topology.refresh_interval, seconds(300));
  EXPECT_EQ(c.topology.gateway_wait_limit, seconds(4200));
  EXPECT_EQ(c.topology.network_wait_limit, seconds(4200));
  EXPECT_FALSE(c.topology.refresher_disabled);
  EXPECT_FALSE(c.topology.use_full_node_listing);
  EXPECT_TRUE(c.topology.allow_any_egress_role);
  EXPECT_TRUE(c.topology.accept_mixnode_capable_gateways);
  EXPECT_EQ(c.topology.mix_node_performance_floor, 50);
  EXPECT_EQ(c.topology.gateway_performance_floor, 50);

  // The three times grow from ten seconds over five minutes to one day.
  EXPECT_EQ(c.reply_surbs.surb_rerequest_wait, seconds(10));
  EXPECT_EQ(c.reply_surbs.surb_drop_wait, seconds(300));
  EXPECT_EQ(c.reply_surbs.reply_key_max_age, seconds(86'400));
  EXPECT_EQ(c.reply_surbs.min_stored_surbs, 10u);
  EXPECT_EQ(c.reply_surbs.max_stored_surbs, 200u);
  EXPECT_EQ(c.reply_surbs.surb_request_threshold_buffer, 0u);
  EXPECT_EQ(c.reply_surbs.max_surb_rerequests, 5u);
  // The request sizes are ordered, 10 up to 50, with the allowed maximum of 500 well above both.
  EXPECT_EQ(c.reply_surbs.min_surb_request_size, 10u);
  EXPECT_EQ(c.reply_surbs.max_surb_request_size, 50u);
  EXPECT_EQ(c.reply_surbs.max_allowed_surb_request_size, 500u);

  EXPECT_DOUBLE_EQ(c.acknowledgements.ack_wait_multiplier, 1.5);
  EXPECT_EQ(c.acknowledgements.ack_wait_addition, milliseconds(1500));
  EXPECT_EQ(c.acknowledgements.average_ack_delay, milliseconds(15));

  EXPECT_EQ(c.forget_me, (ForgetMe{false, false}));
  EXPECT_EQ(c.remember_me.session_type, statistics::SessionType::Unknown);
  EXPECT_FALSE(c.remember_me.stats);
}

TEST(DebugConfigTest, DisconnectSettingsDebugForms) {
  // The client's log line for a forget-me request contains this form, so a change in spacing or
  // field order also breaks the test that looks for that line.
  EXPECT_EQ(ForgetMe{}.debug_string(), "ForgetMe { client: false, stats: false }");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ForgetMe{true, false}.debug_string()), "ForgetMe { client: true, stats: false }");
  EXPECT_EQ(RememberMe{}.debug_string(), "RememberMe { stats: false, session_type: Unknown }");
  EXPECT_EQ((RememberMe{true, statistics::SessionType::Mixnet}.debug_string()),
            "RememberMe { stats: true, session_type: Mixnet }");
}

}  // namespace
}  // namespace tolvenmark::mixnet::sdk
