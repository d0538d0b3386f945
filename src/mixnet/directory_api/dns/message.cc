// DNS wire format through ldns: the queries we send and the checks on replies.
#include <fmt/core.h>

#include <cctype>
#include <cstdlib>

#include "mixnet/directory_api/dns/internal.h"

// Last: ldns defines bool words as macros.
#include <ldns/ldns.h>

namespace tolvenmark::mixnet::directory_api::dns::internal {
namespace {

// Turns host names into DNS queries and replies into addresses, with ldns doing the encoding and
// decoding. A host is first made absolute and checked, the query is built from that name, and the
// reply is then matched against the same id, name and type before its records are read. Objects
// that ldns allocates are held in owning pointers, so the early error returns release them.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// The deep variant also frees the data buffer; the plain ldns free would release just the struct.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

DnsError proto(std::string detail) {
  return DnsError::of(DnsError::Kind::kProto, std::move(detail));
}

}  // namespace

// "example.org" becomes "example.org.", and a name that already ends in a dot is kept as it is.
std::optional<std::string> absolute_name(std::string_view host) {
  if (host.empty() || host.size() > 254)
    return std::nullopt;
  std::string text(host);
  if (text.back() != '.')
    text.push_back('.');
  // ldns would read escapes and a lone "." as the root; neither is a host.
  if (text == "." || text.find('\\') != std::string::npos)
    return std::nullopt;
  // Two dots in a row or a leading dot would mean an empty label inside the name.
  if (text.find("..") != std::string::npos || text.front() == '.')
    return std::nullopt;
  // The conversion serves purely as a check of label and name lengths. Its result is freed at once
  // and the text is returned.
  ldns_rdf* raw = nullptr;
  if (ldns_str2rdf_dname(&raw, text.c_str()) != LDNS_STATUS_OK || raw == nullptr)
    return std::nullopt;
  Rdf(raw).reset();
  return text;
}

std::string type_name(std::uint16_t qtype) {
  switch (qtype) {
    case kTypeA:
      return "A";
    case kTypeAaaa:
      return "AAAA";
    default:
      return fmt::format("TYPE{}", qtype);
  }
}

Wire build_query(const std::string& fqdn, std::uint16_t qtype, std::uint16_t id, bool edns0) {
  // Not wrapped in Rdf: the packet takes over the name and frees it, so a second owner would free
  // it twice.
  ldns_rdf* name = ldns_dname_new_frm_str(fqdn.c_str());
  Pkt pkt(ldns_pkt_query_new(name, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD));
  ldns_pkt_set_id(pkt.get(), id);
  // A non-zero size makes ldns add the EDNS0 record to the query.
  if (edns0)
    ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  // An encoding failure is signalled by an empty Wire, not by an error value.
  if (ldns_pkt2wire(&out, pkt.get(), &size) != LDNS_STATUS_OK)
    return {};
  // ldns allocates the buffer with malloc, so it is copied into the vector and then released with
  // free.
  Wire wire(out, out + size);
  std::free(out);
  return wire;
}

std::expected<Answer, DnsError> parse_answer(std::span<const std::uint8_t> wire,
                                             std::uint16_t id,
                                             const std::string& fqdn,
                                             std::uint16_t qtype) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK || raw == nullptr)
    return std::unexpected(proto("malformed DNS message"));
  Pkt pkt(raw);
  if (!ldns_pkt_qr(pkt.get()))
    return std::unexpected(proto("reply is not a response"));
  if (ldns_pkt_id(pkt.get()) != id)
    return std::unexpected(proto("reply id does not match"));
  // A reply must echo our one question, or it answers something else.
  ldns_rr_list* question = ldns_pkt_question(pkt.get());
  Rdf want(ldns_dname_new_frm_str(fqdn.c_str()));
  if (question == nullptr || ldns_rr_list_rr_count(question) != 1)
    return std::unexpected(proto("reply does not carry our question"));
  // The name comparison ignores letter case, so a server may echo the question in different
  // capitals.
  ldns_rr* q = ldns_rr_list_rr(question, 0);
  if (ldns_rr_get_type(q) != qtype || ldns_rr_get_class(q) != LDNS_RR_CLASS_IN ||
      ldns_dname_compare(ldns_rr_owner(q), want.get()) != 0)
    return std::unexpected(proto("reply does not carry our question"));

  Answer answer;
  // The code is passed on, not judged: a reply with code 3, or with no addresses, still returns an
  // Answer.
  answer.rcode = static_cast<std::uint8_t>(ldns_pkt_get_rcode(pkt.get()));
  bool first = true;
  ldns_rr_list* records = ldns_pkt_answer(pkt.get());
  for (std::size_t i = 0; records != nullptr && i < ldns_rr_list_rr_count(records); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(records, i);
    // Skips records such as the CNAMEs of an alias chain, while the addresses after them are still
    // collected.
    if (ldns_rr_get_type(rr) != qtype || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN)
      continue;
    if (ldns_rr_rd_count(rr) != 1)
      continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    const std::uint8_t* data = ldns_rdf_data(rd);
    // The size is checked before the copy, which reads a fixed 4 or 16 bytes.
    if (qtype == kTypeA && ldns_rdf_size(rd) == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(data, data + 4, b.begin());
      answer.addrs.emplace_back(boost::asio::ip::address_v4(b));
    } else if (qtype == kTypeAaaa && ldns_rdf_size(rd) == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(data, data + 16, b.begin());
      answer.addrs.emplace_back(boost::asio::ip::address_v6(b));
    } else {
      continue;
    }
    const std::uint32_t ttl = ldns_rr_ttl(rr);
    // min_ttl starts at 0, so a plain minimum would stay there; the first address sets it instead.
    // TTLs of 300 and 60 give 300, then 60.
    answer.min_ttl = first ? ttl : std::min(answer.min_ttl, ttl);
    first = false;
  }
  return answer;
}

}  // namespace tolvenmark::mixnet::directory_api::dns::internal
