// Acknowledgements as the ack listener reads them: the 21-byte encrypted
// identifier under the client's ack key, then the fragment identifier. What
// is read back is sealed again and must read back the same.
#include "fuzz_input.h"
#include "mixnet/packets/ack.h"
#include "mixnet/packets/fragment.h"

using namespace tolvenmark;
using namespace tolvenmark::mixnet::packets;

namespace {

const AckKey& ack_key() {
  static const AckKey key = [] {
    crypto::SecretArray<16> bytes;
    std::fill(bytes.data(), bytes.data() + 16, 0x5a);
    return AckKey(std::move(bytes));
  }();
  return key;
}

void check_identifier(const crypto::Array<kFragmentIdentifierLength>& bytes) {
  auto id = FragmentIdentifier::try_from_bytes(bytes);
  if (!id)
    return;
  if (id->to_bytes() != bytes)
    tolvenmark::fuzz::fail();
  std::array<std::uint8_t, 32> seed{};
  crypto::ChaCha20Rng rng(seed);
  auto sealed = prepare_identifier(rng, ack_key(), id->to_bytes());
  auto again = recover_identifier(ack_key(), sealed);
  if (!again || *again != bytes)
    tolvenmark::fuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::ByteSpan bytes(data, size);
  if (auto identifier = recover_identifier(ack_key(), bytes))
    check_identifier(*identifier);
  else if (size == kAckIdentifierLength)
    tolvenmark::fuzz::fail();  // every 21 bytes decrypt to some identifier
  if (size == kFragmentIdentifierLength) {
    crypto::Array<kFragmentIdentifierLength> plain{};
    std::copy(data, data + size, plain.begin());
    check_identifier(plain);
  }
  return 0;
}
