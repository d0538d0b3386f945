// Outfox packets: parameters, stage ranges, Lion, known answers and the
// four stages unwrapped by the node doubles.
#include "mixnet/sphinx/outfox.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "crypto/sha2.h"
#include "mixnet/sphinx/zel_packet.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

using outfox::MixCreationParameters;
using testing::mixnode::OutfoxMixNode;
using testing::mixnode::peel_outfox;
using testing::mixnode::test_address;
using testing::mixnode::TestRng;

// There are four nodes because an Outfox route has exactly four hops. The vector runs from first
// to last hop while stages count down, so nodes[0] opens stage 3 and nodes[3] opens stage 0.
std::vector<OutfoxMixNode> fixed_nodes() {
  std::vector<OutfoxMixNode> out;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    crypto::SecretArray<32> key;
    std::fill_n(key.data(), 32, i);
    out.emplace_back(key, test_address(i));
  }
  return out;
}

// The route keeps the order of the nodes, which peel_outfox relies on when it walks the same
// vector to unwrap the stages.
std::vector<Node> route_of(const std::vector<OutfoxMixNode>& nodes) {
  std::vector<Node> route;
  for (const auto& n : nodes)
    route.push_back(n.route_node());
  return route;
}

// The identifier keeps its default value, as the Outfox tests compare the address alone.
Destination fixed_destination() {
  Destination d;
  d.address.bytes.fill(0xDD);
  return d;
}

TEST(OutfoxTest, ParametersAndStageRanges) {
  struct Case {
    std::optional<std::size_t> packet_size;
    std::size_t payload_length, packet_length;
  };
  // The payload is the packet size, raised to at least 48, plus the 3-byte marker; the packet adds
  // 6 parameter bytes and four 80-byte stage headers. So 2048 gives 2051 and 2051 + 326 = 2377,
  // while 10 is raised to 48 and gives 51 and 377. Without a size, 1024 is used, giving 1027 and
  // 1353.
  const Case cases[] = {
      {2048, 2051, 2377}, {48, 51, 377}, {10, 51, 377}, {std::nullopt, 1027, 1353}};
  for (const auto& c : cases) {
    auto packet =
        OutfoxPacket::build({}, route_of(fixed_nodes()), fixed_destination(), c.packet_size);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->mix_params().payload_length, c.payload_length);
    EXPECT_EQ(packet->len(), c.packet_length);
    EXPECT_EQ(packet->to_bytes().size(), c.packet_length);
  }

  MixCreationParameters params;
  params.payload_length = 2051;
  // The last two bytes are the payload length, low byte first: 03 08 is 0x0803, or 2051.
  EXPECT_EQ(common::hex_encode(params.to_bytes()), "202020200308");
  // This length leaves out the 6 parameter bytes: 4 × 80 + 2051 = 2371. The stage ranges below
  // count from the same point, so an offset into the wire bytes needs 6 added.
  EXPECT_EQ(params.total_packet_length(), 2371u);
  // Stage 3 is the outermost one. It spans everything after the parameters, and behind its own
  // header lie the other three, 3 × 80 = 240 bytes.
  auto [outer, outer_stage] = params.get_stage_params(3);
  EXPECT_EQ(outer, (outfox::ByteRange{0, 2371}));
  EXPECT_EQ(outer_stage.remaining_header_length, 240);
  // Stage 0 is the innermost: it starts behind three headers, at 240, and has none left after its
  // own. Its incoming length is the size of that range, 2371 − 240 = 2131.
  auto [inner, inner_stage] = params.get_stage_params(0);
  EXPECT_EQ(inner, (outfox::ByteRange{240, 2371}));
  EXPECT_EQ(inner_stage.remaining_header_length, 0);
  EXPECT_EQ(inner_stage.incoming_packet_length(), 80u + 2051u);
}

TEST(OutfoxTest, LionLimitsAndKnownAnswer) {
  common::Bytes key(32);
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(i);
  common::Bytes small(47, 1);
  auto refused = outfox::lion_transform(small, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Message length must be greater then 48 bytes");
  // Both arguments are out of range here, and the error names the key, so the key length is
  // checked before the message length.
  EXPECT_EQ(outfox::lion_transform(small, common::Bytes(31, 0)).error().message(),
            "Key length must be 32 bytes");
  // 48 bytes is the smallest accepted block, so the limit is inclusive. It is also why smaller
  // packet sizes are raised to 48.
  common::Bytes smallest(48, 1);
  EXPECT_TRUE(outfox::lion_transform(smallest, key).has_value());

  // Python with XChaCha20 over python3-cryptography and BLAKE3 from b3sum.
  common::Bytes block(100);
  for (int i = 0; i < 100; ++i)
    block[i] = static_cast<std::uint8_t>((i * 3) % 256);
  // The transform works in place: the digest below is taken over the same buffer, which now holds
  // the output.
  ASSERT_TRUE(outfox::lion_transform(block, key).has_value());
  EXPECT_EQ(common::hex_encode(crypto::sha256(block)),
            "0118c4eaca988bca60cb5afc3cf3eea96190110800ca831bee8ecc615aaa0332");
}

TEST(OutfoxTest, KnownAnswerPackets) {
  // Node keys 32 × i, ephemeral keys from TestRng(9), destination 32 × 0xDD;
  // computed by the same independent Python implementation.
  common::Bytes message(2048);
  // The pattern repeats after 251 bytes, which does not line up with cipher block sizes, so blocks
  // swapped or repeated by mistake change the content.
  for (std::size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<std::uint8_t>(i % 251);
  TestRng rng(9);
  auto regular =
      OutfoxPacket::build(message, route_of(fixed_nodes()), fixed_destination(), 2048, rng);
  ASSERT_TRUE(regular.has_value());
  common::Bytes bytes = regular->to_bytes();
  ASSERT_EQ(bytes.size(), 2377u);
  // The 6 parameter bytes followed by the 32-byte ephemeral key of stage 3, the outermost header.
  EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).first(38)),
            "202020200308cb6df563b7425a583e2168668e8c13c71a86c9945f3e04f9238647903d9c9001");
  EXPECT_EQ(common::hex_encode(crypto::sha256(bytes)),
            "be9694174dfb38b83e087fa0fb7823395f445e46c007da72c4a1b02c0e4536b9");
  auto parsed = OutfoxPacket::from_bytes(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *regular);
  // Five bytes cannot hold the parameters, so parsing stops before any length is read from them.
  EXPECT_EQ(OutfoxPacket::from_bytes(common::ByteSpan(bytes).first(5)).error().message(),
            "Header length must be 6, got 5");
  // Here the parameters are readable and announce a payload of 2051, which calls for 2377 bytes.
  // The 2000 present do not match, and this is a different kind of error.
  EXPECT_EQ(OutfoxPacket::from_bytes(common::ByteSpan(bytes).first(2000)).error().kind,
            outfox::OutfoxError::Kind::LenMismatch);

  // A new source with the same seed, because the first has already been advanced by the packet
  // above. With that one, the ephemeral keys and so the digest would depend on the earlier build.
  TestRng rng48(9);
  auto ack = OutfoxPacket::build(common::as_bytes("short"), route_of(fixed_nodes()),
                                 fixed_destination(), 48, rng48);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(common::hex_encode(crypto::sha256(ack->to_bytes())),
            "ff1d7c28811bb35fbfdb56223c0856c29b779d4ae507e2f86babbecc44d61571");
}

TEST(OutfoxTest, EveryStageUnwrapsAndTheMessageArrives) {
  TestRng rng(4);
  std::vector<OutfoxMixNode> nodes;
  for (std::uint8_t i = 1; i <= 4; ++i)
    nodes.push_back(OutfoxMixNode::random(rng, test_address(i)));
  struct Case {
    std::size_t message_length, packet_size;
  };
  // A full message at a normal and at the smallest size, a short message that needs padding, and
  // an empty one in a size above the minimum.
  for (const Case c : {Case{2048, 2048}, Case{48, 48}, Case{10, 48}, Case{0, 100}}) {
    SCOPED_TRACE(c.message_length);
    common::Bytes message(c.message_length, 0x3C);
    auto packet =
        ZelPacket::outfox_build(message, route_of(nodes), fixed_destination(), c.packet_size);
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    auto journey = peel_outfox(nodes, *packet->to_bytes());
    ASSERT_TRUE(journey.has_value()) << journey.error();
    // The message comes back at its original length, so the padding before the marker has been
    // removed, for the empty message too.
    EXPECT_EQ(journey->final.message, message);
    EXPECT_EQ(journey->final.destination, fixed_destination().address.bytes);
    // Four independent ephemeral keys at the stage offsets.
    common::Bytes bytes = *packet->to_bytes();
    std::vector<crypto::Array<32>> keys(4);
    for (std::size_t i = 0; i < 4; ++i) {
      // Each stage header opens with its ephemeral key, so the keys lie at 6, 86, 166 and 246. The
      // inner loop compares each with the ones before it, six pairs in all.
      std::copy_n(bytes.begin() + 6 + 80 * i, 32, keys[i].begin());
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_NE(keys[i], keys[j]);
    }
  }

  // A flipped bit in any sealed stage is caught by that stage's node.
  auto packet = OutfoxPacket::build(common::Bytes(48, 1), route_of(nodes), fixed_destination(), 48);
  ASSERT_TRUE(packet.has_value());
  common::Bytes tampered = packet->to_bytes();
  // Offset 54 is 48 bytes into the first stage header, past its ephemeral key, so the node still
  // derives the right keys and the tag is what fails.
  tampered[6 + 48] ^= 1;  // stage 3's routing information
  // A single stage is processed directly instead of the whole route, so the refusal is known to
  // come from the first node.
  auto refused = nodes[0].process(tampered, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "stage tag mismatch");
}

TEST(OutfoxTest, PayloadLayoutBeforeEncoding) {
  // The last node sees zeros, "ofx", then the message, filling P bytes.
  TestRng rng(8);
  std::vector<OutfoxMixNode> nodes;
  for (std::uint8_t i = 1; i <= 4; ++i)
    nodes.push_back(OutfoxMixNode::random(rng, test_address(i)));
  auto packet = OutfoxPacket::build(common::Bytes(10, 9), route_of(nodes), fixed_destination(), 48);
  ASSERT_TRUE(packet.has_value());
  auto journey = peel_outfox(nodes, packet->to_bytes());
  ASSERT_TRUE(journey.has_value()) << journey.error();
  const auto& payload = journey->final.payload;
  // The smallest payload, 48 + 3 = 51 bytes. With a 10-byte message, 38 zeros remain in front of
  // the marker, and the message starts at 41.
  ASSERT_EQ(payload.size(), 51u);
  EXPECT_EQ(std::count(payload.begin(), payload.begin() + 38, 0), 38);
  EXPECT_EQ(common::to_string(common::ByteSpan(payload).subspan(38, 3)), "ofx");
  EXPECT_EQ(common::Bytes(payload.begin() + 41, payload.end()), common::Bytes(10, 9));

  // A message that fills the packet leaves no room for zeros, so the marker stands at offset 0.
  // Code that looks for the marker cannot count on a leading zero.
  auto exact = OutfoxPacket::build(common::Bytes(48, 9), route_of(nodes), fixed_destination(), 48);
  auto exact_journey = peel_outfox(nodes, exact->to_bytes());
  ASSERT_TRUE(exact_journey.has_value()) << exact_journey.error();
  const auto& exact_payload = exact_journey->final.payload;
  ASSERT_EQ(exact_payload.size(), 51u);
  EXPECT_EQ(common::to_string(common::ByteSpan(exact_payload).first(3)), "ofx");
}

TEST(OutfoxTest, Refusals) {
  auto nodes = fixed_nodes();
  auto route = route_of(nodes);
  // Three hops are refused as a failed conversion to the fixed four-node array, and not as an
  // Outfox error.
  auto three = ZelPacket::outfox_build({}, std::span(route).first(3), fixed_destination(), 48);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().kind, ZelPacketError::Kind::FromSlice);
  EXPECT_EQ(three.error().message(), "could not convert slice to array");
  // One byte over the size is refused, not cut off. The text is Outfox's own message behind the
  // prefix that ZelPacketError adds.
  auto too_long = ZelPacket::outfox_build(common::Bytes(49, 0), route, fixed_destination(), 48);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "Outfox error: Lengths mismatch, expected: 48, got: 49");
}

}  // namespace
}  // namespace tolvenmark::mixnet::sphinx
