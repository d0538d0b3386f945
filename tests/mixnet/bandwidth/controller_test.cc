// The controller task under virtual time: start-up, requests, fetches, waiters,
// reset, shutdown, the check interval, and the two reply mends.
#include "mixnet/bandwidth/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/log.h"
#include "runtime/spawn.h"
#include "support/bandwidth/books.h"
#include "support/bandwidth/failing_storage.h"
#include "support/bandwidth/fetchers.h"
#include "support/bandwidth/harness.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using namespace std::chrono_literals;
using common::log::Level;
using credential_storage::EphemeralStorage;
using test_support::bandwidth::book;
using test_support::bandwidth::FailingStorage;
using test_support::bandwidth::fetcher_error;
using test_support::bandwidth::Harness;
using test_support::bandwidth::kEpoch;
using test_support::bandwidth::kExpiryDate;
using test_support::bandwidth::ScriptedCredentialFetcher;
using test_support::bandwidth::ScriptedPublicDataFetcher;
using K = BandwidthControllerError::Kind;
using Request = BandwidthControllerRequest;

constexpr const char* kTag = "[zel_bandwidth_controller::controller] ";

GatewayId gateway() {
  // The fixed seed gives the same identity on each call, so a test can compare a log line with
  // gateway().debug_string().
  crypto::Array<32> bytes{};
  bytes[0] = 9;
  return *GatewayId::from_bytes(crypto::ed25519::public_key_from_seed(bytes));
}

// Collects what an awaited operation returns.
template <typename T>
struct Outcome {
  // Empty until the operation has finished. For a ticket the layers read from the outside in:
  // finished or not, success or error, ticket or none.
  std::optional<T> value;
};
template <typename T>
boost::asio::awaitable<void> collect(std::shared_ptr<Outcome<T>> out,
                                     boost::asio::awaitable<T> op) {
  // The outcome is shared with the caller and both parameters live in the coroutine's frame, so
  // the operation may finish long after the call that started it.
  out->value.emplace(co_await std::move(op));
}

// The answer waiting at a reply handle's other end, if any.
template <typename T>
std::optional<std::expected<ControllerResult<T>, runtime::OneshotClosed>> answer_of(
    runtime::OneshotReceiver<ControllerResult<T>>& rx) {
  // Polls once and does not wait. An empty optional means no answer yet, the outer error means the
  // sending end was dropped unanswered, and the inner result is the controller's own answer. After
  // an empty result the same receiver can be asked again later.
  auto ev = rx.recv_event();
  return ev.poll(runtime::Waker::create());
}

// Drives one controller under the harness's virtual clock. build() makes the controller and its
// request sender, start() hands the controller to its task, and send() or call() put requests in;
// what is sent between build() and start() waits in the queue. Tests arrange and inspect data
// through store directly, while the controller sees it through FailingStorage.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : store(h.clock), failing(std::make_shared<std::set<std::string>>()) {}
  ~ControllerTest() override {
    // A task still running is cancelled and given the chance to end while the harness and the
    // store it uses still exist. done is null when start() was not called, and then there is
    // nothing to stop.
    if (done && !*done) {
      shutdown.cancel();
      h.settle();
    }
  }

  // Builds the controller over the store; requests may be queued before start().
  void build(std::shared_ptr<const CredentialPublicDataFetcher> data = nullptr) {
    // The set of failing operations is shared with the fixture, so a test can switch failures on
    // and off while the controller runs.
    BandwidthController built(std::make_unique<FailingStorage>(store, failing), h.clock);
    controller.emplace(std::move(built).with_credential_public_data_fetcher(std::move(data)));
    // Taken here because start() moves the controller away, after which no sender could be had
    // from it.
    sender.emplace(controller->request_sender());
  }
  void start() {
    // A test with no need for a public-data fetcher or early requests may call start() alone.
    if (!controller)
      build();
    // The task owns the controller from here on. The optional is emptied next, so no test can use
    // the moved-from object; tests that call controller methods directly therefore call build()
    // without start().
    done = h.start(BandwidthController::run(std::move(*controller), shutdown));
    controller.reset();
  }

  template <typename T, typename Make>
  runtime::OneshotReceiver<ControllerResult<T>> send(Make make) {
    // make wraps the reply handle in the request under test. This goes past the sender's own
    // methods, which gives access to requests that have no method used here, and leaves the raw
    // receiver for answer_of().
    auto [tx, rx] = return_channel<T>();
    EXPECT_TRUE(sender->inner().try_send(Request{make(std::move(tx))}));
    h.settle();
    return std::move(rx);
  }

  template <typename T>
  std::shared_ptr<Outcome<T>> call(boost::asio::awaitable<T> op) {
    // Uses the sender's public coroutines, so what arrives in the outcome is what a real requester
    // would see, including ChannelClosed for a dropped reply handle.
    auto out = std::make_shared<Outcome<T>>();
    h.start(collect(out, std::move(op)));
    return out;
  }

  std::shared_ptr<Outcome<ControllerResult<std::optional<PreparedCredential>>>> ticket(
      std::uint32_t n = 1) {
    // The spend time comes from the virtual clock, which keeps it in step with the date by which
    // the books are judged.
    return call(sender->get_ecash_ticket(TicketType::V1MixnetEntry, gateway(), n,
                                         ecash::OffsetDateTime::from_utc(h.clock.utc_now())));
  }

  void add(const credentials::IssuedTicketBook& b) {
    // Written straight to the store, so it works even while a failure is set. A failed ASSERT in a
    // helper like this leaves the helper, not the test that called it.
    ASSERT_TRUE(test_support::bandwidth::block_on(h, store.insert_issued_ticketbook(b)));
  }
  void add_signer_data() {
    using namespace test_support::bandwidth;
    // Preparing a ticket needs all three kinds of signer data for the book's epoch; with one
    // missing and no fetcher, the request fails.
    ASSERT_TRUE(block_on(h, store.insert_master_verification_key(master_key())));
    ASSERT_TRUE(block_on(h, store.insert_coin_index_signatures(coin_signatures())));
    ASSERT_TRUE(block_on(h, store.insert_expiration_date_signatures(expiration_signatures())));
  }
  std::uint32_t used(std::size_t row = 0) {
    // at() throws for a row that does not exist, so a lost book fails the test instead of reading
    // past the end.
    return test_support::bandwidth::block_on(h, store.get_ticketbooks_info())->at(row).used_tickets;
  }
  std::size_t count(Level level, const std::string& text) const {
    auto all = lines.lines();
    // Level and whole text must both match; the tests use the number to tell one run of a step
    // from two.
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& l) { return l.level == level && l.text == text; });
  }
  std::vector<std::string> texts_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // Keeps the order of logging and ignores the level, so that sequences can be compared.
    for (const auto& l : lines.lines())
      if (l.text.rfind(prefix, 0) == 0)
        out.push_back(l.text);
    return out;
  }

  // The order of these members matters. The store is built from h.clock, so h stands before it,
  // and destruction runs in reverse, so the store, controller and sender go before the harness
  // does.
  common::log::CapturedLines lines;
  Harness h;
  EphemeralStorage store;
  std::shared_ptr<std::set<std::string>> failing;
  std::optional<BandwidthController> controller;
  std::optional<BandwidthControllerRequestSender> sender;
  task::ShutdownToken shutdown;
  std::shared_ptr<bool> done;
};

// The request is already queued when the task starts, yet the start-up check comes first. The log
// shows it: three stock checks from start-up, one for each type, then a fourth for the type the
// ticket request asked for. All four end with the note that no fetcher is set.
TEST_F(ControllerTest, StartUpCheckRunsBeforeAnyQueuedRequest) {
  build();
  auto reply = ticket();  // queued before the task runs
  start();
  ASSERT_TRUE(reply->value);
  ASSERT_TRUE(*reply->value);
  EXPECT_FALSE(reply->value->value());  // empty store: success without a ticket

  EXPECT_EQ(count(Level::kInfo, std::string(kTag) + "BandwidthController started successfully"),
            1u);
  EXPECT_EQ(count(Level::kInfo, std::string(kTag) + "Ticketbooks stored: 0"), 1u);
  EXPECT_EQ(count(Level::kDebug, std::string(kTag) + "Total ticketbooks stored: 0"), 1u);
  // The periodic check's three types, then the one type after the ticket request.
  EXPECT_EQ(texts_starting(std::string(kTag) + "Checking credential stock for "),
            (std::vector<std::string>{
                std::string(kTag) + "Checking credential stock for v1-mixnet-entry ticket",
                std::string(kTag) + "Checking credential stock for v1-wireguard-entry ticket",
                std::string(kTag) + "Checking credential stock for v1-wireguard-exit ticket",
                std::string(kTag) + "Checking credential stock for v1-mixnet-entry ticket",
            }));
  EXPECT_EQ(
      count(Level::kDebug, std::string(kTag) + "No credential fetcher set. No restock possible"),
      4u);
  // The spend time is the harness's fixed start, so the line can be compared to the second.
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[zel_bandwidth_controller::requests::sender] get_ecash_ticket{"
                             "ticket_type=V1MixnetEntry gateway_id=" +
                                 gateway().debug_string() +
                                 " tickets_to_spend=1 spend_time=2023-11-14 22:13:20.0 "
                                 "+00:00:00}: enter"));
  EXPECT_FALSE(*done);
}

// Cancellation and a request are both ready when the task first looks, and cancellation wins. The
// request is dropped unanswered, which its sender reports as ChannelClosed.
TEST_F(ControllerTest, CancellationBeatsAQueuedRequest) {
  build();
  auto reply = call(sender->get_upgrade_mode_token());
  shutdown.cancel();
  start();
  EXPECT_TRUE(*done);
  ASSERT_TRUE(reply->value);
  ASSERT_FALSE(*reply->value);
  EXPECT_EQ(reply->value->error().kind, K::ChannelClosed);
  EXPECT_EQ(count(Level::kDebug, std::string(kTag) +
                                     "bandwidth controller received cancellation request; "
                                     "shutting down"),
            1u);
  // Not even the start-up check ran; otherwise the empty store would have been logged with this
  // line.
  EXPECT_EQ(count(Level::kInfo, std::string(kTag) + "Ticketbooks stored: 0"), 0u);
  // Afterwards every request fails at once.
  auto late = call(sender->attempt_revert_spending({}));
  ASSERT_TRUE(late->value);
  EXPECT_EQ(late->value->error().kind, K::ChannelClosed);
}

// Each row supplies one more piece than the row before, which reveals the order of demand: key,
// expiration date signatures, coin index signatures. The book starts with 3 used tickets, the
// request reserves 2 and brings it to 5, and the failed preparation must bring it back to 3.
TEST_F(ControllerTest, MissingSignerDataRevertsTheReservation) {
  struct Case {
    const char* what;
    bool key, dates, coins;
    K want;
  } cases[] = {
      {"no key", false, false, false, K::MissingVerificationKey},
      {"no expiration signatures", true, false, false, K::MissingExpirationDateSignatures},
      {"no coin signatures", true, true, false, K::MissingCoinIndexSignatures},
  };
  for (const auto& c : cases) {
    // Each row has its own clock, store and log, so signer data and log lines from an earlier row
    // cannot satisfy this one.
    Harness local;
    common::log::CapturedLines seen;
    EphemeralStorage s(local.clock);
    using namespace test_support::bandwidth;
    ASSERT_TRUE(block_on(local, s.insert_issued_ticketbook(book(3))));
    if (c.key) {
      ASSERT_TRUE(block_on(local, s.insert_master_verification_key(master_key())));
    }
    if (c.dates) {
      ASSERT_TRUE(block_on(local, s.insert_expiration_date_signatures(expiration_signatures())));
    }
    BandwidthController ctl(s, local.clock);
    auto tx = ctl.request_sender();
    task::ShutdownToken stop;
    auto finished = local.start(BandwidthController::run(std::move(ctl), stop));
    auto out = std::make_shared<Outcome<ControllerResult<std::optional<PreparedCredential>>>>();
    local.start(
        collect(out, tx.get_ecash_ticket(TicketType::V1MixnetEntry, gateway(), 2,
                                         ecash::OffsetDateTime::from_utc(local.clock.utc_now()))));
    ASSERT_TRUE(out->value) << c.what;
    ASSERT_FALSE(*out->value) << c.what;
    EXPECT_EQ(out->value->error().kind, c.want) << c.what;
    EXPECT_EQ(out->value->error().epoch_id, kEpoch) << c.what;
    EXPECT_EQ(block_on(local, s.get_ticketbooks_info())->at(0).used_tickets, 3u) << c.what;
    EXPECT_TRUE(seen.contains(Level::kError,
                              std::string(kTag) +
                                  "failed to prepare credential spending request. attempting to "
                                  "revert withdrawal..."))
        << c.what;
    // The task has to end before the loop's local objects go out of scope.
    stop.cancel();
    local.settle();
    EXPECT_TRUE(*finished);
  }
}

// The metadata records the book's id, the tickets taken and the count of used tickets after the
// withdrawal. A revert works only if that count still matches: m1 says 1 while the book stands at
// 2, so it answers false and changes nothing; m2 says 2, matches, and takes the count back to 1.
TEST_F(ControllerTest, TicketsCountUpAndAStaleRevertAnswersFalse) {
  add(book());
  add_signer_data();
  start();
  auto first = ticket();
  auto second = ticket();
  ASSERT_TRUE(first->value && *first->value && first->value->value())
      << first->value->error().message();
  ASSERT_TRUE(second->value && *second->value && second->value->value());
  const auto m1 = (**first->value)->metadata;
  const auto m2 = (**second->value)->metadata;
  EXPECT_EQ(m1, (PreparedCredentialMetadata{0, 1, 1}));
  EXPECT_EQ(m2, (PreparedCredentialMetadata{0, 1, 2}));
  EXPECT_EQ(
      m2.debug(),
      "PreparedCredentialMetadata { ticketbook_id: 0, tickets_withdrawn: 1, used_tickets: 2 }");

  // The spending data passes the federation's verifier.
  const auto& data = (**first->value)->data;
  // The verifier is given the timestamp of the harness's current day, not the wall clock, because
  // the payment was made under virtual time.
  EXPECT_TRUE(test_support::bandwidth::issued_wallet().federation.check_spend(
      data.payment, data.pay_info, ecash::ecash_unix_timestamp(credentials::ecash_today(h.clock))));
  EXPECT_EQ(data.epoch_id, kEpoch);

  auto stale = call(sender->attempt_revert_spending(m1));
  ASSERT_TRUE(stale->value && *stale->value);
  EXPECT_FALSE(**stale->value);
  EXPECT_EQ(used(), 2u);
  auto fresh = call(sender->attempt_revert_spending(m2));
  EXPECT_TRUE(**fresh->value);
  EXPECT_EQ(used(), 1u);
}

TEST_F(ControllerTest, UpgradeModeToken) {
  auto put = [&](std::vector<std::uint8_t> bytes) {
    // Tokens are stored as emergency credentials under this type name, which is also what the
    // controller looks them up by.
    credential_storage::EmergencyCredentialContent c{
        std::string(kUpgradeModeJwtType), crypto::SecretBytes(common::ByteSpan(bytes)), {}};
    ASSERT_TRUE(test_support::bandwidth::block_on(h, store.insert_emergency_credential(c)));
  };
  start();
  auto none = call(sender->get_upgrade_mode_token());
  ASSERT_TRUE(none->value && *none->value);
  // Having no token is a success with an empty value, not an error.
  EXPECT_FALSE(none->value->value());

  put({'o', 'l', 'd'});
  // With two tokens stored, the one inserted first is returned.
  put({'n', 'e', 'w'});
  auto older = call(sender->get_upgrade_mode_token());
  EXPECT_EQ(older->value->value(), std::optional<std::string>("old"));

  // The older tokens must go first, or "old" would be found again and the malformed bytes would
  // not be reached.
  ASSERT_TRUE(test_support::bandwidth::block_on(h, store.clear_emergency_credentials()));
  // These two bytes cannot occur in UTF-8, so the token cannot become text and gets its own error
  // kind.
  put({0xff, 0xfe});
  auto bad = call(sender->get_upgrade_mode_token());
  ASSERT_FALSE(*bad->value);
  EXPECT_EQ(bad->value->error().kind, K::MalformedUpgradeModeToken);

  failing->insert("get_emergency_credential");
  auto broken = call(sender->get_upgrade_mode_token());
  EXPECT_EQ(broken->value->error().message(),
            "There was a credential storage error - Database experienced an internal error - "
            "disk gone");
}

// The store is empty, so installing a fetcher starts one fetch for each of the three types. The
// scripts give them different ends: a ticketbook with a token, an error and an exception. Each end
// gets its own log line, and neither failure stops the successful one from being stored.
TEST_F(ControllerTest, FetchOutcomes) {
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  fetcher->data.set({.key = test_support::bandwidth::master_key(),
                     .coins = test_support::bandwidth::coin_signatures(),
                     .dates = test_support::bandwidth::expiration_signatures()});
  std::vector<ZelCredential> delivered;
  delivered.push_back(ZelCredential{book()});
  delivered.push_back(ZelCredential{UpgradeModeToken{"jwt", std::nullopt}});
  fetcher->push(TicketType::V1MixnetEntry, {std::move(delivered)});
  fetcher->push(TicketType::V1WireguardEntry, {fetcher_error("boom")});
  fetcher->push(TicketType::V1WireguardExit, {{}, false, true});  // throws
  // The third script throws inside a task. The usual panic hook is set aside during the run and
  // put back below, so that other tests in the process keep theirs.
  auto hook = runtime::take_panic_hook();
  runtime::set_panic_hook([](const runtime::PanicInfo&) {});
  start();
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  h.settle();
  runtime::set_panic_hook(hook);
  ASSERT_TRUE(answer_of(set));
  EXPECT_EQ(fetcher->fetch_calls(), 3);

  EXPECT_TRUE(lines.contains(
      Level::kInfo, std::string(kTag) + "fetched and stored a v1-mixnet-entry ticketbook"));
  EXPECT_TRUE(lines.contains(
      Level::kWarn, std::string(kTag) + "failed to fetch v1-wireguard-entry ticketbooks: boom"));
  EXPECT_TRUE(lines.contains(
      Level::kError,
      std::string(kTag) + "a credential fetch task for v1-wireguard-exit terminated abnormally"));
  auto rows = *test_support::bandwidth::block_on(h, store.get_ticketbooks_info());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ticketbook_type, "v1-mixnet-entry");
  // The fetched token is the stored upgrade-mode token now; signer data came
  // through the credential fetcher in its public-data role.
  auto token = call(sender->get_upgrade_mode_token());
  EXPECT_EQ(token->value->value(), std::optional<std::string>("jwt"));
  // One epoch arrived, so its key was asked for once.
  EXPECT_EQ(fetcher->data.key_calls(), 1);
  EXPECT_TRUE(*test_support::bandwidth::block_on(h, store.get_master_verification_key(kEpoch)));
}

// A fetched book is kept even if the signer data for its epoch cannot be had. Each of the three
// kinds is tried and warned about separately, so a failed key does not prevent the attempts for
// the signatures.
TEST_F(ControllerTest, FetchedBookWithoutSignerDataIsStoredAnyway) {
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  fetcher->data.set({.error = fetcher_error("signers down")});
  std::vector<ZelCredential> delivered;
  delivered.push_back(ZelCredential{book()});
  fetcher->push(TicketType::V1MixnetEntry, {std::move(delivered)});
  start();
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  h.settle();
  const std::string prefix = std::string(kTag) + "failed to ensure ";
  EXPECT_TRUE(lines.contains(Level::kWarn, prefix + "master verification key for epoch 7: a "
                                                    "credential/global-data fetcher failed - "
                                                    "signers down"));
  EXPECT_TRUE(lines.contains(Level::kWarn, prefix + "coin index signatures for epoch 7: a "
                                                    "credential/global-data fetcher failed - "
                                                    "signers down"));
  EXPECT_TRUE(lines.contains(Level::kWarn, prefix + "expiration date signatures for epoch 7: a "
                                                    "credential/global-data fetcher failed - "
                                                    "signers down"));
  EXPECT_EQ(test_support::bandwidth::block_on(h, store.get_ticketbooks_info())->size(), 1u);
}

TEST_F(ControllerTest, WaitersResetAndTheFetchersLeft) {
  auto data = std::make_shared<ScriptedPublicDataFetcher>();
  build(data);
  start();
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  // The second member holds the fetch at a gate, which keeps it in flight until release() or
  // cancellation.
  fetcher->push(TicketType::V1MixnetEntry, {{}, true});  // never released
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  ASSERT_TRUE(answer_of(set));

  // Entry is in flight: a waiter for it waits; wireguard-exit has nothing coming.
  auto waits = send<void>([&](ReturnSender<void> tx) {
    return Request::WaitForTicketbooks{{TicketType::V1MixnetEntry}, std::move(tx)};
  });
  EXPECT_FALSE(answer_of(waits));
  // This asks for V1MixnetExit, a type with no book in the store and no fetch running, so the
  // answer is an immediate TicketbooksUnavailable.
  auto at_once = send<void>([&](ReturnSender<void> tx) {
    return Request::WaitForTicketbooks{{TicketType::V1MixnetExit}, std::move(tx)};
  });
  auto unavailable = answer_of(at_once);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ((*unavailable)->error().kind, K::TicketbooksUnavailable);
  // An empty list of types is already satisfied and is answered with success at once.
  auto empty = send<void>([&](ReturnSender<void> tx) {
    return Request::WaitForTicketbooks{{}, std::move(tx)};
  });
  EXPECT_TRUE(**answer_of(empty));

  // The book, the token and the signer data give the reset something to clear and something to
  // keep. They go directly to the store, so the controller is not told and the waiter above stays
  // pending.
  add(book());
  credential_storage::EmergencyCredentialContent token{
      "UPGRADE_MODE_JWT", crypto::SecretBytes(common::as_bytes("t")), {}};
  ASSERT_TRUE(test_support::bandwidth::block_on(h, store.insert_emergency_credential(token)));
  add_signer_data();

  // Reset abandons the running fetch, shuts the fetcher down, answers pending waiters with
  // TicketbooksUnavailable, and empties books and emergency credentials. Signer data is public and
  // survives.
  auto reset = send<void>([&](ReturnSender<void> tx) { return Request::Reset{std::move(tx)}; });
  auto reset_done = answer_of(reset);
  ASSERT_TRUE(reset_done);
  EXPECT_TRUE(**reset_done);
  auto waited = answer_of(waits);
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)->error().kind, K::TicketbooksUnavailable);
  EXPECT_EQ(fetcher->abandoned(), 1);
  EXPECT_EQ(fetcher->shutdown_calls(), 1);
  EXPECT_TRUE(test_support::bandwidth::block_on(h, store.get_ticketbooks_info())->empty());
  EXPECT_FALSE(
      *test_support::bandwidth::block_on(h, store.get_emergency_credential("UPGRADE_MODE_JWT")));
  EXPECT_TRUE(*test_support::bandwidth::block_on(h, store.get_master_verification_key(kEpoch)));

  // The credential fetcher is gone, so restocking cannot start a fetch; the
  // public-data fetcher installed with it stays and answers for a new epoch.
  auto restock = send<void>([&](ReturnSender<void> tx) {
    return Request::Restock{{TicketType::V1MixnetEntry}, std::move(tx)};
  });
  ASSERT_TRUE(answer_of(restock));
  // Three calls were made when the fetcher was installed; the restock request is answered but adds
  // none.
  EXPECT_EQ(fetcher->fetch_calls(), 3);
  // The stored signer data belongs to epoch 7. A book of epoch 8 forces a lookup through a
  // fetcher, and the unscripted fetcher's own error shows that one was asked.
  add(book(0, kExpiryDate, TicketType::V1MixnetEntry, 8));
  auto reply = ticket();
  EXPECT_EQ(reply->value->error().message(),
            "a credential/global-data fetcher failed - not scripted");
}

// Installing a credential fetcher also replaces the public-data fetcher given at build time, and
// passing null removes both without bringing the earlier one back.
TEST_F(ControllerTest, SetCredentialFetcherWithoutOneClearsBoth) {
  auto data = std::make_shared<ScriptedPublicDataFetcher>();
  data->set({.key = test_support::bandwidth::master_key()});
  build(data);
  start();
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  auto clear = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{nullptr, std::move(tx)};
  });
  ASSERT_TRUE(answer_of(clear));
  // The controller shuts down the fetcher it lets go of, once.
  EXPECT_EQ(fetcher->shutdown_calls(), 1);
  add(book());
  auto reply = ticket();
  ASSERT_FALSE(*reply->value);
  // The kind separates two cases: MissingVerificationKey means there was no fetcher to ask, while
  // CredentialFetcherError would mean that one was asked and failed.
  EXPECT_EQ(reply->value->error().kind, K::MissingVerificationKey);
  EXPECT_EQ(data->key_calls(), 0);
  // A public-data fetcher set on its own is used again.
  auto set_data = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialPublicDataFetcher{data, std::move(tx)};
  });
  auto again = ticket();
  // The key is obtained now, which takes the request one step further, to the expiration date
  // signatures.
  EXPECT_EQ(again->value->error().kind, K::CredentialFetcherError);  // no dates scripted
  EXPECT_EQ(data->key_calls(), 1);
}

TEST_F(ControllerTest, WaiterWhileTheSnapshotFailsIsAnsweredAfterAFetch) {
  start();
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  // The gated entry fetch is the event that will later make the controller look at its waiters
  // again.
  fetcher->push(TicketType::V1MixnetEntry, {{}, true});
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  // Set after the fetcher is installed, so this failure hits the readiness check made for the
  // waiter below. Readiness cannot be judged without that lookup, and the waiter is kept with a
  // warning instead of being given a wrong answer.
  failing->insert("get_emergency_credential");
  auto waits = send<void>([&](ReturnSender<void> tx) {
    return Request::WaitForTicketbooks{{TicketType::V1WireguardExit}, std::move(tx)};
  });
  EXPECT_FALSE(answer_of(waits));
  EXPECT_EQ(count(Level::kWarn, std::string(kTag) +
                                    "could not assess ticketbook readiness: There was a "
                                    "credential storage error - Database experienced an internal "
                                    "error - disk gone"),
            1u);
  // The order matters: storage has to work again before the fetch ends, because the end of the
  // fetch triggers the new readiness check.
  failing->clear();
  fetcher->release();  // the entry fetch delivers nothing
  h.settle();
  // The line is logged even for an empty delivery; it reports that the fetch finished without an
  // error.
  EXPECT_TRUE(lines.contains(
      Level::kInfo, std::string(kTag) + "fetched and stored a v1-mixnet-entry ticketbook"));
  auto got = answer_of(waits);
  ASSERT_TRUE(got);
  // The retried check finds neither a wireguard-exit book nor a fetch for one, so the waiter is
  // finally answered.
  EXPECT_EQ((*got)->error().kind, K::TicketbooksUnavailable);
}

// The waiter is told the fetcher's own message, not the general TicketbooksUnavailable. The gate
// keeps the failure back until the waiter is registered; otherwise the request would arrive after
// the fetch had ended.
TEST_F(ControllerTest, AFailedFetchIsTheWaitersAnswer) {
  start();
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  fetcher->push(TicketType::V1WireguardEntry, {fetcher_error("no funds"), true});
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  auto waits = send<void>([&](ReturnSender<void> tx) {
    return Request::WaitForTicketbooks{{TicketType::V1WireguardEntry}, std::move(tx)};
  });
  EXPECT_FALSE(answer_of(waits));
  fetcher->release(3);
  h.settle();
  auto got = answer_of(waits);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->error().message(), "a required ticketbook fetch failed : no funds");
}

// Shutdown abandons the held fetch and shuts the fetcher down, as a reset does, but waiters are
// treated differently: a reset answers them with an error, while shutdown drops their reply
// handles.
TEST_F(ControllerTest, ShutdownStopsFetchesAndTheFetcherAndDropsWaiters) {
  start();
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  fetcher->push(TicketType::V1MixnetEntry, {{}, true});
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  auto waits = send<void>([&](ReturnSender<void> tx) {
    return Request::WaitForTicketbooks{{TicketType::V1MixnetEntry}, std::move(tx)};
  });
  EXPECT_FALSE(answer_of(waits));
  shutdown.cancel();
  h.settle();
  // The task ends although the fetch was not released, so shutdown does not wait for a fetch to
  // complete by itself.
  EXPECT_TRUE(*done);
  EXPECT_EQ(fetcher->abandoned(), 1);
  EXPECT_EQ(fetcher->shutdown_calls(), 1);
  auto got = answer_of(waits);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // the handle went unanswered: the requester sees ChannelClosed
}

TEST_F(ControllerTest, OtherRequests) {
  add(book(10));
  add(book(0, kExpiryDate, TicketType::V1WireguardExit));
  start();
  auto listing = send<AvailableTicketbooks>([](ReturnSender<AvailableTicketbooks> tx) {
    return Request::GetAvailableTicketbooks{std::move(tx)};
  });
  auto got = answer_of(listing);
  ASSERT_TRUE(got && *got && **got);
  ASSERT_EQ((**got)->len(), 2u);
  EXPECT_EQ((**got)->books()[0].used_tickets, 10u);
  // One of these lines comes from the start-up check, the other from the listing request.
  EXPECT_EQ(count(Level::kInfo, std::string(kTag) + "Ticketbooks stored: 2"), 2u);

  credential_storage::EmergencyCredentialContent token{
      "UPGRADE_MODE_JWT", crypto::SecretBytes(common::as_bytes("t")), {}};
  ASSERT_TRUE(test_support::bandwidth::block_on(h, store.insert_emergency_credential(token)));
  auto cleared = send<void>(
      [](ReturnSender<void> tx) { return Request::ClearEmergencyCredentials{std::move(tx)}; });
  EXPECT_TRUE(**answer_of(cleared));
  EXPECT_FALSE(
      *test_support::bandwidth::block_on(h, store.get_emergency_credential("UPGRADE_MODE_JWT")));

  // The same storage failure has two effects. A listing cannot be given without the data and
  // returns the error; a restock is answered with success, and the failure is only logged.
  failing->insert("get_ticketbooks_info");
  auto broken = send<AvailableTicketbooks>([](ReturnSender<AvailableTicketbooks> tx) {
    return Request::GetAvailableTicketbooks{std::move(tx)};
  });
  EXPECT_EQ((*answer_of(broken))->error().kind, K::CredentialStorageError);
  auto restock = send<void>([](ReturnSender<void> tx) {
    return Request::Restock{{TicketType::V1MixnetEntry}, std::move(tx)};
  });
  EXPECT_TRUE(**answer_of(restock));
  EXPECT_TRUE(lines.contains(Level::kWarn,
                             std::string(kTag) +
                                 "could not assess ticket stock for restocking: There was a "
                                 "credential storage error - Database experienced an internal "
                                 "error - disk gone"));
  // A reset that cannot clear the books says so to its requester instead of reporting success.
  failing->insert("clear_ticketbooks");
  auto reset = send<void>([](ReturnSender<void> tx) { return Request::Reset{std::move(tx)}; });
  EXPECT_EQ((*answer_of(reset))->error().kind, K::CredentialStorageError);
}

// The period of 10,800 s runs from the moment the last tick was taken, not along a fixed grid. The
// checks here fall at 0 s, at 10,801 s (one second late), at 21,601 s and at 32,401 s.
TEST_F(ControllerTest, CheckIntervalMovesAfterALateTick) {
  auto data = std::make_shared<ScriptedPublicDataFetcher>();
  // The gate stops the controller in the middle of its work while virtual time moves on. Only the
  // key is scripted, so the ticket request below still needs the fetcher after the start-up round.
  data->set({.key = test_support::bandwidth::master_key(), .gated = true});
  build(data);
  add(book());
  start();
  const std::string check = std::string(kTag) + "Ticketbooks stored: 1";
  EXPECT_EQ(count(Level::kInfo, check), 1u);  // the first tick is due at once
  // The start-up check asks for the stored book's signer data at the gate.
  data->release(3);
  h.settle();

  h.advance(10'799s);
  // The controller awaits signer data while serving this request and takes no tick meanwhile,
  // which is how the due check comes to be late.
  auto reply = ticket();  // busy: the data fetcher holds the ticket request
  h.advance(2s);          // the tick due at 10,800 s is missed while busy
  EXPECT_EQ(count(Level::kInfo, check), 1u);
  // Opening the gate lets the request finish; the overdue tick is then taken once.
  data->release(100);
  h.settle();  // taken late, at 10,801 s
  EXPECT_EQ(count(Level::kInfo, check), 2u);
  ASSERT_TRUE(reply->value);

  h.advance(10'799s);  // 21,600 s: the old beat; nothing
  EXPECT_EQ(count(Level::kInfo, check), 2u);
  h.advance(1s);  // 21,601 s: a full period after the late tick
  EXPECT_EQ(count(Level::kInfo, check), 3u);
  h.advance(10'800s);
  EXPECT_EQ(count(Level::kInfo, check), 4u);
}

// Types with a fetch in flight are not fetched again. The three gated fetches stay open, so the
// second restock finds the entry type busy, logs that, and is still answered with success.
TEST_F(ControllerTest, RestockStartsOneFetchPerType) {
  start();
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  for (auto type : AvailableTicketbooks::ticketbook_types())
    fetcher->push(type, {{}, true});
  auto set = send<void>([&](ReturnSender<void> tx) {
    return Request::SetCredentialFetcher{fetcher, std::move(tx)};
  });
  EXPECT_EQ(fetcher->fetch_calls(), 3);
  auto again = send<void>([&](ReturnSender<void> tx) {
    return Request::Restock{{TicketType::V1MixnetEntry}, std::move(tx)};
  });
  EXPECT_TRUE(**answer_of(again));
  EXPECT_EQ(fetcher->fetch_calls(), 3);
  EXPECT_TRUE(lines.contains(
      Level::kDebug, std::string(kTag) + "v1-mixnet-entry ticket restock already in flight"));
  // Remembers where the log stood, so the loop below looks only at lines written by the empty
  // restock, which must not check stock for any type.
  const auto before = lines.lines().size();
  auto nothing = send<void>([&](ReturnSender<void> tx) {
    return Request::Restock{{}, std::move(tx)};
  });
  EXPECT_TRUE(**answer_of(nothing));
  for (std::size_t i = before; i < lines.lines().size(); ++i)
    EXPECT_EQ(lines.lines()[i].text.find("Checking credential stock"), std::string::npos);
}

TEST_F(ControllerTest, EnsureSignerDataFromStoreThenFetcher) {
  auto data = std::make_shared<ScriptedPublicDataFetcher>();
  // The controller is built but not started, so its methods can be called directly on it.
  build();
  using namespace test_support::bandwidth;
  ASSERT_TRUE(block_on(h, store.insert_master_verification_key(master_key(5))));
  auto stored = block_on(h, controller->ensure_master_verification_key(5));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, master_key(5).key);
  // With neither a stored key nor a fetcher, the error names the epoch that was asked for.
  auto missing = block_on(h, controller->ensure_master_verification_key(6));
  EXPECT_EQ(missing.error().message(), "No verification key for epoch : 6");

  // Moves the controller out of the fixture into a local one that has the fetcher; from here on
  // only the local one may be used.
  BandwidthController with(std::move(*controller).with_credential_public_data_fetcher(data));
  data->set({.key = master_key(6), .error = fetcher_error("down")});
  EXPECT_TRUE(block_on(h, with.ensure_master_verification_key(5)));
  // A stored key is returned without troubling the fetcher.
  EXPECT_EQ(data->key_calls(), 0);
  EXPECT_TRUE(block_on(h, with.ensure_master_verification_key(6)));
  EXPECT_TRUE(block_on(h, with.ensure_master_verification_key(6)));
  EXPECT_EQ(data->key_calls(), 1);  // the second answer came from the store

  auto coins = block_on(h, with.ensure_coin_index_signatures(6));
  EXPECT_EQ(coins.error().kind, K::CredentialFetcherError);
  // A failed fetch must leave nothing behind in the store for that epoch.
  EXPECT_FALSE(*block_on(h, store.get_coin_index_signatures(6)));

  // Fetching and storing belong together: a key that could not be written is reported as a storage
  // error, even though the fetcher had delivered one.
  failing->insert("insert_master_verification_key");
  auto unstored = block_on(h, with.ensure_master_verification_key(9));
  EXPECT_EQ(unstored.error().kind, K::CredentialStorageError);
}

TEST_F(ControllerTest, PrintInfoTellsExpiredSoonExpiredAndOrdinaryBooksApart) {
  using std::chrono::November;
  // The harness's day is 2023-11-14 (22:13 UTC); "soon" is within 12 hours.
  add(book(0, 2023y / November / 14));
  // A book counts as expired from the start of its expiry date: the one dated the 14th already
  // has, and this one will in under two hours, at midnight. The expired book is left out of the
  // stored count, 2, but is part of the total, 3.
  add(book(0, 2023y / November / 15));
  add(book(0));
  build();
  ASSERT_TRUE(test_support::bandwidth::block_on(h, controller->print_info()));
  const std::string tag(kTag);
  EXPECT_EQ(count(Level::kInfo, tag + "Ticketbooks stored: 2"), 1u);
  EXPECT_EQ(count(Level::kDebug, tag + "Total ticketbooks stored: 3"), 1u);
  // Each prefix is matched directly after the tag, so the plain "Ticketbook:" cannot also match
  // the two expired forms.
  const std::pair<Level, const char*> kinds[] = {{Level::kDebug, "Expired ticketbook: { id: "},
                                                 {Level::kInfo, "Soon expired ticketbook: { id: "},
                                                 {Level::kInfo, "Ticketbook: { id: "}};
  for (const auto& [level, prefix] : kinds) {
    std::size_t n = 0;
    for (const auto& l : lines.lines())
      n += l.level == level && l.text.starts_with(tag + prefix);
    EXPECT_EQ(n, 1u) << prefix;
  }
}

// The start-up check asks for each epoch's key and coin signatures once and
// for each (epoch, date) pair's date signatures once, and says what failed.
TEST_F(ControllerTest, GlobalDataIsEnsuredOncePerEpochAndFailuresAreLogged) {
  using std::chrono::November;
  // Three books make two epochs, 7 and 8, but three pairs of epoch and date, because the two books
  // of epoch 7 expire on different days. Hence two key calls, two coin calls and three date calls.
  add(book(0));
  add(book(0, 2023y / November / 21));
  add(book(0, kExpiryDate, TicketType::V1MixnetEntry, 8));
  auto data = std::make_shared<ScriptedPublicDataFetcher>();
  // Nothing can be stored when all lookups fail, so the single call per epoch comes from the
  // controller's own grouping and not from finding the data in the store.
  data->set({.error = fetcher_error("signers down")});
  build(data);
  start();
  EXPECT_EQ(data->key_calls(), 2);
  EXPECT_EQ(data->coin_calls(), 2);
  EXPECT_EQ(data->date_calls(), 3);
  const struct {
    const char* what;
    int epoch;
    // Epoch 7 has two lines for date signatures, one for each of its expiry dates.
    std::size_t lines;
  } cases[] = {
      {"master verification key", 7, 1},    {"master verification key", 8, 1},
      {"coin index signatures", 7, 1},      {"coin index signatures", 8, 1},
      {"expiration date signatures", 7, 2}, {"expiration date signatures", 8, 1},
  };
  for (const auto& c : cases) {
    const std::string line =
        std::string(kTag) + "failed to ensure " + c.what + " for epoch " + std::to_string(c.epoch) +
        ": ";
    EXPECT_EQ(texts_starting(line).size(), c.lines) << line;
  }
}

// A failed fetch names its type in the snapshot only while that type has no
// usable books.
TEST_F(ControllerTest, UsableBooksOutrankAFailedFetchOfTheSameType) {
  add(book(0));
  build();
  // The entry type has a book and stays ready in both rows, even when its own fetch is the failed
  // one. The wireguard entry type has none, so it is unavailable, or shows the failure's text when
  // the failure is its own.
  const std::pair<TicketType, ReadinessStatus> cases[] = {
      {TicketType::V1MixnetEntry, ReadinessStatus::unavailable()},
      {TicketType::V1WireguardEntry, ReadinessStatus::fetch_failed("no funds")},
  };
  for (const auto& [failed, wireguard] : cases) {
    // The snapshot is built by a direct call, with the failure passed in by hand; no fetch has to
    // run.
    auto snapshot = test_support::bandwidth::block_on(
        h, controller->build_readiness_snapshot(FetchFailure{failed, fetcher_error("no funds")}));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->tickets_readiness.at(TicketType::V1MixnetEntry), ReadinessStatus::ready());
    EXPECT_EQ(snapshot->tickets_readiness.at(TicketType::V1WireguardEntry), wireguard);
  }
}

// ---- the two mends ----

TEST_F(ControllerTest, ATicketWhoseRequesterHasGoneGoesBackToItsBook) {
  // The book starts at 5 used tickets and the request takes 2, reaching 7. The signer data lets
  // preparation succeed, so what fails is the delivery, and both tickets have to be returned for
  // the count to read 5 again.
  add(book(5));
  add_signer_data();
  build();
  {
    // Sent before start(), so the request sits in the queue while its receiver is destroyed at the
    // end of this block.
    auto rx = send<std::optional<PreparedCredential>>([](auto tx) {
      return Request::GetEcashTicket{
          TicketType::V1MixnetEntry, gateway(), 2,
          ecash::OffsetDateTime::from_utc(runtime::UtcTime(1'700'000'000s)), std::move(tx)};
    });
  }  // the requester gives up before the controller runs
  start();
  EXPECT_TRUE(lines.contains(
      Level::kWarn,
      "[zel_bandwidth_controller::requests] Failed to send response, receiver is gone already"));
  EXPECT_EQ(used(), 5u);
  // A lost requester is logged and does not stop the controller.
  EXPECT_FALSE(*done);
}

TEST_F(ControllerTest, AFailedRevertLogsTheFirstError) {
  // The withdrawal raises the count from 4 to 5 before preparation fails. As the revert fails too,
  // the count stays at 5, and the requester gets the revert's error while the original one goes to
  // the log.
  add(book(4));  // no signer data and no fetcher: preparation fails
  *failing = {"attempt_revert_ticketbook_withdrawal"};
  start();
  auto reply = ticket();
  ASSERT_FALSE(*reply->value);
  EXPECT_EQ(reply->value->error().kind, K::CredentialStorageError);  // the revert's error
  EXPECT_TRUE(lines.contains(Level::kError, std::string(kTag) +
                                                "credential preparation failed before the "
                                                "revert: No verification key for epoch : 7"));
  EXPECT_EQ(used(), 5u);

  *failing = {"attempt_revert_ticketbook_withdrawal=false"};
  // This time the revert completes but answers false. That is not an error in itself, so the
  // requester gets the original one, and the lost ticket is mentioned in a warning.
  auto again = ticket();
  EXPECT_EQ(again->value->error().kind, K::MissingVerificationKey);
  EXPECT_TRUE(lines.contains(Level::kWarn, std::string(kTag) +
                                               "could not revert the withdrawal from ticketbook "
                                               "0; its tickets stay counted as spent"));
}

// ---- the request handle and the fetch set on their own ----

TEST(BandwidthControllerRequestSender, ClosedChannelFailsAtOnce) {
  Harness h;
  // No controller stands behind this channel; the test holds both ends itself.
  auto [tx, rx] = runtime::unbounded_channel<BandwidthControllerRequest>();
  { auto drop = std::move(rx); }
  // The calls go through the type-erased provider, which has to pass the sender's errors on
  // unchanged.
  BoxedTicketProvider provider(std::make_unique<BandwidthControllerRequestSender>(tx));
  auto a = test_support::bandwidth::block_on(
      h, provider.get_ecash_ticket(TicketType::V1MixnetEntry, gateway(), 1,
                                   ecash::OffsetDateTime::from_utc(h.clock.utc_now())));
  auto b = test_support::bandwidth::block_on(h, provider.get_upgrade_mode_token());
  auto c = test_support::bandwidth::block_on(h, provider.attempt_revert_spending({1, 2, 3}));
  EXPECT_EQ(a.error().message(), "A channel we were using is closed");
  EXPECT_EQ(b.error().kind, K::ChannelClosed);
  EXPECT_EQ(c.error().kind, K::ChannelClosed);
  // Closing must finish as well when the channel's other end has gone.
  test_support::bandwidth::block_on(h, provider.close());
}

TEST(BandwidthControllerRequestSender, ForwardsArgumentsAndAnswers) {
  Harness h;
  auto [tx, rx] = runtime::unbounded_channel<BandwidthControllerRequest>();
  BoxedTicketProvider provider(std::make_unique<BandwidthControllerRequestSender>(tx));
  auto out = std::make_shared<Outcome<ControllerResult<bool>>>();
  // Started first, because the request reaches the channel only when the coroutine runs; after
  // that it is suspended until the reply comes.
  h.start(collect(out, provider.attempt_revert_spending({4, 2, 9})));
  auto req = rx.try_recv();
  ASSERT_TRUE(req);
  auto* revert = std::get_if<BandwidthControllerRequest::AttemptRevertTicketUsage>(&req->value);
  ASSERT_TRUE(revert);
  EXPECT_EQ(revert->metadata, (PreparedCredentialMetadata{4, 2, 9}));
  // The test plays the controller's part here. The result of send tests false when the receiver is
  // there to take the answer.
  EXPECT_FALSE(std::move(revert->return_sender).send(true));
  h.settle();
  ASSERT_TRUE(out->value);
  EXPECT_TRUE(**out->value);
}

TEST(InFlightFetches, OnePerTypeCancellationAndDrop) {
  Harness h;
  common::log::CapturedLines lines;
  auto fetcher = std::make_shared<ScriptedCredentialFetcher>();
  // Two gated scripts for two real fetches: the first spawn and the one at the end of the block.
  // The refused duplicate uses up none.
  fetcher->push(TicketType::V1MixnetEntry, {{}, true});
  fetcher->push(TicketType::V1MixnetEntry, {{}, true});
  {
    // The set lives in a block of its own, so that its destructor runs before the last check while
    // the harness is still there to finish the cancelled work.
    InFlightFetches set(h.ctx.get_executor());
    test_support::bandwidth::block_on(h, set.cancel_and_join());  // empty: at once
    set.spawn(TicketType::V1MixnetEntry, fetcher);
    set.spawn(TicketType::V1MixnetEntry, fetcher);
    h.settle();
    EXPECT_EQ(fetcher->fetch_calls(), 1);
    EXPECT_TRUE(lines.contains(Level::kWarn,
                               std::string(kTag) +
                                   "a v1-mixnet-entry fetch is already in flight; not spawning a "
                                   "duplicate"));
    EXPECT_TRUE(set.contains(TicketType::V1MixnetEntry));

    // Cancelled entries stay until collected; the outcome is then absent.
    set.cancel_all();
    EXPECT_TRUE(set.contains(TicketType::V1MixnetEntry));
    auto [type, outcome] = test_support::bandwidth::block_on(h, set.next_result());
    EXPECT_EQ(type, TicketType(TicketType::V1MixnetEntry));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->has_value());
    // Collecting the result is what removes the entry, and it frees the type for the spawn below.
    EXPECT_TRUE(set.is_empty());
    EXPECT_EQ(fetcher->abandoned(), 1);

    set.spawn(TicketType::V1MixnetEntry, fetcher);  // never finishes by itself
    h.settle();
  }  // dropping the set cancels it
  // The cancelled fetch has to run once more to notice that it was stopped; without this step the
  // second abandonment might not be counted yet.
  h.settle();
  EXPECT_EQ(fetcher->abandoned(), 2);
}

}  // namespace
}  // namespace tolvenmark::mixnet::bandwidth
