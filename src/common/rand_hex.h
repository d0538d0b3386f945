// Fresh random identifiers: request ids and nonces for the chat server.
#pragma once

#include <cstddef>
#include <string>

namespace tolvenmark::common {

// n bytes of OS randomness as 2·n lower-case hex digits; ids and nonces use
// n = 16. Aborts when the OS has no randomness to give.
std::string rand_hex(std::size_t n);

}  // namespace tolvenmark::common
