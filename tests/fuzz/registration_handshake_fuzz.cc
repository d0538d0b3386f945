// Registration handshake texts: accepted ones round-trip through the writer.
#include <cstdlib>
#include <string_view>

#include "mixnet/gateway_requests/text.h"

using namespace tolvenmark::mixnet::gateway_requests;

// Input the reader rejects ends the run quietly; accepted text is written out and read a second
// time, and the process aborts if that read fails or compares unequal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = RegistrationHandshake::from_str(text);
  if (!message)
    return 0;
  auto again = RegistrationHandshake::from_str(message->to_json_text());
  if (!again || !(*again == *message))
    std::abort();
  return 0;
}
