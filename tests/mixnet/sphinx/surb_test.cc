// SURBs: byte lengths, both key forms, and a reply carried back through the
// node doubles.
#include "mixnet/sphinx/surb.h"

#include <gtest/gtest.h>

#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

using testing::mixnode::peel_sphinx;
using testing::mixnode::SphinxMixNode;
using testing::mixnode::test_address;
using testing::mixnode::TestRng;

// Fixture with a four-hop route whose nodes, route entries and delays share one index, so nodes[i]
// can peel the layer built for route[i]. The generator has a fixed seed, so a failure repeats with
// the same keys.
class SurbTest : public ::testing::Test {
 protected:
  SurbTest() {
    for (std::uint8_t i = 1; i <= 4; ++i) {
      nodes.push_back(SphinxMixNode::random(rng, test_address(i)));
      route.push_back(nodes.back().route_node());
      delays.push_back(Delay::new_from_millis(i));
    }
    destination.address.bytes.fill(0x5A);
    destination.identifier.fill(0x01);
  }

  // Builds a SURB over the whole route. The version alone selects the key form, which is why tests
  // vary nothing else between forms.
  SURB make(std::uint16_t version) {
    auto surb = SURBMaterial::new_material(route, delays, destination)
                    .with_version(version)
                    .construct_SURB(rng);
    EXPECT_TRUE(surb.has_value());
    return std::move(*surb);
  }

  TestRng rng{5};
  std::vector<SphinxMixNode> nodes;
  std::vector<Node> route;
  std::vector<Delay> delays;
  Destination destination;
};

TEST_F(SurbTest, ByteFormRoundTripsInBothKeyForms) {
  struct Case {
    std::uint16_t version;
    std::size_t length;
    bool full_keys;
  };
  // Both lengths share 380 fixed bytes and then hold one key entry per hop. Compact entries take
  // 16 bytes, so 380 + 4 * 16 = 444; full keys take 192, so 380 + 4 * 192 = 1148. Versions 0x0101
  // and 0x0102 use full keys, the other two compact ones.
  for (const Case c : {Case{0x0103, 444, false}, Case{0x0102, 1148, true}, Case{0x0101, 1148, true},
                       Case{0x0200, 444, false}}) {
    SCOPED_TRACE(c.version);
    SURB surb = make(c.version);
    EXPECT_EQ(surb.materials_count(), 4u);
    EXPECT_EQ(std::holds_alternative<LegacyFullKeys>(surb.payload_keys()), c.full_keys);
    EXPECT_EQ(surb.first_hop_address(), route[0].address);
    common::Bytes bytes = surb.to_bytes();
    ASSERT_EQ(bytes.size(), c.length);
    auto back = SURB::from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    // Comparing objects and then bytes catches both a field lost in reading and one written
    // differently the second time.
    EXPECT_EQ(*back, surb);
    EXPECT_EQ(back->to_bytes(), bytes);
  }
}

TEST_F(SurbTest, LengthsTheReaderRefuses) {
  struct Case {
    std::size_t length;
    std::optional<std::string> message;  // none: parses
    std::size_t count = 0;
  };
  const std::string short_text =
      "SURB processing failure: not enough bytes provided to try to "
      "recover a SURB";
  const std::string bad_text = "SURB processing failure: bytes of invalid length provided";
  // After the 380 fixed bytes, the rest must divide into whole entries: 396 leaves 16 (one compact
  // key), 460 leaves 80 (five), 572 leaves 192 (one full key). 192 and 768 are also multiples of
  // 16, yet they must read as one and four full keys, not 12 and 48 compact ones. Below 396 the
  // error text differs.
  const Case cases[] = {
      {395, short_text},      {396, std::nullopt, 1},  {397, bad_text},
      {571, bad_text},        {572, std::nullopt, 1},  {573, bad_text},
      {460, std::nullopt, 5}, {1148, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The same filler byte is used for accepted and refused inputs, so the length alone decides
    // the outcome.
    auto got = SURB::from_bytes(common::Bytes(c.length, 3));
    if (!c.message) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->materials_count(), c.count);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidSURB);
    EXPECT_EQ(got.error().message(), *c.message);
  }
}

TEST_F(SurbTest, ConstructionRefusals) {
  auto empty = SURBMaterial::new_material({}, {}, destination).construct_SURB(rng);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(),
            "SURB processing failure: tried to create SURB for an empty route");
  auto mismatch = SURBMaterial::new_material(route, {delays[0]}, destination).construct_SURB(rng);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "SURB processing failure: creating SURB for contradictory data: route has len 4 "
            "while there are 1 delays generated");
  // Six hops with six delays pass the count comparison, so the refusal comes from the route length
  // itself.
  std::vector<Node> six(6, route[0]);
  auto too_long =
      SURBMaterial::new_material(six, std::vector<Delay>(6), destination).construct_SURB(rng);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidSURB);
}

TEST_F(SurbTest, ReplyTravelsBackThroughTheNodes) {
  const common::Bytes reply(2048, 0x77);
  for (std::uint16_t version :
       {std::uint16_t{0x0103}, std::uint16_t{0x0102}, std::uint16_t{0x0101}}) {
    SCOPED_TRACE(version);
    // The SURB goes to the other side in its byte form.
    auto received = SURB::from_bytes(make(version).to_bytes());
    ASSERT_TRUE(received.has_value());
    // use_surb consumes the SURB, hence the move. A payload of 2065 bytes has room for 2048 bytes
    // of message, 17 fewer, so this reply fills it completely.
    auto used = std::move(*received).use_surb(reply, 2065);
    ASSERT_TRUE(used.has_value()) << used.error().message();
    auto& [packet, first_hop] = *used;
    EXPECT_EQ(first_hop, route[0].address);
    // 2413 is the 2065-byte payload plus 348 bytes in front of it, the same for both key forms
    // because the keys stay with the sender of the reply.
    EXPECT_EQ(packet.len(), 2413u);
    auto journey = peel_sphinx(nodes, packet.to_bytes());
    ASSERT_TRUE(journey.has_value()) << journey.error();
    EXPECT_EQ(journey->final.message, reply);
    EXPECT_EQ(journey->final.destination, destination.address);
    EXPECT_EQ(journey->final.version, version);
  }
  // One byte over the limit must be refused rather than cut short.
  auto too_long = make(0x0103).use_surb(common::Bytes(2049, 1), 2065);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "payload processing failure: too long message provided. Message was: 2049B long, "
            "maximum_plaintext_length is: 2048B");
}

}  // namespace
}  // namespace tolvenmark::mixnet::sphinx
