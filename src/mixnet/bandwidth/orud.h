// The operator-chain client: query-only, one CosmWasm smart query per ABCI query
// over a chain node's HTTP RPC endpoint. Its configuration comes from the
// network details; the key-generation contract's share list is read through it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/json_reader.h"
#include "mixnet/bandwidth/chain_errors.h"
#include "mixnet/bandwidth/chain_wire.h"
#include "mixnet/bandwidth/dkg.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/network_defaults/network_details.h"

namespace tolvenmark::mixnet::bandwidth::orud {

using network_defaults::ChainDetails;
using network_defaults::ZelNetworkDetails;

// A bech32 chain account address: its validated text and the length of its
// human-readable prefix.
class AccountAddress {
 public:
  static std::expected<AccountAddress, ErrorReport> parse(std::string_view text);
  const std::string& to_string() const { return text_; }
  std::string_view prefix() const { return std::string_view(text_).substr(0, prefix_length_); }
  friend bool operator==(const AccountAddress&, const AccountAddress&) = default;

 private:
  AccountAddress(std::string text, std::size_t prefix_length)
      : text_(std::move(text)), prefix_length_(prefix_length) {}
  std::string text_;
  std::size_t prefix_length_ = 0;
};

// The network's nine contract addresses, parsed, in the network details' order.
struct TypedZelContracts {
  std::array<std::optional<AccountAddress>, network_defaults::ZelContracts::kCount> addresses;

  // The first address that does not parse fails the whole set.
  static std::expected<TypedZelContracts, ErrorReport> try_from(
      network_defaults::ZelContracts contracts);
  // The ninth: the key-generation (DKG) contract.
  const std::optional<AccountAddress>& key_generation() const { return addresses[8]; }
};

// A price per gas unit: a decimal with 18 fractional digits and its denomination.
struct GasPrice {
  unsigned __int128 amount = 0;  // units of 10^-18
  std::string denom;

  // The leading run of digits and dots is the amount, the trimmed rest the
  // denomination (possibly empty); any failure is MalformedGasPrice.
  static std::expected<GasPrice, OrudError> from_str(std::string_view text);
  // 0.025 of the network token's base unit.
  static std::expected<GasPrice, OrudError> try_from(const ZelNetworkDetails& details);
  // The amount as decimal text without trailing fraction zeros ("0.025").
  std::string amount_text() const;
};

struct Config {
  GasPrice gas_price;
  TypedZelContracts contracts;
  ChainDetails chain_details;
  float simulated_gas_multiplier = 1.5f;

  static std::expected<Config, OrudError> try_from_zel_network_details(
      const ZelNetworkDetails& details);
};

// Transport settings of the RPC HTTP client. A chain node answers one query in
// well under a second; the limits only stop a node that never does.
struct RpcSettings {
  std::optional<runtime::Duration> connect_timeout = std::chrono::seconds(10);
  std::optional<runtime::Duration> total_timeout = std::chrono::seconds(30);
  // Certification authorities; none: the process's trust setting, if any.
  std::optional<std::string> ca_file = {};
  // Empty: the layered resolver.
  directory_api::ResolveFn resolver = {};
};

// JSON-RPC over HTTP to one chain node.
class HttpRpcClient {
 public:
  static std::expected<std::shared_ptr<HttpRpcClient>, ChainRpcError> create(
      std::string_view endpoint,
      RpcSettings settings);
  const std::string& url() const { return url_; }

  boost::asio::awaitable<std::expected<AbciQueryResult, ChainRpcError>> abci_query(
      std::optional<std::string> path,
      common::Bytes data,
      std::optional<std::uint64_t> height,
      bool prove) const;

 private:
  HttpRpcClient(std::string url, std::shared_ptr<directory_api::InnerClient> inner)
      : url_(std::move(url)), inner_(std::move(inner)) {}
  std::string url_;
  std::shared_ptr<directory_api::InnerClient> inner_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

// The RPC client with the gas settings kept for transactions, which this client
// never sends.
struct MaybeSigningClient {
  std::shared_ptr<HttpRpcClient> rpc;
  GasPrice gas_price;
  float simulated_gas_multiplier = 1.5f;
};

// A non-zero result code becomes AbciError; one well-known log gets a readable
// explanation.
std::expected<AbciQueryResult, OrudError> parse_abci_query_result(AbciQueryResult result);

class OrudClient final : public dkg::PagedDkgQueryClient {
 public:
  // Nothing is sent while connecting.
  static std::expected<OrudClient, OrudError> connect(Config config,
                                                      std::string_view endpoint,
                                                      RpcSettings settings = {});

  const Config& config() const { return config_; }
  const std::optional<AccountAddress>& dkg_contract_address() const {
    return config_.contracts.key_generation();
  }

  boost::asio::awaitable<std::expected<AbciQueryResult, OrudError>> abci_query(
      std::optional<std::string> path,
      common::Bytes data,
      std::optional<std::uint64_t> height,
      bool prove) const;

  boost::asio::awaitable<std::expected<QuerySmartContractStateResponse, OrudError>>
  make_abci_query(std::optional<std::string> path, QuerySmartContractStateRequest request) const;

  // The contract's answer bytes for a JSON query message.
  boost::asio::awaitable<std::expected<common::Bytes, OrudError>> query_contract_smart_raw(
      const AccountAddress& contract,
      std::string message_json) const;

  // The answer read as a T (T::from_json): one JSON value, only white space after it.
  template <typename T, typename Message>
  boost::asio::awaitable<std::expected<T, OrudError>> query_contract_smart(
      const AccountAddress& contract,
      const Message& message) const {
    std::string json = message.to_json();
    auto raw = co_await query_contract_smart_raw(contract, std::move(json));
    if (!raw)
      co_return std::unexpected(std::move(raw.error()));
    co_return read_answer<T>(*raw);
  }

  // Key-generation contract queries.
  template <typename T>
  boost::asio::awaitable<std::expected<T, OrudError>> query_dkg_contract(
      dkg::QueryMsg message) const {
    auto raw = co_await query_dkg_contract_raw(std::move(message));
    if (!raw)
      co_return std::unexpected(std::move(raw.error()));
    co_return read_answer<T>(*raw);
  }
  boost::asio::awaitable<std::expected<dkg::PagedVKSharesResponse, OrudError>> get_vk_shares_paged(
      std::uint64_t epoch_id,
      std::optional<std::string> start_after,
      std::optional<std::uint32_t> limit) const;
  // Stops with TooManyPages when a continuation key repeats the previous one or
  // after dkg::kMaxVerificationKeyPages pages.
  boost::asio::awaitable<std::expected<std::vector<dkg::ContractVKShare>, OrudError>>
  get_all_verification_key_shares(std::uint64_t epoch_id) const override;

 private:
  OrudClient(MaybeSigningClient client, Config config)
      : client_(std::move(client)), config_(std::move(config)) {}

  boost::asio::awaitable<std::expected<common::Bytes, OrudError>> query_dkg_contract_raw(
      dkg::QueryMsg message) const;

  template <typename T>
  static std::expected<T, OrudError> read_answer(const common::Bytes& raw) {
    auto doc =
        common::JsonDocument::parse(raw, {.duplicate_keys = common::DuplicateKeys::kRecord});
    if (!doc)
      return std::unexpected(OrudError::json_error(std::move(doc.error())));
    auto value = T::from_json(doc->root());
    if (!value)
      return std::unexpected(OrudError::json_error(std::move(value.error())));
    return std::move(*value);
  }

  MaybeSigningClient client_;
  Config config_;
};

// The chain client of credentials mode: configuration from `details`, connected
// to the RPC URL of its first validator entry. No entry: TendermintErrorRpc
// "no chain endpoint configured".
std::expected<std::shared_ptr<const OrudClient>, OrudError> connect_from_network_details(
    const ZelNetworkDetails& details,
    RpcSettings settings = {});

}  // namespace tolvenmark::mixnet::bandwidth::orud
