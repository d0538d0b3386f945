// Every X25519 operation of the process so far.
#pragma once

#include <cstdint>

namespace tolvenmark::bench {

std::uint64_t x25519_operations();

}  // namespace tolvenmark::bench
