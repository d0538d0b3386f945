// The operator-chain client: configuration, the RPC HTTP client and the smart
// and key-generation contract queries.
#include "mixnet/bandwidth/orud.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/bech32.h"
#include "common/log.h"
#include "mixnet/directory_api/url.h"

namespace tolvenmark::mixnet::bandwidth::orud {
namespace {

constexpr const char* kTag = "[zel_validator_client::orud]";
constexpr const char* kDkgTag = "[zel_validator_client::orud::dkg_query_client]";
constexpr std::string_view kLockedCoinsLog =
    "Maximum amount of locked coins has already been pledged";
constexpr std::string_view kLockedCoinsExplanation =
    "Maximum amount of locked tokens has already been used. You can only use up to 10% of your "
    "locked tokens for bonding and delegating.";
// An account is at most this many bytes, as the chain's address codec allows.
constexpr std::size_t kMaxAddressBytes = 255;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// CosmWasm decimal text: digits, optionally one dot and 1 to 18 fraction digits,
// below 2^128 units of 10^-18.
std::optional<unsigned __int128> parse_decimal(std::string_view text) {
  using U = unsigned __int128;
  // The largest 128-bit value, 2^128 - 1; the three overflow checks below measure against it
  // before they multiply or add.
  constexpr U kMax = ~U(0);
  constexpr U kOne = 1'000'000'000'000'000'000ull;
  auto dot = text.find('.');
  // Without a dot, find returns npos and substr then takes the whole text.
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty())
    return std::nullopt;
  // A dot needs digits after it, so "1." fails. A second dot ends up in the fraction and is
  // refused there as a non-digit.
  if (dot != std::string_view::npos && (frac.empty() || frac.size() > 18))
    return std::nullopt;
  U w = 0;
  for (char c : whole) {
    if (c < '0' || c > '9')
      return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: w * 10 + d fits
    // exactly when w is at most (kMax - d) / 10, rounded down.
    if (w > (kMax - d) / 10)
      return std::nullopt;
    w = w * 10 + d;
  }
  // Keeps the scaling below from wrapping; the largest whole part that passes is
  // 340282366920938463463.
  if (w > kMax / kOne)
    return std::nullopt;
  U units = w * kOne;
  U f = 0;
  for (char c : frac) {
    if (c < '0' || c > '9')
      return std::nullopt;
    // No overflow test is needed here: at most 18 digits keep f below 10^18.
    f = f * 10 + static_cast<unsigned>(c - '0');
  }
  // Scales the fraction to 18 places. For "0.025" the digits give 25 and three places are used, so
  // 15 more factors of ten make 25 * 10^15.
  for (std::size_t i = frac.size(); i < 18; ++i)
    f *= 10;
  // The sum can still overflow when the whole part is at its maximum, which leaves room only for
  // fractions up to 0.374607431768211455.
  if (units > kMax - f)
    return std::nullopt;
  return units + f;
}

// Decimal text of a 128-bit value, for which std::to_string has no overload. Digits are produced
// lowest first and then reversed; zero is answered separately because the loop would yield an
// empty string.
std::string u128_text(unsigned __int128 v) {
  if (v == 0)
    return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

ChainRpcError rpc_error(ChainRpcError::Kind kind, std::string text) {
  return ChainRpcError{kind, std::move(text)};
}

// Flattens an error and its causes into one line, joined by ": ". Causes without text are skipped
// so that no bare separators appear.
std::string transport_text(const directory_api::TransportError& e) {
  std::string out = e.message();
  for (const auto& cause : e.causes)
    if (!cause.text.empty())
      out += ": " + cause.text;
  return out;
}

}  // namespace

// ---- addresses, gas price, configuration ----

std::expected<AccountAddress, ErrorReport> AccountAddress::parse(std::string_view text) {
  // Decoding serves only to validate: the decoded bytes are checked and dropped, and the address
  // keeps its text. Errors from both decoding steps carry their cause as the report's source.
  auto decoded = common::bech32_decode(text);
  if (!decoded)
    return std::unexpected(ErrorReport{"invalid bech32 account address: " +
                                           std::string(common::message(decoded.error())),
                                       common::ErrorSource(
                                           std::string(common::message(decoded.error())))});
  // Bech32 carries five bits per character, so the data is regrouped into bytes before its length
  // is checked; a 20-byte account arrives as 32 groups.
  auto bytes = common::convert_bits(decoded->data, 5, 8, false);
  if (!bytes)
    return std::unexpected(ErrorReport{"invalid bech32 account address: " +
                                           std::string(common::message(bytes.error())),
                                       common::ErrorSource(
                                           std::string(common::message(bytes.error())))});
  if (bytes->empty() || bytes->size() > kMaxAddressBytes)
    return std::unexpected(ErrorReport{
        fmt::format("invalid account address length: {} bytes", bytes->size())});
  std::size_t prefix_length = decoded->hrp.size();
  // Bech32 also permits an all-uppercase spelling. Lowering it gives both spellings the same text,
  // which equality compares, and leaves the length unchanged, so prefix_length still marks the end
  // of the prefix.
  std::string lowered(text);
  for (char& c : lowered)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AccountAddress(std::move(lowered), prefix_length);
}

std::expected<TypedZelContracts, ErrorReport> TypedZelContracts::try_from(
    network_defaults::ZelContracts contracts) {
  TypedZelContracts out;
  // Each address keeps its index, because key_generation() picks its contract by position. An
  // absent address stays absent and is no error here; it surfaces when a query needs it.
  for (std::size_t i = 0; i < contracts.addresses.size(); ++i) {
    auto& text = contracts.addresses[i];
    if (!text)
      continue;
    auto address = AccountAddress::parse(*text);
    if (!address)
      return std::unexpected(std::move(address.error()));
    out.addresses[i] = std::move(*address);
  }
  return out;
}

// Splits at the first character that is neither digit nor dot. "0.025 unit" gives 25 * 10^15 units
// and the denomination "unit". "1.2.3unit" hands "1.2.3" to parse_decimal, which refuses it, and
// leading white space fails because the amount is then empty.
std::expected<GasPrice, OrudError> GasPrice::from_str(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.'))
    ++end;
  auto amount = parse_decimal(text.substr(0, end));
  if (!amount)
    return std::unexpected(OrudError::of(OrudError::Kind::MalformedGasPrice));
  return GasPrice{*amount, std::string(trim(text.substr(end)))};
}

std::expected<GasPrice, OrudError> GasPrice::try_from(const ZelNetworkDetails& details) {
  // The base unit must not begin with a digit or a dot, or from_str would read that part as more
  // of the amount.
  return from_str("0.025" + details.chain.mix_coin.base_unit);
}

std::string GasPrice::amount_text() const {
  constexpr unsigned __int128 kOne = 1'000'000'000'000'000'000ull;
  std::string out = u128_text(amount / kOne);
  std::string frac = u128_text(amount % kOne);
  // Restores the leading zeros lost in the remainder: for 0.025 it is 25 followed by 15 zeros, 17
  // digits, so one zero goes in front. Stripping trailing zeros then leaves "025". A whole amount
  // loses all 18 zeros and gets no dot.
  frac.insert(0, 18 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0')
    frac.pop_back();
  if (!frac.empty())
    out += "." + frac;
  return out;
}

// Contracts are parsed before the gas price, so a bad address is the error reported when both are
// wrong.
std::expected<Config, OrudError> Config::try_from_zel_network_details(
    const ZelNetworkDetails& details) {
  ChainDetails chain = details.chain;
  auto contracts = TypedZelContracts::try_from(details.chain_contracts);
  if (!contracts)
    return std::unexpected(OrudError::cosmos_client_error_report(std::move(contracts.error())));
  auto gas = GasPrice::try_from(details);
  if (!gas)
    return std::unexpected(std::move(gas.error()));
  return Config{std::move(*gas), std::move(*contracts), std::move(chain), 1.5f};
}

// ---- RPC ----

std::expected<std::shared_ptr<HttpRpcClient>, ChainRpcError> HttpRpcClient::create(
    std::string_view endpoint,
    RpcSettings settings) {
  // The scheme and host checks work on the normalized URL, which is also the one stored and used
  // for requests. Nothing is sent here; an unreachable node shows up only at the first query.
  auto normalized = directory_api::normalize_url(endpoint);
  if (!normalized)
    return std::unexpected(rpc_error(ChainRpcError::Kind::kInvalidUrl,
                                     "invalid RPC URL: " + normalized.error().message()));
  auto parts = directory_api::url_parts(*normalized);
  if (parts.scheme != "http" && parts.scheme != "https")
    return std::unexpected(rpc_error(ChainRpcError::Kind::kInvalidUrl,
                                     "invalid RPC URL: the scheme must be http or https"));
  if (!parts.has_host || parts.host.empty())
    return std::unexpected(
        rpc_error(ChainRpcError::Kind::kInvalidUrl, "invalid RPC URL: it names no host"));
  directory_api::InnerClientConfig config;
  config.total_timeout = settings.total_timeout;
  config.connect_timeout = settings.connect_timeout;
  // The deployment's trust setting, as for the directory clients.
  config.ca_file = settings.ca_file ? settings.ca_file : network_defaults::process_trust_ca_file();
  config.resolver = settings.resolver ? settings.resolver : directory_api::layered_resolver();
  auto inner = directory_api::InnerClient::build(std::move(config));
  if (!inner)
    return std::unexpected(rpc_error(ChainRpcError::Kind::kHttpClient,
                                     "cannot build the HTTP client: " + transport_text(inner.error())));
  // The constructor is private, so std::make_shared cannot call it. The atomic counter makes the
  // object immovable, and sharing it by pointer is what lets its owners be moved.
  return std::shared_ptr<HttpRpcClient>(new HttpRpcClient(*normalized, std::move(*inner)));
}

boost::asio::awaitable<std::expected<AbciQueryResult, ChainRpcError>> HttpRpcClient::abci_query(
    std::optional<std::string> path,
    common::Bytes data,
    std::optional<std::uint64_t> height,
    bool prove) const {
  // Relaxed order is enough: concurrent queries need distinct ids, not any ordering between them.
  // The same id goes to the answer reader below.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::string body = abci_query_request(id, path.value_or(""), data, height, prove);
  directory_api::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  request.body = common::Bytes(body.begin(), body.end());
  auto response = co_await inner_->execute(std::move(request));
  if (!response)
    co_return std::unexpected(rpc_error(ChainRpcError::Kind::kTransport,
                                        "chain RPC request failed: " + transport_text(response.error())));
  // The status is copied out first because text() consumes the response.
  const std::uint16_t status = response->status();
  auto text = std::move(*response).text();
  if (!text)
    co_return std::unexpected(rpc_error(ChainRpcError::Kind::kTransport,
                                        "chain RPC answer broke off: " + transport_text(text.error())));
  // Checked after the body is read, so an answer that breaks off counts as a transport failure
  // whatever its status was.
  if (status < 200 || status > 299)
    co_return std::unexpected(
        rpc_error(ChainRpcError::Kind::kResponse,
                  "the chain node answered with HTTP status " + directory_api::status_text(status)));
  co_return read_abci_query_answer(*text, id);
}

// Code 0 passes the result through unchanged. For any other code the log goes into the error as it
// came, and the explanation is added only when the locked-coins phrase occurs somewhere in that
// log.
std::expected<AbciQueryResult, OrudError> parse_abci_query_result(AbciQueryResult result) {
  if (result.code == 0)
    return result;
  std::string log = result.log;
  std::optional<std::string> pretty;
  if (log.find(kLockedCoinsLog) != std::string::npos)
    pretty = std::string(kLockedCoinsExplanation);
  return std::unexpected(OrudError::abci_error(result.code, std::move(log), std::move(pretty)));
}

// ---- the client ----

std::expected<OrudClient, OrudError> OrudClient::connect(Config config,
                                                         std::string_view endpoint,
                                                         RpcSettings settings) {
  auto rpc = HttpRpcClient::create(endpoint, std::move(settings));
  if (!rpc)
    return std::unexpected(OrudError::tendermint_error_rpc(std::move(rpc.error())));
  // The gas settings are copied here, before config is moved into the client on the next line;
  // swapping the two would read a moved-from config.
  MaybeSigningClient client{std::move(*rpc), config.gas_price, config.simulated_gas_multiplier};
  return OrudClient(std::move(client), std::move(config));
}

boost::asio::awaitable<std::expected<AbciQueryResult, OrudError>> OrudClient::abci_query(
    std::optional<std::string> path,
    common::Bytes data,
    std::optional<std::uint64_t> height,
    bool prove) const {
  // Translates transport and RPC failures only. A result with a non-zero code still returns as a
  // value, so direct callers must pass it to parse_abci_query_result, as make_abci_query does.
  auto result = co_await client_.rpc->abci_query(std::move(path), std::move(data), height, prove);
  if (!result)
    co_return std::unexpected(OrudError::tendermint_error_rpc(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<QuerySmartContractStateResponse, OrudError>>
OrudClient::make_abci_query(std::optional<std::string> path,
                            QuerySmartContractStateRequest request) const {
  if (path)
    common::log::trace("{} performing query on abci path {}", kTag, *path);
  common::Bytes encoded = request.encode();
  auto result = co_await abci_query(std::move(path), std::move(encoded), std::nullopt, false);
  if (!result)
    co_return std::unexpected(std::move(result.error()));
  // The code is checked before decoding, so a rejected query is reported with the node's own code
  // and log, not as a decoding failure.
  auto checked = parse_abci_query_result(std::move(*result));
  if (!checked)
    co_return std::unexpected(std::move(checked.error()));
  auto response = QuerySmartContractStateResponse::decode(checked->value);
  if (!response)
    co_return std::unexpected(OrudError::protobuf_decoding_error(std::move(response.error())));
  co_return std::move(*response);
}

boost::asio::awaitable<std::expected<common::Bytes, OrudError>>
OrudClient::query_contract_smart_raw(const AccountAddress& contract,
                                     std::string message_json) const {
  // The message travels as raw JSON bytes inside the protobuf request, addressed by the contract's
  // text form.
  QuerySmartContractStateRequest request{contract.to_string(),
                                         common::Bytes(message_json.begin(), message_json.end())};
  std::optional<std::string> path(kSmartContractStatePath);
  auto response = co_await make_abci_query(std::move(path), std::move(request));
  if (!response)
    co_return std::unexpected(std::move(response.error()));
  common::log::trace("{} raw query response: {}", kTag, directory_api::utf8_lossy(response->data));
  co_return std::move(response->data);
}

boost::asio::awaitable<std::expected<common::Bytes, OrudError>> OrudClient::query_dkg_contract_raw(
    dkg::QueryMsg message) const {
  // An unconfigured contract fails here, before any request is made. The reference points into
  // this client's configuration, so the client must stay alive until the coroutine finishes.
  const auto& address = dkg_contract_address();
  if (!address)
    co_return std::unexpected(OrudError::unavailable_contract_address("dkg contract"));
  common::log::trace("{} using the following dkg contract: {}", kDkgTag, address->to_string());
  std::string json = message.to_json();
  co_return co_await query_contract_smart_raw(*address, std::move(json));
}

boost::asio::awaitable<std::expected<dkg::PagedVKSharesResponse, OrudError>>
OrudClient::get_vk_shares_paged(std::uint64_t epoch_id,
                                std::optional<std::string> start_after,
                                std::optional<std::uint32_t> limit) const {
  dkg::QueryMsg message{dkg::msg::GetVerificationKeys{epoch_id, limit, std::move(start_after)}};
  co_return co_await query_dkg_contract<dkg::PagedVKSharesResponse>(std::move(message));
}

boost::asio::awaitable<std::expected<std::vector<dkg::ContractVKShare>, OrudError>>
OrudClient::get_all_verification_key_shares(std::uint64_t epoch_id) const {
  // Collects the pages in order, each request continuing from the key the last page returned. An
  // error on a later page discards the shares gathered so far, so callers get the full list or an
  // error.
  std::vector<dkg::ContractVKShare> shares;
  std::optional<std::string> start_after;
  for (std::size_t pages = 1;; ++pages) {
    // A copy is sent because start_after is still needed below, to compare with the key that comes
    // back.
    std::optional<std::string> key = start_after;
    auto page = co_await get_vk_shares_paged(epoch_id, std::move(key), std::nullopt);
    if (!page)
      co_return std::unexpected(std::move(page.error()));
    std::move(page->shares.begin(), page->shares.end(), std::back_inserter(shares));
    // Tested before the page limit, so a list that ends exactly on the last permitted page
    // succeeds. A page without shares but with a key does not end the loop.
    if (!page->start_next_after)
      co_return shares;
    // A key that repeats the one just sent would make the contract answer the
    // same page for ever.
    if (start_after == page->start_next_after || pages >= dkg::kMaxVerificationKeyPages)
      co_return std::unexpected(OrudError::too_many_pages(pages));
    start_after = std::move(page->start_next_after);
  }
}

std::expected<std::shared_ptr<const OrudClient>, OrudError> connect_from_network_details(
    const ZelNetworkDetails& details,
    RpcSettings settings) {
  // The configuration is built first, so its errors win over a missing endpoint. Only the first
  // validator entry is used; the others are not tried when it fails.
  auto config = Config::try_from_zel_network_details(details);
  if (!config)
    return std::unexpected(std::move(config.error()));
  if (details.validators.empty())
    return std::unexpected(OrudError::tendermint_error_rpc(
        rpc_error(ChainRpcError::Kind::kInvalidUrl, "no chain endpoint configured")));
  auto client = OrudClient::connect(std::move(*config), details.validators.front().chain_rpc_url,
                                    std::move(settings));
  if (!client)
    return std::unexpected(std::move(client.error()));
  return std::make_shared<const OrudClient>(std::move(*client));
}

}  // namespace tolvenmark::mixnet::bandwidth::orud
