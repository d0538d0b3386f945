// What the sending-side tests share: a fixture topology installed in an
// accessor, our own address on its gateway, the mix input as a 32-slot
// channel the test fills and drains, and the statistics events as they come.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/rng.h"
#include "mixnet/client_core/fixtures.h"
#include "mixnet/client_core/mix_traffic.h"
#include "mixnet/client_core/topology_control/accessor.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/statistics/events.h"
#include "runtime/channel.h"
#include "runtime/harness.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::testing {

namespace fixture = tolvenmark::testing::topology;

// The mix traffic controller's input, seen from its reading end.
class MixInputCapture {
 public:
  MixInputCapture() {
    auto [tx, rx] = runtime::bounded_channel<std::vector<packets::MixPacket>>(kMixPacketInputCapacity);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  BatchMixMessageSender sender() const { return *tx_; }

  // Occupies slots with placeholder batches until `used` are taken.
  void fill_to(std::size_t used) {
    while (this->used() < used)
      (void)tx_->try_send({});
  }
  std::size_t used() const { return tx_->max_capacity() - tx_->capacity(); }

  // Every queued batch; placeholders (empty batches) are dropped.
  std::vector<packets::MixPacket> drain() {
    std::vector<packets::MixPacket> out;
    while (auto batch = rx_->try_recv())
      for (auto& p : *batch)
        out.push_back(std::move(p));
    return out;
  }
  // Takes at most `n` batches, placeholders included.
  std::vector<packets::MixPacket> take(std::size_t n) {
    std::vector<packets::MixPacket> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto batch = rx_->try_recv();
      if (!batch)
        break;
      for (auto& p : *batch)
        out.push_back(std::move(p));
    }
    return out;
  }
  void close() { rx_.reset(); }

 private:
  std::optional<BatchMixMessageSender> tx_;
  std::optional<runtime::Receiver<std::vector<packets::MixPacket>>> rx_;
};

class StatsCapture {
 public:
  StatsCapture() {
    auto [tx, rx] = runtime::unbounded_channel<statistics::ClientStatsEvents>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  statistics::ClientStatsSender sender(task::ShutdownToken token) const {
    return statistics::ClientStatsSender(*tx_, std::move(token));
  }
  // Packet events received so far, in order.
  std::vector<statistics::PacketStatisticsEvent> packets() {
    while (auto e = rx_->try_recv())
      if (auto* p = e->as_packet())
        seen_.push_back(*p);
    return seen_;
  }
  std::size_t count(statistics::PacketStatisticsEvent::Kind kind) {
    std::size_t n = 0;
    for (const auto& e : packets())
      n += e.kind == kind;
    return n;
  }

 private:
  std::optional<statistics::ClientStatsSender::StatsTx> tx_;
  std::optional<runtime::Receiver<statistics::ClientStatsEvents>> rx_;
  std::vector<statistics::PacketStatisticsEvent> seen_;
};

struct SendingWorld {
  explicit SendingWorld(runtime::testing::Harness& h, std::uint64_t seed = 5)
      : topology(fixture::FixtureTopologyBuilder(seed).build()),
        own_address(identity_key(40), packets::x25519::PublicKey(crypto::Array<32>{9}),
                    topology.gateway(0)),
        ack_key(std::make_shared<const packets::AckKey>(crypto::SecretArray<16>{})) {
    install(h, topology.topology());
  }
  void install(runtime::testing::Harness& h, std::optional<mixnet::topology::ZelTopology> t) {
    h.start(accessor.update_global_topology(std::move(t)));
  }

  fixture::FixtureTopology topology;
  topology_control::TopologyAccessor accessor{true};
  packets::Recipient own_address;
  std::shared_ptr<const packets::AckKey> ack_key;
};

}  // namespace tolvenmark::mixnet::client_core::testing
