// The allocator's side of large work: what a long conversation's many small
// nodes freed stays with the process until it is handed back.
#pragma once

namespace tolvenmark::common {

// Returns the heap's free pages, in every arena, to the system.
void give_back_free_memory();

// Fixes the allocator's thresholds, once at start, before threads. Left to
// itself glibc raises them after each large block is freed (up to 32 MB
// mapped, 64 MB kept at the top of a thread's arena), and a trim cannot
// shrink the top of a thread's arena: a long conversation saved on a pool
// thread would stay resident for the rest of the run.
void keep_heap_thresholds_fixed();

}  // namespace tolvenmark::common
