// Reply SURB byte forms, SURB lists in both encodings, and the repliable and
// reply message bodies.
#include "mixnet/packets/reply.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/log.h"
#include "test_network.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::TestClient;
using testing::TestNetwork;
using testing::TestRng;
using K = InvalidReplyRequestError::Kind;

// The generator must be declared first, since network and client are built with it, and client
// also needs a gateway of network. The fixed seed makes the keys and routes repeatable.
class ReplyTest : public ::testing::Test {
 protected:
  ReplyTest() : network(rng), client(rng, network.gateway(0)) {}

  // Builds n reply SURBs to the fixture's client, all in one key format and all marked Even. The
  // fixed mark lets the list test tell a rotation that survived encoding from one that was lost.
  // With no_hops the route has no mix hops.
  std::vector<ReplySurbWithKeyRotation> surbs(std::size_t n, bool legacy, bool no_hops = false) {
    std::vector<ReplySurbWithKeyRotation> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto s = ReplySurb::construct(rng, client.address, std::chrono::milliseconds(10), legacy,
                                    network, no_hops);
      EXPECT_TRUE(s.has_value());
      out.push_back({std::move(*s), SphinxKeyRotation::Even});
    }
    return out;
  }

  TestRng rng{77};
  TestNetwork network;
  TestClient client;
};

TEST_F(ReplyTest, SurbByteFormsInBothKeyFormats) {
  struct Case {
    bool legacy, no_hops;
    // The key format changes the length just when there are mix hops: 460 against 1164 bytes with
    // them, 412 in both cases without.
    std::size_t length;
  } cases[] = {{false, false, 460}, {true, false, 1164}, {false, true, 412}, {true, true, 412}};
  for (const auto& c : cases) {
    auto s = std::move(surbs(1, c.legacy, c.no_hops)[0].reply_surb);
    auto bytes = s.to_bytes();
    EXPECT_EQ(bytes.size(), c.length);
    EXPECT_EQ(s.serialized_size(), c.length);
    // A SURB without mix hops does not report the legacy format even when it was requested, in
    // line with its length being the same either way.
    EXPECT_EQ(s.uses_legacy_format(), c.legacy && !c.no_hops);
    auto back = ReplySurb::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, s);
  }
}

// Two errors split the range of bad lengths: up to 16 bytes is too short to start on, and from 17
// the parse begins but fails. 411 is one byte below the shortest valid form, 412.
TEST_F(ReplyTest, SurbFromBytesRefusals) {
  for (std::size_t len : {0u, 1u, 16u}) {
    auto r = ReplySurb::from_bytes(common::Bytes(len));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReplySurbError::Kind::TooShort);
  }
  for (std::size_t len : {17u, 200u, 411u}) {
    auto r = ReplySurb::from_bytes(common::Bytes(len));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ReplySurbError::Kind::RecoveryError) << len;
  }
}

// A SURB takes just a message that already fills the packet size's plaintext, 2048 bytes here.
// Both 2047 and 2049 get the same error, so a longer message is also called unpadded.
TEST_F(ReplyTest, ApplyRefusesUnpaddedMessages) {
  for (int delta : {-1, 1}) {
    // apply_surb is called on an rvalue and uses the SURB up, so each length needs a new one.
    auto s = std::move(surbs(1, false)[0].reply_surb);
    common::Bytes message(2048 + delta);
    auto r = std::move(s).apply_surb(message, PacketSize::Regular);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "tried to use reply SURB with an unpadded message");
  }
}

TEST_F(ReplyTest, KeyDigestAndSenderTagText) {
  auto key = SurbEncryptionKey::new_random(rng);
  EXPECT_EQ(key.compute_digest(), crypto_hash::compute_digest(key.key().span()));
  // Base58 writes each leading zero byte as a '1', so 16 zero bytes become 16 ones.
  EXPECT_EQ(AnonymousSenderTag(crypto::Array<16>{}).to_base58_string(), "1111111111111111");
  crypto::Array<16> tag{};
  tag[15] = 2;
  EXPECT_EQ(AnonymousSenderTag(tag).debug_string(),
            "AnonymousSenderTag([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2])");
}

// The caller does not choose an encoding: it follows from the key format of the SURBs, v1 for
// legacy and v2 otherwise. Reading needs the kind passed in, because the content bytes do not
// carry it.
TEST_F(ReplyTest, ListsRoundTripAndPickTheirEncoding) {
  for (bool legacy : {false, true}) {
    auto list = surbs(2, legacy);
    // Copied before the list is moved into the content, so that there is something to compare the
    // decoded SURBs with.
    auto expected = list;
    auto content = RepliableMessageContent::additional_surbs(std::move(list));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->kind, legacy ? RepliableMessageContent::Kind::AdditionalSurbsV1
                                    : RepliableMessageContent::Kind::AdditionalSurbsV2);
    auto bytes = content->into_bytes();
    EXPECT_EQ(bytes.size(), content->serialized_size());
    // A 4-byte head and then the SURBs back to back: 4 + 2 * 1164 = 2332 bytes for v1, 4 + 2 * 460
    // = 924 for v2.
    EXPECT_EQ(bytes.size(), legacy ? 4 + 2 * 1164u : 4 + 2 * 460u);
    auto back = RepliableMessageContent::from_bytes(content->kind, bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->reply_surbs.size(), 2u);
    // The second SURB is compared because it is read correctly only if the first was given the
    // right length.
    EXPECT_EQ(back->reply_surbs[1].reply_surb, expected[1].reply_surb);
    // The v1 list has no place for the key rotation, so Even goes in and Unknown comes out. The v2
    // head carries it.
    EXPECT_EQ(back->reply_surbs[1].key_rotation,
              legacy ? SphinxKeyRotation::Unknown : SphinxKeyRotation::Even);
  }
  // Legacy SURBs without mix hops fit neither list: the v1 list assumes four
  // hops.
  auto mixed = surbs(1, true);
  auto short_route = surbs(1, false, true);
  // The same hopless SURB is fine for v2 by itself; it is the mix with a legacy one below that
  // leaves no encoding. An empty list also counts as v2.
  EXPECT_EQ(surb_list_encoding_for(short_route), SurbListEncoding::V2);
  mixed.push_back(std::move(short_route[0]));
  EXPECT_EQ(surb_list_encoding_for(mixed), std::nullopt);
  EXPECT_EQ(surb_list_encoding_for({}), SurbListEncoding::V2);
}

// The head claims how much follows, so that claim must be held against the real length before
// space is reserved for it. ffffffff in v1 claims 4,294,967,295 SURBs with a single byte behind
// it.
TEST_F(ReplyTest, ListHeadsAreCheckedBeforeAllocation) {
  struct Case {
    std::string_view hex;
    bool v2;
    std::optional<K> error;
    // Only the rotation errors carry the bad byte here; the others must leave the tag at 0.
    std::uint8_t tag = 0;
  } cases[] = {
      {"", false, K::RequestTooShortToDeserialize},
      {"000000", false, K::RequestTooShortToDeserialize},
      {"00000000", false, {}},
      {"ffffffff00", false, K::RequestTooShortToDeserialize},
      {"00000002", false, K::RequestTooShortToDeserialize},
      {"00000000", true, {}},
      {"ffffff02", true, K::RequestTooShortToDeserialize},
      {"00010003", true, K::MalformedKeyRotation, 3},
      {"ffffff03", true, K::MalformedKeyRotation, 3},
  };
  for (const auto& c : cases) {
    auto bytes = *common::hex_decode(c.hex);
    // In v2 the fourth head byte is the rotation. It is checked before the length: ffffff03 fails
    // on rotation 3 although its body is missing as well, while ffffff02 passes that step and then
    // fails as too short.
    auto r = c.v2 ? recover_reply_surbs_v2(bytes) : recover_reply_surbs_v1(bytes);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.hex;
      EXPECT_TRUE(r->surbs.empty());
      // An empty list still uses up its 4-byte head. Data messages rely on this count to find
      // where their own bytes start.
      EXPECT_EQ(r->consumed, 4u);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().kind, *c.error) << c.hex;
    EXPECT_EQ(r.error().tag, c.tag);
  }
  // The list is empty here, yet the rotation is still checked and refused.
  auto rotation = recover_reply_surbs_v2(*common::hex_decode("00000003"));
  EXPECT_EQ(rotation.error().message(), "failed to deserialise sphinx key rotation details: " +
                                            InvalidSphinxKeyRotation{3}.message());
}

TEST_F(ReplyTest, RepliableBodies) {
  crypto::Array<16> tag{};
  tag.fill(9);
  // A heartbeat without SURBs is 21 bytes and reads back.
  RepliableMessage heartbeat{AnonymousSenderTag(tag), {RepliableMessageContent::Kind::HeartbeatV1}};
  auto bytes = heartbeat.into_bytes();
  // 16 bytes of sender tag, 1 of content tag and a 4-byte head for the empty SURB list make 21.
  EXPECT_EQ(bytes.size(), 21u);
  auto back = RepliableMessage::try_from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content.kind, RepliableMessageContent::Kind::HeartbeatV1);

  // Tags 0 to 5 are known, so each gets past the tag check and fails for want of the 4-byte list
  // head.
  for (std::uint8_t t = 0; t < 6; ++t) {
    common::Bytes seventeen(17, 0);
    seventeen[16] = t;
    EXPECT_EQ(RepliableMessage::try_from_bytes(seventeen).error().kind,
              K::RequestTooShortToDeserialize);
  }
  // 30 bytes are more than a heartbeat needs, so it is the tag at index 16 that is refused, not
  // the length.
  common::Bytes bad_tag(30, 0);
  bad_tag[16] = 6;
  auto r = RepliableMessage::try_from_bytes(bad_tag);
  EXPECT_EQ(r.error().kind, K::InvalidRepliableContentTag);
  EXPECT_EQ(r.error().message(), "6 is not a valid content tag for a repliable message");

  // Trailing bytes after an additional-SURBs list are kept out and logged.
  common::log::CapturedLines lines;
  auto extra = RepliableMessageContent::from_bytes(RepliableMessageContent::Kind::AdditionalSurbsV2,
                                                   *common::hex_decode("00000000aabbcc"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(lines.contains(common::log::Level::kWarn,
                             "trailing 3 bytes after v2 additional surbs message"));

  // A data kind takes everything after its list as the message.
  auto data = RepliableMessageContent::from_bytes(RepliableMessageContent::Kind::DataV1,
                                                  *common::hex_decode("00000000aabbcc"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->message, (common::Bytes{0xaa, 0xbb, 0xcc}));

  RepliableMessage text{
      AnonymousSenderTag(crypto::Array<16>{}),
      {RepliableMessageContent::Kind::DataV2, common::Bytes(2048), surbs(16, false)}};
  // 2048 / 1024 gives 2.00 kiB, and the sender tag of 16 zero bytes prints as 16 ones.
  EXPECT_EQ(text.to_string(),
            "V2 repliable 2.00 kiB data message with 16 reply surbs attached from "
            "1111111111111111");
}

TEST_F(ReplyTest, ReplyBodies) {
  auto request = ReplyMessage::new_surb_request_message(client.address, 10);
  auto bytes = request.into_bytes();
  // One tag byte, the 96-byte address and a 4-byte amount make 101.
  ASSERT_EQ(bytes.size(), 101u);
  EXPECT_EQ(bytes[0], 1);
  // The amount comes last with its high byte first, so 10 reads 0000000a.
  EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).last(4)), "0000000a");
  auto back = ReplyMessage::try_from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->recipient, client.address);
  EXPECT_EQ(back->amount, 10u);
  EXPECT_EQ(request.to_string(),
            "request for 10 additional reply SURBs from " + client.address.to_string());

  // A request must have exactly its full length: 100 bytes and 102 bytes are both refused, and
  // both under the too-short kind. The single byte 2 is refused for its tag, so the tag is looked
  // at before the length of the body.
  struct Case {
    common::Bytes bytes;
    std::optional<K> error;
  } cases[] = {
      {{}, K::RequestTooShortToDeserialize},
      {{0}, K::RequestTooShortToDeserialize},  // the empty reply that into_bytes writes
      {{0, 9}, {}},
      {{1}, K::RequestTooShortToDeserialize},
      {{2}, K::InvalidReplyContentTag},
      {common::Bytes(bytes.begin(), bytes.end() - 1), K::RequestTooShortToDeserialize},
      {[&] {
         auto b = bytes;
         b.push_back(0);
         return b;
       }(),
       K::RequestTooShortToDeserialize},
  };
  for (const auto& c : cases) {
    auto r = ReplyMessage::try_from_bytes(c.bytes);
    EXPECT_EQ(r.has_value(), !c.error) << c.bytes.size();
    // The second condition keeps error() from being called on a result that unexpectedly holds a
    // value; the line above has already reported that mismatch.
    if (c.error && !r) {
      EXPECT_EQ(r.error().kind, *c.error);
    }
  }
  // Writing and reading are not symmetric for an empty reply: it is written as the tag alone,
  // which try_from_bytes refuses.
  EXPECT_EQ(ReplyMessage::new_data_message({}).into_bytes(), common::Bytes{0});
  EXPECT_EQ(ReplyMessage::try_from_bytes(common::Bytes{2}).error().message(),
            "2 is not a valid content tag for a reply message");
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
