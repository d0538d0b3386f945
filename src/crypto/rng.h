// Random sources behind one interface, so tests can drive them: the OS source,
// a per-thread CSPRNG, and the seedable ChaCha8 generator; plus the samplers
// built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(common::MutableByteSpan out) = 0;
  // Little-endian words of the stream; block generators override these to
  // keep their own word order.
  virtual std::uint32_t next_u32();
  virtual std::uint64_t next_u64();
};

// The operating system's random source (libsodium's randombytes).
class OsRng final : public Rng {
 public:
  void fill(common::MutableByteSpan out) override;
};
// A process-wide instance; OsRng has no state.
OsRng& os_rng();

// The calling thread's cryptographically secure generator: a ChaCha20
// keystream that replaces its own key after every 512-byte refill (so past
// output cannot be recomputed) and takes a fresh key from the OS source
// after every 64 KiB.
Rng& thread_rng();

// A ChaCha20 keystream from a 32-byte seed whose every refill replaces its
// own key (fast key erasure), never touching the OS source: for work split
// over threads, each part seeded from one draw of the caller's source.
class ChaCha20Rng final : public Rng {
 public:
  explicit ChaCha20Rng(std::span<const std::uint8_t, 32> seed);
  // Seeded with 32 bytes drawn from `parent`.
  static ChaCha20Rng from(Rng& parent);
  ~ChaCha20Rng() override;
  ChaCha20Rng(ChaCha20Rng&&) noexcept;
  ChaCha20Rng& operator=(ChaCha20Rng&&) = delete;

  void fill(common::MutableByteSpan out) override;
  // Starts a new stream from `seed`, dropping what is buffered.
  void rekey(std::span<const std::uint8_t, 32> seed);
  static constexpr std::size_t kBufferSize = 512;

 private:
  void refill();

  std::uint8_t key_[32];
  std::uint8_t buffer_[kBufferSize];
  std::size_t pos_ = kBufferSize;
};

// ChaCha with 8 rounds as a block generator: 64-bit block counter, 64-bit
// stream id, words taken little-endian in block order.
class ChaCha8Rng final : public Rng {
 public:
  explicit ChaCha8Rng(std::span<const std::uint8_t, 32> seed);
  // The standard 64-bit seeding: PCG32 output words fill the 32-byte seed.
  static ChaCha8Rng seed_from_u64(std::uint64_t state);

  void fill(common::MutableByteSpan out) override;
  std::uint32_t next_u32() override;
  std::uint64_t next_u64() override;

  void set_stream(std::uint64_t stream);
  std::uint64_t stream() const { return stream_; }
  // Position in 32-bit words from the start of the stream.
  std::uint64_t word_pos() const;
  void set_word_pos(std::uint64_t word_pos);

 private:
  void refill();

  std::uint32_t key_[8];
  std::uint64_t stream_ = 0;
  std::uint64_t next_block_ = 0;  // counter of the block after the buffered ones
  std::uint32_t buffer_[64];      // four blocks
  std::size_t index_ = 64;        // next word of buffer_; 64 = empty
};

// The 32 bytes that seed_from_u64 expands a 64-bit state into.
Array<32> pcg32_seed_expansion(std::uint64_t state);

// Uniform integer in [0, bound) without bias; a zero bound gives 0 and draws nothing.
// Widening multiply with rejection, drawing one word per try (32-bit words
// for bounds that fit in 32 bits).
std::uint32_t uniform_u32_below(Rng& rng, std::uint32_t bound);
std::uint64_t uniform_u64_below(Rng& rng, std::uint64_t bound);
// An index in [0, count): 32-bit draws when count fits, else 64-bit.
std::size_t uniform_index(Rng& rng, std::size_t count);

// Uniform double in [0, 1) with 53 random bits.
double uniform_unit(Rng& rng);
// Sample of the exponential distribution with rate 1 (mean 1).
double sample_exponential(Rng& rng);
// True with probability p (p within [0, 1]; 1 is always true, 0 never).
bool sample_bernoulli(Rng& rng, double p);

// Fisher–Yates from the end, drawing uniform_index(i + 1) for each i.
template <typename T>
void shuffle(Rng& rng, std::span<T> items) {
  for (std::size_t i = items.size(); i > 1; --i) {
    std::size_t j = uniform_index(rng, i);
    using std::swap;
    swap(items[i - 1], items[j]);
  }
}

template <typename Container>
requires requires(Container& c) {
  std::span(c);
}
void shuffle(Rng& rng, Container& items) {
  shuffle(rng, std::span(items));
}

template <std::size_t N>
Array<N> random_array(Rng& rng) {
  Array<N> out;
  rng.fill(out);
  return out;
}

template <std::size_t N>
SecretArray<N> random_secret(Rng& rng) {
  SecretArray<N> out;
  rng.fill(out.mutable_span());
  return out;
}

}  // namespace tolvenmark::crypto
