// Known answers from a second, separate reading of Parts 6.104 to 6.107
// (second_reading.py beside this file: its own X25519, ladder, HKDF, CTR
// counter, ChaCha20 and XChaCha20), for the cases the first reading's table
// leaves out: a five-hop legacy header, a one-hop current one, an ack-sized
// payload, the SURB byte form in both key forms and its use, and an Outfox
// packet of the default size.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
#include "mixnet/sphinx/outfox.h"
#include "mixnet/sphinx/packet.h"
#include "mixnet/sphinx/surb.h"
#include "mixnet/sphinx/zel_packet.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

using testing::mixnode::peel_sphinx;
using testing::mixnode::SphinxMixNode;
using testing::mixnode::test_address;
using testing::mixnode::TestRng;

// A key made of one repeated byte can be written down as a single number, which is how the
// expected values below are described.
crypto::SecretArray<32> filled_secret(std::uint8_t b) {
  crypto::SecretArray<32> s;
  std::fill_n(s.data(), 32, b);
  return s;
}

// Node i (1-based) has the private key 32 × i and the address 10.0.0.i:1789.
std::vector<SphinxMixNode> fixed_nodes(std::size_t n) {
  // Counting from 1 lets the same number serve as key byte and address; nodes[0] is therefore node
  // 1.
  std::vector<SphinxMixNode> out;
  for (std::size_t i = 1; i <= n; ++i) {
    auto b = static_cast<std::uint8_t>(i);
    out.emplace_back(filled_secret(b), test_address(b));
  }
  return out;
}

// Keep this order when changing it: the packets are wrapped for the route and then opened by
// walking the node vector from front to back.
std::vector<Node> route_of(const std::vector<SphinxMixNode>& nodes) {
  std::vector<Node> route;
  for (const auto& n : nodes)
    route.push_back(n.route_node());
  return route;
}

// Delays of 1 ms, 2 ms and so on. The last one has no effect on the packet, as
// LastDelayIsWrittenNowhere shows.
std::vector<Delay> millis_delays(std::size_t n) {
  std::vector<Delay> out;
  for (std::size_t i = 1; i <= n; ++i)
    out.push_back(Delay::new_from_millis(i));
  return out;
}

Destination fixed_destination() {
  Destination d;
  d.address.bytes.fill(0xDD);
  d.identifier.fill(0xEE);
  return d;
}

std::string sha_hex(common::ByteSpan b) {
  return common::hex_encode(crypto::sha256(b));
}

TEST(SecondReadingTest, SphinxPacketsOutsideTheFirstTable) {
  // Initial key 32 × 0x42, padding from TestRng(7), message "second reading"
  // cut to the room.
  struct Case {
    std::size_t hops;
    std::uint16_t version;
    std::size_t payload_size, packet_length;
    std::string alpha_and_mac, packet_sha256;
  };
  // packet_length is the 348-byte header plus the payload: 2065 gives 2413, 1024 gives 1372 and 38
  // gives 386. The header has the same size for one hop as for five.
  const Case cases[] = {
      {5, 0x0101, 2065, 2413,
       "b49c0c1a3911ed76a09352268bd74bc59299ca495d11496d5862c5c10af1ae5b0da1f46412a50118b0374245c0"
       "41b9de",
       "94afcfd51395f23df03caebc3d98b497f6fea7d106cac0a14dffe76ec2eb79b2"},
      {1, 0x0103, 1024, 1372,
       "132c442be010fbd57e72603328aa76e71fccc1503aae219327d14d9c9993f472add733e6f248b67d11e8ce76fa"
       "2c29d2",
       "2d4c9e500d46c2df92569ba9864980555d902bc7ac20795e20b09b671eafded9"},
      {2, 0x0001, 38, 386,
       "b49c0c1a3911ed76a09352268bd74bc59299ca495d11496d5862c5c10af1ae5b2856c0f70c0180940170666f8f"
       "b6a944",
       "ed1b18aa625d57cf2aca9bca6debbbe72a0fe097f1e803b7cefdbbbc206605ff"},
  };
  const std::string text = "second reading";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hops << " hops, version " << c.version);
    auto nodes = fixed_nodes(c.hops);
    TestRng rng(7);
    // The 17 subtracted from the payload size is the fixed overhead, so a row needs at least that
    // much for the subtraction not to wrap. Even the 38-byte row leaves 21 bytes, more than the 14
    // characters of the text.
    auto packet = SphinxPacketBuilder()
                      .with_payload_size(c.payload_size)
                      .with_version(c.version)
                      .with_initial_secret(filled_secret(0x42))
                      .with_rng(rng)
                      .build_packet(common::as_bytes(text.substr(0, c.payload_size - 17)),
                                    route_of(nodes), fixed_destination(), millis_delays(c.hops));
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    common::Bytes bytes = packet->to_bytes();
    ASSERT_EQ(bytes.size(), c.packet_length);
    EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).first(48)), c.alpha_and_mac);
    EXPECT_EQ(sha_hex(bytes), c.packet_sha256);

    // The nodes see the version in every slot, final one included.
    auto journey = peel_sphinx(nodes, bytes);
    ASSERT_TRUE(journey.has_value()) << journey.error();
    // The forwarding hops are checked here and the last node on the line below, since its slot is
    // reported separately.
    for (const auto& hop : journey->hops)
      EXPECT_EQ(hop.version, c.version);
    EXPECT_EQ(journey->final.version, c.version);
  }
}

TEST(SecondReadingTest, LastDelayIsWrittenNowhere) {
  auto nodes = fixed_nodes(3);
  // All inputs except the last delay are fixed, including the initial key and a source seeded anew
  // on each call. Two equal results can then mean only that this delay does not reach the packet.
  auto build = [&](Delay last) {
    std::vector<Delay> delays = millis_delays(3);
    delays.back() = last;
    TestRng rng(7);
    auto packet =
        SphinxPacketBuilder()
            .with_initial_secret(filled_secret(0x42))
            .with_rng(rng)
            .build_packet(common::as_bytes("x"), route_of(nodes), fixed_destination(), delays);
    // ASSERT_TRUE cannot be used here, because it returns without a value and this lambda returns
    // bytes.
    EXPECT_TRUE(packet.has_value());
    return packet->to_bytes();
  };
  // 3 ms against the largest 64-bit count of nanoseconds: values this far apart would show if even
  // part of the delay were written or entered a key or the MAC.
  EXPECT_EQ(build(Delay::new_from_millis(3)), build(Delay::new_from_nanos(~std::uint64_t{0})));
}

TEST(SecondReadingTest, LegacyFormatFlagSetsVersion0102) {
  auto nodes = fixed_nodes(2);
  for (bool legacy : {false, true}) {
    // No random source is given, so the bytes differ between runs, and the version read by the
    // last node is compared instead of a digest.
    auto packet = ZelPacket::sphinx_build(legacy, 2065, common::as_bytes("v"), route_of(nodes),
                                          fixed_destination(), millis_delays(2));
    ASSERT_TRUE(packet.has_value());
    auto journey = peel_sphinx(nodes, *packet->to_bytes());
    ASSERT_TRUE(journey.has_value()) << journey.error();
    EXPECT_EQ(journey->final.version, legacy ? 0x0102 : 0x0103);
  }
}

TEST(SecondReadingTest, SurbBytesAndUseInBothKeyForms) {
  // Four fixed nodes, initial key 32 × 0x42, padding from TestRng(7); the
  // reply "reply" laid out in a 2065-byte payload.
  struct Case {
    std::uint16_t version;
    std::size_t length;
    std::string first_key_material, surb_sha256, reply_packet_sha256;
  };
  // A SURB is the 348-byte header, 32 more bytes and one key entry for each of the four hops. With
  // 16-byte seeds that is 380 + 64 = 444, with full 192-byte keys 380 + 768 = 1148. The first key
  // material is the same for 0x0103 and 0x0102 because the seed is the front of the full key;
  // 0x0101 derives different secrets.
  const Case cases[] = {
      {0x0103, 444, "9775582552784994c0e8cdaf11f79601",
       "0270eb0d83df4fe4194de9e3b2a17eb9fed7376511e2e692be72eabc75e47018",
       "d96c9f27f2a327f029f110ef1c93a6003f0e7626f8e8b5e934c8d0323ba39d6b"},
      {0x0102, 1148, "9775582552784994c0e8cdaf11f79601",
       "b463213c6ec8dc9d9c605dd77463bbd253c11598654887b87bf4bed138064fab",
       "8cda0655d03cf7478b038ec9c2342b3ad1ae112391429fb248c9970e9d94a363"},
      {0x0101, 1148, "ae2340a189b644c195f495d71cfca13c",
       "845c984c2a377660e8b778dab8894fb00c75bd1c7310f7253dbc3448fe710d5e",
       "14b70881cca6287f299e68dbfb2694a4b07d54f57d6e26a542a108d09cecf4dc"},
  };
  auto nodes = fixed_nodes(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Each version gets the same padding stream, so the rows do not depend on their order in the
    // table.
    TestRng rng(7);
    auto material =
        SURBMaterial::new_material(route_of(nodes), millis_delays(4), fixed_destination())
            .with_version(c.version);
    // A named variable is needed because create receives a span, which does not own the bytes it
    // points to.
    auto initial = filled_secret(0x42);
    auto surb = SURB::create(initial.span(), material, rng);
    ASSERT_TRUE(surb.has_value()) << surb.error().message();
    common::Bytes bytes = surb->to_bytes();
    ASSERT_EQ(bytes.size(), c.length);
    // The key entries start at 380, so these 16 bytes are a whole seed in the short form and the
    // beginning of a key in the long form.
    EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).subspan(380, 16)), c.first_key_material);
    EXPECT_EQ(sha_hex(bytes), c.surb_sha256);

    // The SURB is used after a trip through its byte form, as a receiver would use it, so anything
    // lost in writing or parsing would change the reply packet.
    auto received = SURB::from_bytes(bytes);
    ASSERT_TRUE(received.has_value());
    // use_surb is called on an rvalue and takes the SURB over, so received must not be used after
    // this line. No random source is passed, which lets the finished reply be pinned by a digest.
    auto used = std::move(*received).use_surb(common::as_bytes("reply"), 2065);
    ASSERT_TRUE(used.has_value()) << used.error().message();
    EXPECT_EQ(sha_hex(used->first.to_bytes()), c.reply_packet_sha256);
    // The second half of the result is where the reply packet has to be sent: the first node of
    // the route laid down by the SURB's creator.
    EXPECT_EQ(used->second, nodes[0].address());
  }
}

TEST(SecondReadingTest, OutfoxPacketOfTheDefaultSize) {
  // No packet size: P = 1027. Node keys 32 × i, ephemeral keys from
  // TestRng(12), destination 32 × 0xDD, message 7·i mod 256 of 1024 bytes.
  std::vector<Node> route;
  // This test compares bytes and unwraps nothing, so public keys and addresses are enough and no
  // node doubles are built.
  for (std::uint8_t i = 1; i <= 4; ++i) {
    route.push_back(Node{test_address(i), crypto::x25519::public_key(filled_secret(i).span())});
  }
  // 1024 bytes plus the 3-byte marker fill the 1027-byte payload, so no zeros are added in front.
  common::Bytes message(1024);
  for (std::size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<std::uint8_t>((7 * i) % 256);
  TestRng rng(12);
  auto packet = OutfoxPacket::build(message, route, fixed_destination(), std::nullopt, rng);
  ASSERT_TRUE(packet.has_value());
  common::Bytes bytes = packet->to_bytes();
  // 6 parameter bytes, four stage headers of 80 and the payload: 6 + 320 + 1027 = 1353.
  ASSERT_EQ(bytes.size(), 1353u);
  // The length is stored low byte first, so 03 04 reads as 0x0403, which is 1027.
  EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).first(6)), "202020200304");
  EXPECT_EQ(sha_hex(bytes), "8ac13c3de624801435cda73aeef65148c20efe79cbd0685c54239d2f3e6cb2e2");
}

}  // namespace
}  // namespace tolvenmark::mixnet::sphinx
