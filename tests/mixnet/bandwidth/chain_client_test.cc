// The operator-chain client: configuration from the network details, the gas
// price text, the hand-written protobuf, the JSON-RPC answer reader, and the
// smart query against the loopback chain node with each way it can fail.
#include "mixnet/bandwidth/orud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/log.h"
#include "mixnet/bandwidth/chain_fixtures.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using K = OrudError::Kind;
using orud::GasPrice;
using testing::account;
using testing::details_with;
namespace tc = test::chain;

TEST(GasPrice, FromTheNetworkTokensBaseName) {
  const std::string digits15(15, '3');
  struct Case {
    std::string base_unit;
    std::optional<std::string> amount;  // none: MalformedGasPrice
    std::string denom;
  } cases[] = {
      {"uzel", "0.025", "uzel"},
      {"1abc", "0.0251", "abc"},                       // a leading digit joins the amount
      {digits15 + "x", "0.025" + digits15, "x"},       // 18 fraction digits
      {digits15 + "3x", std::nullopt, ""},             // 19 fraction digits
      {".x", std::nullopt, ""},                        // a second dot
      {"  uzel\t", "0.025", "uzel"},                   // white space trimmed
      {"", "0.025", ""},                               // an empty denomination is accepted
  };
  for (const auto& c : cases) {
    auto got = GasPrice::try_from(details_with(account("n"), c.base_unit));
    if (!c.amount) {
      // This has to be a fatal assertion, because reading error() from a result that holds a value
      // is undefined.
      ASSERT_FALSE(got.has_value()) << c.base_unit;
      EXPECT_EQ(got.error().kind, K::MalformedGasPrice);
      EXPECT_EQ(got.error().message(), "The provided gas price is malformed");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.base_unit;
    EXPECT_EQ(got->amount_text(), *c.amount) << c.base_unit;
    EXPECT_EQ(got->denom, c.denom) << c.base_unit;
  }
}

// The price is counted in units of 10^-18, and the count must fit in 128 bits. The first two rows
// differ by one such unit and sit on either side of the limit; the third exceeds it with its whole
// part alone. A dot needs a digit after it and an amount must be present, but the denomination may
// be missing.
TEST(GasPrice, DecimalLimits) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"340282366920938463463.374607431768211455uzel", true},  // 2^128 - 1 units
      {"340282366920938463463.374607431768211456uzel", false},
      {"340282366920938463464uzel", false},
      {"5.uzel", false},
      {"uzel", false},
      {"", false},
      {"007", true},
      {"1.2.3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GasPrice::from_str(c.text).has_value(), c.ok) << c.text;
  // The amount is printed from its numeric value, not from the text given, so leading zeros
  // disappear.
  EXPECT_EQ(GasPrice::from_str("007")->amount_text(), "7");
  EXPECT_EQ(GasPrice::from_str("007")->denom, "");
}

TEST(ChainConfig, FromNetworkDetails) {
  auto details = details_with();
  auto config = orud::Config::try_from_zel_network_details(details);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->chain_details, details.chain);
  // Exact comparison of floats is sound here, since 1.5 has an exact binary representation.
  EXPECT_EQ(config->simulated_gas_multiplier, 1.5f);
  EXPECT_EQ(config->gas_price.denom, "uzel");
  // details_with leaves slot 2 unset; an unset contract address is carried over as absent and does
  // not fail the configuration.
  EXPECT_FALSE(config->contracts.addresses[2].has_value());
  // The key-generation contract is slot 8, which details_with fills from its first argument, by
  // default account("n", 9).
  ASSERT_TRUE(config->contracts.key_generation().has_value());
  EXPECT_EQ(config->contracts.key_generation()->to_string(), account("n", 9));
  EXPECT_EQ(config->contracts.key_generation()->prefix(), "n");

  // A bad address in any slot fails the whole configuration, queried or not.
  for (std::size_t slot : {0u, 4u, 8u}) {
    // Fresh details in each round keep exactly one slot bad at a time.
    auto bad = details_with();
    std::string text = account("n", 3);
    // Both 'q' and 'p' belong to the bech32 alphabet and the replacement differs from the old
    // character, so the text stays well formed and fails on its checksum, not on an illegal
    // character.
    text.back() = text.back() == 'q' ? 'p' : 'q';  // breaks the checksum
    bad.chain_contracts.addresses[slot] = text;
    auto failed = orud::Config::try_from_zel_network_details(bad);
    ASSERT_FALSE(failed.has_value()) << slot;
    EXPECT_EQ(failed.error().kind, K::CosmosClientErrorReport);
    EXPECT_THAT(failed.error().message(),
                StartsWith("There was an issue on the chain client side: "));
    EXPECT_TRUE(failed.error().source().has_value());
  }
  // The base unit ".u" yields "0.025.u", whose second dot makes the price unreadable; this error
  // keeps its own kind and is not wrapped as a chain client error.
  auto bad_gas = orud::Config::try_from_zel_network_details(details_with(account("n"), ".u"));
  EXPECT_EQ(bad_gas.error().kind, K::MalformedGasPrice);
}

TEST(OrudClient, Connect) {
  // Without a key-generation contract the client still connects.
  auto config = orud::Config::try_from_zel_network_details(details_with(std::nullopt));
  ASSERT_TRUE(config.has_value());
  // The .example domain is reserved and has no hosts, so success here shows that connect checks
  // the endpoint's form without reaching the node.
  auto ok = orud::OrudClient::connect(*config, "https://rpc.example/");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->dkg_contract_address().has_value());

  // Unparsable text, a scheme other than HTTP and an empty string are all refused at connect time,
  // before any query is made.
  for (const char* endpoint : {"not a url", "ftp://rpc.example/", ""}) {
    auto failed = orud::OrudClient::connect(*config, endpoint);
    ASSERT_FALSE(failed.has_value()) << endpoint;
    EXPECT_EQ(failed.error().kind, K::TendermintErrorRpc) << endpoint;
    EXPECT_THAT(failed.error().message(), StartsWith("Tendermint RPC request failed - "));
  }

  // With no validators there is no endpoint to take from the details, which is reported as a
  // request failure although nothing was sent.
  auto none = details_with();
  none.validators.clear();
  auto missing = orud::connect_from_network_details(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Tendermint RPC request failed - no chain endpoint configured");
  // A malformed detail fails before the endpoint is looked at.
  auto bad = details_with(account("n"), ".u");
  // Both the gas price and the validator list are unusable now, so the kind of the error tells
  // which one is checked first.
  bad.validators.clear();
  EXPECT_EQ(orud::connect_from_network_details(bad).error().kind, K::MalformedGasPrice);
}

// Pins the encoding byte by byte. 0x0A is field 1 with wire type 2 (1 * 8 + 2) and 0x12 is field 2
// with the same type (2 * 8 + 2); each is followed by a length and the raw bytes. The address has
// 60 characters: "n", the separator "1", 52 groups for 32 bytes and 6 checksum characters. Both
// lengths are below 128 and so take a single byte.
TEST(SmartQueryProtobuf, KnownRequestBytes) {
  const std::string address = account("n", 9);
  const std::string query = R"({"get_verification_keys":{"epoch_id":7,"limit":null,"start_after":null}})";
  // The length byte 0x48 written below is 72, so a change to the query text has to change that
  // byte too.
  ASSERT_EQ(query.size(), 72u);
  const dkg::QueryMsg msg{dkg::msg::GetVerificationKeys{7, std::nullopt, std::nullopt}};
  // Unset options are written as null and not left out, and the order of the keys is part of the
  // expected text.
  EXPECT_EQ(msg.to_json(), query);
  orud::QuerySmartContractStateRequest request{address, common::Bytes(query.begin(), query.end())};
  common::Bytes expected = {0x0A, static_cast<std::uint8_t>(address.size())};
  expected.insert(expected.end(), address.begin(), address.end());
  expected.push_back(0x12);
  expected.push_back(0x48);
  expected.insert(expected.end(), query.begin(), query.end());
  EXPECT_EQ(request.encode(), expected);
  auto back = orud::QuerySmartContractStateRequest::decode(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->address, address);
  // Empty fields are left out.
  EXPECT_TRUE(orud::QuerySmartContractStateRequest{}.encode().empty());
}

// Data is field 1 with wire type 2, tag 0a. In the skipping row, 10 opens a varint, 19 eight fixed
// bytes, 2a a one-byte string and 3d four fixed bytes; the decoder has to step over each by its
// exact size to reach 0a0178. In the bad varint, nine bytes carry 63 bits, so the tenth may add
// just one more, and 7f overflows 64 bits.
TEST(SmartQueryProtobuf, ResponseDecoder) {
  struct Case {
    const char* name;
    std::string hex;
    std::optional<std::string> data;  // none: a decoding error
  } cases[] = {
      {"plain", "0a03616263", "abc"},
      {"empty", "", ""},
      {"unknown varint, fixed64, bytes, fixed32 skipped",
       "10ff01" "190102030405060708" "2a0178" "3d01020304" "0a0178", "x"},
      {"last occurrence wins", "0a01610a0162", "b"},
      {"bad varint", "10ffffffffffffffffff7f", std::nullopt},
      {"varint cut off", "1080", std::nullopt},
      {"length beyond the end", "0a0561", std::nullopt},
      {"group wire type", "0b", std::nullopt},
      {"wire type 6", "0e", std::nullopt},
      {"wire type 7", "0f", std::nullopt},
      {"data as a varint", "0801", std::nullopt},
      {"field number 0", "0200", std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = common::hex_decode(c.hex);
    // Checked apart from the decoder, so a typing slip in the table's hex cannot pass for an
    // expected decoding error.
    ASSERT_TRUE(bytes.has_value()) << c.name;
    auto got = orud::QuerySmartContractStateResponse::decode(*bytes);
    if (!c.data) {
      EXPECT_FALSE(got.has_value()) << c.name;
      if (!got.has_value())
        EXPECT_THAT(got.error().message(), StartsWith("failed to decode Protobuf message: "));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(std::string(got->data.begin(), got->data.end()), *c.data) << c.name;
  }
}

// Missing members and a null value fall back to code 0, an empty log and an empty value, while a
// member of the wrong type is an error. Unknown members such as "height" are ignored. "YWJj" is
// base64 for "abc".
TEST(AbciQueryAnswer, Reader) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<orud::AbciQueryResult> want;  // none: ChainRpcError
    const char* text = "";
  } cases[] = {
      {"defaults left out", R"({"jsonrpc":"2.0","id":3,"result":{"response":{}}})",
       orud::AbciQueryResult{}},
      {"all read", R"({"jsonrpc":"2.0","id":3,"result":{"response":{"code":5,"log":"L","value":"YWJj","height":"9"}}})",
       orud::AbciQueryResult{5, "L", {'a', 'b', 'c'}}},
      {"null value", R"({"id":3,"result":{"response":{"value":null}}})", orud::AbciQueryResult{}},
      {"error member", R"({"id":3,"error":{"code":-32603,"message":"Internal error","data":"x"}})",
       std::nullopt, "the chain node returned a JSON-RPC error -32603: Internal error (x)"},
      {"other id", R"({"id":4,"result":{"response":{}}})", std::nullopt, "another request id"},
      {"text after", R"({"id":3,"result":{"response":{}}} x)", std::nullopt, "unreadable"},
      {"bad base64", R"({"id":3,"result":{"response":{"value":"@@"}}})", std::nullopt,
       "\"value\" is not base64"},
      {"no result", R"({"id":3})", std::nullopt, "no \"result\""},
      {"code as text", R"({"id":3,"result":{"response":{"code":"1"}}})", std::nullopt, "\"code\""},
      {"not json", "<html>", std::nullopt, "unreadable"},
  };
  for (const auto& c : cases) {
    // 3 is the id of the request being answered; a reply carrying 4 is refused even though its
    // result is well formed.
    auto got = orud::read_abci_query_answer(c.body, 3);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, ChainRpcError::Kind::kResponse) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.text)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->code, c.want->code) << c.name;
    EXPECT_EQ(got->log, c.want->log) << c.name;
    EXPECT_EQ(got->value, c.want->value) << c.name;
  }
}

// Code 0 passes the value on whatever the log says; another code becomes an error that keeps code
// and log.
TEST(ParseAbciQueryResult, CodesAndTheLockedCoinsExplanation) {
  auto ok = orud::parse_abci_query_result({0, "ignored", {1}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value, common::Bytes{1});

  // The known phrase stands inside a longer log here, so it is searched for and not compared as a
  // whole. The explanation goes to pretty_log alone; message() still shows the raw log.
  auto locked = orud::parse_abci_query_result(
      {7, "failed: Maximum amount of locked coins has already been pledged (x)", {}});
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code, 7u);
  EXPECT_EQ(locked.error().log,
            "failed: Maximum amount of locked coins has already been pledged (x)");
  EXPECT_EQ(locked.error().pretty_log,
            "Maximum amount of locked tokens has already been used. You can only use up to 10% of "
            "your locked tokens for bonding and delegating.");
  EXPECT_EQ(locked.error().message(),
            "Abci query failed with code 7 - failed: Maximum amount of locked coins has already "
            "been pledged (x)");
  auto other = orud::parse_abci_query_result({2, "out of gas", {}});
  EXPECT_FALSE(other.error().pretty_log.has_value());
}

// Holds the client's event loop and a loopback node. The node is built without the loop, so it has
// to answer on its own while run() keeps the test's thread busy with the client.
class ChainNodeTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    // The helper restarts the loop on each call, so one io can serve several operations in a row;
    // it gives up after 20 seconds.
    return testing::run(io, std::move(op));
  }
  boost::asio::io_context io;
  tc::ChainNode node;
};

TEST_F(ChainNodeTest, SmartQueryRequestAndTraceLines) {
  // Capturing must begin before the query, because the trace lines are written while it runs.
  common::log::CapturedLines lines;
  node.set_pages(7, {tc::page_json({}, std::nullopt)});
  auto client = testing::chain_client(node);
  auto page = run(client->get_vk_shares_paged(7, std::nullopt, std::nullopt));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_TRUE(page->shares.empty());
  EXPECT_EQ(page->per_page, 10u);

  auto http = node.http_requests();
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].method, "POST");
  EXPECT_EQ(http[0].header("content-type"), "application/json");
  auto body = nlohmann::json::parse(http[0].body);
  EXPECT_EQ(body["method"], "abci_query");
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["params"]["path"], "/cosmwasm.wasm.v1.Query/SmartContractState");
  EXPECT_EQ(body["params"]["prove"], false);
  // An unset height is left out of the parameters, not sent as null.
  EXPECT_FALSE(body["params"].contains("height"));
  // The request's protobuf, as hex, is the known layout.
  const std::string address = account("n", 9);
  // The same query text as in KnownRequestBytes, so the request on the wire is tied to the layout
  // checked there.
  const std::string query = R"({"get_verification_keys":{"epoch_id":7,"limit":null,"start_after":null}})";
  orud::QuerySmartContractStateRequest expected{address, common::Bytes(query.begin(), query.end())};
  auto sent = common::hex_decode(body["params"]["data"].get<std::string>());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, expected.encode());

  const std::string tag = "[zel_validator_client::orud] ";
  EXPECT_TRUE(lines.contains(common::log::Level::kTrace,
                             tag + "performing query on abci path "
                                   "/cosmwasm.wasm.v1.Query/SmartContractState"));
  EXPECT_TRUE(lines.contains(common::log::Level::kTrace,
                             tag + R"(raw query response: {"shares":[],"per_page":10,"start_next_after":null})"));
  EXPECT_TRUE(lines.contains(
      common::log::Level::kTrace,
      "[zel_validator_client::orud::dkg_query_client] using the following dkg contract: " + address));
}

TEST_F(ChainNodeTest, InvalidUtf8IsShownReplaced) {
  common::log::CapturedLines lines;
  // The byte ff cannot occur in UTF-8. The log shows U+FFFD (EF BF BD) in its place, yet the page
  // still fails as JSON: the replacement serves the log line and does not rescue the answer.
  node.set_pages(7, {"\xff{}"});
  auto page = run(testing::chain_client(node)->get_vk_shares_paged(7, std::nullopt, std::nullopt));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind, K::JsonError);
  EXPECT_TRUE(lines.contains(common::log::Level::kTrace,
                             "[zel_validator_client::orud] raw query response: \xEF\xBF\xBD{}"));
}

// The kind shows which layer refused the answer: HTTP, JSON-RPC and base64 faults are request
// failures, a non-zero code is an ABCI error, then come protobuf and JSON. An empty value gets as
// far as JSON because zero bytes are a valid protobuf message with empty data.
TEST_F(ChainNodeTest, EveryUnusableAnswerHasItsError) {
  struct Case {
    tc::Fault fault;
    K kind;
    const char* text;
  } cases[] = {
      {tc::Fault::kAbciError, K::AbciError, "Abci query failed with code 5 - contract failed"},
      {tc::Fault::kRpcError, K::TendermintErrorRpc, "JSON-RPC error -32603: Internal error"},
      {tc::Fault::kHttp500, K::TendermintErrorRpc, "HTTP status 500 Internal Server Error"},
      {tc::Fault::kBadBase64, K::TendermintErrorRpc, "not base64"},
      {tc::Fault::kBadProtobuf, K::ProtobufDecodingError, "Failed to decode our protobuf data - "},
      {tc::Fault::kEmptyValue, K::JsonError, "Failed on json serialization/deserialization - "},
      {tc::Fault::kTrailingText, K::TendermintErrorRpc, "unreadable JSON-RPC answer"},
      {tc::Fault::kSilence, K::TendermintErrorRpc, "chain RPC request failed"},
  };
  for (const auto& c : cases) {
    // A node of its own for each row keeps a fault from reaching the next one; the fixture's node
    // is not used here.
    tc::ChainNode local;
    local.fail_from(0, c.fault);
    auto details = details_with(account("n", 9), "uzel", local.url());
    auto settings = testing::quick_settings();
    // The silent node gives no answer, so that row ends only when this limit expires; 300 ms
    // replaces the three seconds of quick_settings.
    settings.total_timeout = std::chrono::milliseconds(300);
    auto client = orud::connect_from_network_details(details, settings);
    ASSERT_TRUE(client.has_value());
    auto page = testing::run(io, (*client)->get_vk_shares_paged(7, std::nullopt, std::nullopt));
    ASSERT_FALSE(page.has_value()) << static_cast<int>(c.fault);
    EXPECT_EQ(page.error().kind, c.kind) << page.error().message();
    EXPECT_THAT(page.error().message(), HasSubstr(c.text));
    // The client stays usable after a failed query.
    local.fail_from(0, tc::Fault::kNone);
    // The same client object is asked again once the fault is lifted, so a failure must not leave
    // it stuck in a broken state.
    auto again = testing::run(io, (*client)->get_vk_shares_paged(7, std::nullopt, std::nullopt));
    EXPECT_TRUE(again.has_value()) << static_cast<int>(c.fault);
  }
}

TEST_F(ChainNodeTest, UnreachableNodeFailsWithTheTransport) {
  auto details = details_with(account("n", 9), "uzel",
                              "http://127.0.0.1:" + std::to_string(test::http::unused_port()) + "/");
  // Creating the client succeeds although nobody listens on the port; the failure appears with the
  // first query.
  auto client = orud::connect_from_network_details(details, testing::quick_settings());
  ASSERT_TRUE(client.has_value());
  auto page = run((*client)->get_vk_shares_paged(7, std::nullopt, std::nullopt));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind, K::TendermintErrorRpc);
  EXPECT_THAT(page.error().message(),
              StartsWith("Tendermint RPC request failed - chain RPC request failed"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::bandwidth
