// The entry-gateway directory: the node directory's described nodes, then the
// status service's list merged in for monikers and countries, sorted, and
// written out as the page's JSON (which must not throw).
#include "fuzz_input.h"
#include "transport/transport.h"

using namespace tolvenmark;
using transport::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view nodes_body = in.text_piece();
  std::string_view list_body = in.text_rest();
  Json answer = Json::parse(nodes_body, nullptr, false);
  if (answer.is_discarded())
    return 0;
  auto directory = transport::parse_described_nodes(answer);
  for (const auto& [id, info] : directory)
    if (id.empty() || id != info.id)
      fuzz::fail();
  Json list = Json::parse(list_body, nullptr, false);
  if (!list.is_discarded()) {
    const std::size_t matches = transport::merge_entry_gateways(directory, list);
    if (matches > (list.is_array() ? list.size() : 0))
      fuzz::fail();
  }
  Json page = Json::array();
  for (const auto& g : transport::sorted_entry_gateways(directory)) {
    if (!g.entry)
      fuzz::fail();
    page.push_back(transport::gateway_json(g));
  }
  (void)page.dump();
  return 0;
}
