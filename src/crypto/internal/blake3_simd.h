// BLAKE3 with AVX2 (eight whole chunks at once) and AVX-512 (blocks, chunk
// pairs and up to sixteen chunks), where the CPU has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvenmark::crypto::internal {

// True when blake3_hash8_chunks may be called.
bool blake3_has_avx2();

// Chaining values of the 8 consecutive 1024-byte chunks at `input`, whose
// counters start at `counter`. None of them may be the root.
void blake3_hash8_chunks(const std::uint8_t* input,
                         const std::uint32_t key[8],
                         std::uint64_t counter,
                         std::uint32_t flags,
                         std::uint32_t out[8][8]);

// In blake3_avx512.cc; the rest only when this is true.
bool blake3_has_avx512();
void blake3_compress_avx512(const std::uint32_t cv[8],
                            const void* block,
                            std::uint64_t counter,
                            std::uint32_t block_len,
                            std::uint32_t flags,
                            std::uint32_t out[16]);
void blake3_compress_blocks_avx512(std::uint32_t cv[8],
                                   const std::uint8_t* blocks,
                                   std::size_t n,
                                   std::uint64_t counter,
                                   std::uint32_t flags,
                                   std::uint32_t first_flags);
void blake3_hash_chunks_avx512(const std::uint8_t* input,
                               std::size_t n,
                               const std::uint32_t key[8],
                               std::uint64_t counter,
                               std::uint32_t flags,
                               std::uint32_t out[][8]);
void blake3_hash_parents_avx512(const std::uint32_t children[][8],
                                std::size_t n,
                                const std::uint32_t key[8],
                                std::uint32_t flags,
                                std::uint32_t out[][8]);
void blake3_hash_chunk_pair_avx512(const std::uint8_t* input,
                                   std::size_t blocks,
                                   const std::uint32_t key[8],
                                   std::uint64_t counter,
                                   std::uint32_t flags,
                                   std::uint32_t out[2][8]);

}  // namespace tolvenmark::crypto::internal
