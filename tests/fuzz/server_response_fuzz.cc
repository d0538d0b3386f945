// Gateway response texts: what the reader accepts writes back to a text that
// reads as the same response.
#include <cstdlib>
#include <string_view>

#include "mixnet/gateway_requests/text.h"

using namespace tolvenmark::mixnet::gateway_requests;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = ServerResponse::try_from(text);
  if (!response)
    return 0;
  auto again = ServerResponse::try_from(response->to_json_text());
  if (!again || !(*again == *response) || response->name().empty())
    std::abort();
  return 0;
}
