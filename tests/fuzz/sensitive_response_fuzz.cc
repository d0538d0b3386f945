// Encrypted inner responses: the plain reader on the input, and the input
// sealed under a fixed key through decrypt, must agree.
#include <cstdlib>
#include <string_view>

#include "mixnet/gateway_requests/text.h"

using namespace tolvenmark::mixnet::gateway_requests;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SharedSymmetricKey key =
      *SharedSymmetricKey::try_from_bytes(tolvenmark::common::Bytes(32, 0x17));
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = SensitiveServerResponse::try_from(text);
  Nonce nonce{};
  auto sealed = key.encrypt(tolvenmark::common::ByteSpan(data, size), nonce);
  if (!sealed)
    std::abort();
  auto opened = SensitiveServerResponse::decrypt(*sealed, nonce, key);
  if (plain.has_value() != opened.has_value())
    std::abort();
  if (plain && plain->kind != opened->kind)
    std::abort();
  if (!opened && opened.error().kind != GatewayRequestsError::Kind::MalformedRequest)
    std::abort();
  // The raw input as ciphertext under the same key.
  (void)SensitiveServerResponse::decrypt(tolvenmark::common::ByteSpan(data, size), nonce, key);
  return 0;
}
