// BLAKE3, portable, written from the published algorithm: 1 KiB chunks of
// 64-byte blocks, chaining values merged into a binary tree on a stack.
#include "crypto/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/internal/blake3_simd.h"

namespace tolvenmark::crypto {
namespace internal {

namespace {
// 0: portable, 1: AVX2 for runs of eight chunks, 2: AVX-512 throughout.
int detect_simd() {
  if (blake3_has_avx512())
    return 2;
  return blake3_has_avx2() ? 1 : 0;
}
int simd_level = detect_simd();
}  // namespace

// Lowers the instruction set used (never above what the CPU has), so tests
// can hold every path against the same answers.
void blake3_limit_simd(int level) {
  simd_level = std::min(level, detect_simd());
}

}  // namespace internal

namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kChunkLen = 1024;
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

// Message word order of each of the seven rounds (the permutation applied
// repeatedly, precomputed).
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

void compress(const std::uint32_t cv[8],
              const std::uint32_t m[16],
              std::uint64_t counter,
              std::uint32_t block_len,
              std::uint32_t flags,
              std::uint32_t out[16]) {
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  for (const auto& r : kSchedule) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void load_words(const std::uint8_t* in, std::size_t n_words, std::uint32_t* out) {
  for (std::size_t i = 0; i < n_words; ++i)
    out[i] = std::uint32_t{in[4 * i]} | std::uint32_t{in[4 * i + 1]} << 8 |
             std::uint32_t{in[4 * i + 2]} << 16 | std::uint32_t{in[4 * i + 3]} << 24;
}

void wipe(void* p, std::size_t n) {
  wipe_memory(p, n);
}

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

bool use_avx512() {
  return kLittleEndian && internal::simd_level >= 2;
}

// One compression of message words (kept in memory as little-endian bytes
// where the vector code reads them directly).
void compress_words(const std::uint32_t cv[8],
                    const std::uint32_t m[16],
                    std::uint64_t counter,
                    std::uint32_t block_len,
                    std::uint32_t flags,
                    std::uint32_t out[16]) {
  if (use_avx512())
    internal::blake3_compress_avx512(cv, m, counter, block_len, flags, out);
  else
    compress(cv, m, counter, block_len, flags, out);
}

// n whole blocks of one chunk, chained through cv; the first takes first_flags too.
void compress_blocks(std::uint32_t cv[8],
                     const std::uint8_t* in,
                     std::size_t n,
                     std::uint64_t counter,
                     std::uint32_t flags,
                     std::uint32_t first_flags) {
  if (use_avx512()) {
    internal::blake3_compress_blocks_avx512(cv, in, n, counter, flags, first_flags);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t words[16], out[16];
    load_words(in + 64 * i, 16, words);
    compress(cv, words, counter, 64, i == 0 ? flags | first_flags : flags, out);
    std::memcpy(cv, out, 32);
  }
}

// The last compression of a node, kept open so the root can be expanded.
struct Output {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::uint32_t full[16];
    compress_words(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 32);
  }

  void root_bytes(common::MutableByteSpan out, std::uint64_t seek) const {
    std::uint64_t block_counter = seek / 64;
    std::size_t offset = static_cast<std::size_t>(seek % 64);
    std::size_t done = 0;
    while (done < out.size()) {
      std::uint32_t words[16];
      compress_words(cv, block, block_counter, block_len, flags | kRoot, words);
      std::uint8_t bytes[64];
      for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 4; ++j)
          bytes[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
      std::size_t n = std::min<std::size_t>(64 - offset, out.size() - done);
      std::memcpy(out.data() + done, bytes + offset, n);
      done += n;
      offset = 0;
      ++block_counter;
    }
  }
};

Output parent_output(const std::uint32_t left[8],
                     const std::uint32_t right[8],
                     const std::uint32_t key[8],
                     std::uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_len = 64;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

namespace {

template <typename Chunk>
void chunk_init(Chunk& c, const std::uint32_t key[8], std::uint64_t counter, std::uint32_t flags) {
  std::memcpy(c.cv, key, 32);
  c.chunk_counter = counter;
  std::memset(c.block, 0, 64);
  c.block_len = 0;
  c.blocks_compressed = 0;
  c.flags = flags;
}

template <typename Chunk>
std::size_t chunk_len(const Chunk& c) {
  return 64 * std::size_t{c.blocks_compressed} + c.block_len;
}

template <typename Chunk>
std::uint32_t chunk_start_flag(const Chunk& c) {
  return c.blocks_compressed == 0 ? kChunkStart : 0;
}

template <typename Chunk>
void chunk_update(Chunk& c, const std::uint8_t* in, std::size_t len) {
  while (len > 0) {
    // A full block is compressed only once more input follows: the last
    // block of a chunk needs CHUNK_END.
    if (c.block_len == 64) {
      compress_blocks(c.cv, c.block, 1, c.chunk_counter, c.flags, chunk_start_flag(c));
      ++c.blocks_compressed;
      std::memset(c.block, 0, 64);
      c.block_len = 0;
    }
    // Whole blocks straight from the input, all but the last byte's block.
    if (c.block_len == 0 && len > 64) {
      const std::size_t n = (len - 1) / 64;
      compress_blocks(c.cv, in, n, c.chunk_counter, c.flags, chunk_start_flag(c));
      c.blocks_compressed = static_cast<std::uint8_t>(c.blocks_compressed + n);
      in += 64 * n;
      len -= 64 * n;
    }
    std::size_t take = std::min<std::size_t>(64 - c.block_len, len);
    std::memcpy(c.block + c.block_len, in, take);
    c.block_len = static_cast<std::uint8_t>(c.block_len + take);
    in += take;
    len -= take;
  }
}

template <typename Chunk>
Output chunk_output(const Chunk& c) {
  Output o;
  std::memcpy(o.cv, c.cv, 32);
  load_words(c.block, 16, o.block);
  o.counter = c.chunk_counter;
  o.block_len = c.block_len;
  o.flags = c.flags | chunk_start_flag(c) | kChunkEnd;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, 32);
  chunk_init(chunk_, key_, 0, flags_);
}

Blake3::~Blake3() {
  wipe(key_, sizeof key_);
  wipe(&chunk_, sizeof chunk_);
  wipe(cv_stack_, sizeof cv_stack_[0] * cv_stack_used_);
}

Blake3 Blake3::keyed(FixedSpan<32> key) {
  std::uint32_t words[8];
  load_words(key.data(), 8, words);
  Blake3 h(words, kKeyedHash);
  common::secure_wipe(words, sizeof words);
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(common::as_bytes(context));
  Array<32> context_key = context_hasher.finalize();
  std::uint32_t words[8];
  load_words(context_key.data(), 8, words);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::add_chunk_cv(std::uint32_t new_cv[8], std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    parent_output(cv_stack_[cv_stack_len_], new_cv, key_, flags_).chaining_value(new_cv);
    total_chunks >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_], new_cv, 32);
  ++cv_stack_len_;
  cv_stack_used_ = std::max(cv_stack_used_, cv_stack_len_);
}

Blake3& Blake3::update(common::ByteSpan data) {
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (chunk_len(chunk_) == kChunkLen) {
      std::uint32_t cv[8];
      chunk_output(chunk_).chaining_value(cv);
      std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      add_chunk_cv(cv, total_chunks);
      chunk_init(chunk_, key_, total_chunks, flags_);
    }
    // Whole chunks side by side, while more input follows them (so none of
    // them can be the root). Sixteen chunks starting on a multiple of
    // sixteen close a subtree, whose parents are merged side by side too.
    if (chunk_len(chunk_) == 0 && len > 2 * kChunkLen && use_avx512()) {
      const std::size_t n = std::min<std::size_t>((len - 1) / kChunkLen, 16);
      const std::uint64_t counter = chunk_.chunk_counter;
      std::uint32_t cvs[16][8];
      internal::blake3_hash_chunks_avx512(in, n, key_, counter, flags_, cvs);
      if (n == 16 && counter % 16 == 0) {
        for (std::size_t width = 8; width >= 1; width /= 2)
          internal::blake3_hash_parents_avx512(cvs, width, key_, flags_, cvs);
        add_chunk_cv(cvs[0], (counter + 16) / 16);
      } else {
        for (std::uint64_t i = 0; i < n; ++i)
          add_chunk_cv(cvs[i], counter + i + 1);
      }
      chunk_init(chunk_, key_, counter + n, flags_);
      wipe(cvs, sizeof cvs);
      in += n * kChunkLen;
      len -= n * kChunkLen;
      continue;
    }
    // A chunk and the start of the next: their first blocks side by side,
    // as many as leave the second chunk more input to keep open. Then the
    // first chunk is finished alone and the second carries on from its
    // shared blocks.
    if (chunk_len(chunk_) == 0 && len > kChunkLen + 64 && len <= 2 * kChunkLen && use_avx512()) {
      const std::size_t blocks = std::min<std::size_t>(15, (len - kChunkLen - 1) / 64);
      std::uint32_t cvs[2][8];
      internal::blake3_hash_chunk_pair_avx512(in, blocks, key_, chunk_.chunk_counter, flags_, cvs);
      std::memcpy(chunk_.cv, cvs[0], 32);
      chunk_.blocks_compressed = static_cast<std::uint8_t>(blocks);
      chunk_update(chunk_, in + 64 * blocks, kChunkLen - 64 * blocks);
      std::uint32_t cv[8];
      chunk_output(chunk_).chaining_value(cv);
      const std::uint64_t next = chunk_.chunk_counter + 1;
      add_chunk_cv(cv, next);
      chunk_init(chunk_, key_, next, flags_);
      std::memcpy(chunk_.cv, cvs[1], 32);
      chunk_.blocks_compressed = static_cast<std::uint8_t>(blocks);
      wipe(cvs, sizeof cvs);
      wipe(cv, sizeof cv);
      in += kChunkLen + 64 * blocks;
      len -= kChunkLen + 64 * blocks;
      continue;
    }
    // Eight whole chunks at once, while more input follows them (so none of
    // them can be the root).
    if (chunk_len(chunk_) == 0 && len > 8 * kChunkLen && internal::simd_level >= 1) {
      std::uint32_t cvs[8][8];
      internal::blake3_hash8_chunks(in, key_, chunk_.chunk_counter, flags_, cvs);
      for (std::uint64_t i = 0; i < 8; ++i)
        add_chunk_cv(cvs[i], chunk_.chunk_counter + i + 1);
      chunk_init(chunk_, key_, chunk_.chunk_counter + 8, flags_);
      wipe(cvs, sizeof cvs);
      in += 8 * kChunkLen;
      len -= 8 * kChunkLen;
      continue;
    }
    std::size_t take = std::min(kChunkLen - chunk_len(chunk_), len);
    chunk_update(chunk_, in, take);
    in += take;
    len -= take;
  }
  return *this;
}

void Blake3::finalize_xof(common::MutableByteSpan out, std::uint64_t seek) const {
  Output o = chunk_output(chunk_);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    std::uint32_t cv[8];
    o.chaining_value(cv);
    o = parent_output(cv_stack_[i - 1], cv, key_, flags_);
  }
  o.root_bytes(out, seek);
}

Array<32> Blake3::finalize() const {
  Array<32> out;
  finalize_xof(out);
  return out;
}

Array<32> blake3(common::ByteSpan data) {
  return Blake3().update(data).finalize();
}

Array<32> blake3_keyed(FixedSpan<32> key, common::ByteSpan data) {
  return Blake3::keyed(key).update(data).finalize();
}

SecretArray<32> blake3_derive_key(std::string_view context, common::ByteSpan key_material) {
  Array<32> r = Blake3::derive_key(context).update(key_material).finalize();
  SecretArray<32> out(r);
  common::secure_wipe(r.data(), r.size());
  return out;
}

}  // namespace tolvenmark::crypto
