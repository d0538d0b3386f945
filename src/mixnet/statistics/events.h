// Statistics events and the handle through which client tasks report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mixnet/task/shutdown.h"
#include "runtime/channel.h"

namespace tolvenmark::mixnet::statistics {

struct PacketStatisticsEvent {
  enum class Kind : std::uint8_t {
    RealPacketSent = 0,
    CoverPacketSent = 1,
    RealPacketReceived = 2,
    CoverPacketReceived = 3,
    AckReceived = 4,
    RealAckReceived = 5,
    CoverAckReceived = 6,
    RealPacketQueued = 7,
    RetransmissionQueued = 8,
    ReplySurbRequestQueued = 9,
    AdditionalReplySurbsQueued = 10,
  };

  Kind kind;
  // Bytes, for kinds 0 to 6; zero for the others.
  std::uint64_t size = 0;

  static bool carries_size(Kind k) { return k <= Kind::CoverAckReceived; }
  friend bool operator==(const PacketStatisticsEvent&, const PacketStatisticsEvent&) = default;
};

struct GatewayStatsEvent {
  enum class Kind : std::uint8_t { RealPacketSent = 0 };
  Kind kind = Kind::RealPacketSent;
  std::size_t size = 0;
  friend bool operator==(const GatewayStatsEvent&, const GatewayStatsEvent&) = default;
};

struct ZelApiStatsEvent {
  enum class Kind : std::uint8_t { RealPacketSent = 0 };
  Kind kind = Kind::RealPacketSent;
  std::size_t size = 0;
  friend bool operator==(const ZelApiStatsEvent&, const ZelApiStatsEvent&) = default;
};

struct ConnectionStatsEvent {
  enum class Kind : std::uint8_t { TicketSpent = 0, WgExitCountry = 1, MixExitCountry = 2 };

  // The ticket type travels as its 8-bit code so this area needs no credentials code.
  static ConnectionStatsEvent ticket_spent(std::uint8_t ticket_type, std::uint32_t count) {
    ConnectionStatsEvent e;
    e.kind = Kind::TicketSpent;
    e.ticket_type = ticket_type;
    e.count = count;
    return e;
  }
  static ConnectionStatsEvent wg_exit_country(std::string code) {
    ConnectionStatsEvent e;
    e.kind = Kind::WgExitCountry;
    e.country_code = std::move(code);
    return e;
  }
  static ConnectionStatsEvent mix_exit_country(std::string code) {
    ConnectionStatsEvent e;
    e.kind = Kind::MixExitCountry;
    e.country_code = std::move(code);
    return e;
  }

  Kind kind = Kind::TicketSpent;
  std::uint8_t ticket_type = 0;  // TicketSpent
  std::uint32_t count = 0;       // TicketSpent
  std::string country_code;      // WgExitCountry, MixExitCountry
  friend bool operator==(const ConnectionStatsEvent&, const ConnectionStatsEvent&) = default;
};

// One event; moved into the channel, never copied.
class ClientStatsEvents {
 public:
  enum class Kind : std::uint8_t { Packet = 0, GatewayConn = 1, DirectoryApi = 2, Connection = 3 };
  using Value = std::
      variant<PacketStatisticsEvent, GatewayStatsEvent, ZelApiStatsEvent, ConnectionStatsEvent>;

  ClientStatsEvents(PacketStatisticsEvent e) : value_(e) {}
  ClientStatsEvents(GatewayStatsEvent e) : value_(e) {}
  ClientStatsEvents(ZelApiStatsEvent e) : value_(e) {}
  ClientStatsEvents(ConnectionStatsEvent e) : value_(std::move(e)) {}
  ClientStatsEvents(ClientStatsEvents&&) noexcept = default;
  ClientStatsEvents& operator=(ClientStatsEvents&&) noexcept = default;
  ClientStatsEvents(const ClientStatsEvents&) = delete;
  ClientStatsEvents& operator=(const ClientStatsEvents&) = delete;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  Value& value() { return value_; }
  const PacketStatisticsEvent* as_packet() const {
    return std::get_if<PacketStatisticsEvent>(&value_);
  }
  const GatewayStatsEvent* as_gateway_conn() const {
    return std::get_if<GatewayStatsEvent>(&value_);
  }
  const ZelApiStatsEvent* as_directory_api() const {
    return std::get_if<ZelApiStatsEvent>(&value_);
  }
  const ConnectionStatsEvent* as_connection() const {
    return std::get_if<ConnectionStatsEvent>(&value_);
  }

 private:
  Value value_;
};

// Cheap to copy; every copy feeds the same channel.
class ClientStatsSender {
 public:
  using StatsTx = runtime::Sender<ClientStatsEvents>;

  // No channel: every report is dropped silently.
  explicit ClientStatsSender(task::ShutdownToken shutdown_token)
      : shutdown_token_(std::move(shutdown_token)) {}
  ClientStatsSender(std::optional<StatsTx> stats_tx, task::ShutdownToken shutdown_token)
      : stats_tx_(std::move(stats_tx)), shutdown_token_(std::move(shutdown_token)) {}

  // Never waits and never fails; an event the ended statistics task cannot
  // take is lost, with an error line unless the client is shutting down.
  void report(ClientStatsEvents event) const;

  bool has_channel() const { return stats_tx_.has_value(); }
  const task::ShutdownToken& shutdown_token() const { return shutdown_token_; }

 private:
  std::optional<StatsTx> stats_tx_;
  task::ShutdownToken shutdown_token_;
};

}  // namespace tolvenmark::mixnet::statistics
