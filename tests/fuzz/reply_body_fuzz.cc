// Reply and repliable message bodies, and the padded form around them.
#include <cstdlib>

#include "mixnet/packets/message.h"
#include "mixnet/packets/reply.h"

using namespace tolvenmark::mixnet::packets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvenmark::common::ByteSpan input(data, size);
  if (auto reply = ReplyMessage::try_from_bytes(input)) {
    // Reply bodies have one byte form each.
    auto written = reply->into_bytes();
    if (written.size() != size || !std::equal(written.begin(), written.end(), data) ||
        reply->serialized_size() != size)
      std::abort();
    (void)reply->to_string();
  }
  if (auto repliable = RepliableMessage::try_from_bytes(input)) {
    (void)repliable->into_bytes();
    (void)repliable->to_string();
  }
  (void)PaddedMessage(tolvenmark::common::Bytes(data, data + size)).remove_padding();
  return 0;
}
