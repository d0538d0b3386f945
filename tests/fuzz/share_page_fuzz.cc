// Pages of the key-generation contract's share list: any bytes read as a page or
// fail with a JSON error; a page read twice reads the same.
#include <cstdlib>

#include "mixnet/bandwidth/dkg.h"

using namespace tolvenmark::mixnet::bandwidth::dkg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvenmark::common::ByteSpan bytes(data, size);
  auto page = read_page(bytes);
  if (!page) {
    if (page.error().message().empty())
      std::abort();
    return 0;
  }
  auto again = read_page(bytes);
  if (!again || again->shares != page->shares || again->start_next_after != page->start_next_after)
    std::abort();
  return 0;
}
