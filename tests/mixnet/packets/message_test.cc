// Message padding, unpadding and the sizing questions.
#include "mixnet/packets/message.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::mixnode::TestRng;

// Checks how a message body becomes a padded buffer, then fragments, and back again. A body gains
// a kind byte in front and a 1 marker behind, zeros fill it up to whole fragments, and
// remove_padding reverses this or returns a typed error. A regular packet has room for 1611 bytes,
// 7 of them a fragment header, which leaves 1604 for message bytes. Padding and splitting have to
// be given the same room, and both consume the object they are called on.
TEST(MessageSizingTest, RoomPerPacket) {
  struct Case {
    PacketSize size;
    std::uint64_t room;
  } cases[] = {{PacketSize::Regular, 1611},
               {PacketSize::Extended8, 7755},
               {PacketSize::Extended16, 15947},
               {PacketSize::Extended32, 32331},
               {PacketSize::OutfoxRegular, 1620}};
  for (const auto& c : cases)
    EXPECT_EQ(ZelMessage::available_sphinx_plaintext_per_packet(c.size), c.room) << c.size;
  // The ack classes never carry messages: no room, and never chosen.
  for (PacketSize ack : {PacketSize::Ack, PacketSize::OutfoxAck}) {
    // An ack class holds 21 or 48 plaintext bytes, fewer than the 437 or 428 taken off in the
    // classes above, so a bare unsigned subtraction would wrap here.
    EXPECT_EQ(ZelMessage::available_sphinx_plaintext_per_packet(ack), 0u);
    EXPECT_EQ(ZelMessage::plain({1}).required_packets(ack),
              std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(MessageSizingTest, RequiredPacketsNeverBelowFragmentsProduced) {
  TestRng rng(1);
  // 3206 body bytes + kind byte = 3207: the chooser says 3, splitting makes 2.
  ZelMessage odd = ZelMessage::plain(common::Bytes(3206, 9));
  // Padding appends the marker too, giving 3208 bytes, exactly 2 × 1604, hence two fragments. An
  // estimate above the real count is accepted, one below it is not.
  EXPECT_EQ(odd.required_packets(PacketSize::Regular), 3u);
  EXPECT_EQ(std::move(odd).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611).size(),
            2u);
  // Lengths sit on both sides of fragment boundaries: 1602 + 2 fills one fragment and 1603 spills
  // into a second; 409018 + 2 is 255 × 1604, and one byte more needs a 256th fragment.
  for (std::size_t len : {0u, 1u, 1602u, 1603u, 1604u, 3205u, 3206u, 3207u, 409'018u, 409'019u}) {
    ZelMessage m = ZelMessage::plain(common::Bytes(len, 1));
    auto required = m.required_packets(PacketSize::Regular);
    auto fragments = std::move(m).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611);
    EXPECT_GE(required, fragments.size()) << len;
    for (const auto& f : fragments)
      EXPECT_EQ(f.serialized_size(), 1611u) << len;
  }
}

TEST(PaddingTest, EmptyPlainMessageFillsOneFragment) {
  PaddedMessage padded = ZelMessage::plain({}).pad_to_full_packet_lengths(1611);
  ASSERT_EQ(padded.bytes().size(), 1604u);
  EXPECT_EQ(padded.bytes()[0], 0);
  EXPECT_EQ(padded.bytes()[1], 1);
  EXPECT_TRUE(std::all_of(padded.bytes().begin() + 2, padded.bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
  auto back = std::move(padded).remove_padding();
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->as_plain(), nullptr);
  EXPECT_TRUE(back->as_plain()->empty());
}

TEST(PaddingTest, BodyEndingInMarkerSurvives) {
  // Padded, this is 0, 5, 1, 1, 1 and then zeros. The marker is the last of the ones, so a search
  // from the front would cut the body down to 5.
  common::Bytes body = {5, 1, 1};
  auto back = ZelMessage::plain(body).pad_to_full_packet_lengths(1611).remove_padding();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->as_plain(), body);
}

TEST(PaddingTest, UnpadTable) {
  using K = ZelMessageError::Kind;
  // A row holds either plain, for input that unpads, or error; an empty text means the wording is
  // not compared.
  struct Case {
    common::Bytes bytes;
    std::optional<common::Bytes> plain;
    std::optional<K> error;
    std::string text = {};
  } cases[] = {
      {{0x00, 0x61, 0x01, 0x05}, common::Bytes{0x61}, {}},
      {{0x01, 0x00, 0x00}, {}, K::EmptyMessage, "Received empty message for deserialization"},
      {{0x00, 0x00},
       {},
       K::MissingEndMarker,
       "The received message seems to have incorrect zero padding (no '1' byte found)"},
      {{}, {}, K::MissingEndMarker},
      {{0x03, 0x01}, {}, K::UnknownKindByte, "3 is not a valid type tag for a ZelMessage"},
      {{0x02, 0x07, 0x01},
       {},
       K::MalformedBody,
       "7 is not a valid content tag for a reply message"},
      {{0x01, 0x01}, {}, K::MalformedBody},
  };
  for (auto& c : cases) {
    // The last 1 ends the message and what follows is dropped, even the 5 in the first row. In the
    // second row the marker is the first byte, so not even a kind byte is left.
    auto result = PaddedMessage(c.bytes).remove_padding();
    if (c.plain) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result->as_plain(), *c.plain);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.error);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().message(), c.text);
    }
  }
}

TEST(PaddingTest, ReplyAndRepliableKindsRoundTrip) {
  auto reply = ZelMessage::reply(ReplyMessage::new_data_message({1, 2, 3}));
  EXPECT_EQ(reply.serialized_size(), 4u);
  auto back = std::move(reply).pad_to_full_packet_lengths(1611).remove_padding();
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->as_reply(), nullptr);
  EXPECT_EQ(back->as_reply()->message, (common::Bytes{1, 2, 3}));

  // An empty reply is a lone tag byte, which reads back as too short.
  auto empty = ZelMessage::reply(ReplyMessage::new_data_message({}))
                   .pad_to_full_packet_lengths(1611)
                   .remove_padding();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(),
            "Did not provide sufficient number of bytes to deserialise a valid request");

  crypto::Array<16> tag{};
  tag[0] = 1;
  auto content = RepliableMessageContent::data({7, 7}, {});
  ASSERT_TRUE(content.has_value());
  auto repliable = ZelMessage::repliable(RepliableMessage{AnonymousSenderTag(tag), *content});
  // Sender tag 16 and message 2, with 5 bytes of content framing that are present even though no
  // SURB is attached.
  EXPECT_EQ(repliable.serialized_size(), 16u + 1 + 4 + 2);
  back = std::move(repliable).pad_to_full_packet_lengths(1611).remove_padding();
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->as_repliable(), nullptr);
  EXPECT_EQ(back->as_repliable()->sender_tag.to_bytes(), tag);
  EXPECT_EQ(back->as_repliable()->content.message, (common::Bytes{7, 7}));
  EXPECT_EQ(back->as_repliable()->content.kind, RepliableMessageContent::Kind::DataV2);
}

TEST(PaddingTest, TextForms) {
  EXPECT_EQ(ZelMessage::plain(common::Bytes(2048)).to_string(), "plain 2.00 kiB message");
  EXPECT_EQ(ZelMessage::reply(ReplyMessage::new_data_message(common::Bytes(512))).to_string(),
            "0.50 kiB reply data message");
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
