// Acknowledgement identifiers, SURB-ack layout, receiver edge cases and
// cover bodies.
#include <gtest/gtest.h>

#include "test_network.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::TestClient;
using testing::TestNetwork;
using testing::TestRng;

// Preparing the same 5-byte identifier twice under one key must give different bytes, as each call
// draws its own IV, and yet both must recover to the same identifier. The prepared form is 21
// bytes long: the 5 of the identifier plus 16 in front of them or around them for the IV.
TEST(AckIdentifierTest, FreshIvEachTimeAndRecoverable) {
  TestRng rng(5);
  AckKey key = AckKey::new_key(rng);
  const auto id = FragmentIdentifier{12345, 7}.to_bytes();
  auto a = prepare_identifier(rng, key, id);
  auto b = prepare_identifier(rng, key, id);
  EXPECT_NE(a, b);
  EXPECT_EQ(recover_identifier(key, a), id);
  EXPECT_EQ(recover_identifier(key, b), id);
  // Each prefix is cut from a valid value, so its length alone can make it fail.
  for (std::size_t len = 0; len < 21; ++len)
    EXPECT_FALSE(recover_identifier(key, common::ByteSpan(a).first(len)));
  common::Bytes longer(a.begin(), a.end());
  // The valid 21 bytes stay in front of the filler, so this refusal shows that surplus bytes are
  // not simply ignored.
  longer.resize(48, 0xEE);
  EXPECT_FALSE(recover_identifier(key, longer));
}

// Builds an ack, checks its byte layout, then lets the test network carry it along the route, so
// that the promised delay can be compared with the one met on the way.
TEST(SurbAckTest, LayoutAndDelays) {
  TestRng rng(6);
  TestNetwork network(rng);
  TestClient client(rng, network.gateway(0));
  const auto id = FragmentIdentifier{1, 1}.to_bytes();
  auto ack =
      SurbAck::construct(rng, client.address, client.ack_key, id, std::chrono::milliseconds(30),
                         network, PacketType::Mix, false, false);
  ASSERT_TRUE(ack.has_value());
  // Copied before the later construct calls, so they cannot change the route checked here.
  const Route route = *network.last_route();
  ASSERT_EQ(route.size(), 4u);
  // Has to be read before the next line, which moves from the ack.
  auto first_hop = ack->first_hop_address();
  auto prepared = std::move(*ack).prepare_for_sending();
  ASSERT_TRUE(prepared.has_value());
  // 405 bytes are 19 for the address field and 386 for the Sphinx packet. The address itself fills
  // 7 here and zeros fill the other 12.
  ASSERT_EQ(prepared->bytes.size(), 405u);
  EXPECT_TRUE(std::equal(prepared->bytes.begin(), prepared->bytes.begin() + 7,
                         first_hop.as_bytes().begin()));
  EXPECT_TRUE(std::all_of(prepared->bytes.begin() + 7, prepared->bytes.begin() + 19,
                          [](std::uint8_t b) { return b == 0; }));
  // The gateway's own delay is not counted, only the three mix hops'.
  auto journey = network.deliver_sphinx(first_hop, common::ByteSpan(prepared->bytes).subspan(19));
  ASSERT_TRUE(journey.has_value());
  EXPECT_EQ(journey->hops, 4u);
  EXPECT_EQ(journey->message.size(), 21u);
  // Without this check the equality below could hold as zero against zero.
  EXPECT_GT(journey->forward_delays_ns, 0u);
  EXPECT_EQ(prepared->expected_total_delay.to_nanos(), journey->forward_delays_ns);

  auto direct =
      SurbAck::construct(rng, client.address, client.ack_key, id, std::chrono::milliseconds(30),
                         network, PacketType::Mix, false, true);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->expected_total_delay(), sphinx::Delay());
  // Differs from the call before it in the packet type alone, so Outfox is what gets refused.
  auto outfox =
      SurbAck::construct(rng, client.address, client.ack_key, id, std::chrono::milliseconds(30),
                         network, PacketType::Outfox, false, true);
  ASSERT_FALSE(outfox.has_value());
  EXPECT_EQ(outfox.error().kind, ZelTopologyError::Kind::PacketError);
}

// The first 32 bytes of a regular packet are the ephemeral public key and the rest is ciphertext.
// So 31 bytes are an error, while exactly 32 are a valid packet with an empty plaintext.
TEST(ReceiverTest, RegularPacketEdgeCases) {
  TestRng rng(9);
  auto keys = x25519::KeyPair::generate(rng);
  auto short_packet = SphinxMessageReceiver::recover_plaintext_from_regular_packet(
      keys.private_key(), common::Bytes(31));
  ASSERT_FALSE(short_packet.has_value());
  EXPECT_EQ(short_packet.error().message(),
            "The received message did not contain enough bytes to recover the ephemeral public "
            "key. Got 31. required: 32");
  auto empty = SphinxMessageReceiver::recover_plaintext_from_regular_packet(keys.private_key(),
                                                                            common::Bytes(32));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto key = SurbEncryptionKey::new_random(rng);
  common::Bytes data = {1, 2, 3, 4, 5};
  auto copy = data;
  // Decryption works in place and is its own inverse, so a second pass restores the data. The
  // check between the passes rules out a call that does nothing.
  SphinxMessageReceiver::decrypt_raw_message(copy, key);
  EXPECT_NE(copy, data);
  SphinxMessageReceiver::decrypt_raw_message(copy, key);
  EXPECT_EQ(copy, data);
}

// Fragment 1 of 1 completes its set at once, so a single insert already triggers reconstruction
// and reports its failure.
TEST(ReceiverTest, MalformedReconstructionDropsTheSets) {
  SphinxMessageReceiver receiver;
  common::Bytes padded = {7, 0x61, 1, 0};
  auto fragment = Fragment::try_new(padded, 33, 1, 1, std::nullopt, std::nullopt, 1611);
  ASSERT_TRUE(fragment.has_value());
  auto r = receiver.insert_new_fragment(*fragment);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MessageRecoveryError::Kind::MalformedReconstruction);
  EXPECT_EQ(r.error().set_ids, (std::vector<std::int32_t>{33}));
  EXPECT_EQ(r.error().message(),
            "The reconstructed message was malformed - 7 is not a valid type tag for a ZelMessage");
  // The failed set must not stay behind in the reconstructor.
  EXPECT_FALSE(receiver.reconstructor().contains_set(33));

  // With only the tag and the set id changed, the same receiver now succeeds, so the tag caused
  // the failure and the receiver remains usable after it.
  padded[0] = 0;
  auto ok = receiver.insert_new_fragment(
      *Fragment::try_new(padded, 34, 1, 1, std::nullopt, std::nullopt, 1611));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->set_ids, (std::vector<std::int32_t>{34}));
}

// The body is 18 bytes of text, one byte 1, and 1592 zeros, 1611 in all. Recognition looks at the
// leading text only: 17 characters are too few, and extra ones do no harm.
TEST(CoverTest, BodyAndRecognition) {
  auto body = loop_cover_body(1611);
  ASSERT_EQ(body.size(), 1611u);
  EXPECT_EQ(common::to_string(common::ByteSpan(body).first(18)), "The cake is a lie!");
  EXPECT_EQ(body[18], 1);
  EXPECT_TRUE(std::all_of(body.begin() + 19, body.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(is_cover(common::as_bytes("The cake is a lie")));
  EXPECT_TRUE(is_cover(common::as_bytes("The cake is a lie!")));
  EXPECT_TRUE(is_cover(common::as_bytes("The cake is a lie!!!")));
  // A fragment always starts at 0x80 or above.
  auto fragment = Fragment::try_new(common::Bytes(5), 1, 1, 1, std::nullopt, std::nullopt, 1611);
  // The cover text starts with 'T', which is 0x54, so the two differ in their first byte.
  EXPECT_FALSE(is_cover(fragment->into_bytes()));
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
