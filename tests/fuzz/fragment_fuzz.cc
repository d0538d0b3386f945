// Fragments from arbitrary bytes, fed to reassembly and unpadding. Accepted
// fragments must write back to the very bytes they were read from; forged
// links and sizes must neither crash nor loop.
#include <cstdlib>

#include "mixnet/packets/fragment.h"
#include "mixnet/packets/receiver.h"

using namespace tolvenmark::mixnet::packets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvenmark::common::ByteSpan input(data, size);
  SphinxMessageReceiver receiver;
  // Each record: one length byte, then that many bytes of fragment.
  while (!input.empty()) {
    std::size_t len = std::min<std::size_t>(input[0], input.size() - 1);
    auto bytes = input.subspan(1, len);
    input = input.subspan(1 + len);
    auto fragment = Fragment::try_from_bytes(bytes);
    if (!fragment)
      continue;
    auto written = fragment->into_bytes();
    if (written.size() != bytes.size() ||
        !std::equal(written.begin(), written.end(), bytes.begin()))
      std::abort();
    if (fragment->serialized_size() != bytes.size() || !fragment->header().is_valid())
      std::abort();
    (void)receiver.insert_new_fragment(std::move(*fragment));
  }
  receiver.reconstructor().cleanup_stale_buffers();
  if (size >= 5)
    (void)FragmentIdentifier::try_from_bytes(tolvenmark::common::ByteSpan(data, 5));
  return 0;
}
