// AVX2 path of BLAKE3: one lane per chunk, the same compression as the
// portable code, chosen at run time.
#include "crypto/internal/blake3_simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdlib>

namespace tolvenmark::crypto::internal {

#if defined(__x86_64__)
namespace {

// Only four words are kept because the rounds take them as state words 8 to 11. The chaining value
// does not start from this table but from the key passed to hash8.
constexpr std::uint32_t kIv[4] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A};
// Row r gives the message word order of round r, and g takes the entries in pairs. Each row is the
// one before it reordered by row 1: row 2 starts with 3 because row 1 holds 3 at index 2.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Enables AVX2 for single functions, so the rest of the file stays runnable on older CPUs. Each
// helper that uses the intrinsics needs it too, or they fail to inline.
#define TM_AVX2 __attribute__((target("avx2")))

// AVX2 has no 32-bit rotate, but a rotation by whole bytes is one shuffle. The list runs from the
// highest byte down, so 0x11223344 becomes 0x33441122.
TM_AVX2 inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                         11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// The same trick one byte to the right: 0x11223344 becomes 0x44112233.
TM_AVX2 inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8,
                         11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
// 12 is not a multiple of 8, so a byte shuffle cannot do it. The two shift counts must add up to
// 32.
TM_AVX2 inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
TM_AVX2 inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

TM_AVX2 inline void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), x);
  v[d] = rot16(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = rot12(_mm256_xor_si256(v[b], v[c]));
  v[a] = _mm256_add_epi32(_mm256_add_epi32(v[a], v[b]), y);
  v[d] = rot8(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi32(v[c], v[d]);
  v[b] = rot7(_mm256_xor_si256(v[b], v[c]));
}

// The 8x8 transpose of 32-bit words held in eight registers.
TM_AVX2 void transpose8(__m256i* r) {
  // Unpacking works inside each 128-bit half, so t0 pairs words 0, 1 of r[0] and r[1] in its low
  // half and words 4, 5 in its high half.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves and 0x31 the high ones, which gives r[0] word 0 of all eight inputs
  // and r[4] word 4.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Reads 8 * 1024 contiguous bytes, so all eight chunks must be complete. Chunk c uses counter + c,
// and its chaining value lands in out[c].
TM_AVX2 void hash8(const std::uint8_t* input,
                   const std::uint32_t key[8],
                   std::uint64_t counter,
                   std::uint32_t flags,
                   std::uint32_t out[8][8]) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    // The sum is made in 64 bits before it is split, so a carry reaches the high word: from
    // 0xFFFFFFFE, lane 2 gets low 0 and high 1.
    lo[i] = static_cast<std::uint32_t>(counter + i);
    hi[i] = static_cast<std::uint32_t>((counter + i) >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  for (int block = 0; block < 16; ++block) {
    // m[j] holds word j of this block in each of the eight chunks.
    __m256i m[16];
    for (int half = 0; half < 2; ++half) {
      __m256i* r = m + 8 * half;
      for (int c = 0; c < 8; ++c)
        r[c] = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(input + 1024 * c + 64 * block + 32 * half));
      transpose8(r);
    }
    // One flag word serves all lanes because they are always at the same block position.
    std::uint32_t block_flags = flags;
    if (block == 0)
      block_flags |= 1;  // CHUNK_START
    if (block == 15)
      block_flags |= 2;  // CHUNK_END
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(64),
                     _mm256_set1_epi32(static_cast<int>(block_flags))};
    for (const auto& s : kSchedule) {
      // The first four calls mix columns, the next four diagonals. Calls within a group touch
      // separate words, but the groups must keep this order.
      g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
      h[i] = _mm256_xor_si256(v[i], v[i + 8]);
  }
  // Before this, h[i] holds word i of every chunk. Afterwards h[c] holds the whole chaining value
  // of chunk c.
  transpose8(h);
  for (int c = 0; c < 8; ++c)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[c]), h[c]);
}

}  // namespace

// The CPU is asked once and the answer kept. Check it before calling blake3_hash8_chunks, since
// the AVX2 instructions fault on a CPU without them.
bool blake3_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

void blake3_hash8_chunks(const std::uint8_t* input,
                         const std::uint32_t key[8],
                         std::uint64_t counter,
                         std::uint32_t flags,
                         std::uint32_t out[8][8]) {
  hash8(input, key, counter, flags, out);
}

#else

bool blake3_has_avx2() {
  return false;
}

// Keeps the symbol available on other platforms. blake3_has_avx2() is false there, so a caller
// that checks it does not get here.
void blake3_hash8_chunks(const std::uint8_t*,
                         const std::uint32_t*,
                         std::uint64_t,
                         std::uint32_t,
                         std::uint32_t (*)[8]) {
  std::abort();
}

#endif

}  // namespace tolvenmark::crypto::internal
