// DNS answers as the encrypted resolver reads them: the DNS-over-HTTPS reply
// checks, then the wire message against the question we asked (id, name and
// type). The first byte picks the transport's view and the asked type.
#include "fuzz_input.h"
#include "mixnet/directory_api/dns/internal.h"

using namespace tolvenmark;
namespace dns = tolvenmark::mixnet::directory_api::dns::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::uint16_t qtype = flags & 1 ? dns::kTypeAaaa : dns::kTypeA;
  static const std::string fqdn = *dns::absolute_name("Example.org");
  dns::Wire wire;
  if (flags & 2) {
    // Over HTTPS: the status and media type, then the body.
    const long status = (flags & 4) ? 200 : in.u16();
    std::string_view type = in.text_piece(128);
    auto reply = dns::https_reply(status, type, in.text_rest());
    if (!reply)
      return 0;
    wire = std::move(*reply);
  } else {
    (void)dns::absolute_name(in.text_piece(300));
    auto rest = in.rest();
    wire.assign(rest.begin(), rest.end());
  }
  auto answer = dns::parse_answer(wire, 0x1234, fqdn, qtype);
  if (answer && answer->rcode == dns::kRcodeNoError && answer->addrs.empty())
    (void)answer->min_ttl;
  return 0;
}
