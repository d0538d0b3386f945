// The entry-gateway directory: the node directory's described nodes with the
// node-status service's names and countries, loaded once and kept.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/log.h"
#include "transport/transport.h"

namespace tolvenmark::transport {
namespace {

// Builds the entry-gateway directory and answers lookups from it. The described nodes are parsed
// into a map keyed by identity, and the status service's list then adds names and missing
// countries. The first request is essential, and its failure is returned with nothing cached; the
// second is optional, and its failure is only logged. The cache lock is held for the whole load,
// so callers arriving together wait for one load. Listing, random pick and single lookup each work
// on the copy that geo_map returns.
const Json* at_pointer(const Json& v, const char* pointer) {
  Json::json_pointer p(pointer);
  if (!v.contains(p))
    return nullptr;
  return &v.at(p);
}

std::string string_at(const Json& v, const char* pointer) {
  // A missing path and a value of another type both give "", so callers need only one test.
  const Json* s = at_pointer(v, pointer);
  return s != nullptr && s->is_string() ? s->get<std::string>() : std::string();
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::expected<Json, std::string> decode(const std::string& body) {
  // Json::parse reports bad text by throwing; turning that into an error value here keeps
  // exceptions out of the coroutines.
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status < 300;
}

}  // namespace

Json gateway_json(const GatewayInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["country"] = info.country;
  j["host"] = info.host;
  j["ips"] = info.ips;
  j["moniker"] = info.moniker;
  j["entry"] = info.entry;
  return j;
}

std::map<std::string, GatewayInfo> parse_described_nodes(const Json& answer) {
  std::map<std::string, GatewayInfo> out;
  // An answer without a "data" array gives an empty map, not an error.
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array())
    return out;
  for (const Json& element : answer["data"]) {
    Json d;  // null when there is no description, so every lookup finds nothing
    if (element.is_object() && element.contains("description"))
      d = element["description"];
    GatewayInfo g;
    g.id = string_at(d, "/host_information/keys/ed25519");
    // The identity is the map key, so a node without one cannot be listed and is skipped.
    if (g.id.empty())
      continue;
    g.country = string_at(d, "/auxiliary_details/location");
    const Json* hostname = at_pointer(d, "/host_information/hostname");
    // A host name given as a string wins; otherwise the first IP address stands in, or "" if there
    // is none.
    if (hostname != nullptr && hostname->is_string())
      g.host = hostname->get<std::string>();
    else
      g.host = string_at(d, "/host_information/ip_address/0");
    const Json* ips = at_pointer(d, "/host_information/ip_address");
    if (ips != nullptr && ips->is_array()) {
      for (const Json& ip : *ips) {
        if (ip.is_string())
          g.ips.push_back(ip.get<std::string>());
      }
    }
    const Json* entry = at_pointer(d, "/declared_role/entry");
    // Only a real boolean true counts: a missing role or the string "true" leaves the node out of
    // the entry list.
    g.entry = entry != nullptr && entry->is_boolean() && entry->get<bool>();
    // The key is copied first because `g` is moved from in the next statement. If an identity
    // occurs twice, the later node replaces the earlier one.
    std::string id = g.id;
    out.insert_or_assign(std::move(id), std::move(g));
  }
  return out;
}

std::size_t merge_entry_gateways(std::map<std::string, GatewayInfo>& directory, const Json& list) {
  std::size_t matches = 0;
  if (!list.is_array())
    return 0;
  for (const Json& element : list) {
    if (!element.is_object())
      continue;
    auto key = element.find("identity_key");
    auto name = element.find("name");
    if (key == element.end() || name == element.end() || !key->is_string() || !name->is_string())
      continue;
    // The list only adds to nodes already known; an identity that is not in the directory never
    // creates an entry.
    auto it = directory.find(key->get<std::string>());
    if (it == directory.end())
      continue;
    it->second.moniker = std::string(trim_white_space(name->get<std::string>()));
    const Json* code = at_pointer(element, "/location/two_letter_iso_country_code");
    // The node's own country takes precedence. Only an empty one is filled in, so " de " becomes
    // "DE" there and is ignored elsewhere.
    if (it->second.country.empty() && code != nullptr && code->is_string())
      it->second.country = ascii_upper(trim_white_space(code->get<std::string>()));
    // Counts list elements, not distinct gateways: an identity listed twice adds two.
    ++matches;
  }
  return matches;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::vector<GatewayInfo> sorted_entry_gateways(
    const std::map<std::string, GatewayInfo>& directory) {
  std::vector<GatewayInfo> out;
  for (const auto& [id, g] : directory) {
    if (g.entry)
      out.push_back(g);
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-like), so upper-case ASCII sorts before lower-case.
  std::stable_sort(out.begin(), out.end(), [](const GatewayInfo& a, const GatewayInfo& b) {
    // Country first, then host, so gateways without a country lead the list. Equal pairs keep the
    // map's order by id, because the sort is stable.
    if (int c = a.country.compare(b.country); c != 0)
      return c < 0;
    return a.host.compare(b.host) < 0;
  });
  return out;
}

boost::asio::awaitable<std::expected<std::map<std::string, GatewayInfo>, std::string>>
Transport::geo_map() {
  auto cache = co_await directory_.lock();
  // Returns a copy, so callers can use the directory after the lock is released. The cache has no
  // expiry here: once filled, it answers every later call.
  if (*cache)
    co_return **cache;
  phase("directory", "");

  // The limit applies to each of the two requests, so a full load can take up to twice as long.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDirectoryRequestLimit);
  // URLs are built before the co_await: GCC 12 mishandles temporaries there.
  std::string nodes_url = origins_.node_directory + std::string(kDescribedNodesPath);
  std::string status_url = origins_.node_status + std::string(kEntryGatewaysPath);
  auto first = co_await http_->get(std::move(nodes_url), limit);
  if (!first)
    co_return std::unexpected("directory fetch failed: " + first.error());
  // An error page is not an empty directory: nothing is cached, so the next
  // caller tries again.
  if (!is_2xx(first->status))
    co_return std::unexpected("directory fetch failed: HTTP " + std::to_string(first->status));
  auto answer = decode(first->body);
  if (!answer)
    co_return std::unexpected("directory parse failed: " + answer.error());
  auto directory = parse_described_nodes(*answer);

  auto second = co_await http_->get(std::move(status_url), limit);
  if (!second) {
    common::log::warn("[zel] moniker fetch failed: {}", second.error());
  } else if (!is_2xx(second->status)) {
    common::log::warn("[zel] moniker fetch failed: HTTP {}", second->status);
  } else {
    auto list = decode(second->body);
    if (!list) {
      common::log::warn("[zel] moniker list unusable: {}", list.error());
    } else if (!list->is_array()) {
      // Logs the length of the unexpected answer and not its text.
      common::log::warn("[zel] moniker list unusable: {}", list->dump().size());
    } else {
      std::size_t matches = merge_entry_gateways(directory, *list);
      common::log::info("[zel] monikers for {} of {} gateways", matches, directory.size());
    }
  }
  *cache = directory;
  co_return directory;
}

boost::asio::awaitable<std::expected<std::vector<GatewayInfo>, std::string>>
Transport::entry_gateways() {
  auto directory = co_await geo_map();
  if (!directory)
    co_return std::unexpected(directory.error());
  co_return sorted_entry_gateways(*directory);
}

boost::asio::awaitable<std::optional<std::string>> Transport::random_described_gateway() {
  auto directory = co_await geo_map();
  // A failed load is not passed on as an error: the connect goes on without a named gateway.
  if (!directory)
    co_return std::nullopt;
  // The pointers refer into the local `directory`, which must stay unchanged until the id has been
  // copied out.
  std::vector<const GatewayInfo*> candidates;
  for (const auto& [id, g] : *directory) {
    // Only entry nodes with a country and a real host name qualify; a host that is just an IP
    // address, such as the parser's fallback, is left out.
    if (g.entry && !g.country.empty() && !g.host.empty() && !is_ip_literal(g.host))
      candidates.push_back(&g);
  }
  if (candidates.empty())
    co_return std::nullopt;
  // The picker must return an index below the size it is given; the check above ensures that this
  // size is at least 1.
  co_return candidates[pick_(candidates.size())]->id;
}

boost::asio::awaitable<std::optional<GatewayInfo>> Transport::gateway_info(std::string id) {
  auto directory = co_await geo_map();
  // A directory that failed to load and an unknown id look the same to the caller.
  if (!directory)
    co_return std::nullopt;
  auto it = directory->find(id);
  if (it == directory->end())
    co_return std::nullopt;
  co_return it->second;
}

}  // namespace tolvenmark::transport
