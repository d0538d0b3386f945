// Signer addresses: a chain account address (bech32) and a signer's share
// record turned into a credential API client (announce URL, key, owner).
// An address that parses writes back to the text it was read from.
#include "fuzz_input.h"
#include "mixnet/bandwidth/dkg.h"
#include "mixnet/bandwidth/global_data_fetcher.h"
#include "mixnet/bandwidth/orud.h"

using namespace tolvenmark;
using namespace tolvenmark::mixnet::bandwidth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte();
  std::string_view text = in.text_rest();
  if (pick % 2 == 0) {
    auto address = orud::AccountAddress::parse(text);
    if (!address)
      return 0;
    if (!text.starts_with(address->prefix()))
      fuzz::fail();
    auto again = orud::AccountAddress::parse(address->to_string());
    if (!again || !(*again == *address))
      fuzz::fail();
    return 0;
  }
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return 0;
  auto share = dkg::ContractVKShare::from_json(doc->root());
  if (!share)
    return 0;
  auto client = EcashApiClient::try_from(*share);
  if (client)
    (void)client->to_string();
  return 0;
}
