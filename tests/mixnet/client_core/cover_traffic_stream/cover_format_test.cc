// Cover must look like real traffic to every hop: a cover packet from each
// source, built with the default tuning, is peeled through the fixture's node
// doubles beside a real packet from the message preparer, hop by hop, and so
// are the SURB-acks inside them. With the legacy switch set, cover takes the
// legacy header format.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "common/log.h"
#include "mixnet/client_core/cover_traffic_stream/cover_traffic_stream.h"
#include "mixnet/client_core/real_messages_control/out_queue.h"
#include "mixnet/client_core/real_messages_control/sending_fixture.h"
#include "mixnet/packets/preparer.h"

namespace tolvenmark::mixnet::client_core {
namespace {

using namespace std::chrono_literals;
using runtime::testing::Harness;

// Peels packets through the node doubles, records the header version and byte length that each hop
// sees, and compares the resulting traces. The fixture takes cover packets from the out-queue and
// from the loop cover stream, and a real packet from the message preparer, all built on the same
// topology, ack key and address. A trace walks the packet to its delivery, cuts the SURB-ack from
// the front of the payload and walks that as well. One test demands equal traces; the other sets
// the legacy switch and demands the other version at every hop.
struct Hop {
  std::uint16_t version;
  std::size_t length;
  bool operator==(const Hop&) const = default;
};

// A failed walk leaves its list empty, so tests must check for that before they compare or loop.
struct Trace {
  std::vector<Hop> packet;
  std::vector<Hop> ack;
};

// The result points into the fixture's node list and must not outlive it. It is null when no node
// has exactly this address.
const tolvenmark::testing::topology::FixtureNode* node_at(
    const tolvenmark::testing::topology::FixtureTopology& topology,
    const sphinx::NodeAddressBytes& address) {
  for (const auto& n : topology.nodes())
    if (n.sphinx.address() == address)
      return &n;
  return nullptr;
}

// Every hop's view until a node delivers; the final payload comes back.
std::expected<std::vector<Hop>, std::string> walk(
    const tolvenmark::testing::topology::FixtureTopology& topology,
    sphinx::NodeAddressBytes first_hop,
    common::Bytes packet,
    common::Bytes* delivered) {
  std::vector<Hop> hops;
  sphinx::NodeAddressBytes at = first_hop;
  // The bound turns a routing loop into an error instead of an endless test. A complete path here
  // has four hops, so eight leaves room.
  for (int i = 0; i < 8; ++i) {
    const auto* node = node_at(topology, at);
    if (!node)
      return std::unexpected("no fixture node at a hop's address");
    // Measured before processing, so it is the size the hop receives, not the size it sends on.
    const std::size_t length = packet.size();
    auto outcome = node->sphinx.process(packet);
    if (!outcome)
      return std::unexpected(outcome.error());
    if (auto* f = std::get_if<tolvenmark::testing::mixnode::SphinxForward>(&*outcome)) {
      hops.push_back({f->version, length});
      at = f->next_hop;
      packet = f->packet;
      continue;
    }
    auto& final = std::get<tolvenmark::testing::mixnode::SphinxFinal>(*outcome);
    hops.push_back({final.version, length});
    // The payload is optional: the walk of an ack passes null because its hops are all that
    // matters.
    if (delivered)
      *delivered = final.message;
    return hops;
  }
  return std::unexpected("the packet never arrived");
}

// The packet, then the SURB-ack at the front of what it delivered.
Trace trace(const tolvenmark::testing::topology::FixtureTopology& topology,
            const packets::MixPacket& packet) {
  Trace t;
  common::Bytes delivered;
  auto bytes = packet.packet().to_bytes();
  // The checks use EXPECT with an early return because GoogleTest's ASSERT macros need a function
  // returning void.
  EXPECT_TRUE(bytes.has_value());
  if (!bytes)
    return t;
  auto hops = walk(topology, packet.next_hop().to_node_address_bytes(), *bytes, &delivered);
  EXPECT_TRUE(hops.has_value()) << hops.error();
  if (!hops)
    return t;
  t.packet = *hops;
  const std::size_t ack_len = packets::SurbAck::len(packets::PacketType::Mix);
  EXPECT_GE(delivered.size(), ack_len);
  // Guards the slices below, which read the address and the ack from the first ack_len bytes
  // without further checks.
  if (delivered.size() < ack_len)
    return t;
  sphinx::NodeAddressBytes ack_hop = sphinx::NodeAddressBytes::from_bytes(
      std::span<const std::uint8_t, sphinx::kNodeAddressLength>(delivered.data(),
                                                                 sphinx::kNodeAddressLength));
  // The ack names its first hop as a zero-padded routing address.
  auto routing = packets::ZelNodeRoutingAddress::try_from(ack_hop);
  EXPECT_TRUE(routing.has_value());
  if (!routing)
    return t;
  // node_at compares whole addresses, so the padded form is parsed and written back in the form
  // that the nodes use.
  ack_hop = routing->to_node_address_bytes();
  // The ack packet proper begins after the address field and ends at ack_len; the rest of the
  // payload is the message.
  common::Bytes ack(delivered.begin() + packets::kSurbAckAddressLength,
                    delivered.begin() + static_cast<std::ptrdiff_t>(ack_len));
  auto ack_hops = walk(topology, ack_hop, ack, nullptr);
  EXPECT_TRUE(ack_hops.has_value()) << ack_hops.error();
  if (ack_hops)
    t.ack = *ack_hops;
  return t;
}

class CoverFormatTest : public ::testing::Test {
 protected:
  // A cover packet from the out-queue's first idle tick.
  packets::MixPacket from_out_queue(const sdk::DebugConfig& debug) {
    using namespace real_messages_control;
    auto config = OutQueueConfig::new_from(debug.traffic, debug.cover_traffic,
                                           debug.acknowledgements, world.ack_key, world.own_address);
    // The far ends stay in these locals so that the queue's channels remain open while it runs.
    // Nothing is sent through rtx, so the queue has no real message to send and its tick produces
    // cover.
    auto [rtx, rrx] = real_message_channel();
    auto [stx, srx] = sent_notification_channel();
    auto [ctx, crx] = runtime::unbounded_channel<ConnectionCommand>();
    auto [atx, arx] = action_channel();
    task::ShutdownToken token;
    OutQueueControl queue(std::move(config), mix.sender(), std::move(rrx), world.accessor,
                          task::LaneQueueLengths(), stats.sender(token), token, std::move(stx),
                          std::move(crx), std::move(atx), h.clock, rng);
    auto done = h.start(OutQueueControl::run(std::move(queue)));
    auto packets = mix.drain();
    // Advances the clock in 10 ms steps, at most 100 of them or one second in all, and stops at
    // the first packet.
    for (int i = 0; i < 100 && packets.empty(); ++i) {
      h.advance(10ms);
      packets = mix.drain();
    }
    // The queue must end before this returns: its task would otherwise live on in the shared
    // harness and could add packets to `mix`, where from_stream expects exactly one.
    token.cancel();
    h.settle();
    EXPECT_TRUE(*done);
    EXPECT_FALSE(packets.empty());
    return packets.front();
  }

  packets::MixPacket from_stream(const sdk::DebugConfig& debug) {
    task::ShutdownToken token;
    cover_traffic_stream::LoopCoverTrafficStream stream(
        world.ack_key, debug.acknowledgements.average_ack_delay, mix.sender(), world.own_address,
        world.accessor, debug.traffic, debug.cover_traffic, stats.sender(token), h.clock, rng);
    // Calls a single step directly instead of running the stream's loop, so one packet is due
    // without advancing the clock. The stream must outlive the step.
    auto step = stream.on_new_message();
    h.start(std::move(step));
    auto packets = mix.drain();
    EXPECT_EQ(packets.size(), 1u);
    return packets.front();
  }

  // A real packet as the handler builds it: the legacy switch always off.
  packets::MixPacket real_packet(const sdk::DebugConfig& debug) {
    packets::MessagePreparerConfig config;
    config.packet_delay_mean = debug.traffic.average_packet_delay;
    config.ack_delay_mean = debug.acknowledgements.average_ack_delay;
    config.use_legacy_sphinx_format = false;
    packets::MessagePreparer preparer(rng, world.own_address, config);
    // A lone fragment that fills a regular packet exactly, as splitting makes it.
    const auto room = packets::PacketSize(packets::PacketSize::Regular).plaintext_size() - 437;
    std::optional<packets::Fragment> fragment;
    // Tries at most 64 lengths downwards from `room` and stops at the first that passes both
    // checks, so the fragment is the longest of them that fits. If none passes, the optional stays
    // empty and the expectation below fails.
    for (std::size_t len = room; len > room - 64 && !fragment; --len) {
      auto f = packets::Fragment::try_new(common::Bytes(len, 0x42), 77, 1, 1, std::nullopt,
                                          std::nullopt, room);
      if (f && packets::size_class_for(f->serialized_size() + packets::kSphinxForwardOverhead,
                                       packets::PacketType::Mix))
        fragment = std::move(*f);
    }
    EXPECT_TRUE(fragment.has_value());
    const topology::ZelRouteProvider provider(world.topology.topology(), true);
    // The recipient is the same address that the cover sources are given, so a different
    // destination cannot explain a difference in the traces.
    auto prepared = preparer.prepare_chunk_for_sending(
        *fragment, provider, *world.ack_key, world.own_address,
        world.own_address, packets::PacketType::Mix);
    EXPECT_TRUE(prepared.has_value());
    return prepared->mix_packet;
  }

  // Must come before `world`, which is initialised from it.
  Harness h;
  // The fixed seed makes the random draws repeat from one run to the next.
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(31);
  testing::SendingWorld world{h};
  testing::MixInputCapture mix;
  testing::StatsCapture stats;
};

TEST_F(CoverFormatTest, CoverAndRealPacketsLookAlikeAtEveryHop) {
  const auto debug = sdk::DebugConfig::defaults();
  const Trace real = trace(world.topology, real_packet(debug));
  ASSERT_EQ(real.packet.size(), 4u);  // three mix layers and the gateway
  // Without this check, two failed ack walks would compare as equal empty lists.
  ASSERT_FALSE(real.ack.empty());
  for (const Hop& hop : real.packet)
    EXPECT_EQ(hop.version, 0x0103);

  const Trace covers[] = {trace(world.topology, from_out_queue(debug)),
                          trace(world.topology, from_stream(debug))};
  for (const Trace& cover : covers) {
    // Equality covers the number of hops and each hop's version and length. Packet contents and
    // the nodes chosen are not compared.
    EXPECT_EQ(cover.packet, real.packet);
    EXPECT_EQ(cover.ack, real.ack);
  }
}

TEST_F(CoverFormatTest, TheLegacySwitchStillSelectsTheLegacyFormatForCover) {
  auto debug = sdk::DebugConfig::defaults();
  // Both cover sources receive debug.traffic, so this one switch reaches them both.
  debug.traffic.use_legacy_sphinx_format = true;
  const Trace covers[] = {trace(world.topology, from_out_queue(debug)),
                          trace(world.topology, from_stream(debug))};
  for (const Trace& cover : covers) {
    // A loop over an empty trace would pass without checking anything, so both lists must hold
    // hops first.
    ASSERT_FALSE(cover.packet.empty());
    for (const Hop& hop : cover.packet)
      EXPECT_EQ(hop.version, 0x0102);
    // The ack inside the cover packet must follow the switch too; otherwise it would mix two
    // header formats in one packet.
    ASSERT_FALSE(cover.ack.empty());
    for (const Hop& hop : cover.ack)
      EXPECT_EQ(hop.version, 0x0102);
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core
