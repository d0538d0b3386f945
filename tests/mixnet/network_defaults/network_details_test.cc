// The built-in network details and the network details file's reader.
#include "mixnet/network_defaults/details_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bech32.h"
#include "common/log.h"

namespace tolvenmark::mixnet::network_defaults {
namespace {

std::string host_of(const std::string& url) {
  auto start = url.find("://") + 3;
  // Without a slash after the host, find returns npos and the count becomes huge, which substr
  // cuts down to the end of the string.
  return url.substr(start, url.find('/', start) - start);
}

TEST(NetworkDetails, BuiltInMainnetShape) {
  auto d = ZelNetworkDetails::new_mainnet();
  EXPECT_EQ(d.name, "mainnet");
  EXPECT_EQ(d.chain.account_prefix, "x");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(d.chain.mix_coin, (DenomDetailsOwned{"uzel", "zel", 6}));
  EXPECT_EQ(d.chain.stake_coin, (DenomDetailsOwned{"uoru", "oru", 6}));
  ASSERT_EQ(d.validators.size(), 1u);
  ASSERT_TRUE(d.validators[0].directory_api_url);
  ASSERT_TRUE(d.fronted_directory_urls);
  const auto& fronted = *d.fronted_directory_urls;
  ASSERT_EQ(fronted.size(), 3u);
  // The first entry repeats the validator's own directory URL and has no front hosts, so the plain
  // address leads the list.
  EXPECT_EQ(fronted[0].url, *d.validators[0].directory_api_url);
  EXPECT_FALSE(fronted[0].front_hosts);
  ASSERT_TRUE(fronted[1].front_hosts);
  EXPECT_EQ(fronted[1].front_hosts->size(), 1u);
  EXPECT_FALSE(fronted[2].front_hosts);
  // Every host is a placeholder that never resolves.
  std::vector<std::string> hosts = {host_of(d.validators[0].chain_rpc_url)};
  for (const auto& u : fronted) {
    EXPECT_TRUE(u.url.ends_with("/api/")) << u.url;
    hosts.push_back(host_of(u.url));
    if (u.front_hosts)
      hosts.insert(hosts.end(), u.front_hosts->begin(), u.front_hosts->end());
  }
  for (const auto& h : hosts)
    EXPECT_TRUE(h.ends_with(".invalid")) << h;
  // Nine contract slots, of which only slot 2 is empty. ASSERT_EQ checks presence in both
  // directions, so filling slot 2 fails as surely as losing another one.
  for (std::size_t i = 0; i < 9; ++i) {
    const auto& c = d.chain_contracts.addresses[i];
    ASSERT_EQ(c.has_value(), i != 2) << i;
    if (!c)
      continue;
    // 32 bytes are 256 bits, which take 52 groups of five. With the one-letter prefix, the
    // separator and six checksum characters that makes 60.
    EXPECT_EQ(c->size(), 60u);
    auto decoded = common::bech32_decode(*c);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->hrp, "x");
    // Back from 5-bit groups to bytes without padding: 52 groups hold 260 bits, and the 4 bits
    // left after 32 bytes must not become an extra byte.
    auto bytes = common::convert_bits(decoded->data, 5, 8, false);
    ASSERT_TRUE(bytes);
    // Slot i holds 32 bytes of value i + 1, from 1 in slot 0 to 9 in slot 8. The values differ, so
    // two swapped slots would be noticed.
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i + 1)));
  }
  EXPECT_TRUE(d.chain_contracts.key_generation().has_value());
  EXPECT_TRUE(d.is_builtin_placeholder());
  // True only while no process-wide details are installed. The last test installs some and does
  // not remove them, so within one process this test has to run before it.
  EXPECT_TRUE(ZelNetworkDetails::default_details().is_builtin_placeholder());
}

// Spans eleven lines with the closing brace alone on the last, and the error positions expected
// below count on that layout. It also mixes present and null values for directory URLs, contracts
// and fronts.
constexpr const char* kNetwork = R"({
  "name": "localnet",
  "chain": {"account_prefix": "n",
            "mix_coin": {"base_unit": "uzel", "display_unit": "zel", "decimals": 6},
            "stake_coin": {"base_unit": "uoru", "display_unit": "oru", "decimals": 6}},
  "validators": [{"chain_rpc_url": "http://127.0.0.1:26657", "directory_api_url": "http://127.0.0.1:8080/api/"},
                 {"chain_rpc_url": "https://rpc.test", "directory_api_url": null}],
  "chain_contracts": [null, null, null, null, null, null, null, null, "n1dkg"],
  "fronted_directory_urls": [{"url": "https://a.test/api/", "fronts": ["f.test"]},
                             {"url": "https://b.test/api/", "fronts": null}]
})";

// The extra text is appended directly after the network object, so it has to bring its own leading
// comma. Doubled braces in the format string stand for literal ones; braces inside the arguments
// need no escaping.
std::string with_network(const std::string& rest = "") {
  return fmt::format(R"({{"network": {}{}}})", kNetwork, rest);
}

TEST(NetworkDetailsFile, GoodFiles) {
  auto whole = parse_network_details(with_network(R"(,
    "dns": {"providers": [{"tls_name": "dns.test", "addresses": ["127.0.0.1"], "tls_port": 8853}],
            "static_addrs": [{"host": "api.test", "addrs": ["127.0.0.1", "::1"]}]},
    "trust": {"ca_file": "/tmp/ca.pem"},
    "gateway_directory": {"node_directory_origin": "http://127.0.0.1:1", "node_status_origin": "https://s.test"})"));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  const auto& n = whole->network;
  EXPECT_EQ(n.name, "localnet");
  EXPECT_EQ(n.chain.stake_coin.base_unit, "uoru");
  ASSERT_EQ(n.validators.size(), 2u);
  EXPECT_EQ(n.validators[1].directory_api_url, std::nullopt);
  // Two validators but one URL: the one whose directory URL is null is left out of the list.
  EXPECT_EQ(n.directory_api_urls(), (std::vector<std::string>{"http://127.0.0.1:8080/api/"}));
  // The ninth and last contract slot is the key generation contract, the only one set in the
  // sample network.
  EXPECT_EQ(n.chain_contracts.key_generation(), "n1dkg");
  ASSERT_TRUE(n.fronted_directory_urls);
  EXPECT_EQ((*n.fronted_directory_urls)[0].front_hosts, (std::vector<std::string>{"f.test"}));
  EXPECT_FALSE(n.is_builtin_placeholder());
  ASSERT_TRUE(whole->dns);
  ASSERT_EQ(whole->dns->providers.size(), 1u);
  EXPECT_EQ(whole->dns->providers[0].tls_port, 8853);
  EXPECT_EQ(whole->dns->providers[0].https_port, 443);  // a missing key keeps the default
  EXPECT_EQ(whole->dns->providers[0].http_path, "/dns-query");
  ASSERT_EQ(whole->dns->static_addrs.size(), 1u);
  EXPECT_EQ(whole->dns->static_addrs[0].addrs.size(), 2u);
  EXPECT_EQ(whole->ca_file, "/tmp/ca.pem");
  ASSERT_TRUE(whole->gateway_directory);
  EXPECT_EQ(whole->gateway_directory->node_status_origin, "https://s.test");

  auto minimal = parse_network_details(with_network(R"(, "dns": {})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  // An empty dns section is not an empty provider list. The missing key leaves the built-in
  // providers in place.
  EXPECT_EQ(minimal->dns->providers.size(), directory_api::dns::default_providers().size());
  EXPECT_FALSE(minimal->ca_file);
  EXPECT_FALSE(minimal->gateway_directory);
}

TEST(NetworkDetailsFile, BadFilesAreRefusedWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"missing network", R"({"dns": {}})", "missing field `network` at line 1 column 11"},
      {"unknown top-level key", with_network(R"(, "extra": 1)"),
       "unknown field `extra`, expected one of `network`, `dns`, `trust`, `gateway_directory` at "
       "line 11 column 13"},
      {"unknown nested key", R"({"network": {"name": "x", "colour": 1}})",
       "unknown field `colour`, expected one of `name`, `chain`, `validators`, `chain_contracts`, "
       "`fronted_directory_urls` at line 1 column 37"},
      {"repeated key", R"({"trust": {"ca_file": "a"}, "trust": {"ca_file": "b"}})",
       "duplicate field `trust` at line 1 column 35"},
      {"wrong type", with_network(R"(, "trust": {"ca_file": 5})"),
       "invalid type: integer `5`, expected a string at line 11 column 25"},
      {"bad URL",
       with_network(
           R"(, "gateway_directory": {"node_directory_origin": "ftp://x.test", "node_status_origin": "https://s.test"})"),
       "not an http or https URL at line 11 column 64"},
      {"not JSON", "{", "unexpected end of input at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = parse_network_details(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.reason) << c.name;
  }
  auto missing = read_network_details_file("/nonexistent/details.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A directory exists, so it must fail with a different reason from the missing path above. Both
  // expected texts are the system's own wording for the error.
  auto directory = read_network_details_file("/tmp");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory");
}

TEST(NetworkDetails, PlaceholderClientIsNamedOnce) {
  common::log::CapturedLines lines;
  common::log::init(common::log::Level::kError);
  auto file = parse_network_details(with_network());
  ASSERT_TRUE(file);
  // Details read from a file are not placeholders, so building a client from them logs nothing.
  note_client_built_from(file->network);
  EXPECT_TRUE(lines.lines().empty());
  note_client_built_from(ZelNetworkDetails::new_mainnet());
  // The second call must stay silent. The notice is remembered across calls, so an earlier use of
  // placeholder details in the same process would leave nothing to capture here.
  note_client_built_from(ZelNetworkDetails::new_mainnet());
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_EQ(lines.lines()[0].text,
            "built-in network details are placeholders: set TOLVENMARK_NETWORK_DETAILS or "
            "start the program with scripts/run");
}

TEST(NetworkDetailsFile, ProcessDefaultFollowsTheInstalledDetails) {
  auto file = parse_network_details(with_network());
  ASSERT_TRUE(file);
  // Changes state shared by the whole process, and the test does not restore it. From here on
  // default_details() returns the sample network, while new_mainnet() still gives the built-in
  // one.
  set_process_network_details(file->network);
  EXPECT_EQ(ZelNetworkDetails::default_details(), file->network);
  EXPECT_TRUE(ZelNetworkDetails::new_mainnet().is_builtin_placeholder());
  // The CA file is kept apart from the network details: installing those leaves it unset until its
  // own setter is called.
  EXPECT_FALSE(process_trust_ca_file());
  set_process_trust_ca_file("/tmp/ca.pem");
  EXPECT_EQ(process_trust_ca_file(), "/tmp/ca.pem");
}

}  // namespace
}  // namespace tolvenmark::mixnet::network_defaults
