// Reassembly: order, duplicates, linked sets, staleness and forged links.
#include "mixnet/packets/reconstruction.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/packets/fragment.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::mixnode::TestRng;
constexpr std::uint64_t kP = 1611;
// With kP at 1611, a full fragment without a link carries kE = 1604 bytes and one with a link
// carries kG = 1601, three fewer. The expected message lengths in these tests are sums of these
// two and the 10-byte tails.
constexpr std::size_t kE = kP - 7, kG = kP - 10;

// The reconstructor reads its clock through a lambda that returns the member now, so tests age
// buffers by adding to now instead of waiting. Declaring now before reconstructor means the clock
// already holds a value when the reconstructor is built.
class ReconstructionTest : public ::testing::Test {
 protected:
  ReconstructionTest() : reconstructor([this] { return now; }) {}

  // Builds one fragment with a payload length that fits its place in the set. The result of
  // try_new is dereferenced directly, so callers must pass a combination it accepts, such as a
  // next link on fragment 255 of 255.
  Fragment make(std::int32_t id,
                std::uint8_t total,
                std::uint8_t current,
                std::optional<std::int32_t> prev = {},
                std::optional<std::int32_t> next = {}) {
    // The || binds before the ?:, so a link is looked at first. Examples: make(4, 3, 1) gives
    // 1604, make(4, 3, 3) gives 10, make(11, 2, 1, 10) gives 1601, and fragment 255 of set 10 with
    // next 11 gives 1601.
    std::size_t len = (prev && total > 1) || next ? kG : (current == total ? 10 : kE);
    if (prev && total == 1)
      len = 10;
    // Each payload byte repeats the fragment's number, which lets a test see from a few bytes
    // where each fragment ended up.
    common::Bytes payload(len, static_cast<std::uint8_t>(current));
    return *Fragment::try_new(payload, id, total, current, prev, next, kP);
  }

  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  MessageReconstructor reconstructor;
};

TEST_F(ReconstructionTest, OutOfOrderSetCompletesOnLastArrival) {
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(4, 3, 3)));
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(4, 3, 1)));
  auto done = reconstructor.insert_new_fragment(make(4, 3, 2));
  ASSERT_TRUE(done);
  // Two full fragments and the tail make 2 * 1604 + 10 = 3218 bytes. The bytes at 0, at 1604 and
  // at the end then show order 1, 2, 3 although the arrival order was 3, 1, 2.
  ASSERT_EQ(done->message.size(), 2 * kE + 10);
  EXPECT_EQ(done->message.front(), 1);
  EXPECT_EQ(done->message[kE], 2);
  EXPECT_EQ(done->message.back(), 3);
  EXPECT_EQ(done->set_ids, (std::vector<std::int32_t>{4}));
  EXPECT_EQ(reconstructor.buffered_sets(), 0u);
  // A repeat of a delivered set starts over.
  EXPECT_TRUE(reconstructor.insert_new_fragment(make(5, 1, 1)));
  // Delivery leaves no memory of the set id, so the same single-fragment set completes a second
  // time.
  EXPECT_TRUE(reconstructor.insert_new_fragment(make(5, 1, 1)));
}

// A repeated fragment must not count towards completion: after fragment 1 arrives twice the set of
// two is still open, and fragment 2 completes it.
TEST_F(ReconstructionTest, DuplicateIsReplacedAndLogged) {
  common::log::CapturedLines lines;
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(8, 2, 1)));
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(8, 2, 1)));
  EXPECT_TRUE(lines.contains(common::log::Level::kWarn,
                             "duplicate fragment received! - frag - 1 (set id: 8)"));
  EXPECT_TRUE(reconstructor.insert_new_fragment(make(8, 2, 2)));
}

// Set 10 links forward from its last fragment and set 11 links back from its first. A set that is
// complete in itself must wait until the set it links to is complete too.
TEST_F(ReconstructionTest, LinkedSetsCompleteInEitherOrder) {
  // Both rounds use the same ids in the same reconstructor, so the second works only if the first
  // left nothing buffered.
  for (bool b_first : {false, true}) {
    SCOPED_TRACE(b_first);
    std::vector<Fragment> a, b;
    for (int i = 1; i <= 255; ++i)
      a.push_back(make(10, 255, i, {}, i == 255 ? std::optional(11) : std::nullopt));
    b.push_back(make(11, 2, 1, 10));
    b.push_back(make(11, 2, 2));
    auto& first = b_first ? b : a;
    auto& second = b_first ? a : b;
    for (auto& f : first)
      EXPECT_FALSE(reconstructor.insert_new_fragment(f));
    std::optional<ReconstructedPayload> done;
    for (std::size_t i = 0; i < second.size(); ++i) {
      done = reconstructor.insert_new_fragment(second[i]);
      EXPECT_EQ(done.has_value(), i + 1 == second.size());
    }
    ASSERT_TRUE(done);
    // The ids follow the links, not the order of arrival, so they are the same in both rounds.
    EXPECT_EQ(done->set_ids, (std::vector<std::int32_t>{10, 11}));
    // 254 full fragments and a linked one from set 10, then a linked one and a tail from set 11:
    // 407,416 + 1601 + 1601 + 10 = 410,628 bytes.
    EXPECT_EQ(done->message.size(), 254 * kE + kG + kG + 10);
    EXPECT_EQ(reconstructor.buffered_sets(), 0u);
  }
}

TEST_F(ReconstructionTest, ChainOfThreeSetsInShuffledOrder) {
  TestRng rng(4);
  // Two linked sets of 255 fragments hold 254 * 1604 + 1601 = 409,017 bytes each, 818,034
  // together. One byte more forces a third set, and with it a middle set that has links on both
  // sides.
  common::Bytes message(818'035);
  rng.fill(message);
  auto sets = split_into_sets(rng, message, kP);
  ASSERT_EQ(sets.size(), 3u);
  std::vector<Fragment> all;
  for (auto& set : sets)
    all.insert(all.end(), set.begin(), set.end());
  crypto::shuffle(rng, all);
  std::optional<ReconstructedPayload> done;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto r = reconstructor.insert_new_fragment(all[i]);
    // Nothing may be delivered before the last fragment, whichever set it belongs to after the
    // shuffle. On that final pass done receives the whole message.
    ASSERT_EQ(r.has_value(), i + 1 == all.size()) << i;
    done = std::move(r);
  }
  EXPECT_EQ(done->message, message);
  EXPECT_EQ(done->set_ids,
            (std::vector<std::int32_t>{sets[0][0].header().id, sets[1][0].header().id,
                                       sets[2][0].header().id}));
  EXPECT_EQ(reconstructor.buffered_sets(), 0u);
}

// Links are claims made by fragments, so a chain counts only when both sides agree. These inputs
// must neither send the reconstructor round in circles nor yield a message.
TEST_F(ReconstructionTest, ForgedLinksNeitherLoopNorComplete) {
  // Two full sets that name each other as next, and a set whose previous
  // link names a set that does not link forward to it.
  for (int i = 1; i <= 255; ++i) {
    reconstructor.insert_new_fragment(
        make(20, 255, i, {}, i == 255 ? std::optional(21) : std::nullopt));
    reconstructor.insert_new_fragment(
        make(21, 255, i, {}, i == 255 ? std::optional(20) : std::nullopt));
  }
  EXPECT_EQ(reconstructor.buffered_sets(), 2u);
  // Set 30 is complete and names 21 as its previous set, but 21 names 20 as its next, so the two
  // sides disagree and nothing is delivered.
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(30, 1, 1, 21)));
  // A set claiming a different size than its first fragment did.
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(40, 2, 1)));
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(40, 5, 5)));
  // On its own, fragment 1 of 1 would complete at once. It is refused because set 40 was opened
  // with a total of 2, and the buffered fragment survives to be completed by the next insert.
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(40, 1, 1)));
  EXPECT_TRUE(reconstructor.insert_new_fragment(make(40, 2, 2)));
}

TEST_F(ReconstructionTest, StaleBuffersGoAfterHalfAnHour) {
  reconstructor.insert_new_fragment(make(50, 2, 1));
  now += std::chrono::seconds(1);
  reconstructor.insert_new_fragment(make(51, 2, 1));
  now += std::chrono::milliseconds(1'799'900);
  reconstructor.cleanup_stale_buffers();
  EXPECT_TRUE(reconstructor.contains_set(51));   // 1799.9 s
  EXPECT_FALSE(reconstructor.contains_set(50));  // 1800.9 s
  // Brings set 51 to exactly 1800 s. It is removed, so a buffer is stale once its age reaches the
  // limit, not just after it.
  now += std::chrono::milliseconds(100);
  reconstructor.cleanup_stale_buffers();
  EXPECT_EQ(reconstructor.buffered_sets(), 0u);
}

TEST_F(ReconstructionTest, RefusedFragmentDoesNotKeepItsSetAlive) {
  reconstructor.insert_new_fragment(make(70, 2, 1));
  now += std::chrono::seconds(1000);
  // Claims another size than the set's first fragment: refused, and the
  // set's age is left as it was.
  EXPECT_FALSE(reconstructor.insert_new_fragment(make(70, 5, 5)));
  // The set is now 1000 + 800 = 1800 s old and goes. Had the refused fragment refreshed its age,
  // it would count as 800 s and stay.
  now += std::chrono::seconds(800);
  reconstructor.cleanup_stale_buffers();
  EXPECT_FALSE(reconstructor.contains_set(70));
}

TEST_F(ReconstructionTest, ExtractionAndCleanupAreLogged) {
  common::log::CapturedLines lines;
  EXPECT_TRUE(reconstructor.insert_new_fragment(make(60, 1, 1)));
  EXPECT_TRUE(lines.contains(common::log::Level::kDebug, "Got 1 fragments for set id 60"));
  // Inserts the second fragment without the first, so the cleanup has to take the set id from a
  // slot other than the first.
  reconstructor.insert_new_fragment(make(61, 2, 2));
  now += kStaleBufferAge;
  reconstructor.cleanup_stale_buffers();
  EXPECT_TRUE(lines.contains(common::log::Level::kTrace, "Cleaning up stale buffers"));
  // Slot 0 of set 61 is still empty; the line names the set all the same.
  bool named = false;
  // The lines are searched by level and opening words, because the text after the set id is not
  // fixed by this test.
  for (const auto& line : lines.lines())
    named = named || (line.level == common::log::Level::kDebug &&
                      line.text.starts_with("Removing stale buffer for set id 61"));
  EXPECT_TRUE(named);
  EXPECT_EQ(reconstructor.buffered_sets(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
