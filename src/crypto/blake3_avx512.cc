// AVX-512 paths of BLAKE3, chosen at run time: one block with the state held
// as four rows, two chunks as pairs of rows, and up to sixteen whole chunks
// with one lane per chunk. The rotations are single instructions here, and
// the 32 vector registers hold the state and the message of a wide
// compression without spilling.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/internal/blake3_simd.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start some intrinsics from a self-initialised
// "undefined" register, which -Wuninitialized reports once inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace tolvenmark::crypto::internal {

#if defined(__x86_64__)
namespace {

// Both features are named because the code mixes register widths: avx512f covers the 512-bit
// operations, and avx512vl the rotations on 128-bit and 256-bit registers. blake3_has_avx512()
// must test the same two, so change them together.
#define TM_AVX512 __attribute__((target("avx512f,avx512vl")))

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// These are single bits that are ORed into the caller's mode flags, so a chunk of one block could
// carry start and end at once.
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;

constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// For the row form: each round's message words in the order the four
// vectors take them (first and second word of the column step, then of the
// diagonal step), so one permutation per round gathers them all.
struct RowOrder {
  // The 64-byte alignment is required: rounds_rows reads each row with an aligned load, which
  // faults on any other address.
  alignas(64) std::uint32_t idx[7][16];
};
constexpr RowOrder make_row_order() {
  RowOrder o{};
  for (int r = 0; r < 7; ++r)
    for (int i = 0; i < 4; ++i) {
      // Round 1 has the schedule 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8. It becomes
      // 2, 3, 7, 4 and 6, 10, 0, 13 for the column step, then 1, 12, 9, 15 and 11, 5, 14, 8 for
      // the diagonal step.
      o.idx[r][i] = kSchedule[r][2 * i];
      o.idx[r][4 + i] = kSchedule[r][2 * i + 1];
      o.idx[r][8 + i] = kSchedule[r][8 + 2 * i];
      o.idx[r][12 + i] = kSchedule[r][8 + 2 * i + 1];
    }
  return o;
}
// Built at compile time, which also lets make_pair_order() read it in its own constant evaluation.
constexpr RowOrder kRowOrder = make_row_order();

// Runs four G functions at once, one per 32-bit lane. With rows in place these are the four
// columns; after the shuffles in rounds_rows the same code mixes the diagonals.
TM_AVX512 inline void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
  // The message word joins a first: b is the last of the four to be ready.
  a = _mm_add_epi32(_mm_add_epi32(a, x), b);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(_mm_add_epi32(a, y), b);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 7);
}

// The seven rounds on rows a..d (a = words 0-3, ..., d = words 12-15).
TM_AVX512 inline void rounds_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m512i m) {
  for (int r = 0; r < 7; ++r) {
    // The indices refer to the block in its original order. For that reason m is never changed,
    // and each round permutes it afresh instead of permuting the previous round's result.
    const __m512i w = _mm512_permutexvar_epi32(
        _mm512_load_si512(reinterpret_cast<const void*>(kRowOrder.idx[r])), m);
    g_rows(a, b, c, d, _mm512_castsi512_si128(w), _mm512_extracti32x4_epi32(w, 1));
    // Diagonals into columns: lane i of b, c, d moves to i+1, i+2, i+3.
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
    // Lane 0 now lines up words 0, 5, 10 and 15, the first diagonal. Row a stays where it is, so
    // only three rows have to move.
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
    g_rows(a, b, c, d, _mm512_extracti32x4_epi32(w, 2), _mm512_extracti32x4_epi32(w, 3));
    // Undoes the three shuffles, so that the next round finds columns again and the words are back
    // in their own places when the caller combines the rows.
    b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
  }
}

// _mm_set_epi32 takes the highest lane first. Lanes 0 to 3 therefore hold the low counter word,
// the high counter word, the block length and the flags, which are state words 12 to 15.
TM_AVX512 inline __m128i row_d(std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  return _mm_set_epi32(static_cast<int>(flags), static_cast<int>(block_len),
                       static_cast<int>(counter >> 32), static_cast<int>(counter));
}

// One compression with all sixteen output words. The full 64 bytes at `block` are read whatever
// block_len says, so a short block must already be padded in its buffer. Inputs are loaded before
// the first store, so `out` may overlap them.
TM_AVX512 void compress_rows(const std::uint32_t cv[8],
                             const void* block,
                             std::uint64_t counter,
                             std::uint32_t block_len,
                             std::uint32_t flags,
                             std::uint32_t out[16]) {
  const __m128i cv0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i a = cv0, b = cv1;
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  __m128i d = row_d(counter, block_len, flags);
  rounds_rows(a, b, c, d, _mm512_loadu_si512(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_xor_si128(b, d));
  // Words 0 to 7 are the new chaining value. Words 8 to 15 mix the input chaining value back in,
  // which is why cv0 and cv1 were kept; only extended output needs this half.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_xor_si128(c, cv0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_xor_si128(d, cv1));
}

// Chains n full blocks of a single chunk, updating cv in place. The counter stays the same
// throughout because it numbers chunks, not blocks. With n of 0, cv is written back unchanged.
TM_AVX512 void compress_blocks_rows(std::uint32_t cv[8],
                                    const std::uint8_t* blocks,
                                    std::size_t n,
                                    std::uint64_t counter,
                                    std::uint32_t flags,
                                    std::uint32_t first_flags) {
  __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  const __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  for (std::size_t i = 0; i < n; ++i) {
    __m128i a = h0, b = h1, c = iv;
    // first_flags goes on block 0 of this call only, so a caller resuming in the middle of a chunk
    // has to pass 0 there. Nothing is added on the last block: a flag in `flags` applies to all n
    // of them.
    __m128i d = row_d(counter, 64, i == 0 ? flags | first_flags : flags);
    rounds_rows(a, b, c, d, _mm512_loadu_si512(blocks + 64 * i));
    // Just the chaining half of the output is formed, since the next block needs nothing else.
    // Keeping it in registers avoids a store and reload per block.
    h0 = _mm_xor_si128(a, c);
    h1 = _mm_xor_si128(b, d);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), h0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), h1);
}

// Two chunks side by side in the row form: the low 128 bits of each 256-bit
// row are the first chunk's, the high 128 bits the second's. The row form is
// bound by the latency of its chain of steps, so the second block rides along
// almost free, where the wide form would spend eight lanes on two chunks.
struct PairOrder {
  // Indexed by round, then by step (0 for columns, 1 for diagonals). Each row is one index vector
  // for a two-source permutation and is loaded aligned.
  alignas(64) std::uint32_t idx[7][2][16];
};
constexpr PairOrder make_pair_order() {
  // Quarter q of the row order, taken from the first block (indices 0-15)
  // and from the second (16-31), as [first q | second q | first q+1 | second q+1].
  PairOrder o{};
  for (int r = 0; r < 7; ++r)
    for (int half = 0; half < 2; ++half)
      for (int i = 0; i < 4; ++i) {
        // q is 0 for the column step and 2 for the diagonal step. Round 0, half 0 gives 0, 2, 4,
        // 6, 16, 18, 20, 22, 1, 3, 5, 7, 17, 19, 21, 23: the first words of both chunks, then the
        // second words of both.
        const int q = 2 * half;
        o.idx[r][half][i] = kRowOrder.idx[r][4 * q + i];
        // In the two-source permutation, bit 4 of an index selects the second source, so adding 16
        // names the same word in the other chunk's block.
        o.idx[r][half][4 + i] = kRowOrder.idx[r][4 * q + i] + 16;
        o.idx[r][half][8 + i] = kRowOrder.idx[r][4 * (q + 1) + i];
        o.idx[r][half][12 + i] = kRowOrder.idx[r][4 * (q + 1) + i] + 16;
      }
  return o;
}
constexpr PairOrder kPairOrder = make_pair_order();

// The steps of g_rows on 256-bit rows: eight G functions, four for each chunk. No operation here
// crosses the 128-bit boundary, so the chunks stay independent.
TM_AVX512 inline void g_rows2(__m256i& a,
                              __m256i& b,
                              __m256i& c,
                              __m256i& d,
                              __m256i x,
                              __m256i y) {
  a = _mm256_add_epi32(_mm256_add_epi32(a, x), b);
  d = _mm256_ror_epi32(_mm256_xor_si256(d, a), 16);
  c = _mm256_add_epi32(c, d);
  b = _mm256_ror_epi32(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(_mm256_add_epi32(a, y), b);
  d = _mm256_ror_epi32(_mm256_xor_si256(d, a), 8);
  c = _mm256_add_epi32(c, d);
  b = _mm256_ror_epi32(_mm256_xor_si256(b, c), 7);
}

TM_AVX512 inline void rounds_rows2(__m256i& a,
                                   __m256i& b,
                                   __m256i& c,
                                   __m256i& d,
                                   __m512i m0,
                                   __m512i m1) {
  for (int r = 0; r < 7; ++r) {
    const __m512i w0 = _mm512_permutex2var_epi32(
        m0, _mm512_load_si512(reinterpret_cast<const void*>(kPairOrder.idx[r][0])), m1);
    const __m512i w1 = _mm512_permutex2var_epi32(
        m0, _mm512_load_si512(reinterpret_cast<const void*>(kPairOrder.idx[r][1])), m1);
    // The low 256 bits of w0 are the x words of both chunks and the high 256 bits their y words,
    // matching the layout of the rows.
    g_rows2(a, b, c, d, _mm512_castsi512_si256(w0), _mm512_extracti64x4_epi64(w0, 1));
    // The 256-bit shuffle applies the same pattern inside each 128-bit half, so it diagonalizes
    // both chunks without mixing them.
    b = _mm256_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
    g_rows2(a, b, c, d, _mm512_castsi512_si256(w1), _mm512_extracti64x4_epi64(w1, 1));
    b = _mm256_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
  }
}

// The first `blocks` blocks (1..16) of the two chunks at `input`, counters
// counter and counter + 1, chained from the key; the 16th block closes them.
TM_AVX512 void hash_two_chunks_rows(const std::uint8_t* input,
                                    std::size_t blocks,
                                    const std::uint32_t key[8],
                                    std::uint64_t counter,
                                    std::uint32_t flags,
                                    std::uint32_t out[][8]) {
  // Each chunk starts from the same key, so it is copied into both halves. From the first block
  // on, the halves differ through their counters and data.
  __m256i h0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
  __m256i h1 =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 4)));
  const __m256i iv =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv)));
  for (std::size_t block = 0; block < blocks; ++block) {
    std::uint32_t block_flags = flags;
    if (block == 0)
      block_flags |= kChunkStart;
    // The test is against 15, not against the last block of this call. With `blocks` at 10 no end
    // flag is set, and out receives chaining values from which both chunks can be continued at
    // block 10.
    if (block == 15)
      block_flags |= kChunkEnd;
    __m256i a = h0, b = h1, c = iv;
    // _mm256_set_m128i takes the high half first, hence the second chunk's row comes before the
    // first's.
    __m256i d =
        _mm256_set_m128i(row_d(counter + 1, 64, block_flags), row_d(counter, 64, block_flags));
    // The second chunk starts 1024 bytes in even when fewer than 16 blocks are hashed, so the
    // input must be readable up to 1024 + 64 * blocks bytes.
    rounds_rows2(a, b, c, d, _mm512_loadu_si512(input + 64 * block),
                 _mm512_loadu_si512(input + 1024 + 64 * block));
    h0 = _mm256_xor_si256(a, c);
    h1 = _mm256_xor_si256(b, d);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0]), _mm256_castsi256_si128(h0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0] + 4), _mm256_castsi256_si128(h1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1]), _mm256_extracti128_si256(h0, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1] + 4), _mm256_extracti128_si256(h1, 1));
}

// The wide form: register j holds word j of every lane's state.
struct Wide8 {
  using V = __m256i;
  // The number of 32-bit words in a register, and so the number of inputs hashed together.
  // hash_wide sizes its counter and output arrays by it.
  static constexpr int kLanes = 8;
  TM_AVX512 static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
  // The trailing underscore is needed because `xor` is an operator token in C++.
  TM_AVX512 static __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  // The count is a template parameter because the rotate instruction takes it as an immediate,
  // which must be known at compile time.
  template <int N>
  TM_AVX512 static __m256i ror(__m256i a) {
    return _mm256_ror_epi32(a, N);
  }
  TM_AVX512 static __m256i set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  TM_AVX512 static __m256i load(const void* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  TM_AVX512 static void store(void* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
};

struct Wide16 {
  using V = __m512i;
  static constexpr int kLanes = 16;
  TM_AVX512 static __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
  TM_AVX512 static __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
  template <int N>
  TM_AVX512 static __m512i ror(__m512i a) {
    return _mm512_ror_epi32(a, N);
  }
  TM_AVX512 static __m512i set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  TM_AVX512 static __m512i load(const void* p) { return _mm512_loadu_si512(p); }
  TM_AVX512 static void store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }
};

// The G function on whole registers: a, b, c and d are state word indices, and each lane belongs
// to a different input. `W::template` is required because ror is a member template of a dependent
// type.
template <typename W, typename V = typename W::V>
TM_AVX512 inline void g_wide(V* v, int a, int b, int c, int d, V x, V y) {
  v[a] = W::add(W::add(v[a], v[b]), x);
  v[d] = W::template ror<16>(W::xor_(v[d], v[a]));
  v[c] = W::add(v[c], v[d]);
  v[b] = W::template ror<12>(W::xor_(v[b], v[c]));
  v[a] = W::add(W::add(v[a], v[b]), y);
  v[d] = W::template ror<8>(W::xor_(v[d], v[a]));
  v[c] = W::add(v[c], v[d]);
  v[b] = W::template ror<7>(W::xor_(v[b], v[c]));
}

// Words 0..15 of one 64-byte block from each of 8 lanes, transposed so that
// m[j] holds word j of every lane.
TM_AVX512 inline void load_transposed(const std::uint8_t* const* in, std::size_t offset, __m256i* m) {
  for (int half = 0; half < 2; ++half) {
    // An 8x8 transpose covers only eight words, so the block is handled as two 32-byte halves that
    // fill m[0..7] and m[8..15].
    __m256i* r = m + 8 * half;
    for (int c = 0; c < 8; ++c)
      r[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + offset + 32 * half));
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // After this step u0 holds word 0 of lanes 0 to 3 in its low half and word 4 in its high half;
    // u4 holds the same for lanes 4 to 7. The permutes below join matching halves.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }
}

// Chosen over the 8-lane version by the type of m. A whole block fits one register, so a single
// 16x16 transpose does the work. It can run in place because t and u hold the intermediate rows.
TM_AVX512 inline void load_transposed(const std::uint8_t* const* in, std::size_t offset, __m512i* m) {
  __m512i t[16], u[16];
  for (int c = 0; c < 16; ++c)
    m[c] = _mm512_loadu_si512(in[c] + offset);
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(m[2 * k], m[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(m[2 * k], m[2 * k + 1]);
  }
  // u[4k + i], 128-bit lane L: word 4L + i of lanes 4k..4k+3.
  for (int k = 0; k < 4; ++k) {
    u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  // A 4x4 transpose of 128-bit lanes for each i.
  for (int i = 0; i < 4; ++i) {
    // v0 and v1 split lanes 0 to 7 into 128-bit parts 0, 1 and 2, 3; v2 and v3 do the same for
    // lanes 8 to 15. The second shuffle then picks one part from each. For i = 1 this yields words
    // 1, 5, 9 and 13 of all sixteen lanes.
    const __m512i v0 = _mm512_shuffle_i32x4(u[i], u[4 + i], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i v1 = _mm512_shuffle_i32x4(u[i], u[4 + i], _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + i], u[12 + i], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + i], u[12 + i], _MM_SHUFFLE(3, 2, 3, 2));
    m[i] = _mm512_shuffle_i32x4(v0, v2, _MM_SHUFFLE(2, 0, 2, 0));
    m[4 + i] = _mm512_shuffle_i32x4(v0, v2, _MM_SHUFFLE(3, 1, 3, 1));
    m[8 + i] = _mm512_shuffle_i32x4(v1, v3, _MM_SHUFFLE(2, 0, 2, 0));
    m[12 + i] = _mm512_shuffle_i32x4(v1, v3, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// `blocks` blocks from each lane's input; the counter of lane i is
// counter + i when `step`, else counter. The first block takes
// flags | first_flags, the last flags | last_flags.
template <typename W>
TM_AVX512 void hash_wide(const std::uint8_t* const* in,
                         std::size_t blocks,
                         const std::uint32_t key[8],
                         std::uint64_t counter,
                         bool step,
                         std::uint32_t flags,
                         std::uint32_t first_flags,
                         std::uint32_t last_flags,
                         std::uint32_t out[][8],
                         std::size_t n_out) {
  using V = typename W::V;
  // Every lane is computed whatever n_out is, so `in` must hold kLanes readable pointers, and
  // n_out must not exceed kLanes.
  constexpr int kLanes = W::kLanes;
  V h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = W::set1(key[i]);
  alignas(64) std::uint32_t lo[kLanes], hi[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    // Chunks need consecutive counters, while parent nodes use 0 in every lane. The 64-bit sum is
    // split afterwards, so a carry out of the low word is kept.
    const std::uint64_t c = counter + (step ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = W::load(lo);
  const V counter_hi = W::load(hi);
  for (std::size_t block = 0; block < blocks; ++block) {
    V m[16];
    load_transposed(in, 64 * block, m);
    std::uint32_t block_flags = flags;
    if (block == 0)
      block_flags |= first_flags;
    // Compared with the call's own block count, unlike in hash_two_chunks_rows. With a single
    // block both tests hold, and it takes first_flags and last_flags together.
    if (block + 1 == blocks)
      block_flags |= last_flags;
    // The length word is fixed at 64, so this form takes full blocks only. A short final block has
    // to go through the single-block path.
    V v[16] = {h[0],          h[1],          h[2],          h[3],          h[4],       h[5],
               h[6],          h[7],          W::set1(kIv[0]), W::set1(kIv[1]), W::set1(kIv[2]),
               W::set1(kIv[3]), counter_lo,  counter_hi,    W::set1(64),   W::set1(block_flags)};
    for (const auto& s : kSchedule) {
      g_wide<W>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g_wide<W>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g_wide<W>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g_wide<W>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g_wide<W>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g_wide<W>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g_wide<W>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g_wide<W>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
      h[i] = W::xor_(v[i], v[i + 8]);
  }
  // The result is turned from word-major to lane-major through memory: words[i][lane] is word i of
  // that lane's chaining value.
  alignas(64) std::uint32_t words[8][kLanes];
  for (int i = 0; i < 8; ++i)
    W::store(words[i], h[i]);
  // Only n_out rows of `out` are written, so it needs no room for the unused lanes. By now all
  // input has been read, so `out` may overlap the input.
  for (std::size_t lane = 0; lane < n_out; ++lane)
    for (int i = 0; i < 8; ++i)
      out[lane][i] = words[i][lane];
  std::memset(words, 0, sizeof words);
}

}  // namespace

bool blake3_has_avx512() {
  // Both features are required because every vector function here is built for the two together.
  // The result is computed on the first call and reused.
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return has;
}

void blake3_compress_avx512(const std::uint32_t cv[8],
                            const void* block,
                            std::uint64_t counter,
                            std::uint32_t block_len,
                            std::uint32_t flags,
                            std::uint32_t out[16]) {
  compress_rows(cv, block, counter, block_len, flags, out);
}

void blake3_compress_blocks_avx512(std::uint32_t cv[8],
                                   const std::uint8_t* blocks,
                                   std::size_t n,
                                   std::uint64_t counter,
                                   std::uint32_t flags,
                                   std::uint32_t first_flags) {
  compress_blocks_rows(cv, blocks, n, counter, flags, first_flags);
}

// n whole chunks (1..16); lanes past n repeat the first chunk and are dropped.
void blake3_hash_chunks_avx512(const std::uint8_t* input,
                               std::size_t n,
                               const std::uint32_t key[8],
                               std::uint64_t counter,
                               std::uint32_t flags,
                               std::uint32_t out[][8]) {
  // Two chunks fit the paired row form, which avoids computing six lanes that would be thrown
  // away.
  if (n == 2)
    return hash_two_chunks_rows(input, 16, key, counter, flags, out);
  // With n = 5, lanes 5 and up point at chunk 0 again, so no lane reads past the caller's input.
  // The 8-lane form uses only the first eight pointers.
  const std::uint8_t* in[16];
  for (std::size_t i = 0; i < 16; ++i)
    in[i] = input + 1024 * (i < n ? i : 0);
  if (n > 8)
    hash_wide<Wide16>(in, 16, key, counter, true, flags, kChunkStart, kChunkEnd, out, n);
  else
    hash_wide<Wide8>(in, 16, key, counter, true, flags, kChunkStart, kChunkEnd, out, n);
}

// Takes a pair of chunks whose data is not complete yet. Below 16 blocks the results are
// unfinished chaining values, and the caller continues each chunk with its own counter, counter
// for the first and counter + 1 for the second.
void blake3_hash_chunk_pair_avx512(const std::uint8_t* input,
                                   std::size_t blocks,
                                   const std::uint32_t key[8],
                                   std::uint64_t counter,
                                   std::uint32_t flags,
                                   std::uint32_t out[2][8]) {
  hash_two_chunks_rows(input, blocks, key, counter, flags, out);
}

// n parents (1..16), parent i over children 2i and 2i+1.
void blake3_hash_parents_avx512(const std::uint32_t children[][8],
                                std::size_t n,
                                const std::uint32_t key[8],
                                std::uint32_t flags,
                                std::uint32_t out[][8]) {
  // Two neighbouring 32-byte chaining values already form one 64-byte block, so no copying is
  // needed: parent 3 reads children[6] and children[7]. Viewing the words as bytes works because
  // x86 is little-endian, like the message format.
  const std::uint8_t* in[16];
  for (std::size_t i = 0; i < 16; ++i)
    in[i] = reinterpret_cast<const std::uint8_t*>(children[2 * (i < n ? i : 0)]);
  // A parent is a single block with counter 0 and no start or end flag, so kParent goes into the
  // common flags. The children are loaded before `out` is written, so parents may overwrite the
  // array they are built from.
  if (n > 8)
    hash_wide<Wide16>(in, 1, key, 0, false, flags | kParent, 0, 0, out, n);
  else
    hash_wide<Wide8>(in, 1, key, 0, false, flags | kParent, 0, 0, out, n);
}

#else

// A constant false steers callers to another implementation on these platforms, so the stubs below
// exist only to satisfy the linker.
bool blake3_has_avx512() {
  return false;
}
void blake3_compress_avx512(const std::uint32_t*, const void*, std::uint64_t, std::uint32_t,
                            std::uint32_t, std::uint32_t*) {
  std::abort();
}
void blake3_compress_blocks_avx512(std::uint32_t*, const std::uint8_t*, std::size_t,
                                   std::uint64_t, std::uint32_t, std::uint32_t) {
  std::abort();
}
void blake3_hash_chunks_avx512(const std::uint8_t*, std::size_t, const std::uint32_t*,
                               std::uint64_t, std::uint32_t, std::uint32_t (*)[8]) {
  std::abort();
}
void blake3_hash_parents_avx512(const std::uint32_t (*)[8], std::size_t, const std::uint32_t*,
                                std::uint32_t, std::uint32_t (*)[8]) {
  std::abort();
}
// Aborting is deliberate: a plain return would leave `out` unwritten, and the caller would go on
// with a meaningless chaining value.
void blake3_hash_chunk_pair_avx512(const std::uint8_t*,
                                   std::size_t,
                                   const std::uint32_t*,
                                   std::uint64_t,
                                   std::uint32_t,
                                   std::uint32_t (*)[8]) {
  std::abort();
}

#endif

}  // namespace tolvenmark::crypto::internal
