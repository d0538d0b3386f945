// The key-generation contract: its query message, the readers of its share
// pages, and the page walk against the loopback chain node.
#include "mixnet/bandwidth/dkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "mixnet/bandwidth/chain_fixtures.h"
#include "mixnet/bandwidth/chain_wire.h"

namespace tolvenmark::mixnet::bandwidth::dkg {
namespace {

using ::testing::HasSubstr;
using K = OrudError::Kind;
using testing::account;
namespace tc = test::chain;

// Each message must serialize to one exact string, so key order and spacing count as much as the
// values. An unset optional field is written as null rather than left out, and a message without
// fields still gets an empty object under its tag. The rows with 65535 and 18446744073709551615
// check that the largest 16-bit and 64-bit values come out as plain digits.
TEST(QueryMsg, EveryTagAndItsFields) {
  struct Case {
    QueryMsg msg;
    const char* json;
  } cases[] = {
      {{msg::GetState{}}, R"({"get_state":{}})"},
      {{msg::GetCurrentEpochState{}}, R"({"get_current_epoch_state":{}})"},
      {{msg::GetEpochStateAtHeight{12}}, R"({"get_epoch_state_at_height":{"height":12}})"},
      {{msg::GetCurrentEpochThreshold{}}, R"({"get_current_epoch_threshold":{}})"},
      {{msg::GetEpochThreshold{3}}, R"({"get_epoch_threshold":{"epoch_id":3}})"},
      {{msg::CanAdvanceState{}}, R"({"can_advance_state":{}})"},
      {{msg::GetRegisteredDealer{"d", std::nullopt}},
       R"({"get_registered_dealer":{"dealer_address":"d","epoch_id":null}})"},
      {{msg::GetDealerDetails{"d"}}, R"({"get_dealer_details":{"dealer_address":"d"}})"},
      {{msg::GetEpochDealersAddresses{1, 5, "k"}},
       R"({"get_epoch_dealers_addresses":{"epoch_id":1,"limit":5,"start_after":"k"}})"},
      {{msg::GetEpochDealers{1, std::nullopt, std::nullopt}},
       R"({"get_epoch_dealers":{"epoch_id":1,"limit":null,"start_after":null}})"},
      {{msg::GetCurrentDealers{2, std::nullopt}},
       R"({"get_current_dealers":{"limit":2,"start_after":null}})"},
      {{msg::GetDealerIndices{std::nullopt, "a"}},
       R"({"get_dealer_indices":{"limit":null,"start_after":"a"}})"},
      {{msg::GetDealingsMetadata{1, "d", 2}},
       R"({"get_dealings_metadata":{"epoch_id":1,"dealer":"d","dealing_index":2}})"},
      {{msg::GetDealerDealingsStatus{1, "d"}},
       R"({"get_dealer_dealings_status":{"epoch_id":1,"dealer":"d"}})"},
      {{msg::GetDealingStatus{1, "d", 2}},
       R"({"get_dealing_status":{"epoch_id":1,"dealer":"d","dealing_index":2}})"},
      {{msg::GetDealingChunkStatus{1, "d", 2, 65535}},
       R"({"get_dealing_chunk_status":{"epoch_id":1,"dealer":"d","dealing_index":2,"chunk_index":65535}})"},
      {{msg::GetDealingChunk{1, "d", 2, 3}},
       R"({"get_dealing_chunk":{"epoch_id":1,"dealer":"d","dealing_index":2,"chunk_index":3}})"},
      {{msg::GetVerificationKey{18446744073709551615ull, "o"}},
       R"({"get_verification_key":{"epoch_id":18446744073709551615,"owner":"o"}})"},
      {{msg::GetVerificationKeys{7, std::nullopt, std::nullopt}},
       R"({"get_verification_keys":{"epoch_id":7,"limit":null,"start_after":null}})"},
      {{msg::GetCw2ContractVersion{}}, R"({"get_cw2_contract_version":{}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.msg.to_json(), c.json);
}

// Callers may pass a temporary string that dies once the call's full expression ends, as the last
// check in Rules does, so the result must not point into the text.
std::expected<PagedVKSharesResponse, common::JsonError> read(std::string_view text) {
  return read_page(common::as_bytes(text));
}

// A valid share in object form, spliced into larger pages. The field-by-field comparison at the
// end of Rules repeats its values, so the two must change together.
constexpr const char* kShare =
    R"({"share":"s","announce_address":"https://a/","node_index":1,"owner":"o","epoch_id":2,"verified":true})";

// Pages and shares are each accepted as an object or as an array in field order. In object form a
// missing start_next_after is allowed but per_page is required, and a repeated key fails only if
// it is a known one. The array form is stricter: [[],3] is refused for having two of three
// elements, although the same page as an object would pass without its key.
TEST(PageReader, Rules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> shares;  // none: fails
    // Read only for failing rows and matched as a substring, so a row pins the telling part of the
    // message and not its whole wording.
    const char* error = "";
  } cases[] = {
      {"keys in any order, unknown keys skipped",
       std::string(R"({"extra":{"a":[1,2]},"start_next_after":"k","per_page":2,"shares":[)") +
           R"({"verified":false,"epoch_id":2,"owner":"o","node_index":1,"announce_address":"x","share":"s","more":null}]})",
       1},
      {"missing start_next_after reads as null", R"({"shares":[],"per_page":1})", 0},
      {"positional page", std::string(R"([[)") + kShare + R"(],3,null])", 1},
      {"positional share", R"({"shares":[["s","a",1,"o",2,true]],"per_page":1})", 1},
      {"repeated unknown keys are fine", R"({"x":1,"x":2,"shares":[],"per_page":1})", 0},
      {"no per_page", R"({"shares":[]})", std::nullopt, "missing field `per_page`"},
      {"share without verified",
       R"({"shares":[{"share":"s","announce_address":"a","node_index":1,"owner":"o","epoch_id":2}],"per_page":1})",
       std::nullopt, "missing field `verified`"},
      {"duplicate field", R"({"shares":[],"per_page":1,"per_page":2})", std::nullopt,
       "duplicate field `per_page`"},
      {"page of the wrong type", R"("page")", std::nullopt, "struct PagedVKSharesResponse"},
      {"share of the wrong type", R"({"shares":[5],"per_page":1})", std::nullopt,
       "struct ContractVKShare"},
      {"short positional page", R"([[],3])", std::nullopt,
       "struct PagedVKSharesResponse with 3 elements"},
      {"short positional share", R"({"shares":[["s","a",1,"o",2]],"per_page":1})", std::nullopt,
       "struct ContractVKShare with 6 elements"},
      {"negative index",
       R"({"shares":[{"share":"s","announce_address":"a","node_index":-1,"owner":"o","epoch_id":2,"verified":true}],"per_page":1})",
       std::nullopt, "expected u64"},
      {"empty data", "", std::nullopt, "unexpected end of input"},
      {"text after", R"({"shares":[],"per_page":1} x)", std::nullopt, "trailing"},
  };
  for (const auto& c : cases) {
    auto got = read(c.text);
    if (!c.shares) {
      // A fatal check, because calling error() on a result that holds a value is undefined. It
      // also ends the whole test, so later rows do not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // The table compares only the number of shares; field values are checked once, below.
    EXPECT_EQ(got->shares.size(), *c.shares) << c.name;
  }
  // One share with per_page 4 shows that per_page is reported as sent and not checked against the
  // number of shares.
  auto page = read(std::string(R"({"shares":[)") + kShare + R"(],"per_page":4,"start_next_after":"k"})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->shares[0], (ContractVKShare{"s", "https://a/", 1, "o", 2, true}));
  EXPECT_EQ(page->per_page, 4u);
  EXPECT_EQ(page->start_next_after, "k");
}

// GoogleTest builds a new fixture for each test, so query counts and configured faults on the node
// never carry over.
class PagingTest : public ::testing::Test {
 protected:
  // Runs the whole page walk to its end on the fixture's io context. The default epoch matches the
  // 7 that the tests pass to set_pages.
  std::expected<std::vector<ContractVKShare>, OrudError> all(std::uint64_t epoch = 7) {
    auto client = testing::chain_client(node);
    return testing::run(io, client->get_all_verification_key_shares(epoch));
  }
  // The number goes into both the share text and node_index, so share(3) yields "s3" with index 3
  // and a test can tell the order of results from the indices.
  std::string share(std::uint64_t i) {
    return tc::share_json("s" + std::to_string(i), "https://a/", i, "o", 7);
  }
  boost::asio::io_context io;
  tc::ChainNode node;
};

TEST_F(PagingTest, KnownEmptyPage) {
  const std::string page = tc::page_json({}, std::nullopt);
  orud::QuerySmartContractStateResponse r{common::Bytes(page.begin(), page.end())};
  // Pins the encoded response byte for byte, apart from the walk, so a change in the page text or
  // the encoding shows up here.
  EXPECT_EQ(common::base64_encode(r.encode()),
            "CjN7InNoYXJlcyI6W10sInBlcl9wYWdlIjoxMCwic3RhcnRfbmV4dF9hZnRlciI6bnVsbH0=");
  node.set_pages(7, {page});
  auto shares = all();
  ASSERT_TRUE(shares.has_value()) << shares.error().message();
  EXPECT_TRUE(shares->empty());
  // A null key ends the walk, so an empty first page costs exactly one query.
  EXPECT_EQ(node.query_count(), 1u);
}

TEST_F(PagingTest, PagesInOrderWithTheContinuationKey) {
  node.set_pages(7, {tc::page_json({share(1), share(2)}, "K"),
                     tc::page_json({share(3), share(4)}, std::nullopt)});
  auto shares = all();
  ASSERT_TRUE(shares.has_value()) << shares.error().message();
  ASSERT_EQ(shares->size(), 4u);
  // Indices must run on across the page boundary: i = 2 is the first share of the second page and
  // has index 3.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ((*shares)[i].node_index, i + 1);
  auto queries = node.queries();
  ASSERT_EQ(queries.size(), 2u);
  // The first query has no start key; the second must send back the "K" announced by page one,
  // with the limit still null and the same epoch 7.
  EXPECT_FALSE(queries[0].start_after.has_value());
  EXPECT_EQ(queries[1].start_after, "K");
  EXPECT_TRUE(queries[1].limit_is_null);
  EXPECT_EQ(queries[1].epoch_id, 7u);
  EXPECT_EQ(queries[1].contract, account("n", 9));
}

// The key decides whether to go on, not the number of shares. The second page leaves
// start_next_after out, which reads as null and stops the walk after two queries.
TEST_F(PagingTest, EmptyPageWithAKeyAsksFurther) {
  node.set_pages(7, {tc::page_json({}, "A"), R"({"shares":[],"per_page":10})"});
  auto shares = all();
  ASSERT_TRUE(shares.has_value()) << shares.error().message();
  EXPECT_EQ(node.query_count(), 2u);
}

TEST_F(PagingTest, AFailingThirdPageReturnsOnlyTheError) {
  node.set_pages(7, {tc::page_json({share(1)}, "A"), tc::page_json({share(2)}, "B"),
                     tc::page_json({share(3)}, std::nullopt)});
  // The position counts from zero: queries 0 and 1 are answered and the third fails. The shares
  // already gathered are dropped, and a count of three shows that the failed query is not retried.
  node.fail_from(2, tc::Fault::kAbciError);
  auto shares = all();
  ASSERT_FALSE(shares.has_value());
  EXPECT_EQ(shares.error().kind, K::AbciError);
  EXPECT_EQ(node.query_count(), 3u);
}

// Two separate guards end in the same error kind: a key equal to the previous one stops the walk
// at once, while keys that keep changing run into the page limit.
TEST_F(PagingTest, EndlessOrLoopingContinuationStops) {
  node.fail_from(0, tc::Fault::kRepeatedKey);
  auto looping = all();
  ASSERT_FALSE(looping.has_value());
  EXPECT_EQ(looping.error().kind, K::TooManyPages);
  // The second page repeated the key the first one announced.
  EXPECT_EQ(node.query_count(), 2u);
  EXPECT_EQ(looping.error().message(),
            "the dkg contract kept announcing further pages; stopped after 2 pages");
  EXPECT_EQ(looping.error().debug(), "TooManyPages { pages: 2 }");
  // The walk raises this error itself, so there is no underlying cause to report.
  EXPECT_FALSE(looping.error().source().has_value());

  // A second node starts with no queries counted, whereas the fixture's node already holds two and
  // still has its fault set.
  tc::ChainNode endless;
  endless.fail_from(0, tc::Fault::kEndless);
  auto client = testing::chain_client(endless);
  auto stopped = testing::run(io, client->get_all_verification_key_shares(7));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(),
            "the dkg contract kept announcing further pages; stopped after 1000 pages");
  // Exactly the limit is fetched and no further page is requested. The message above spells out
  // 1000, so changing the constant means changing that text too.
  EXPECT_EQ(endless.query_count(), kMaxVerificationKeyPages);
}

TEST_F(PagingTest, NoContractAddressSendsNothing) {
  // Passing nullopt leaves the client without a dkg contract address. The call must fail before
  // any request goes out, which the zero query count at the end confirms.
  auto client = testing::chain_client(node, std::nullopt);
  auto shares = testing::run(io, client->get_all_verification_key_shares(7));
  ASSERT_FALSE(shares.has_value());
  EXPECT_EQ(shares.error().kind, K::NoContractAddressAvailable);
  EXPECT_EQ(shares.error().message(),
            "No contract address is available to perform the call: dkg contract");
  EXPECT_EQ(node.query_count(), 0u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::bandwidth::dkg
