// DebugConfig: every tunable number of a mix-network client, in seven groups,
// with the two disconnect settings. DebugConfig::defaults() is the starting
// point of every client; the application replaces a few traffic values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/statistics/session_type.h"

namespace tolvenmark::mixnet::sdk {

using Duration = std::chrono::nanoseconds;

struct StatsReporting {
  // Reports leave only when enabled and an address is set.
  std::optional<packets::Recipient> provider_address = std::nullopt;
  Duration reporting_interval = std::chrono::seconds(300);
  bool enabled = true;
};

struct Traffic {
  // None: no limit.
  std::optional<std::uint32_t> max_retransmissions = std::nullopt;
  Duration average_packet_delay = std::chrono::milliseconds(15);
  Duration message_sending_average_delay = std::chrono::milliseconds(20);
  bool disable_poisson_sending = false;
  bool deterministic_route_selection = false;
  // Off, so that cover packets share the format of real traffic.
  bool use_legacy_sphinx_format = false;
  bool disable_mix_hops = false;
  packets::PacketType packet_type = packets::PacketType::Mix;
  packets::PacketSize primary_packet_size = packets::PacketSize::Regular;
  std::optional<packets::PacketSize> secondary_packet_size = std::nullopt;
};

struct CoverTraffic {
  Duration loop_cover_average_delay = std::chrono::milliseconds(200);
  // Chance of the primary size; read only when a secondary size is set.
  double cover_primary_size_ratio = 0.7;
  bool disable_loop_cover_stream = false;
};

struct GatewayConnection {
  Duration gateway_response_timeout = std::chrono::seconds(300);
};

struct Topology {
  Duration refresh_interval = std::chrono::seconds(300);
  Duration gateway_wait_limit = std::chrono::seconds(4200);
  Duration network_wait_limit = std::chrono::seconds(4200);
  bool refresher_disabled = false;
  bool use_full_node_listing = false;
  bool allow_any_egress_role = true;
  bool accept_mixnode_capable_gateways = true;
  // Whole percentages, 0 to 100.
  std::uint8_t mix_node_performance_floor = 50;
  std::uint8_t gateway_performance_floor = 50;
};

struct ReplySurbs {
  Duration surb_rerequest_wait = std::chrono::seconds(10);
  Duration surb_drop_wait = std::chrono::seconds(300);
  Duration reply_key_max_age = std::chrono::seconds(86'400);
  // The in-memory reply store is built with its own 20 and 200.
  std::size_t min_stored_surbs = 10;
  std::size_t max_stored_surbs = 200;
  std::size_t surb_request_threshold_buffer = 0;
  std::size_t max_surb_rerequests = 5;
  std::uint32_t min_surb_request_size = 10;
  std::uint32_t max_surb_request_size = 50;
  std::uint32_t max_allowed_surb_request_size = 500;
};

struct Acknowledgements {
  // Time-out: total packet delay × multiplier + addition.
  double ack_wait_multiplier = 1.5;
  Duration ack_wait_addition = std::chrono::milliseconds(1500);
  Duration average_ack_delay = std::chrono::milliseconds(15);
};

struct ForgetMe {
  bool client = false;
  bool stats = false;
  // "ForgetMe { client: false, stats: false }".
  std::string debug_string() const;
  friend bool operator==(const ForgetMe&, const ForgetMe&) = default;
};

struct RememberMe {
  bool stats = false;
  statistics::SessionType session_type = statistics::SessionType::Unknown;
  // "RememberMe { stats: false, session_type: Unknown }".
  std::string debug_string() const;
  friend bool operator==(const RememberMe&, const RememberMe&) = default;
};

struct DebugConfig {
  StatsReporting stats_reporting;
  Traffic traffic;
  CoverTraffic cover_traffic;
  GatewayConnection gateway_connection;
  Topology topology;
  ReplySurbs reply_surbs;
  Acknowledgements acknowledgements;
  // The facade writes its own two settings over these before the core starts.
  ForgetMe forget_me;
  RememberMe remember_me;

  // The defaults above; equal to a value-initialised DebugConfig.
  static DebugConfig defaults() { return DebugConfig{}; }
};

}  // namespace tolvenmark::mixnet::sdk
