// Received binary frames under a fixed shared key: every input yields a
// response or an error, and only a sealed kind-1 frame can yield a response.
#include <cstdlib>

#include "mixnet/gateway_requests/binary.h"

using namespace tolvenmark::mixnet::gateway_requests;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SharedSymmetricKey key =
      *SharedSymmetricKey::try_from_bytes(tolvenmark::common::Bytes(32, 0x42));
  tolvenmark::common::ByteSpan input(data, size);
  auto response = BinaryResponse::try_from_encrypted_tagged_bytes(input, key);
  if (response) {
    if (size < 14 + 16 || data[0] != 1 || data[1] != 1 || response->payload().size() != size - 30)
      std::abort();
  } else if (response.error().message().empty()) {
    std::abort();
  }
  // A sealed copy of the input always opens again to the same bytes.
  auto sealed = BinaryData::make_encrypted_blob(1, input, key);
  if (!sealed)
    std::abort();
  auto back = BinaryResponse::try_from_encrypted_tagged_bytes(*sealed, key);
  if (!back || back->payload() != tolvenmark::common::Bytes(input.begin(), input.end()))
    std::abort();
  return 0;
}
