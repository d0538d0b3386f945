// Independent pieces of CPU-bound work (packets and reply blocks of one
// message) spread over the cores: the caller works too and returns when every
// piece is done, so what the pieces borrow from it stays valid.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvenmark::crypto {

// Calls piece(i) once for every i in [0, count), on the calling thread and on
// up to one helper thread per further core. An exception from a piece is
// rethrown here after the others finished (the first one, if several threw).
void for_each_piece(std::size_t count, const std::function<void(std::size_t)>& piece);

}  // namespace tolvenmark::crypto
