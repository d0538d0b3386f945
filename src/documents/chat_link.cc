// Request ids and the small JSON helpers the uploads and downloads share.
#include "documents/chat_link.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tolvenmark::documents {

std::string new_request_id() {
  constexpr std::size_t kBytes = 16;
  std::uint8_t bytes[kBytes];
  std::size_t filled = 0;
  while (filled < kBytes) {
    ssize_t r = getrandom(bytes + filled, kBytes - filled, 0);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      std::abort();  // no OS randomness: nothing safe to hand out
    }
    filled += static_cast<std::size_t>(r);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kBytes);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

bool is_unsigned_integer(const Json& value) {
  if (value.is_number_unsigned())
    return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

}  // namespace tolvenmark::documents
