// Both SURB list encodings: counts in forged heads must never reserve or
// read more than the bytes present.
#include <cstdlib>

#include "mixnet/packets/reply.h"

using namespace tolvenmark::mixnet::packets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvenmark::common::ByteSpan input(data, size);
  for (auto recover : {&recover_reply_surbs_v1, &recover_reply_surbs_v2}) {
    auto list = recover(input);
    if (!list)
      continue;
    if (list->consumed > size)
      std::abort();
    for (const auto& surb : list->surbs)
      (void)surb.reply_surb.to_bytes();
  }
  if (size > 16)
    (void)ReplySurb::from_bytes(input);
  return 0;
}
