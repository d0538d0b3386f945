// The built-in main-network details (placeholders under ".invalid", which
// never resolve) and the process-wide values.
#include "mixnet/network_defaults/network_details.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/bech32.h"
#include "common/log.h"
#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/directory_api/url.h"

namespace tolvenmark::mixnet::network_defaults {

namespace {

// Builds the built-in main-network details from constants and keeps two process-wide settings, the
// installed details and a CA file path, behind one mutex. default_details hands out a copy of the
// installed details, or a newly built main network while there are none, so a copy taken before
// set_process_network_details keeps its old contents. is_builtin_placeholder compares details with
// the same built-in values and then examines their hosts, and note_client_built_from relies on it
// to log once.
constexpr std::string_view kPrefix = "x";
constexpr std::string_view kRpcUrl = "https://rpc.zel.invalid/";
constexpr std::string_view kDirectoryUrl = "https://validator.zel.invalid/api/";
constexpr std::string_view kCdnFronts[] = {"front.zel.invalid"};
// The span refers to kCdnFronts, which has static storage and so outlives each use. The first
// entry repeats the validator's directory URL.
const ApiUrlConst kFrontedUrls[] = {
    {kDirectoryUrl, std::nullopt},
    {"https://cdn.zel.invalid/api/", std::span<const std::string_view>(kCdnFronts)},
    {"https://directory.zel.invalid/api/", std::nullopt},
};
// With 6 decimals, 1 zel is 1000000 uzel.
constexpr DenomDetails kMixCoin{"uzel", "zel", 6};
constexpr DenomDetails kStakeCoin{"uoru", "oru", 6};

// A placeholder address: the prefix over 32 bytes that all hold the slot number.
std::string placeholder_address(std::uint8_t slot) {
  // The 256 bits become 51 groups of five with one bit left over, which is padded to a 52nd group
  // for Bech32. The same slot gives the same address each time, which is_builtin_placeholder needs
  // for its comparison.
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(slot);
  auto five = common::convert_bits(bytes, 8, 5, true);
  return *common::bech32_encode(kPrefix, *five);
}

// Guards g_details and g_ca_file. g_placeholder_noted is atomic and is used without it.
std::mutex g_mutex;
std::optional<ZelNetworkDetails> g_details;
std::optional<std::string> g_ca_file;
std::atomic<bool> g_placeholder_noted{false};

}  // namespace

ApiUrl api_url_from(const ApiUrlConst& c) {
  ApiUrl out{std::string(c.url), std::nullopt};
  if (c.fronts)
    out.front_hosts = std::vector<std::string>(c.fronts->begin(), c.fronts->end());
  return out;
}

namespace {

// Two missing lists are equal, but a missing and an empty one are not. Order counts, and lists of
// different length differ. A member added to ApiUrl has to be added to the lambda as well.
bool same_urls(const std::optional<std::vector<ApiUrl>>& a,
               const std::optional<std::vector<ApiUrl>>& b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return true;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                    [](const ApiUrl& x, const ApiUrl& y) {
                      return x.url == y.url && x.front_hosts == y.front_hosts;
                    });
}

}  // namespace

// Lists the members by hand, so a new one must be added here, or is_builtin_placeholder would
// overlook a change in it.
bool operator==(const ZelNetworkDetails& a, const ZelNetworkDetails& b) {
  return a.name == b.name && a.chain == b.chain && a.validators == b.validators &&
         a.chain_contracts == b.chain_contracts &&
         same_urls(a.fronted_directory_urls, b.fronted_directory_urls);
}

ChainDetails ChainDetails::mainnet() {
  return ChainDetails{std::string(kPrefix), DenomDetailsOwned::from(kMixCoin),
                      DenomDetailsOwned::from(kStakeCoin)};
}

ZelNetworkDetails ZelNetworkDetails::new_mainnet() {
  ZelNetworkDetails d;
  d.name = "mainnet";
  d.chain = ChainDetails::mainnet();
  d.validators = {ValidatorDetails::make(kRpcUrl, kDirectoryUrl)};
  // Slots count from 1 and the array from 0: slot 9 fills index 8, the one key_generation returns.
  // Slot 3 is passed over, so index 2 stays unset.
  for (std::uint8_t slot = 1; slot <= ZelContracts::kCount; ++slot)
    if (slot != 3)
      d.chain_contracts.addresses[slot - 1] = placeholder_address(slot);
  std::vector<ApiUrl> fronted;
  for (const auto& c : kFrontedUrls)
    fronted.push_back(api_url_from(c));
  d.fronted_directory_urls = std::move(fronted);
  return d;
}

ZelNetworkDetails ZelNetworkDetails::default_details() {
  {
    // The copy is made under the lock, so a concurrent set cannot change it halfway. The lock ends
    // before new_mainnet, which uses no shared state.
    std::lock_guard lock(g_mutex);
    if (g_details)
      return *g_details;
  }
  return new_mainnet();
}

bool ZelNetworkDetails::is_builtin_placeholder() const {
  // One changed field, even the name, makes these a deployment's own details, whatever their hosts
  // are.
  if (!(*this == new_mainnet()))
    return false;
  // Built-in values that name real hosts are a deployment's.
  std::vector<std::string> urls;
  for (const auto& v : validators) {
    urls.push_back(v.chain_rpc_url);
    if (v.directory_api_url)
      urls.push_back(*v.directory_api_url);
  }
  for (const auto& u : fronted_directory_urls.value_or(std::vector<ApiUrl>{}))
    urls.push_back(u.url);
  // With the constants above this tests five URLs, two of the validator and three fronted ones. A
  // URL that does not normalize, or one host outside the never-resolving names, makes the answer
  // false.
  return std::all_of(urls.begin(), urls.end(), [](const std::string& url) {
    auto normalized = directory_api::normalize_url(url);
    return normalized && directory_api::dns::never_resolves(directory_api::url_parts(*normalized).host);
  });
}

std::vector<std::string> ZelNetworkDetails::directory_api_urls() const {
  std::vector<std::string> out;
  for (const auto& v : validators)
    if (v.directory_api_url)
      out.push_back(*v.directory_api_url);
  return out;
}

void set_process_network_details(ZelNetworkDetails details) {
  std::lock_guard lock(g_mutex);
  g_details = std::move(details);
}

void set_process_trust_ca_file(std::optional<std::string> path) {
  std::lock_guard lock(g_mutex);
  g_ca_file = std::move(path);
}

std::optional<std::string> process_trust_ca_file() {
  std::lock_guard lock(g_mutex);
  return g_ca_file;
}

void note_client_built_from(const ZelNetworkDetails& details) {
  // The exchange runs only for placeholders, so a client with other details does not use up the
  // single report. It sets the flag and returns the old value in one step, so only one of several
  // threads logs.
  if (!details.is_builtin_placeholder() || g_placeholder_noted.exchange(true))
    return;
  common::log::error("{}", kPlaceholderDetails);
}

}  // namespace tolvenmark::mixnet::network_defaults
