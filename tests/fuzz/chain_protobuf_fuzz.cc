// Smart-query protobuf messages: whatever decodes re-encodes to bytes that decode
// to the same message, and a failure is always a decoding error with its text.
#include <cstdlib>

#include "mixnet/bandwidth/chain_wire.h"

using namespace tolvenmark::mixnet::bandwidth::orud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvenmark::common::ByteSpan bytes(data, size);
  auto response = QuerySmartContractStateResponse::decode(bytes);
  if (response) {
    auto again = QuerySmartContractStateResponse::decode(response->encode());
    if (!again || again->data != response->data)
      std::abort();
  } else if (response.error().message().empty()) {
    std::abort();
  }
  auto request = QuerySmartContractStateRequest::decode(bytes);
  if (request) {
    auto again = QuerySmartContractStateRequest::decode(request->encode());
    if (!again || again->address != request->address || again->query_data != request->query_data)
      std::abort();
  }
  return 0;
}
