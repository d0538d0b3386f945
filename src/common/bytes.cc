// Constant-time comparison and wiping.
#include "common/bytes.h"

namespace tolvenmark::common {

bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size())
    return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

void secure_wipe(void* data, std::size_t len) {
  volatile auto* p = static_cast<volatile std::uint8_t*>(data);
  while (len--)
    *p++ = 0;
  // Keeps the stores from being treated as dead.
  asm volatile("" : : "r"(data) : "memory");
}

}  // namespace tolvenmark::common
