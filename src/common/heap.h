// The allocator's side of large work: what a long conversation's many small
// nodes freed stays with the process until it is handed back.
#pragma once

namespace tolvenmark::common {

// Returns the heap's free pages, in every arena, to the system.
void give_back_free_memory();

}  // namespace tolvenmark::common
