// Fragment headers, identifiers, set arithmetic and splitting.
#include "mixnet/packets/fragment.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "common/hex.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::mixnode::TestRng;
// Packet payload size for all the tests here. After a 7-byte header it leaves 1604 bytes for
// content, and after a 10-byte linked header 1601.
constexpr std::uint64_t kP = 1611;  // "regular"

// Dereferences the result unchecked, so callers must pass valid hex.
common::Bytes hex(std::string_view text) {
  return *common::hex_decode(text);
}

// Returns scripted 32-bit words, then zeros.
class ScriptedRng final : public crypto::Rng {
 public:
  explicit ScriptedRng(std::deque<std::uint32_t> words) : words_(std::move(words)) {}
  // Takes one whole scripted word per byte and keeps its low 8 bits, so filling n bytes uses up n
  // words.
  void fill(common::MutableByteSpan out) override {
    for (auto& b : out)
      b = static_cast<std::uint8_t>(next_u32());
  }
  // Scripts for generate_set_id must end in a usable word: that function discards zeros, so an
  // exhausted script would keep it drawing forever.
  std::uint32_t next_u32() override {
    if (words_.empty())
      return 0;
    std::uint32_t w = words_.front();
    words_.pop_front();
    return w;
  }

 private:
  std::deque<std::uint32_t> words_;
};

// In the second case id 5 becomes 80000005 with the top bit set, then come total 03, current 01,
// and the link 9 as 80000009. Without a link a single 00 follows instead, which makes 7 bytes
// rather than 10.
TEST(FragmentHeaderTest, ByteFormsRoundTrip) {
  struct Case {
    FragmentHeader header;
    std::string_view bytes;
  } cases[] = {
      {{1, 1, 1, std::nullopt, std::nullopt}, "80000001010100"},
      {{5, 3, 1, 9, std::nullopt}, "80000005030180000009"},
      {{0x7fffffff, 255, 255, std::nullopt, 42}, "ffffffffffff8000002a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::hex_encode(c.header.to_bytes()), c.bytes);
    auto parsed = Fragment::try_from_bytes(hex(c.bytes));
    ASSERT_TRUE(parsed.has_value()) << c.bytes;
    // The link bytes do not say which way they point. Position does: on fragment 1 the link is to
    // the previous set, on 255 of 255 to the next.
    EXPECT_EQ(parsed->header(), c.header);
    EXPECT_TRUE(parsed->payload().empty());
    EXPECT_EQ(parsed->serialized_size(), c.bytes.size() / 2);
  }
}

// The seventh byte decides the length needed: with its top bit set, four link bytes must be there,
// so 7 bytes ending in 80 are reported as 7 of 10. A seventh byte of 70 is neither a link nor the
// plain 00 and is refused.
TEST(FragmentHeaderTest, ParseRefusals) {
  using K = ChunkingError::Kind;
  struct Case {
    std::string_view bytes;
    ChunkingError error;
  } cases[] = {
      {"", {K::TooShortFragmentHeader, 0, 7}},
      {"800000010101", {K::TooShortFragmentHeader, 6, 7}},
      {"80000001010180", {K::TooShortFragmentHeader, 7, 10}},
      {"00000001010100", {K::MalformedHeaderError}},        // top bit clear
      {"80000000010100", {K::MalformedHeaderError}},        // id 0
      {"80000001010000", {K::MalformedHeaderError}},        // fragment 0
      {"80000001020300", {K::MalformedHeaderError}},        // 3 of 2
      {"80000005ff0280000009", {K::MalformedHeaderError}},  // link on 2 of 255
      {"80000005feef80000009", {K::MalformedHeaderError}},  // link on 239 of 254
      {"80000005fefe80000009", {K::MalformedHeaderError}},  // next link on 254 of 254
      {"80000005030180000005", {K::MalformedHeaderError}},  // link to itself
      {"80000005030170000009", {K::MalformedHeaderError}},  // link without top bit
      {"80000005030180000000", {K::MalformedHeaderError}},  // link 0
  };
  for (const auto& c : cases) {
    auto parsed = Fragment::try_from_bytes(hex(c.bytes));
    ASSERT_FALSE(parsed.has_value()) << c.bytes;
    EXPECT_EQ(parsed.error(), c.error) << c.bytes;
  }
  EXPECT_EQ(ChunkingError({K::TooShortFragmentHeader, 7, 10}).message(),
            "Received too few bytes to deserialize fragment header. Got 7, expected 10");
}

// The seed is id × total × current, as in 7 × 3 × 2 = 42. The large case wraps to −64770.
TEST(FragmentHeaderTest, SeedWrapsLikeSigned32BitArithmetic) {
  FragmentHeader h{0x7fffffff, 255, 254, std::nullopt, std::nullopt};
  // 0x7fffffff × 255 × 254 mod 2^32, read as signed.
  std::uint64_t exact = 0x7fffffffull * 255 * 254;
  // Going through unsigned keeps the low 32 bits; multiplying as signed integers would overflow,
  // which is undefined.
  EXPECT_EQ(h.seed(), static_cast<std::int32_t>(static_cast<std::uint32_t>(exact)));
  EXPECT_EQ((FragmentHeader{7, 3, 2, std::nullopt, std::nullopt}.seed()), 42);
}

// Four big-endian bytes of set id and one of position. Unlike in a fragment header the top bit is
// not set here, so 80000001 reads as a negative id and is refused.
TEST(FragmentIdentifierTest, BytesAndText) {
  FragmentIdentifier id{1, 2};
  EXPECT_EQ(common::hex_encode(id.to_bytes()), "0000000102");
  EXPECT_EQ(FragmentIdentifier::try_from_bytes(hex("0000000102")), id);
  EXPECT_EQ(id.to_string(), "1 @ 2");
  auto bad = FragmentIdentifier::try_from_bytes(hex("8000000102"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().received_identifier, -2147483647);
  EXPECT_EQ(bad.error().message(),
            "Received fragment identifier (-2147483647) is not a valid value!");
  EXPECT_FALSE(FragmentIdentifier::try_from_bytes(hex("00000001")).has_value());
  // The set id is compared first, so position 9 of set 1 still sorts before set 2.
  EXPECT_LT((FragmentIdentifier{1, 9}), (FragmentIdentifier{2, 0}));
}

// A fragment with others after it must be filled exactly, and so must one linking to the next set.
// Any other last fragment may be shorter, but never longer.
TEST(FragmentTest, PayloadLengthRules) {
  using K = ChunkingError::Kind;
  // Content limits without and with a link: 1604 and 1601.
  const std::uint64_t e = kP - 7, g = kP - 10;
  struct Case {
    std::size_t len;
    std::uint8_t total, current;
    std::optional<std::int32_t> prev, next;
    std::optional<ChunkingError> error;
  } cases[] = {
      {e, 2, 1, {}, {}, {}},
      {e - 1, 2, 1, {}, {}, ChunkingError{K::InvalidPayloadLengthError, e - 1, e}},
      {e, 2, 2, {}, {}, {}},
      {3, 2, 2, {}, {}, {}},
      {e + 1, 2, 2, {}, {}, ChunkingError{K::TooLongPayloadLengthError, e + 1, e}},
      {g, 3, 1, 9, {}, {}},
      {e, 3, 1, 9, {}, ChunkingError{K::InvalidPayloadLengthError, e, g}},
      {4, 1, 1, 9, {}, {}},
      {g + 1, 1, 1, 9, {}, ChunkingError{K::TooLongPayloadLengthError, g + 1, g}},
      {g, 255, 255, {}, 9, {}},
      {e, 255, 255, {}, 9, ChunkingError{K::InvalidPayloadLengthError, e, g}},
      {0, 0, 0, {}, {}, ChunkingError{K::MalformedHeaderError}},
  };
  for (const auto& c : cases) {
    common::Bytes payload(c.len, 0xAB);
    auto f = Fragment::try_new(payload, 5, c.total, c.current, c.prev, c.next, kP);
    if (c.error) {
      ASSERT_FALSE(f.has_value()) << c.len;
      EXPECT_EQ(f.error(), *c.error);
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(Fragment::try_from_bytes(f->into_bytes()), *f);
    }
  }
}

// One set alone holds 255 × 1604 = 409020 bytes, and each link costs 3. At 409021 the first set
// needs a forward link and holds 409017, so 4 bytes go to a second set, whose linked fragment has
// 1601 − 4 = 1597 left over.
TEST(SetArithmeticTest, FragmentCountsAroundSetBoundaries) {
  struct Case {
    std::uint64_t m, fragments, leftover, sets;
  } cases[] = {
      {0, 1, 1604, 1},        {1, 1, 1603, 1},         {1604, 1, 0, 1},
      {1605, 2, 1603, 1},     {409'020, 255, 0, 1},    {409'021, 256, 1597, 2},
      {818'034, 510, 0, 2},   {818'035, 511, 1597, 3}, {818'031 + 1601, 511, 0, 3},
      {1'227'045, 765, 3, 3}, {1'227'048, 765, 0, 3},  {1'227'049, 766, 1597, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_of_required_fragments(c.m, kP), (RequiredFragments{c.fragments, c.leftover}))
        << c.m;
    EXPECT_EQ(total_number_of_sets(c.m, kP), c.sets) << c.m;
  }
  EXPECT_EQ(max_one_way_linked_set_payload_length(kP), 409'017u);
  EXPECT_EQ(two_way_linked_set_payload_length(kP), 409'014u);
}

TEST(SetIdTest, DiscardsDrawsWithZeroLowBits) {
  // The result is the magnitude of the signed word. 0x80000000 is dropped because its magnitude
  // does not fit a signed 32-bit integer.
  ScriptedRng rng({0, 0x80000000u, 0xFFFFFFFFu, 5});
  EXPECT_EQ(generate_set_id(rng), 1);  // 0xFFFFFFFF is −1
  EXPECT_EQ(generate_set_id(rng), 5);
  TestRng random(3);
  for (int i = 0; i < 1000; ++i)
    EXPECT_GT(generate_set_id(random), 0);
}

// Checks that ids and totals agree within a set, that neighbouring sets name each other, and that
// payloads joined in order give back the message.
TEST(SplitTest, SetsLinksAndContent) {
  TestRng rng(7);
  struct Case {
    std::size_t len;
    std::vector<std::size_t> set_sizes;
  } cases[] = {
      {0, {0}},
      {1604 * 3, {3}},
      {409'020, {255}},
      {409'021, {255, 1}},
      {818'034, {255, 255}},
      {818'035, {255, 255, 1}},
  };
  for (const auto& c : cases) {
    common::Bytes message(c.len);
    rng.fill(message);
    auto sets = split_into_sets(rng, message, kP);
    ASSERT_EQ(sets.size(), c.set_sizes.size()) << c.len;
    common::Bytes joined;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      ASSERT_EQ(sets[i].size(), c.set_sizes[i]) << c.len << " set " << i;
      for (const auto& f : sets[i]) {
        EXPECT_EQ(f.header().id, sets[i].front().header().id);
        EXPECT_EQ(f.header().total_fragments, sets[i].size());
        common::append(joined, f.payload());
      }
      // An empty message gives one set without fragments, on which front() and back() would be
      // undefined.
      if (sets[i].empty())
        continue;
      std::optional<std::int32_t> prev =
          i == 0 ? std::nullopt : std::optional(sets[i - 1].front().header().id);
      std::optional<std::int32_t> next =
          i + 1 == sets.size() ? std::nullopt : std::optional(sets[i + 1].front().header().id);
      EXPECT_EQ(sets[i].front().header().previous_fragments_set_id, prev);
      EXPECT_EQ(sets[i].back().header().next_fragments_set_id, next);
    }
    EXPECT_EQ(joined, message) << c.len;
  }
}

TEST(SplitTest, FirstOfTwoSetsCarriesForwardLinkAndShortPayload) {
  TestRng rng(8);
  common::Bytes message(409'021, 0x33);
  auto sets = split_into_sets(rng, message, kP);
  ASSERT_EQ(sets.size(), 2u);
  // 254 × 1604 + 1601 = 409017, which leaves 4 of the 409021 bytes for the second set.
  EXPECT_EQ(sets[0].back().payload().size(), 1601u);
  EXPECT_EQ(sets[0].back().serialized_size(), kP);
  EXPECT_EQ(sets[1].front().payload().size(), 4u);
  EXPECT_EQ(sets[1].front().header().total_fragments, 1);
}

TEST(SplitTest, NeighbouringSetIdsNeverCollide) {
  // Every draw after the first repeats it until the script runs out.
  ScriptedRng rng({7, 7, 7, 7, 9});
  common::Bytes message(409'021, 1);
  auto sets = split_into_sets(rng, message, kP);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].front().header().id, 7);
  EXPECT_EQ(sets[1].front().header().id, 9);
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
