// The seeded ChaCha8 generator, its 64-bit seeding, the word order of its
// outputs, and the samplers.
#include "crypto/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tolvenmark::crypto {
namespace {

using testing::to_hex;

// Hands out scripted words, for exact checks of the samplers.
class ScriptedRng final : public Rng {
 public:
  explicit ScriptedRng(std::vector<std::uint64_t> words) : words_(words.begin(), words.end()) {}
  void fill(common::MutableByteSpan) override { ADD_FAILURE() << "unexpected fill"; }
  std::uint32_t next_u32() override { return static_cast<std::uint32_t>(take()); }
  std::uint64_t next_u64() override { return take(); }
  std::size_t draws = 0;

 private:
  std::uint64_t take() {
    ++draws;
    if (words_.empty()) {
      ADD_FAILURE() << "script exhausted";
      return 0;
    }
    std::uint64_t w = words_.front();
    words_.pop_front();
    return w;
  }
  std::deque<std::uint64_t> words_;
};

TEST(ChaCha8Rng, ZeroKeyKeystreamIsTheEightRoundVector) {
  // The published ChaCha8 vector for a zero 256-bit key and zero IV.
  ChaCha8Rng rng(Array<32>{});
  std::uint8_t out[64];
  rng.fill(out);
  EXPECT_EQ(to_hex(out),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f4453"
            "67456d5619314a42a3da86b001387bfdb80e0cfe42");
}

TEST(ChaCha20Rng, FirstOutputIsTheZeroKeyBlockPastItsNextKey) {
  // The ChaCha20 block for a zero key, zero nonce and counter: its first 32
  // bytes become the next key, the rest is output.
  ChaCha20Rng rng(Array<32>{});
  std::uint8_t out[32];
  rng.fill(out);
  EXPECT_EQ(to_hex(out), "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");

  // Past the buffer the stream goes on under the replaced key, whatever the
  // sizes asked for.
  common::Bytes whole(1300), pieces;
  ChaCha20Rng a(Array<32>{7}), b(Array<32>{7});
  a.fill(whole);
  for (std::size_t n : {1, 511, 200, 588}) {
    common::Bytes part(n);
    b.fill(part);
    common::append(pieces, part);
  }
  EXPECT_EQ(whole, pieces);
}

TEST(ChaCha8Rng, SeedFromU64UsesPcg32Expansion) {
  // PCG32 (multiplier 6364136223846793005, increment 11634580027462260723,
  // XSH-RR output), computed independently in Python.
  EXPECT_EQ(to_hex(pcg32_seed_expansion(0)),
            "ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe");
  EXPECT_EQ(to_hex(pcg32_seed_expansion(1)),
            "ead81d725d26104e899c3bf842ce782ebad303da9997d2c2120256ac7366fb1b");
  EXPECT_EQ(to_hex(pcg32_seed_expansion(~std::uint64_t{0})),
            "2f4792e3d610281035542d952cf95e439ae9347b03ddc537637ac7b04320613e");
  // The generator seeded from 42: words 0-3, 63 and 64 of its stream.
  auto rng = ChaCha8Rng::seed_from_u64(42);
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 65; ++i)
    words.push_back(rng.next_u32());
  EXPECT_EQ(words[0], 0x395d5ba1u);
  EXPECT_EQ(words[1], 0xae90bfb5u);
  EXPECT_EQ(words[2], 0x25799188u);
  EXPECT_EQ(words[3], 0xf3453fc6u);
  EXPECT_EQ(words[63], 0x198f3a0au);
  EXPECT_EQ(words[64], 0x4947cb17u);
}

TEST(ChaCha8Rng, WordOrderOfMixedReads) {
  auto reference = ChaCha8Rng::seed_from_u64(7);
  std::vector<std::uint32_t> w;
  for (int i = 0; i < 200; ++i)
    w.push_back(reference.next_u32());

  // A 64-bit read is two words, low first, even across a buffer refill.
  auto a = ChaCha8Rng::seed_from_u64(7);
  for (int i = 0; i < 63; ++i)
    a.next_u32();
  EXPECT_EQ(a.next_u64(), std::uint64_t{w[63]} | std::uint64_t{w[64]} << 32);
  EXPECT_EQ(a.next_u32(), w[65]);

  // Bytes are taken whole words at a time; a partial word's rest is dropped.
  auto b = ChaCha8Rng::seed_from_u64(7);
  std::uint8_t three[3];
  b.fill(three);
  EXPECT_EQ(three[0], w[0] & 0xff);
  EXPECT_EQ(three[2], (w[0] >> 16) & 0xff);
  EXPECT_EQ(b.next_u32(), w[1]);

  // Word positions can be read and set.
  auto c = ChaCha8Rng::seed_from_u64(7);
  EXPECT_EQ(c.word_pos(), 0u);
  for (int i = 0; i < 70; ++i)
    c.next_u32();
  EXPECT_EQ(c.word_pos(), 70u);
  c.set_word_pos(130);
  EXPECT_EQ(c.next_u32(), w[130]);
  EXPECT_EQ(c.word_pos(), 131u);

  // Another stream gives another sequence from the same seed.
  auto d = ChaCha8Rng::seed_from_u64(7);
  d.set_stream(1);
  EXPECT_NE(d.next_u32(), w[0]);
}

TEST(Samplers, UniformRejectsTheBiasedZone) {
  // bound 3: the zone ends at (3 << 30) - 1, so 0xffffffff (low product
  // 0xfffffffd) is refused and the next draw decides.
  ScriptedRng rng({0xffffffffu, 0x80000000u});
  EXPECT_EQ(uniform_u32_below(rng, 3), 1u);
  EXPECT_EQ(rng.draws, 2u);

  ScriptedRng rng64({~std::uint64_t{0}, std::uint64_t{1} << 63});
  EXPECT_EQ(uniform_u64_below(rng64, 3), 1u);
  EXPECT_EQ(rng64.draws, 2u);

  ScriptedRng none({});
  EXPECT_EQ(uniform_u32_below(none, 0), 0u);
  EXPECT_EQ(none.draws, 0u);
}

TEST(Samplers, UniformIndexCoversTheRangeEvenly) {
  auto rng = ChaCha8Rng::seed_from_u64(1);
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 70000; ++i)
    ++counts[uniform_index(rng, 7)];
  for (int c : counts)
    EXPECT_NEAR(c, 10000, 400);
}

TEST(Samplers, ExponentialHasMeanOneAndBernoulliEnds) {
  auto rng = ChaCha8Rng::seed_from_u64(2);
  double sum = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double e = sample_exponential(rng);
    ASSERT_TRUE(std::isfinite(e));
    ASSERT_GE(e, 0.0);
    sum += e;
  }
  EXPECT_NEAR(sum / n, 1.0, 0.01);

  // The largest unit draw still gives a finite sample.
  ScriptedRng top({~std::uint64_t{0}});
  EXPECT_TRUE(std::isfinite(sample_exponential(top)));

  ScriptedRng never({});
  EXPECT_TRUE(sample_bernoulli(never, 1.0));
  EXPECT_EQ(never.draws, 0u);
  ScriptedRng zero({0});
  EXPECT_FALSE(sample_bernoulli(zero, 0.0));
  int hits = 0;
  for (int i = 0; i < 100000; ++i)
    hits += sample_bernoulli(rng, 0.25);
  EXPECT_NEAR(hits, 25000, 600);
}

TEST(Samplers, ShuffleIsAPermutation) {
  auto rng = ChaCha8Rng::seed_from_u64(3);
  std::vector<int> v(50);
  for (int i = 0; i < 50; ++i)
    v[i] = i;
  auto copy = v;
  shuffle(rng, v);
  EXPECT_NE(v, copy);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, copy);
}

TEST(ThreadRng, ThreadsDrawIndependentStreams) {
  std::array<std::uint8_t, 32> a{}, b{};
  std::thread t1([&] { thread_rng().fill(a); });
  std::thread t2([&] { thread_rng().fill(b); });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
  // Large requests cross the internal buffer and rekeying without repeats.
  common::Bytes big(200000);
  thread_rng().fill(big);
  std::set<std::uint64_t> seen;
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, big.data() + i, 8);
    seen.insert(w);
  }
  EXPECT_EQ(seen.size(), big.size() / 8);
  std::array<std::uint8_t, 32> os{};
  os_rng().fill(os);
  EXPECT_NE(os, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace tolvenmark::crypto
