// The random sources and the samplers over them.
#include "crypto/rng.h"

#include <sodium.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "crypto/internal/sodium.h"

namespace tolvenmark::crypto {
namespace {

// Reads little-endian on every host: bytes 01 02 03 04 give 0x04030201. Seeds and draws therefore
// match across platforms.
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The arguments are evaluated several times and assigned to, so pass plain array elements without
// side effects.
#define TM_QR(a, b, c, d) \
  a += b;                 \
  d ^= a;                 \
  d = std::rotl(d, 16);   \
  c += d;                 \
  b ^= c;                 \
  b = std::rotl(b, 12);   \
  a += b;                 \
  d ^= a;                 \
  d = std::rotl(d, 8);    \
  c += d;                 \
  b ^= c;                 \
  b = std::rotl(b, 7);

// One ChaCha block with the original layout: words 12-13 the block counter,
// 14-15 the nonce (here the stream id).
void chacha_block(const std::uint32_t key[8],
                  std::uint64_t counter,
                  std::uint64_t nonce,
                  int rounds,
                  std::uint32_t out[16]) {
  std::uint32_t in[16] = {0x61707865,
                          0x3320646e,
                          0x79622d32,
                          0x6b206574,
                          key[0],
                          key[1],
                          key[2],
                          key[3],
                          key[4],
                          key[5],
                          key[6],
                          key[7],
                          static_cast<std::uint32_t>(counter),
                          static_cast<std::uint32_t>(counter >> 32),
                          static_cast<std::uint32_t>(nonce),
                          static_cast<std::uint32_t>(nonce >> 32)};
  std::uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass does two rounds, four column quarter-rounds and then four diagonal ones, so `rounds`
  // must be even; 8 means four passes.
  for (int i = 0; i < rounds; i += 2) {
    TM_QR(x[0], x[4], x[8], x[12]);
    TM_QR(x[1], x[5], x[9], x[13]);
    TM_QR(x[2], x[6], x[10], x[14]);
    TM_QR(x[3], x[7], x[11], x[15]);
    TM_QR(x[0], x[5], x[10], x[15]);
    TM_QR(x[1], x[6], x[11], x[12]);
    TM_QR(x[2], x[7], x[8], x[13]);
    TM_QR(x[3], x[4], x[9], x[14]);
  }
  // Adding the input back keeps the block from being run backwards to the key, since the rounds
  // alone are invertible.
  for (int i = 0; i < 16; ++i)
    out[i] = x[i] + in[i];
  common::secure_wipe(x, sizeof x);
  common::secure_wipe(in, sizeof in);
}
#undef TM_QR

// The OS source keys the generator afresh after every 64 KiB.
class ThreadRng final : public Rng {
 public:
  ThreadRng() : inner_(os_seeded()) {}

  void fill(common::MutableByteSpan out) override {
    // The check comes before the output, so one request is never split by a reseed. With 65,535
    // bytes counted, a 100-byte request is still served from the current key, and the call after
    // it reseeds.
    if (since_reseed_ >= kReseedBytes) {
      Array<32> seed = os_seed();
      inner_.rekey(seed);
      common::secure_wipe(seed.data(), seed.size());
      since_reseed_ = 0;
    }
    inner_.fill(out);
    since_reseed_ += out.size();
  }

 private:
  static constexpr std::uint64_t kReseedBytes = 64 * 1024;

  static Array<32> os_seed() {
    Array<32> seed;
    os_rng().fill(seed);
    return seed;
  }
  static ChaCha20Rng os_seeded() {
    Array<32> seed = os_seed();
    ChaCha20Rng r(seed);
    common::secure_wipe(seed.data(), seed.size());
    return r;
  }

  ChaCha20Rng inner_;
  std::uint64_t since_reseed_ = 0;
};

}  // namespace

std::uint32_t Rng::next_u32() {
  std::uint8_t b[4];
  fill(b);
  return load32(b);
}

// The first four bytes form the low half, so over a plain byte stream this equals two next_u32()
// calls, low word first.
std::uint64_t Rng::next_u64() {
  std::uint8_t b[8];
  fill(b);
  return std::uint64_t{load32(b)} | std::uint64_t{load32(b + 4)} << 32;
}

// randombytes_buf needs libsodium initialised, so each call makes sure of that first; repeated
// calls are harmless.
void OsRng::fill(common::MutableByteSpan out) {
  internal::ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

OsRng& os_rng() {
  static OsRng rng;
  return rng;
}

ChaCha20Rng::ChaCha20Rng(std::span<const std::uint8_t, 32> seed) {
  rekey(seed);
}

// Draws 32 bytes from the parent, which advances it, so successive children get different seeds.
// The child keeps no reference to the parent.
ChaCha20Rng ChaCha20Rng::from(Rng& parent) {
  Array<32> seed;
  parent.fill(seed);
  ChaCha20Rng r(seed);
  common::secure_wipe(seed.data(), seed.size());
  return r;
}

// The position moves with the buffer, so the new object continues exactly where the old one
// stopped. The source is wiped and marked empty so that two generators can't hand out the same
// bytes.
ChaCha20Rng::ChaCha20Rng(ChaCha20Rng&& o) noexcept : pos_(o.pos_) {
  std::memcpy(key_, o.key_, sizeof key_);
  std::memcpy(buffer_, o.buffer_, sizeof buffer_);
  common::secure_wipe(o.key_, sizeof o.key_);
  common::secure_wipe(o.buffer_, sizeof o.buffer_);
  o.pos_ = kBufferSize;
}

ChaCha20Rng::~ChaCha20Rng() {
  common::secure_wipe(key_, sizeof key_);
  common::secure_wipe(buffer_, sizeof buffer_);
}

// Setting the position to the end marks the buffer as empty. Output left over from the old key is
// dropped, and the next fill() generates from the new one.
void ChaCha20Rng::rekey(std::span<const std::uint8_t, 32> seed) {
  std::memcpy(key_, seed.data(), sizeof key_);
  common::secure_wipe(buffer_, sizeof buffer_);
  pos_ = kBufferSize;
}

void ChaCha20Rng::fill(common::MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == kBufferSize)
      refill();
    std::size_t n = std::min(out.size() - done, kBufferSize - pos_);
    std::memcpy(out.data() + done, buffer_ + pos_, n);
    // Bytes are erased as soon as they are handed out, so the state never holds past output. How a
    // caller splits its requests doesn't matter: 3 bytes and then 5 give the same as 8 at once.
    common::secure_wipe(buffer_ + pos_, n);
    pos_ += n;
    done += n;
  }
}

void ChaCha20Rng::refill() {
  internal::ensure_sodium();
  // A constant nonce is enough because each key generates just one stream before it is replaced
  // below.
  static const std::uint8_t kNonce[8] = {};
  std::uint8_t block[32 + kBufferSize];
  crypto_stream_chacha20(block, sizeof block, kNonce, key_);
  // The first 32 keystream bytes become the next key and only the rest is output. The old key is
  // gone before any of that output leaves, so a later copy of the state can't reproduce earlier
  // bytes.
  std::memcpy(key_, block, 32);
  std::memcpy(buffer_, block + 32, kBufferSize);
  common::secure_wipe(block, sizeof block);
  pos_ = 0;
}

// Each thread has its own generator, so no lock is needed. The reference must not be passed to
// another thread or kept after this one ends.
Rng& thread_rng() {
  thread_local ThreadRng rng;
  return rng;
}

// Deterministic: eight steps give four bytes each, written low byte first, so a given state yields
// the same seed on every platform.
Array<32> pcg32_seed_expansion(std::uint64_t state) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  Array<32> seed;
  for (std::size_t i = 0; i < 32; i += 4) {
    // The state advances first, away from a low-weight input.
    state = state * kMul + kInc;
    std::uint32_t xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits give a rotation from 0 to 31, so the amount varies with the state.
    std::uint32_t rot = static_cast<std::uint32_t>(state >> 59);
    std::uint32_t x = std::rotr(xorshifted, static_cast<int>(rot));
    for (int j = 0; j < 4; ++j)
      seed[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return seed;
}

ChaCha8Rng::ChaCha8Rng(std::span<const std::uint8_t, 32> seed) {
  for (int i = 0; i < 8; ++i)
    key_[i] = load32(seed.data() + 4 * i);
}

ChaCha8Rng ChaCha8Rng::seed_from_u64(std::uint64_t state) {
  return ChaCha8Rng(pcg32_seed_expansion(state));
}

// Four consecutive 16-word blocks fill the 64-word buffer. Afterwards next_block_ is four past the
// first buffered block, which word_pos() relies on. The caller must set index_.
void ChaCha8Rng::refill() {
  for (int b = 0; b < 4; ++b)
    chacha_block(key_, next_block_ + b, stream_, 8, buffer_ + 16 * b);
  next_block_ += 4;
}

std::uint32_t ChaCha8Rng::next_u32() {
  if (index_ >= 64) {
    refill();
    index_ = 0;
  }
  return buffer_[index_++];
}

// Takes two consecutive words without aligning to an even index, so mixing it with next_u32()
// skips nothing, even across a refill.
std::uint64_t ChaCha8Rng::next_u64() {
  if (index_ < 63) {
    std::uint64_t v = std::uint64_t{buffer_[index_]} | std::uint64_t{buffer_[index_ + 1]} << 32;
    index_ += 2;
    return v;
  }
  if (index_ >= 64) {
    refill();
    index_ = 2;
    return std::uint64_t{buffer_[0]} | std::uint64_t{buffer_[1]} << 32;
  }
  // One word left: it becomes the low half, the next buffer's first the high.
  std::uint64_t lo = buffer_[63];
  refill();
  index_ = 1;
  return lo | std::uint64_t{buffer_[0]} << 32;
}

// Asking for 5 bytes consumes two words and drops three bytes, so splitting a request differently
// can change the output, unlike in ChaCha20Rng.
void ChaCha8Rng::fill(common::MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (index_ >= 64) {
      refill();
      index_ = 0;
    }
    // Whole words are consumed; the unused bytes of a last partial word are dropped.
    while (index_ < 64 && done < out.size()) {
      std::uint32_t w = buffer_[index_++];
      for (int j = 0; j < 4 && done < out.size(); ++j)
        out[done++] = static_cast<std::uint8_t>(w >> (8 * j));
    }
  }
}

void ChaCha8Rng::set_stream(std::uint64_t stream) {
  stream_ = stream;
  // Keep the position: regenerate the buffered blocks under the new stream.
  set_word_pos(word_pos());
}

// While words remain, the buffer starts four blocks before next_block_: with next_block_ 6 and
// index_ 5 the position is 2 * 16 + 5 = 37.
std::uint64_t ChaCha8Rng::word_pos() const {
  if (index_ >= 64)
    return next_block_ * 16;
  return (next_block_ - 4) * 16 + index_;
}

// Position 37 loads blocks 2 to 5 and sets index_ to 5. The buffer may start at any block, since
// only the block number determines its words.
void ChaCha8Rng::set_word_pos(std::uint64_t word_pos) {
  next_block_ = word_pos / 16;
  refill();
  index_ = word_pos % 16;
}

std::uint32_t uniform_u32_below(Rng& rng, std::uint32_t bound) {
  if (bound == 0)
    return 0;
  const std::uint32_t range = bound;
  // Shifting the bound up to the top bit gives a multiple of it. For 10 that is 10 * 2^28, so each
  // result has exactly 2^28 accepted draws and no bias. At least half of all draws pass.
  const std::uint32_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    // The high half of the product is the candidate, in [0, range), and the low half decides
    // whether it is kept. This avoids a division.
    std::uint64_t m = std::uint64_t{rng.next_u32()} * range;
    if (static_cast<std::uint32_t>(m) <= zone)
      return static_cast<std::uint32_t>(m >> 32);
  }
}

// Same method with 64-bit draws and a 128-bit product. A bound of 0 returns 0 without drawing.
std::uint64_t uniform_u64_below(Rng& rng, std::uint64_t bound) {
  if (bound == 0)
    return 0;
  const std::uint64_t range = bound;
  const std::uint64_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * range;
    if (static_cast<std::uint64_t>(m) <= zone)
      return static_cast<std::uint64_t>(m >> 64);
  }
}

std::size_t uniform_index(Rng& rng, std::size_t count) {
  // Counts that fit 32 bits take the narrower sampler, so the size of the count decides how much
  // of the generator is consumed. Changing the cutoff would change seeded sequences.
  if (count <= 0xFFFFFFFFu)
    return uniform_u32_below(rng, static_cast<std::uint32_t>(count));
  return static_cast<std::size_t>(uniform_u64_below(rng, count));
}

double uniform_unit(Rng& rng) {
  // Keeps the top 53 bits, which a double holds exactly, and scales by 2^-53. The result lies in
  // [0, 1) and never rounds up to 1.
  return static_cast<double>(rng.next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

// The mean is 1, so callers scale the result. The smallest argument to the logarithm is 2^-53,
// which caps it at about 36.7.
double sample_exponential(Rng& rng) {
  // Inversion over (0, 1], so the logarithm is always finite.
  return -std::log(1.0 - uniform_unit(rng));
}

bool sample_bernoulli(Rng& rng, double p) {
  // Returns without drawing, whereas p of 0 or below, or NaN, still uses one draw and gives false.
  // The early return also keeps the product below 2^64, where the conversion would overflow. For p
  // = 0.25 the threshold is 2^62.
  if (p >= 1.0)
    return true;
  std::uint64_t threshold = 0;
  if (p > 0.0)
    threshold = static_cast<std::uint64_t>(p * 18446744073709551616.0);
  return rng.next_u64() < threshold;
}

}  // namespace tolvenmark::crypto
