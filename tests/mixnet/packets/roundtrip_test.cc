// Every size class built for real addresses and peeled by the node doubles:
// the message must come out intact at the client's gateway.
#include <gtest/gtest.h>

#include "mixnet/packets/packets.h"
#include "mixnet/sphinx/sphinx.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::mixnode::OutfoxMixNode;
using testing::mixnode::peel_outfox;
using testing::mixnode::peel_sphinx;
using testing::mixnode::SphinxMixNode;
using testing::mixnode::TestRng;

// The index ties everything together: route[i] holds the public key and address of the node whose
// private key sits in sphinx_nodes[i] and outfox_nodes[i]. A test builds a packet for the first
// hops of the route and peels it with the same number of nodes.
class RoundTripTest : public ::testing::Test {
 protected:
  RoundTripTest() {
    crypto::Array<32> seed;
    seed.fill(0x11);
    auto identity = ed25519::PrivateKey(seed).public_key();
    seed.fill(0x22);
    auto gateway = ed25519::PrivateKey(seed).public_key();
    // The recipient is optional because its keys are made in the constructor body. rng is declared
    // first, so it is ready by then.
    recipient.emplace(identity, x25519::KeyPair::generate(rng).public_key(), gateway);
    for (std::uint8_t i = 0; i < 5; ++i) {
      auto key = crypto::random_secret<32>(rng);
      // All five share the gateway's identity key. The nodes that peel are given just the Sphinx
      // key and the address.
      RoutingNode node{i, ZelNodeRoutingAddress::ipv4({10, 0, 1, i}, 1789), gateway,
                       x25519::PrivateKey(key).public_key()};
      route.push_back(to_sphinx_node(node));
      sphinx_nodes.emplace_back(key, route.back().address);
      outfox_nodes.emplace_back(key, route.back().address);
    }
  }

  common::Bytes message_for(std::size_t n) {
    common::Bytes m(n);
    rng.fill(m);
    return m;
  }

  TestRng rng{21};
  std::optional<Recipient> recipient;
  std::vector<sphinx::Node> route;
  std::vector<SphinxMixNode> sphinx_nodes;
  std::vector<OutfoxMixNode> outfox_nodes;
};

// Runs five sizes, five route lengths and four versions, 100 packets in all, each with a message
// that fills the plaintext.
TEST_F(RoundTripTest, SphinxEveryClassEveryLengthBothDerivations) {
  const PacketSize classes[] = {PacketSize::Regular, PacketSize::Ack, PacketSize::Extended32,
                                PacketSize::Extended8, PacketSize::Extended16};
  const std::uint16_t versions[] = {0x0103, 0x0102, 0x0101, 0x0001};
  for (PacketSize size : classes) {
    for (std::size_t hops = 1; hops <= 5; ++hops) {
      for (std::uint16_t version : versions) {
        // The version prints in decimal: 0x0103 shows as 259, 0x0102 as 258, 0x0101 as 257 and
        // 0x0001 as 1.
        SCOPED_TRACE(::testing::Message()
                     << size.to_string() << ", " << hops << " hops, version " << version);
        common::Bytes message = message_for(size.plaintext_size());
        auto delays = sphinx::generate_hop_delays(std::chrono::milliseconds(20), hops, rng);
        auto packet = sphinx::SphinxPacketBuilder()
                          .with_payload_size(size.payload_size())
                          .with_version(version)
                          .build_packet(message, std::span(route).first(hops),
                                        recipient->as_sphinx_destination(), delays);
        ASSERT_TRUE(packet.has_value()) << packet.error().message();
        // The packet length must be the same for 1 hop as for 5; otherwise its size would tell how
        // long the route is.
        ASSERT_EQ(packet->len(), size.size());
        auto journey = peel_sphinx(std::span(sphinx_nodes).first(hops), packet->to_bytes());
        ASSERT_TRUE(journey.has_value()) << journey.error();
        EXPECT_EQ(journey->final.message, message);
        EXPECT_EQ(journey->final.destination.bytes, recipient->identity().to_bytes());
        for (std::size_t i = 0; i < journey->hops.size(); ++i) {
          // Each node must recover its own delay to the nanosecond, so the delays are matched by
          // position in the route.
          EXPECT_EQ(journey->hops[i].delay_ns, delays[i].to_nanos());
        }
      }
    }
  }
}

TEST_F(RoundTripTest, ZelPacketSphinxBuildUsesTheLegacySwitch) {
  for (bool legacy : {false, true}) {
    // A message far shorter than the plaintext: it must come back as exactly 100 bytes, with the
    // padding removed.
    common::Bytes message = message_for(100);
    // The payload size is passed here, not the plaintext size that outfox_build takes. The four
    // default delays match the four hops.
    auto packet = sphinx::ZelPacket::sphinx_build(
        legacy, PacketSize(PacketSize::Regular).payload_size(), message, std::span(route).first(4),
        recipient->as_sphinx_destination(), std::vector<sphinx::Delay>(4));
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(packet->len(), 2413u);
    auto journey = peel_sphinx(std::span(sphinx_nodes).first(4), *packet->to_bytes());
    ASSERT_TRUE(journey.has_value()) << journey.error();
    // The switch is visible in the version the last node reads: 0x0102 for legacy, 0x0103
    // otherwise.
    EXPECT_EQ(journey->final.version, legacy ? 0x0102 : 0x0103);
    EXPECT_EQ(journey->final.message, message);
  }
  // A payload of 2065 bytes leaves 16 bytes beside a 2049-byte message, which is not enough for
  // what Sphinx adds, so the build fails instead of cutting the message.
  auto too_long = sphinx::ZelPacket::sphinx_build(
      false, 2065, common::Bytes(2049, 0), std::span(route).first(4),
      recipient->as_sphinx_destination(), std::vector<sphinx::Delay>(4));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().message().starts_with(
      "Sphinx error: payload processing failure: too long message provided."));
}

TEST_F(RoundTripTest, OutfoxBothClasses) {
  for (PacketSize size :
       {PacketSize(PacketSize::OutfoxRegular), PacketSize(PacketSize::OutfoxAck)}) {
    SCOPED_TRACE(size.to_string());
    common::Bytes message = message_for(size.plaintext_size());
    // No delays and no version are given for Outfox, and the size passed is the plaintext size.
    auto packet =
        sphinx::ZelPacket::outfox_build(message, std::span(route).first(4),
                                        recipient->as_sphinx_destination(), size.plaintext_size());
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(packet->len(), size.size());
    // These nodes hold the same private keys as the Sphinx ones, so one route serves both packet
    // formats.
    auto journey = peel_outfox(std::span(outfox_nodes).first(4), *packet->to_bytes());
    ASSERT_TRUE(journey.has_value()) << journey.error();
    EXPECT_EQ(journey->final.message, message);
    // The last node must see the client's identity key as the destination, since that is how the
    // gateway knows whom the message is for.
    EXPECT_EQ(journey->final.destination, recipient->identity().to_bytes());
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
