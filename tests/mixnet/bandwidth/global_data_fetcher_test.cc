// The signer-data fetcher: its errors, turning contract shares into signer
// clients, the per-epoch cache under virtual time, the random walk over the
// signers, and the controller fetching signer data through it.
#include "mixnet/bandwidth/global_data_fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "common/log.h"
#include "mixnet/bandwidth/chain_fixtures.h"
#include "mixnet/bandwidth/controller.h"
#include "support/bandwidth/fetchers.h"
#include "support/bandwidth/harness.h"
#include "support/signers/signer_api.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using EK = EcashApiError::Kind;
using FK = OrudFetcherError::Kind;
using test_support::bandwidth::block_on;
using test_support::bandwidth::Harness;
using test_support::bandwidth::kEpoch;
using test_support::bandwidth::kExpiryDate;
using testing::account;
using testing::federation_share;
namespace tc = test::chain;
namespace ts = test_support::signers;

// The base for the shares in these tests: verified, with a key that decodes and a well-formed
// owner. It is built on first use and returned by const reference, so a test that needs a variant
// copies it first. Its address is just parsed, as the tests that send requests put a live signer's
// URL in its place.
const dkg::ContractVKShare& valid_share() {
  static const dkg::ContractVKShare share = [] {
    const auto& signer = test_support::bandwidth::issued_wallet().federation.signers()[0];
    // The 3 is the node index, which EcashApiClient later reports as node_id. The closing true
    // marks the share as verified; without it the share would be refused before its other fields
    // are looked at.
    return dkg::ContractVKShare{signer.vk.to_bs58(), "http://127.0.0.1:1/", 3,
                                account("n", 40, 20), kEpoch, true};
  }();
  return share;
}

// Checks message, debug form, source and kind together. The kind groups the variants for callers:
// chain, signer API and exhausted queries are kUpstream, storage is kStorage, and a missing
// threshold or a credential error is kCredential. In the storage row the message stops at "sql
// error", and the detail "disk" appears in the debug form.
TEST(OrudFetcherError, TextsSourcesAndKinds) {
  struct Case {
    OrudFetcherError error;
    const char* message;
    const char* debug;
    // The table checks just whether a source exists. NoThreshold and ExhaustedApiQueries wrap no
    // other error and so have none.
    bool has_source;
    FetcherErrorKind kind;
  } cases[] = {
      {OrudFetcherError::orud(OrudError::unavailable_contract_address("dkg contract")),
       "Orud error: No contract address is available to perform the call: dkg contract",
       "Orud(NoContractAddressAvailable(\"dkg contract\"))", true, FetcherErrorKind::kUpstream},
      {OrudFetcherError::ecash_api(EcashApiError::of(EK::UnverifiedShare)),
       "ecash api query failure: the provided key share hasn't been verified",
       "EcashApiError(UnverifiedShare)", true, FetcherErrorKind::kUpstream},
      {OrudFetcherError::storage({FetcherStorageError::Kind::Sql, "disk"}),
       "There was a storage error - sql error", "StorageError(Sql(\"disk\"))", true,
       FetcherErrorKind::kStorage},
      {OrudFetcherError::no_threshold(), "Threshold not set yet", "NoThreshold", false,
       FetcherErrorKind::kCredential},
      {OrudFetcherError::exhausted_api_queries("aggregated coin index signatures for epoch 12"),
       "did not receive a valid response for aggregated data (aggregated coin index signatures "
       "for epoch 12) from ANY zel-api",
       "ExhaustedApiQueries { typ: \"aggregated coin index signatures for epoch 12\" }", false,
       FetcherErrorKind::kUpstream},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The message is added as a label, because a mismatch between two booleans or kinds would not
    // tell which row failed.
    EXPECT_EQ(c.error.source().has_value(), c.has_source) << c.message;
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
  }
  // Tested outside the table since only its prefix is fixed here; the rest of the text comes from
  // credentials::Error.
  auto credential = OrudFetcherError::credential(
      credentials::Error{.kind = credentials::Error::Kind::BandwidthOverflow});
  EXPECT_EQ(credential.kind(), FetcherErrorKind::kCredential);
  EXPECT_THAT(credential.message(), StartsWith("Credential error - "));

  using SK = FetcherStorageError::Kind;
  // Of these three errors only the inconsistency puts its text in the message. The "m" of the
  // migration error must not show up in "migrate error".
  const FetcherStorageError migrate{SK::Migrate, "m"};
  const FetcherStorageError inconsistent{SK::DatabaseInconsistency, "r"};
  const FetcherStorageError removed{SK::RemoveStorage, "", std::make_error_code(std::errc::io_error)};
  EXPECT_EQ(migrate.message(), "migrate error");
  EXPECT_EQ(inconsistent.message(),
            "experienced internal storage error due to database inconsistency: r");
  EXPECT_EQ(inconsistent.debug(), "DatabaseInconsistency { reason: \"r\" }");
  // The reason is a plain string, so there is no error to offer.
  EXPECT_FALSE(inconsistent.source().has_value());
  EXPECT_EQ(removed.message(), "failed to remove pending credential request storage");
  // Here the held std::error_code is offered as the source, and it is the way to the cause, since
  // the message itself does not mention it.
  EXPECT_TRUE(removed.source().has_value());
}

// A share becomes a client only after four checks, in this order: verified flag, announce address,
// key, owner. The first failure decides the error. Two rows break a pair of fields at once to pin
// that order.
TEST(EcashApiClient, FromAShare) {
  auto ok = EcashApiClient::try_from(valid_share());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->node_id, 3u);
  // The same form of a client turns up in the log lines that SeededWalkAsksUntilOneAnswers checks.
  EXPECT_EQ(ok->to_string(), "[id: 3] " + account("n", 40, 20) + " @ (http://127.0.0.1:1/)");

  struct Case {
    const char* name;
    dkg::ContractVKShare share;
    EK kind;
    // Matched as a substring. Where the rest of the message comes from a parser, the row gives
    // only the fixed prefix.
    const char* text;
  };
  // Returns a changed copy of the valid share, so that a row differs from a good share in nothing
  // but the named fields.
  auto with = [](auto change) {
    dkg::ContractVKShare s = valid_share();
    change(s);
    return s;
  };
  // An address without a scheme fails to parse, while ftp and file addresses parse and are then
  // refused for their scheme. Both cases report MalformedAnnounceAddress, and the text tells them
  // apart.
  Case cases[] = {
      {"unverified, checked first",
       with([](auto& s) {
         // The address below is broken as well. Getting UnverifiedShare shows that the flag is
         // tested before any parsing.
         s.verified = false;
         s.announce_address = "::";
       }),
       EK::UnverifiedShare, "the provided key share hasn't been verified"},
      {"no URL", with([](auto& s) { s.announce_address = "signer.example"; }),
       EK::MalformedAnnounceAddress, "the provided announce address is malformed: "},
      {"another scheme", with([](auto& s) { s.announce_address = "ftp://signer.example/"; }),
       EK::MalformedAnnounceAddress, "the URL scheme is refused"},
      {"a file", with([](auto& s) { s.announce_address = "file:///etc/passwd"; }),
       EK::MalformedAnnounceAddress, "the URL scheme is refused"},
      {"bad key, checked before the owner",
       with([](auto& s) {
         // None of these four characters belongs to the base58 alphabet, so decoding must fail.
         s.share = "0OIl";
         // This owner is invalid too, so the key error shows that the key is checked first.
         s.owner = "x";
       }),
       EK::MalformedVerificationKey, "the provided verification key is malformed: "},
      {"bad owner", with([](auto& s) { s.owner = "n1qqqq"; }), EK::MalformedAccountAddress,
       "the provided account address is malformed: "},
  };
  for (const auto& c : cases) {
    auto got = EcashApiClient::try_from(c.share);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_THAT(got.error().message(), HasSubstr(c.text)) << c.name;
  }
}

// The signer set from a script, optionally held until the test releases it.
class ScriptedDkg final : public dkg::PagedDkgQueryClient {
 public:
  // The gate starts without permits, so a gated query waits until release() is called.
  ScriptedDkg() : gate_(0) {}
  boost::asio::awaitable<std::expected<std::vector<dkg::ContractVKShare>, OrudError>>
  get_all_verification_key_shares(std::uint64_t) const override {
    // Counted before the gate, so that a query still being held is already visible to the test.
    ++calls;
    if (gated) {
      auto permit = co_await gate_.acquire(1);
      // The permit is used up and not handed back when it goes out of scope, so release(1) lets
      // one held query through and not every later one.
      if (permit)
        permit->forget();
    }
    // The error wins over the shares, so a test can make a refresh fail without clearing the list
    // it set before.
    if (error)
      co_return std::unexpected(*error);
    co_return shares;
  }
  void release(std::size_t n) const { gate_.add_permits(n); }

  std::vector<dkg::ContractVKShare> shares;
  std::optional<OrudError> error;
  bool gated = false;
  // Mutable because the query it counts is a const member function.
  mutable int calls = 0;

 private:
  runtime::Semaphore gate_;
};

class CacheTest : public ::testing::Test {
 protected:
  // Runs one cache lookup to its end on the harness, so the tests that use it can be written as
  // plain sequential code.
  std::expected<std::vector<EcashApiClient>, OrudFetcherError> get(std::uint64_t epoch = kEpoch) {
    return block_on(h, cache.get(dkg, epoch));
  }
  Harness h;
  ScriptedDkg dkg;
  // Takes its clock from the harness, so h has to be declared first. Advancing h.clock is what
  // ages the entries.
  EcashApiClientsCache cache{h.clock};
};

// Pins the edge of the lifetime. At an age of exactly 1800 s the list is still served and the
// chain count stays at 1. One nanosecond later it is stale and the count becomes 2.
TEST_F(CacheTest, FreshForExactly1800Seconds) {
  dkg.shares = {valid_share()};
  ASSERT_TRUE(get().has_value());
  h.clock.advance(1800s);
  ASSERT_EQ(get()->size(), 1u);
  EXPECT_EQ(dkg.calls, 1);
  h.clock.advance(1ns);
  ASSERT_TRUE(get().has_value());
  EXPECT_EQ(dkg.calls, 2);
  // Another epoch has a slot of its own.
  ASSERT_TRUE(get(kEpoch + 1).has_value());
  // The third query belongs to the next epoch: the list just refreshed for kEpoch must not be
  // served for another one.
  EXPECT_EQ(dkg.calls, 3);
}

// Two rules about failure: a list with one bad share is refused as a whole, and a failed refresh
// is reported even if an older list exists.
TEST_F(CacheTest, AFailedRefreshChangesNothing) {
  // The unary plus turns each lambda into a function pointer, which gives the two elements the
  // common type that the braced list needs.
  for (auto change : {+[](dkg::ContractVKShare& s) { s.verified = false; },
                      +[](dkg::ContractVKShare& s) { s.announce_address = "ftp://x/"; }}) {
    // A new chain and a new cache for each change keep the counts and entries of one round out of
    // the next.
    ScriptedDkg local;
    EcashApiClientsCache c(h.clock);
    dkg::ContractVKShare bad = valid_share();
    change(bad);
    // The bad share sits between two good ones, so neither a list cut short at the fault nor one
    // that leaves it out would pass.
    local.shares = {valid_share(), bad, valid_share()};
    auto failed = block_on(h, c.get(local, kEpoch));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().variant(), FK::EcashApiError);
    EXPECT_EQ(failed.error().kind(), FetcherErrorKind::kUpstream);
    // Nothing was cached: the next call asks the chain again.
    local.shares = {valid_share()};
    ASSERT_TRUE(block_on(h, c.get(local, kEpoch)).has_value());
    // One query for the failure and one for the retry. A count of 1 would mean that the failed
    // round had left something in the cache.
    EXPECT_EQ(local.calls, 2);
  }

  // A stale list whose refresh fails gives the error, not the list.
  dkg.shares = {valid_share()};
  ASSERT_TRUE(get().has_value());
  // One second past the lifetime, so the next call has to refresh.
  h.clock.advance(1801s);
  dkg.error = OrudError::abci_error(5, "L", std::nullopt);
  auto failed = get();
  ASSERT_FALSE(failed.has_value());
  // Three layers are visible here: the fetcher's prefix, the signer API's prefix and the chain's
  // own text.
  EXPECT_EQ(failed.error().message(),
            "ecash api query failure: failed to query the contract: Abci query failed with code "
            "5 - L");
  // A chain failure during a refresh arrives as a ContractQueryFailure inside the ecash error, not
  // as the fetcher's direct Orud variant.
  EXPECT_EQ(failed.error().ecash_api_error()->kind, EK::ContractQueryFailure);
}

// The first call is held inside the chain query while the second asks for the same epoch. The
// second must wait for that result and not start a query of its own.
TEST_F(CacheTest, ConcurrentCallsForOneEpochQueryOnce) {
  dkg.shares = {valid_share()};
  dkg.gated = true;
  // Empty while the call is running, then whether it succeeded. Sharing ownership lets the
  // coroutine hold the slot for as long as it runs.
  auto first = std::make_shared<std::optional<bool>>();
  auto second = std::make_shared<std::optional<bool>>();
  // The captures live in the lambda object and not in the coroutine frame, so the lambda needs a
  // name that outlives both calls.
  auto call = [this](std::shared_ptr<std::optional<bool>> out) -> boost::asio::awaitable<void> {
    auto got = co_await cache.get(dkg, kEpoch);
    *out = got.has_value();
  };
  h.start(call(first));
  h.start(call(second));
  // Both calls have been started by now, and just one has reached the chain.
  EXPECT_EQ(dkg.calls, 1);
  EXPECT_FALSE(first->has_value());
  // One permit is enough for both calls. If the second had a query of its own, it would still be
  // stuck at the gate and its slot would stay empty.
  dkg.release(1);
  h.settle();
  EXPECT_EQ(*first, true);
  EXPECT_EQ(*second, true);
  EXPECT_EQ(dkg.calls, 1);
}

// No signers is a valid answer and is kept like any other list. The walk then has nobody to ask
// and ends in the exhausted error, with the operation and epoch in its text.
TEST_F(CacheTest, AnEmptySignerSetIsCached) {
  auto chain = std::make_shared<ScriptedDkg>();
  OrudGlobalDataFetcher fetcher(chain, h.clock);
  for (int i = 0; i < 2; ++i) {
    auto got = block_on(h, fetcher.fetch_coin_index_signatures(12));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error()->message(),
              "did not receive a valid response for aggregated data (aggregated coin index "
              "signatures for epoch 12) from ANY zel-api");
    EXPECT_EQ(got.error()->kind(), FetcherErrorKind::kUpstream);
  }
  // Two fetches with the clock standing still, one query: the empty list was served from the cache
  // the second time.
  EXPECT_EQ(chain->calls, 1);
  // A signer-set failure comes back before any description is formed.
  chain->error = OrudError::unavailable_contract_address("dkg contract");
  // Epoch 13 is used because epoch 12 still has its cached empty list, which would be served
  // without reaching the new error.
  auto failed = block_on(h, fetcher.fetch_master_verification_key(13));
  EXPECT_EQ(failed.error()->message(),
            "ecash api query failure: failed to query the contract: No contract address is "
            "available to perform the call: dkg contract");
}

// The data a test signer serves. The defaults fit kEpoch and kExpiryDate; a test can pass other
// values to make the reply disagree with the request.
ts::PublishedData published(std::uint64_t epoch = kEpoch, std::string date = "2023-11-20") {
  return ts::PublishedData{epoch, std::move(date), test_support::bandwidth::master_key().key,
                           test_support::bandwidth::coin_signatures().signatures,
                           test_support::bandwidth::expiration_signatures().signatures};
}

class SignersTest : public ::testing::Test {
 protected:
  // Shares for the given signer APIs, in order.
  std::shared_ptr<ScriptedDkg> chain_of(const std::vector<const ts::SignerApi*>& apis) {
    auto chain = std::make_shared<ScriptedDkg>();
    for (std::size_t i = 0; i < apis.size(); ++i) {
      // The shares keep the same key and owner and differ in address and index, which is enough to
      // tell the signers apart.
      auto share = valid_share();
      share.announce_address = apis[i]->url();
      // Indices start at 1, so the signer at position 0 is logged as id 1.
      share.node_index = i + 1;
      chain->shares.push_back(share);
    }
    return chain;
  }
  boost::asio::io_context io;
};

// The test repeats the fetcher's shuffle with a generator of the same seed and so knows the order
// in advance. If the order were 2, 0, 1, signer 2 would answer 500, signer 0 would answer 404 and
// signer 1 would deliver. The fetcher has to draw from its generator exactly as done here, or the
// order and the checks on it no longer match.
TEST_F(SignersTest, SeededWalkAsksUntilOneAnswers) {
  constexpr std::uint64_t kSeed = 42;
  std::vector<std::size_t> order = {0, 1, 2};
  auto expected_rng = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  crypto::shuffle(expected_rng, order);

  // The first two signers in the walk's order fail, one with 500 and one with 404.
  std::vector<std::unique_ptr<ts::SignerApi>> apis(3);
  apis[order[0]] = std::make_unique<ts::SignerApi>(published(), 500);
  apis[order[1]] = std::make_unique<ts::SignerApi>(published(), 404);
  apis[order[2]] = std::make_unique<ts::SignerApi>(published());
  auto chain = chain_of({apis[0].get(), apis[1].get(), apis[2].get()});
  // A second generator from the same seed, because expected_rng has already moved on through its
  // own shuffle.
  auto rng = crypto::ChaCha8Rng::seed_from_u64(kSeed);
  // The fetcher is given a pointer to the generator, so rng is declared before it and outlives it.
  OrudGlobalDataFetcher fetcher(chain, runtime::Clock::system(), &rng);

  // Capturing has to begin before the fetch, or the failure lines would be missed.
  common::log::CapturedLines lines;
  auto got = testing::run(io, fetcher.fetch_coin_index_signatures(kEpoch));
  ASSERT_TRUE(got.has_value()) << got.error()->message();
  EXPECT_EQ(got->epoch_id, kEpoch);
  EXPECT_EQ(got->signatures, test_support::bandwidth::coin_signatures().signatures);
  for (const auto& api : apis)
    EXPECT_EQ(api->request_count(), 1u);
  // The signer that delivers sees a single request, with the epoch in the query string.
  EXPECT_EQ(apis[order[2]]->targets(),
            std::vector<std::string>{"/v1/ecash/aggregated-coin-indices-signatures?epoch_id=7"});
  std::vector<std::string> failures;
  for (const auto& l : lines.lines())
    if (l.level == common::log::Level::kDebug &&
        l.text.find("failed to obtain valid response from API") != std::string::npos)
      failures.push_back(l.text);
  // One line for each failed signer and none for the one that answered.
  ASSERT_EQ(failures.size(), 2u);
  // The first line has to name the first signer of the walk; its id is the position plus one.
  EXPECT_THAT(failures[0],
              StartsWith("[zel_bandwidth_controller::fetcher] failed to obtain valid response "
                         "from API [id: " +
                         std::to_string(order[0] + 1) + "] "));
  EXPECT_THAT(failures[0], HasSubstr(" @ (" + apis[order[0]]->url() + "): "));

  // All three failing: three requests and the operation's description.
  ts::SignerApi a(published(), 500), b(published(), 500), c(published(), 404);
  // Shares the generator used above, whose state has advanced. The order is therefore not
  // predicted, and the check below adds up the requests of all three.
  OrudGlobalDataFetcher failing(chain_of({&a, &b, &c}), runtime::Clock::system(), &rng);
  auto none = testing::run(io, failing.fetch_coin_index_signatures(kEpoch));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error()->message(),
              HasSubstr("(aggregated coin index signatures for epoch 7)"));
  EXPECT_EQ(a.request_count() + b.request_count() + c.request_count(), 3u);
}

// The signer publishes epoch 5 and a date in 2031, while the caller asks for epoch 4 and
// kExpiryDate. The results must carry the caller's values, since they are what the data was
// requested under.
TEST_F(SignersTest, TheCallersEpochAndDateWin) {
  ts::SignerApi api(published(5, "2031-02-03"));
  OrudGlobalDataFetcher fetcher(chain_of({&api}));
  auto dates = testing::run(io, fetcher.fetch_expiration_date_signatures(kExpiryDate, 4));
  ASSERT_TRUE(dates.has_value()) << dates.error()->message();
  EXPECT_EQ(dates->epoch_id, 4u);
  EXPECT_EQ(dates->expiration_date, kExpiryDate);
  // Both requested values go out in the query, so the signer is told which data is wanted.
  EXPECT_EQ(api.targets().back(),
            "/v1/ecash/aggregated-expiration-date-signatures?expiration_date=2023-11-20&epoch_id=4");
  auto key = testing::run(io, fetcher.fetch_master_verification_key(4));
  ASSERT_TRUE(key.has_value()) << key.error()->message();
  EXPECT_EQ(key->epoch_id, 4u);
  // Only the label comes from the caller; the key itself is the one the signer published.
  EXPECT_EQ(key->key, test_support::bandwidth::master_key().key);
  EXPECT_EQ(api.targets().back(), "/v1/ecash/master-verification-key?epoch_id=4");
}

// Ticket books from the scripted fetcher, signer data from the chain and signers.
class BooksAndSigners final : public CredentialFetcher {
 public:
  BooksAndSigners(std::shared_ptr<const OrudGlobalDataFetcher> data,
                  std::shared_ptr<test_support::bandwidth::ScriptedCredentialFetcher> books)
      : data_(std::move(data)), books_(std::move(books)) {}
  boost::asio::awaitable<FetchResult<EpochVerificationKey>> fetch_master_verification_key(
      std::uint64_t epoch_id) const override {
    // Returns the inner awaitable without a coroutine of its own. The shared pointer in data_
    // keeps the inner fetcher alive, so this object should live until the wait is over.
    return data_->fetch_master_verification_key(epoch_id);
  }
  boost::asio::awaitable<FetchResult<AggregatedCoinIndicesSignatures>> fetch_coin_index_signatures(
      std::uint64_t epoch_id) const override {
    return data_->fetch_coin_index_signatures(epoch_id);
  }
  boost::asio::awaitable<FetchResult<AggregatedExpirationDateSignatures>>
  fetch_expiration_date_signatures(std::chrono::year_month_day date,
                                   std::uint64_t epoch_id) const override {
    return data_->fetch_expiration_date_signatures(date, epoch_id);
  }
  boost::asio::awaitable<FetchResult<std::vector<ZelCredential>>> fetch_credentials(
      TicketType ticket_type) const override {
    return books_->fetch_credentials(ticket_type);
  }
  // Only the source of ticket books is shut down; the signer data fetcher has no part in it.
  boost::asio::awaitable<void> shutdown() const override { return books_->shutdown(); }

 private:
  std::shared_ptr<const OrudGlobalDataFetcher> data_;
  std::shared_ptr<test_support::bandwidth::ScriptedCredentialFetcher> books_;
};

// Runs the whole path: the controller gets a fetcher, stores a ticket book and the signer data,
// prepares a ticket, and the federation verifies the resulting payment.
TEST(ControllerWithSigners, AFetchedBookSpendsWithSignerData) {
  // One signer fails and one answers. No seed is given here, so the order of the walk is open and
  // the checks on requests are lower bounds.
  ts::SignerApi down(published(), 500), up(published());
  tc::ChainNode node;
  // The shares are split over two pages joined by the "next" key, so a client that stopped after
  // one page would know just one signer.
  node.set_pages(kEpoch, {tc::page_json({federation_share(0, down.url())}, "next"),
                          tc::page_json({federation_share(1, up.url())}, std::nullopt)});
  auto data = std::make_shared<OrudGlobalDataFetcher>(testing::chain_client(node));
  auto books = std::make_shared<test_support::bandwidth::ScriptedCredentialFetcher>();
  std::vector<ZelCredential> delivered;
  delivered.push_back(ZelCredential{test_support::bandwidth::book()});
  books->push(TicketType::V1MixnetEntry, {std::move(delivered)});
  auto fetcher = std::make_shared<BooksAndSigners>(data, books);

  Harness h;
  credential_storage::EphemeralStorage store(h.clock);
  BandwidthController controller(store, h.clock);
  // Taken before the controller is moved into run(), after which it can no longer be asked for a
  // sender.
  auto sender = controller.request_sender();
  task::ShutdownToken shutdown;
  auto done = h.start(BandwidthController::run(std::move(controller), shutdown));
  // Loopback peers answer in real time while the controller's clock stands still.
  auto pump = [&](auto ready) {
    // The limit is real time, so a lost reply ends in a failed check and not in a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Short slices make the loop look at ready() again even when no handler has run.
    while (!ready() && std::chrono::steady_clock::now() < deadline)
      h.ctx.run_one_for(std::chrono::milliseconds(20));
  };

  auto [tx, rx] = return_channel<void>();
  ASSERT_TRUE(sender.inner().try_send(
      BandwidthControllerRequest{BandwidthControllerRequest::SetCredentialFetcher{fetcher, std::move(tx)}}));
  // Each read gives a result that may hold an empty optional, hence the double test: the read
  // succeeded and the value is there. All three kinds of signer data must be present, because
  // spending needs more than the book.
  auto stored = [&] {
    h.settle();
    auto key = block_on(h, store.get_master_verification_key(kEpoch));
    auto coins = block_on(h, store.get_coin_index_signatures(kEpoch));
    auto dates = block_on(h, store.get_expiration_date_signatures(kExpiryDate, kEpoch));
    return key && *key && coins && *coins && dates && *dates;
  };
  pump(stored);
  // Asked again because pump() also returns when its time is up.
  ASSERT_TRUE(stored());
  EXPECT_GE(books->fetch_calls(), 1);
  // The chain was read once for the epoch; the signers were asked in turn.
  EXPECT_EQ(node.query_count(), 2u);
  // Key, coin signatures and date signatures each need an answer from the working signer, which
  // makes at least three requests.
  EXPECT_GE(up.request_count(), 3u);

  // Three levels: empty until the call has finished, then success or error, then a ticket or none.
  std::optional<ControllerResult<std::optional<PreparedCredential>>> ticket;
  // Captures by reference, so the named lambda and the locals it uses must stay alive until the
  // ticket has arrived.
  auto want = [&]() -> boost::asio::awaitable<void> {
    ticket = co_await sender.get_ecash_ticket(
        TicketType::V1MixnetEntry, *GatewayId::from_bytes(crypto::ed25519::public_key_from_seed(
                                       crypto::Array<32>{})),
        1, ecash::OffsetDateTime::from_utc(h.clock.utc_now()));
  };
  h.start(want());
  pump([&] { return ticket.has_value(); });
  // Checks the three levels from the outside in and prints the controller's error if there is one.
  ASSERT_TRUE(ticket && *ticket && ticket->value()) << (ticket && !*ticket ? ticket->error().message() : "");
  const auto& spend = (*ticket)->value().data;
  // Verified against the date of the harness clock, the same clock that gave the spending time
  // above. The real date would not fit.
  EXPECT_TRUE(test_support::bandwidth::issued_wallet().federation.check_spend(
      spend.payment, spend.pay_info,
      ecash::ecash_unix_timestamp(credentials::ecash_today(h.clock))));
  // Cancelling only asks the loop to stop. Pumping until done is set lets run() finish while the
  // store and the harness still exist.
  shutdown.cancel();
  pump([&] { return *done; });
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace tolvenmark::mixnet::bandwidth
