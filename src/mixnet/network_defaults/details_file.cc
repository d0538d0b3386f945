// Reader of the network details file over the strict JSON reader.
#include "mixnet/network_defaults/details_file.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "common/json_reader.h"
#include "mixnet/directory_api/url.h"

namespace tolvenmark::mixnet::network_defaults {

namespace {

using common::JsonError;
using common::JsonField;
using common::JsonRecord;
using common::JsonView;
namespace dns = directory_api::dns;

// Turns the details text into a NetworkDetailsFile by descending through the JSON:
// parse_network_details parses it and hands the root to whole, which calls a small reader for each
// nested object, down to the leaf readers text, url and ip. The readers give back a value or a
// JsonError and share no state. The first error stops the descent and travels up until
// parse_network_details turns it into a message. read_network_details_file only puts the file
// access in front.
template <typename T>
using R = std::expected<T, JsonError>;

// Declares var as the expected itself, not its value, so the code after it dereferences var; an
// error leaves the enclosing function at once. It expands to several statements and declares a
// name, so it cannot be the unbraced body of an if or a loop.
#define TRY(var, expr) \
  auto var = (expr);   \
  if (!var)            \
  return std::unexpected(std::move(var.error()))

// JsonRecord skips keys that are not fields; this file refuses them.
R<JsonRecord> open(JsonView v, std::initializer_list<JsonField> fields, std::string_view what) {
  // A field's position in the list is the index that callers later pass to require, optional and
  // get, so reordering a list means renumbering the calls that follow it.
  TRY(rec, JsonRecord::open(v, fields, common::RecordForm::kObjectOnly, what));
  std::string names;
  for (const auto& f : fields)
    names += fmt::format("{}`{}`", names.empty() ? "" : ", ", f.name);
  // Walks the raw JSON because the record does not tell which keys it passed over. One key that
  // equals no field name refuses the whole object. Without this, a misspelt optional key would
  // simply count as left out.
  for (const auto& item : v.json().items()) {
    bool known = false;
    for (const auto& f : fields)
      known |= item.key() == f.name;
    if (!known) {
      // The key was just read from this object, so the lookup has a member to find. The error is
      // made on that member's view rather than on the object's.
      auto member = v.member(item.key());
      return std::unexpected(
          member->custom(fmt::format("unknown field `{}`, expected one of {}", item.key(), names)));
    }
  }
  return rec;
}

R<std::string> text(JsonView v) {
  TRY(s, v.as_string());
  return std::string(*s);
}

// The parse and the prefix only decide whether the text is accepted, and both must agree; the
// result is the text as written, not a normalized form.
R<std::string> url(JsonView v) {
  TRY(s, v.as_string());
  auto parsed = directory_api::Url::parse(*s);
  std::string lower;
  for (char c : s->substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool http = lower.starts_with("http://") || lower.starts_with("https://");
  if (!parsed || !http)
    return std::unexpected(v.custom("not an http or https URL"));
  return std::string(*s);
}

// v is an optional view inside an expected: a failure is passed on, an empty optional becomes an
// absent URL, and the double dereference reaches the view.
R<std::optional<std::string>> optional_url(const JsonRecord& rec, std::size_t i) {
  TRY(v, rec.optional(i));
  if (!*v)
    return std::optional<std::string>();
  TRY(u, url(**v));
  return std::optional<std::string>(std::move(*u));
}

// Applies each to the elements in order and keeps that order. One bad element drops those already
// read, so callers get the full list or an error; an empty array gives an empty vector.
template <typename T, typename F>
R<std::vector<T>> array(JsonView v, F each) {
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence"));
  std::vector<T> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    TRY(item, each(v.element(i)));
    out.push_back(std::move(*item));
  }
  return out;
}

R<DenomDetailsOwned> coin(JsonView v) {
  TRY(rec, open(v, {{"base_unit"}, {"display_unit"}, {"decimals"}}, "struct DenomDetailsOwned"));
  TRY(base, rec->require(0));
  TRY(base_text, text(*base));
  TRY(display, rec->require(1));
  TRY(display_text, text(*display));
  TRY(decimals, rec->require(2));
  TRY(decimals_value, decimals->as_u32());
  // The values are matched to members by position. The first two are both strings, so swapping
  // them would still compile.
  return DenomDetailsOwned{*base_text, *display_text, *decimals_value};
}

R<ChainDetails> chain(JsonView v) {
  TRY(rec, open(v, {{"account_prefix"}, {"mix_coin"}, {"stake_coin"}}, "struct ChainDetails"));
  TRY(prefix, rec->require(0));
  TRY(prefix_text, text(*prefix));
  TRY(mix, rec->require(1));
  TRY(mix_coin, coin(*mix));
  TRY(stake, rec->require(2));
  TRY(stake_coin, coin(*stake));
  return ChainDetails{*prefix_text, *mix_coin, *stake_coin};
}

// A validator without a directory URL is valid here; ZelNetworkDetails::directory_api_urls skips
// it later.
R<ValidatorDetails> validator(JsonView v) {
  TRY(rec, open(v, {{"chain_rpc_url"}, {"directory_api_url"}}, "struct ValidatorDetails"));
  TRY(rpc, rec->require(0));
  TRY(rpc_url, url(*rpc));
  TRY(directory, optional_url(*rec, 1));
  return ValidatorDetails{*rpc_url, *directory};
}

R<ZelContracts> contracts(JsonView v) {
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence of 9 addresses"));
  // The list is positional, so a missing entry would shift the later addresses into wrong slots.
  // Eight entries are therefore refused, with length 8 in the error, rather than filled up.
  if (v.size() != ZelContracts::kCount) {
    JsonError e = v.error(JsonError::Kind::kInvalidLength);
    e.length = v.size();
    e.expected = "a sequence of 9 addresses";
    return std::unexpected(e);
  }
  ZelContracts out;
  for (std::size_t i = 0; i < ZelContracts::kCount; ++i) {
    JsonView item = v.element(i);
    // A null keeps the place of a slot without an address: the slot stays unset and the next
    // element still lands at its own index.
    if (item.is_null())
      continue;
    TRY(address, text(item));
    out.addresses[i] = std::move(*address);
  }
  return out;
}

R<ApiUrl> api_url(JsonView v) {
  TRY(rec, open(v, {{"url"}, {"fronts"}}, "struct ApiUrl"));
  TRY(u, rec->require(0));
  TRY(u_text, url(*u));
  ApiUrl out{*u_text, std::nullopt};
  // Leaving fronts out gives nullopt, while an empty array gives a list with no hosts. The two
  // stay distinct, and same_urls treats them as different.
  TRY(fronts, rec->optional(1));
  if (*fronts) {
    TRY(list, array<std::string>(**fronts, text));
    out.front_hosts = std::move(*list);
  }
  return out;
}

R<ZelNetworkDetails> network(JsonView v) {
  TRY(rec,
      open(v,
           {{"name"}, {"chain"}, {"validators"}, {"chain_contracts"}, {"fronted_directory_urls"}},
           "struct ZelNetworkDetails"));
  ZelNetworkDetails out;
  TRY(name, rec->require(0));
  TRY(name_text, text(*name));
  out.name = *name_text;
  TRY(c, rec->require(1));
  TRY(chain_details, chain(*c));
  out.chain = *chain_details;
  // The key is required, but the array may be empty. The order read here is the order in which
  // directory_api_urls lists the URLs.
  TRY(vs, rec->require(2));
  TRY(validators, array<ValidatorDetails>(*vs, validator));
  out.validators = *validators;
  TRY(cs, rec->require(3));
  TRY(chain_contracts, contracts(*cs));
  out.chain_contracts = *chain_contracts;
  TRY(fronted, rec->optional(4));
  if (*fronted) {
    TRY(list, array<ApiUrl>(**fronted, api_url));
    out.fronted_directory_urls = std::move(*list);
  }
  return out;
}

R<dns::IpAddress> ip(JsonView v) {
  TRY(s, v.as_string());
  boost::system::error_code ec;
  // Takes IPv4 and IPv6 literals and looks up no host names. The overload with ec reports through
  // it instead of throwing, which keeps the failure in the expected chain.
  auto address = boost::asio::ip::make_address(std::string(*s), ec);
  if (ec)
    return std::unexpected(v.custom("not an IP address"));
  return address;
}

R<dns::Provider> provider(JsonView v) {
  TRY(rec, open(v, {{"tls_name"}, {"addresses"}, {"http_path"}, {"tls_port"}, {"https_port"}},
                "struct Provider"));
  dns::Provider out;
  TRY(name, rec->require(0));
  TRY(name_text, text(*name));
  out.tls_name = *name_text;
  TRY(addresses, rec->require(1));
  TRY(list, array<dns::IpAddress>(*addresses, ip));
  out.addresses = *list;
  // This key and the two ports may be left out, and then Provider's own default stays in place. A
  // key that is there must still pass its reader.
  if (auto path = rec->get(2)) {
    TRY(path_text, text(*path));
    out.http_path = *path_text;
  }
  if (auto port = rec->get(3)) {
    TRY(value, port->as_u16());
    out.tls_port = *value;
  }
  if (auto port = rec->get(4)) {
    TRY(value, port->as_u16());
    out.https_port = *value;
  }
  return out;
}

R<dns::StaticEntry> static_entry(JsonView v) {
  TRY(rec, open(v, {{"host"}, {"addrs"}}, "struct StaticEntry"));
  TRY(host, rec->require(0));
  TRY(host_text, text(*host));
  TRY(addrs, rec->require(1));
  TRY(list, array<dns::IpAddress>(*addrs, ip));
  return dns::StaticEntry{*host_text, *list};
}

R<dns::Settings> dns_settings(JsonView v) {
  TRY(rec, open(v, {{"providers"}, {"static_addrs"}}, "struct Settings"));
  dns::Settings out;
  // A given list replaces the default one rather than adding to it, so an empty array leaves no
  // providers. The same holds for static_addrs.
  if (auto providers = rec->get(0)) {
    TRY(list, array<dns::Provider>(*providers, provider));
    out.providers = *list;
  }
  if (auto table = rec->get(1)) {
    TRY(list, array<dns::StaticEntry>(*table, static_entry));
    out.static_addrs = *list;
  }
  return out;
}

R<NetworkDetailsFile> whole(JsonView v) {
  TRY(rec, open(v, {{"network"}, {"dns"}, {"trust"}, {"gateway_directory"}},
                "struct NetworkDetailsFile"));
  NetworkDetailsFile out;
  TRY(n, rec->require(0));
  TRY(details, network(*n));
  out.network = std::move(*details);
  // Only network is required. The other three sections leave their optional member unset when they
  // are left out.
  TRY(d, rec->optional(1));
  if (*d) {
    TRY(settings, dns_settings(**d));
    out.dns = std::move(*settings);
  }
  TRY(t, rec->optional(2));
  if (*t) {
    // Goes through open so that unknown keys inside this section are refused too. The path is kept
    // as text; the file it names is not opened here.
    TRY(trust, open(**t, {{"ca_file"}}, "struct Trust"));
    TRY(ca, trust->require(0));
    TRY(ca_text, text(*ca));
    out.ca_file = *ca_text;
  }
  TRY(g, rec->optional(3));
  if (*g) {
    TRY(origins, open(**g, {{"node_directory_origin"}, {"node_status_origin"}},
                      "struct GatewayDirectoryOrigins"));
    // Once the section is there, both origins are needed: one without the other is an error.
    TRY(directory, origins->require(0));
    TRY(directory_url, url(*directory));
    TRY(status, origins->require(1));
    TRY(status_url, url(*status));
    out.gateway_directory = GatewayDirectoryOrigins{*directory_url, *status_url};
  }
  return out;
}

#undef TRY

}  // namespace

std::expected<NetworkDetailsFile, std::string> parse_network_details(std::string_view text) {
  auto doc = common::JsonDocument::parse(text);
  if (!doc)
    return std::unexpected(doc.error().message());
  // The views are used only while doc is alive, and the readers copy the text they keep into
  // strings.
  auto out = whole(doc->root());
  if (!out)
    return std::unexpected(out.error().message());
  return std::move(*out);
}

std::expected<NetworkDetailsFile, std::string> read_network_details_file(const std::string& path) {
  std::error_code ec;
  // On some systems a directory opens for reading and fails only at the first read, so it is
  // refused beforehand. With ec the check does not throw; a path that does not exist gives false
  // and is reported by the open below.
  if (std::filesystem::is_directory(path, ec))
    return std::unexpected(std::string(std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(std::string(std::strerror(errno)));
  std::stringstream buffer;
  // An empty file sets the fail bit on buffer, not on in, so it goes on to the parser as empty
  // text.
  buffer << in.rdbuf();
  if (in.bad())
    return std::unexpected(std::string(std::strerror(errno)));
  return parse_network_details(buffer.str());
}

}  // namespace tolvenmark::mixnet::network_defaults
