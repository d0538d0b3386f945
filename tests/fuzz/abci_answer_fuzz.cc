// JSON-RPC answers of a chain node: any text either reads as a query result or
// fails with a response error; nothing else comes out.
#include <cstdlib>
#include <string_view>

#include "mixnet/bandwidth/chain_wire.h"

using namespace tolvenmark::mixnet::bandwidth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = orud::read_abci_query_answer(body, 1);
  if (!result && (result.error().kind != ChainRpcError::Kind::kResponse ||
                  result.error().message().empty()))
    std::abort();
  return 0;
}
