// Eight whole BLAKE3 chunks at once with AVX2, where the CPU has it.
#pragma once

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

}  // namespace tolvenmark::crypto::internal
