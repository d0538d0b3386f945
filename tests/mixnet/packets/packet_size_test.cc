// Size classes, packet types and key rotations: the tables and their errors.
#include "mixnet/packets/packet_size.h"

#include <gtest/gtest.h>

namespace tolvenmark::mixnet::packets {
namespace {

// Pins the byte tags, names and lengths of the packet classes, and the conversions of packet type
// and key rotation to and from single bytes. The rows of kSizes drive the round trip from class to
// tag and back; the later tests cover lookups from other inputs and the errors for values outside
// the tables. In the rows a Sphinx total exceeds its plaintext by 365 and an Outfox total by 329,
// and the lookup by plaintext length rests on these two differences.
struct SizeRow {
  PacketSize size;
  std::uint8_t tag;
  std::string_view name;
  std::size_t total, payload, plaintext;
};

// Tags run from 1 to 7 but do not follow size: Extended32 has 3, below Extended8 with 4. Sorting
// by tag would therefore not sort by length.
constexpr SizeRow kSizes[] = {
    {PacketSize::Regular, 1, "regular", 2413, 2065, 2048},
    {PacketSize::Ack, 2, "ack", 386, 38, 21},
    {PacketSize::Extended32, 3, "extended32", 33133, 32785, 32768},
    {PacketSize::Extended8, 4, "extended8", 8557, 8209, 8192},
    {PacketSize::Extended16, 5, "extended16", 16749, 16401, 16384},
    {PacketSize::OutfoxRegular, 6, "outfox_regular", 2377, 2371, 2048},
    {PacketSize::OutfoxAck, 7, "outfox_ack", 377, 371, 48},
};

TEST(PacketSizeTest, TableOfClasses) {
  for (const auto& row : kSizes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.size.to_byte(), row.tag);
    EXPECT_EQ(row.size.to_string(), row.name);
    EXPECT_EQ(row.size.size(), row.total);
    EXPECT_EQ(row.size.payload_size(), row.payload);
    EXPECT_EQ(row.size.plaintext_size(), row.plaintext);
    auto back = PacketSize::try_from_byte(row.tag);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row.size);
  }
  EXPECT_EQ(PacketSize(PacketSize::OutfoxAck).debug_string(),
            "outfox_ack (377 bytes / 48 plaintext)");
  EXPECT_EQ(PacketSize(PacketSize::Regular).debug_string(),
            "regular (2413 bytes / 2048 plaintext)");
}

// The lookup adds the packet type's overhead to the plaintext length and searches for the sum:
// 2048 + 365 = 2413 for Mix, 2048 + 329 = 2377 for Outfox. With 12 for Mix the sum is 377, the
// Outfox ack total, so the returned class need not belong to the requested type.
TEST(PacketSizeTest, ClassFromPlaintextMatchesOnlyTheTotal) {
  struct Case {
    std::size_t plaintext;
    PacketType type;
    PacketSize expected;
  };
  const Case cases[] = {
      {2048, PacketType::Mix, PacketSize::Regular},
      {2048, PacketType::Outfox, PacketSize::OutfoxRegular},
      {2042, PacketType::Outfox, PacketSize::OutfoxRegular},  // the payload length 2371
      {21, PacketType::Mix, PacketSize::Ack},
      {48, PacketType::Outfox, PacketSize::OutfoxAck},
      {8192, PacketType::Mix, PacketSize::Extended8},
      {16384, PacketType::Mix, PacketSize::Extended16},
      {32768, PacketType::Mix, PacketSize::Extended32},
      // Cross-format matches, because only the total counts.
      {12, PacketType::Mix, PacketSize::OutfoxAck},
      {2084, PacketType::Outfox, PacketSize::Regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    auto got = PacketSize::get_type_from_plaintext(c.plaintext, c.type);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
  // 100 + 365 = 465 fits no class; the error carries the sum, not the plaintext length passed in.
  auto bad = PacketSize::get_type_from_plaintext(100, PacketType::Mix);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, InvalidPacketSize::Kind::UnknownPacketSize);
  EXPECT_EQ(bad.error().received_size, 465u);
  EXPECT_EQ(bad.error().message(), "465 does not correspond with any known packet size");
}

// Parity decides, except at the two ends of the range: 0 is even and 4294967295 is odd, yet both
// give Unknown.
TEST(PacketSizeTest, KeyRotationFromId) {
  const std::pair<std::uint32_t, SphinxKeyRotation> cases[] = {
      {0, SphinxKeyRotation::Unknown}, {4294967295u, SphinxKeyRotation::Unknown},
      {1, SphinxKeyRotation::Odd},     {4294967293u, SphinxKeyRotation::Odd},
      {2, SphinxKeyRotation::Even},    {4294967294u, SphinxKeyRotation::Even},
  };
  for (const auto& [id, rotation] : cases) {
    EXPECT_EQ(SphinxKeyRotation::from(id), rotation) << id;
  }
}

TEST(PacketSizeTest, ByteFormsAndTheirRefusals) {
  EXPECT_EQ(PacketType(PacketType::Mix).to_byte(), 0);
  EXPECT_EQ(PacketType(PacketType::Outfox).to_byte(), 2);
  EXPECT_EQ(PacketType(PacketType::Outfox).to_string(), "Outfox");
  EXPECT_EQ(PacketType(PacketType::Mix).to_string(), "Mix");
  EXPECT_EQ(*PacketType::try_from_byte(2), PacketType::Outfox);
  for (std::uint8_t b = 0; b <= 2; ++b) {
    EXPECT_EQ(SphinxKeyRotation::try_from_byte(b)->to_byte(), b);
  }

  auto rotation = SphinxKeyRotation::try_from_byte(3);
  ASSERT_FALSE(rotation.has_value());
  EXPECT_EQ(rotation.error().received, 3);
  EXPECT_EQ(rotation.error().message(), "3 is not a valid encoding of a sphinx key rotation");
  EXPECT_EQ(rotation.error().debug_string(), "InvalidSphinxKeyRotation { received: 3 }");
  auto tag = PacketSize::try_from_byte(0);
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().kind, InvalidPacketSize::Kind::UnknownPacketTag);
  EXPECT_EQ(tag.error().received_tag, 0);
  EXPECT_EQ(tag.error().message(), "0 is not a valid packet size tag");
  // Valid tags are 1 to 7, so 0 and 8 are the nearest values outside.
  EXPECT_FALSE(PacketSize::try_from_byte(8).has_value());
  // Byte 1 lies between the two assigned values 0 and 2, so a range check alone would let it
  // through.
  auto type = PacketType::try_from_byte(1);
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().received, 1);
  EXPECT_EQ(type.error().message(), "1 is not a valid packet type tag");
  EXPECT_EQ(type.error().debug_string(), "InvalidPacketType { received: 1 }");
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
