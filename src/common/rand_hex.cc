// Random hex from getrandom(2).
#include "common/rand_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes.h"
#include "common/hex.h"

namespace tolvenmark::common {

std::string rand_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t r = getrandom(bytes.data() + filled, n - filled, 0);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      std::abort();  // no secure randomness: nothing safe to hand out
    }
    filled += static_cast<std::size_t>(r);
  }
  std::string out = hex_encode(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return out;
}

}  // namespace tolvenmark::common
