// UTF-8 well-formedness.
#include "common/utf8.h"

namespace tolvenmark::common {

// Walks the bytes one sequence at a time: the lead byte fixes how many bytes follow and the range
// of the second. Empty input is valid.
bool is_utf8(ByteSpan s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      if (b == 0xe0)
        lo = 0xa0;
      if (b == 0xed)
        hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      if (b == 0xf0)
        lo = 0x90;
      if (b == 0xf4)
        hi = 0x8f;
    } else {
      return false;
    }
    // n leaves out the lead byte, so n = 2 needs 3 bytes left; this keeps the reads below in
    // bounds.
    if (s.size() - i <= n)
      return false;
    if (s[i + 1] < lo || s[i + 1] > hi)
      return false;
    for (std::size_t k = 2; k <= n; ++k)
      if ((s[i + k] & 0xc0) != 0x80)
        return false;
    i += n + 1;
  }
  return true;
}

}  // namespace tolvenmark::common
