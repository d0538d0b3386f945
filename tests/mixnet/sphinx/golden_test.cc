// Golden wire bytes: one regular Sphinx packet built the way the client
// builds it (key and padding both drawn from a seeded source). The digest
// was computed by an independent Python implementation; any change to the
// wire shows up here.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
#include "mixnet/sphinx/zel_packet.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

using testing::mixnode::test_address;
using testing::mixnode::TestRng;

TEST(GoldenTest, RegularSphinxPacketFromASeededSource) {
  std::vector<Node> route;
  std::vector<Delay> delays;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    crypto::SecretArray<32> key;
    std::fill_n(key.data(), 32, i);
    route.push_back(Node{test_address(i), crypto::x25519::public_key(key.span())});
    delays.push_back(Delay::new_from_millis(i));
  }
  Destination destination;
  destination.address.bytes.fill(0xDD);
  destination.identifier.fill(0xEE);

  TestRng rng(11);
  auto packet = ZelPacket::sphinx_build(false, 2065, common::as_bytes("golden packet"), route,
                                        destination, delays, rng);
  ASSERT_TRUE(packet.has_value());
  auto bytes = packet->to_bytes();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 2413u);
  EXPECT_EQ(common::hex_encode(common::ByteSpan(*bytes).first(64)),
            "d447cb6f60d02032a90514d2a634c1f84e3cf547816423232e712dde1fa62f5835cadf24566cc609e8abd5"
            "d165ad77df39f9d9a0c19998d319001607bfd3ea8b");
  EXPECT_EQ(common::hex_encode(crypto::sha256(*bytes)),
            "b33b20ea799bd23f08728402528cf2cf2def19a2de9e67330d8cdb0f5d821971");

  auto parsed = SphinxPacket::from_bytes(*bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_bytes(), *bytes);
  EXPECT_EQ(SphinxPacket::from_bytes(common::ByteSpan(*bytes).first(380)).error().kind,
            ErrorKind::InvalidPacket);
}

}  // namespace
}  // namespace tolvenmark::mixnet::sphinx
