// A client core started against the loopback gateway and a directory of
// canned routes: the tasks in their order, a stop that ends them all, starts
// that fail part-way leaving nothing behind, and the signer data a chain
// client brings to the bandwidth controller.
#include "mixnet/client_core/base_client/base_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "mixnet/bandwidth/chain_fixtures.h"
#include "mixnet/client_core/base_client/bounded_shutdown.h"
#include "mixnet/client_core/base_client/transceiver_setup.h"
#include "mixnet/gateway_requests/shared_key.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "support/bandwidth/books.h"
#include "support/bandwidth/recording_provider.h"
#include "support/chain/chain_node.h"
#include "support/filler_packet.h"
#include "support/gateway/gateway.h"
#include "support/gateway/protocol.h"
#include "support/http/http_server.h"
#include "support/run_loop.h"
#include "support/signers/signer_api.h"
#include "support/task_names.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

namespace asio = boost::asio;
namespace th = tolvenmark::test::http;
namespace log = common::log;
using tolvenmark::test::gateway::GatewayDouble;
using tolvenmark::test::gateway::GatewayProtocol;
using tolvenmark::testing::topology::FixtureRole;
using tolvenmark::testing::topology::FixtureTopology;
using tolvenmark::testing::topology::FixtureTopologyBuilder;
using namespace std::chrono_literals;

// The four paths the fixture's directory answers. The failing-start test overrides the first to
// break a start at its directory query.
constexpr const char* kKeyRotation = "/v1/epoch/key-rotation-info";
constexpr const char* kRewarded = "/v1/zel-nodes/rewarded-set";
constexpr const char* kMixing = "/v2/unstable/zel-nodes/skimmed/mixnodes/active";
constexpr const char* kEntry = "/v2/unstable/zel-nodes/skimmed/entry-gateways";

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> out{};
  out.fill(v);
  return out;
}

// Both values are shared between the two sides. The seed gives the gateway double and the
// topology's entry gateway one identity, and the key goes to the double and into the stored
// registration. If either differed between the sides, the registered client could not match its
// gateway.
const std::array<std::uint8_t, 32> kGatewaySeed = filled(3);
const std::array<std::uint8_t, 32> kSharedKey = filled(9);

// Doubled braces are fmt's escape for literal ones, so the epoch length is the single value filled
// in. 3600 gives a usable schedule, and 0 gives one that is well-formed JSON but that the start
// refuses.
std::string key_rotation_json(std::uint64_t epoch_secs) {
  return fmt::format(
      R"({{"key_rotation_state": {{"validity_epochs": 24, "initial_epoch_id": 1}},
          "current_absolute_epoch_id": 100, "current_epoch_start": "2024-05-01T09:00:00Z",
          "epoch_duration": {{"secs": {}, "nanos": 0}},
          "progress": {{"current_key_rotation_id": 4, "current_rotation_starting_epoch": 97,
                        "current_rotation_ending_epoch": 120}}}})",
      epoch_secs);
}

using tolvenmark::testing::kTasksWithoutCover;
using tolvenmark::testing::spawned;

// Sets up answers for a start that succeeds: the directory serves the topology's own listings and
// the double accepts the stored key. Tests replace single answers to make a start fail. Client
// work placed on the shared loop moves on only while a test is running that loop.
class StartBaseTest : public ::testing::Test {
 protected:
  StartBaseTest()
      : protocol_(kGatewaySeed),
        topology_(FixtureTopologyBuilder().entry_identity_seed(kGatewaySeed).build()) {
    // The double is wired up and given its answers before any client exists, so the first
    // connection already finds them.
    protocol_.attach(gateway_);
    protocol_.set_shared_key(kSharedKey);
    protocol_.answer("supportedProtocol", {GatewayProtocol::supported_protocol(6)});
    // The true accepts the client's key and the last number is the bandwidth granted with it. The
    // refusal case further down passes false and 0 instead.
    protocol_.answer("authenticateV2",
                     {GatewayProtocol::authenticate_answer(6, true, 1'000'000'000)});
    serve(kKeyRotation, key_rotation_json(3600));
    serve(kRewarded, topology_.rewarded_set_json());
    serve(kMixing,
          topology_.listing_json({FixtureRole::kLayer1, FixtureRole::kLayer2, FixtureRole::kLayer3}));
    // Entry and exit gateways are served together under the one entry path.
    serve(kEntry, topology_.listing_json({FixtureRole::kEntry, FixtureRole::kExit}));
  }

  // Serving a path again replaces its earlier answer, which is how a case breaks a route and later
  // restores it.
  void serve(const std::string& target, std::string body, unsigned status = 200) {
    directory_.route(target,
                     th::CannedResponse::with_body(status, "application/json", std::move(body)));
  }

  packets::ed25519::PublicKey gateway_identity() const {
    return *packets::ed25519::PublicKey::from_bytes(protocol_.identity_public_key());
  }

  // The parameter is the opposite of the debug flag it sets: config(true) leaves
  // disable_loop_cover_stream false. Credentials are off by default here, and the port is read
  // from the directory that is already listening.
  Config config(bool loop_cover) const {
    Config c;
    c.client = Client{.id = "_test-client",
                      .version = "0",
                      .disabled_credentials_mode = true,
                      .orud_urls = {},
                      .zel_api_urls = {*directory_api::Url::parse(
                          fmt::format("http://127.0.0.1:{}/", directory_.port()))}};
    c.debug.cover_traffic.disable_loop_cover_stream = !loop_cover;
    return c;
  }

  // A bundle holding an active registration with the double under the
  // double's key, as the facade leaves it before the core starts.
  Ephemeral registered_store() {
    Ephemeral store = Ephemeral::make_default();
    auto key = std::make_shared<const gateway_requests::SharedSymmetricKey>(
        *gateway_requests::SharedSymmetricKey::try_from_bytes(kSharedKey));
    auto registration = storage::GatewayRegistration::from(storage::GatewayDetails::remote(
        storage::GatewayPublishedData::create({gateway_.ws_url(), std::nullopt}), std::move(key),
        gateway_identity()));
    // The details go in first, since the active gateway is then set by naming a stored one through
    // its base58 identity.
    EXPECT_TRUE(run(store.gateway_details_store.store_gateway_details(std::move(registration))));
    EXPECT_TRUE(
        run(store.gateway_details_store.set_active_gateway(gateway_identity().to_base58_string())));
    return store;
  }

  static std::size_t count_binary(const std::vector<test::gateway::Frame>& frames) {
    std::size_t n = 0;
    // Packets travel as binary frames and protocol messages as text, so adding the negated flag
    // counts packets alone: two text frames and three binary ones give 3.
    for (const auto& f : frames)
      n += !f.text;
    return n;
  }
  std::size_t binary_frames() const { return count_binary(gateway_.received()); }

  // For tests that must look at the token and the task count after a start that failed, when there
  // is no started client to take a tracker from.
  task::ShutdownTracker fresh_tracker() {
    return task::ShutdownTracker(io_.get_executor(), task::ShutdownToken(),
                                 runtime::TaskTracker());
  }

  // Runs the loop on this thread until `op` is done; real time only bounds a
  // hung test.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // The shared loop is driven for the length of this call. Between calls nothing placed on it
    // advances, which some tests use to imitate a blocked loop.
    return tolvenmark::testing::run_until_done(io_, std::move(op), 30s);
  }

  // Cancels the client's token and waits (bounded) for every task; true when
  // all ended.
  bool stop(const task::ShutdownTracker& tracker) {
    return run(cancel_and_wait_bounded(tracker, runtime::Clock::system()));
  }

  // One loop for the whole program, as in the application: the process-wide
  // task registry keeps the latest client's manager, which holds handles
  // into the loop it was made on.
  static asio::io_context& shared_loop() {
    // Allocated and never deleted, so no static destructor takes the loop away at exit while the
    // registry still holds handles into it.
    static auto* loop = new asio::io_context;
    return *loop;
  }

  // True once the gateway has had ten packets (a stuck client gives up).
  bool packets_flow() const {
    // This polls and sleeps without running the shared loop, so the packets it sees must have been
    // sent by other threads.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (binary_frames() < 10 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    return binary_frames() >= 10;
  }

  // Exits with 0 when the end went through; a sanitizer's report or a crash
  // ends the process otherwise.
  [[noreturn]] void end_the_program_while_packets_flow() {
    // An optional lets the runtime be destroyed at a chosen point, after the inner scope has
    // released the client and the tracker.
    std::optional<runtime::Runtime> rt(std::in_place, 2, 1);
    // The blocking job keeps a reference to this promise, so it is declared outside the inner
    // scope and outlives the job.
    std::promise<void> job_started;
    {
      task::ShutdownTracker tracker(rt->executor(), task::ShutdownToken(), runtime::TaskTracker());
      auto started = run(
          BaseClientBuilder(config(true), registered_store()).with_shutdown(tracker).start_base());
      // Code 2 marks a scenario that was never reached, so a failed start or a silent client
      // cannot pass for a good end.
      if (!started || !packets_flow())
        std::_Exit(2);
      runtime::spawn(rt->executor(), blocking_job(rt->blocking_pool(), job_started));
      // Waiting for the job's signal makes sure it is inside its 50 ms sleep, and not still
      // queued, when the runtime is told to stop.
      job_started.get_future().get();
      runtime::stop_for_exit(*rt);
    }
    // The client has gone at the closing brace above, so the runtime is destroyed after the
    // handles into its executor.
    rt.reset();
    // Leaves at once without static destructors or exit handlers, so the exit code speaks for the
    // steps above and nothing later.
    std::_Exit(0);
  }

  // Still running when the runtime stops, so that its result is posted then.
  static asio::awaitable<void> blocking_job(runtime::BlockingPool& pool,
                                            std::promise<void>& started) {
    // The signal is given from within the pool's own thread, which proves that the job has begun.
    co_await pool.run([&started] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
    });
  }

  // Members are built in this order, so the double exists before the constructor body attaches the
  // protocol to it, and the directory is listening before config() asks for its port.
  asio::io_context& io_ = shared_loop();
  th::HttpServer directory_;
  GatewayDouble gateway_;
  GatewayProtocol protocol_;
  FixtureTopology topology_;
};

// The other tests rest on this match: the client finds its gateway in the served listing by the
// identity in its stored registration.
TEST_F(StartBaseTest, TheGatewayDoubleTakesTheFixtureGatewaysIdentity) {
  EXPECT_EQ(topology_.gateway(0), gateway_identity());
}

TEST_F(StartBaseTest, StartsEveryTaskInOrderAndAllEndOnTheToken) {
  struct Case {
    const char* name;
    bool loop_cover;
    bool custom_bandwidth;
  };
  // Against the base list, loop cover adds one task at the end, and a custom ticket provider takes
  // the bandwidth controller's task away.
  const Case cases[] = {
      {"loop cover off", false, false},
      {"loop cover on", true, false},
      {"a custom ticket provider", false, true},
  };
  // The double belongs to the fixture and serves all three cases, so its authentications add up:
  // 1, 2, then 3.
  std::size_t authentications = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts afresh in each case and before the builder runs, so spawn lines of an
    // earlier case are not counted.
    log::CapturedLines lines;
    BaseClientBuilder builder(config(c.loop_cover), registered_store());
    if (c.custom_bandwidth) {
      auto script = std::make_shared<test_support::bandwidth::RecordingTicketProvider::Script>();
      builder = std::move(builder).with_custom_bandwidth_provider(
          std::make_shared<const test_support::bandwidth::RecordingTicketProvider>(script));
    }
    auto started = run(std::move(builder).start_base());
    ASSERT_TRUE(started) << started.error().message();

    // A copy, because the shared list is the starting point for the next case as well.
    std::vector<std::string> expected = kTasksWithoutCover;
    if (c.loop_cover)
      expected.push_back("CoverTrafficStream");
    if (c.custom_bandwidth)
      std::erase(expected, "BandwidthController");
    EXPECT_EQ(spawned(lines), expected);

    // The address is told only once every task runs.
    const std::string address_line =
        "[client_core] The address of this client is: " + started->address.to_string();
    const auto all = lines.lines();
    // Both positions start at 0, so a missing address line leaves address_at at 0 and the
    // comparison below fails as it should.
    std::size_t last_spawn = 0, address_at = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].text.starts_with("[task] attempting to spawn task "))
        last_spawn = i;
      if (all[i].text == address_line && all[i].level == log::Level::kDebug)
        address_at = i;
    }
    EXPECT_GT(address_at, last_spawn);
    EXPECT_TRUE(lines.contains(log::Level::kDebug, "[client_core] Core client startup finished!"));
    // Each starter announces itself once.
    for (const char* starting : {"[client_core] Starting received messages buffer controller...",
                                 "[client_core] Starting real traffic stream...",
                                 "[client_core] Starting loop cover traffic stream..."}) {
      // The truth value becomes a count. The first two lines must appear once in every case; the
      // loop cover line must appear once with cover on and 0 times with it off.
      const std::size_t want =
          std::string_view(starting).find("loop cover") == std::string_view::npos || c.loop_cover;
      EXPECT_EQ(std::ranges::count_if(all, [&](const log::Line& l) { return l.text == starting; }),
                static_cast<std::ptrdiff_t>(want))
          << starting;
    }

    EXPECT_EQ(started->address.gateway(), gateway_identity());
    EXPECT_TRUE(started->client_state.gateway_ws_fd.has_value());
    EXPECT_FALSE(started->client_input.is_connected());
    EXPECT_FALSE(started->client_output.is_connected());
    // The stored key was used on a new connection.
    ASSERT_EQ(protocol_.authentications().size(), ++authentications);
    EXPECT_TRUE(protocol_.authentications().back().signature_valid);

    // This copy is used to watch the count fall to zero, so copies of a tracker share one set of
    // tasks.
    const task::ShutdownTracker tracker = started->shutdown_tracker;
    // The count equals the number of spawned names, which means that no task has ended by itself
    // since the start.
    EXPECT_EQ(tracker.task_tracker().len(), expected.size());
    EXPECT_TRUE(stop(tracker));
    EXPECT_EQ(tracker.task_tracker().len(), 0u);
  }
}

// Each case breaks one answer, starts a client and checks the message. The checks after that are
// common: something had been spawned, the token is cancelled and no task is left, all without the
// test calling stop.
TEST_F(StartBaseTest, AFailedStartStopsWhatItSpawnedAndSaysWhy) {
  const std::string directory_url = fmt::format("http://127.0.0.1:{}/", directory_.port());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const std::string&, const log::CapturedLines&)> check;
  };
  const Case cases[] = {
      {"the key-rotation query fails",
       [&] { serve(kKeyRotation, R"({"message": "down"})", 500); },
       [](const std::string& text, const log::CapturedLines&) {
         EXPECT_TRUE(text.starts_with("failed to resolve a query to zel API: ")) << text;
       }},
      {"the schedule cannot be used",
       [&] { serve(kKeyRotation, key_rotation_json(0)); },
       [&](const std::string& text, const log::CapturedLines&) {
         // The directory answers with status 200 here, so the query itself works and the refusal
         // comes from the zero epoch length. That is why the message has a second, inner part
         // naming the directory's address.
         EXPECT_TRUE(text.starts_with("failed to resolve a query to zel API: failed to resolve "
                                      "request to " +
                                      directory_url + " due to data inconsistency: "))
             << text;
       }},
      {"the gateway refuses the stored key",
       [&] {
         protocol_.answer("authenticateV2",
                          {GatewayProtocol::authenticate_answer(6, false, 0)});
       },
       [&](const std::string& text, const log::CapturedLines& lines) {
         const std::string prefix =
             fmt::format("gateway client error ({}): ", gateway_identity().to_base58_string());
         // An ASSERT, because substr below throws when the text is shorter than the prefix. It
         // leaves just this lambda, and the case goes on to the common checks.
         ASSERT_TRUE(text.starts_with(prefix)) << text;
         // The log carries the same reason as the returned error, without the part that names the
         // gateway: "gateway client error (id): X" is logged with X at the end.
         EXPECT_TRUE(lines.contains(
             log::Level::kError,
             "[client_core] Could not authenticate and start up the gateway connection - " +
                 text.substr(prefix.size())));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    log::CapturedLines lines;
    // The test keeps its own tracker, as a failed start returns an error and no client to ask.
    const task::ShutdownTracker tracker = fresh_tracker();
    BaseClientBuilder builder =
        BaseClientBuilder(config(true), registered_store()).with_shutdown(tracker);
    auto started = run(std::move(builder).start_base());
    ASSERT_FALSE(started);
    c.check(started.error().message(), lines);
    EXPECT_FALSE(spawned(lines).empty());  // at least "EventControl" ran
    // By the time the start returns its error it has already cancelled the token it was given and
    // waited for its tasks.
    EXPECT_TRUE(tracker.clone_shutdown_token().is_cancelled());
    EXPECT_EQ(tracker.task_tracker().len(), 0u);
    // Put the good answers back for the next case.
    serve(kKeyRotation, key_rotation_json(3600));
    // Both answers are restored whichever one the case changed, so the order of the cases does not
    // matter.
    protocol_.answer("authenticateV2",
                     {GatewayProtocol::authenticate_answer(6, true, 1'000'000'000)});
  }
}

// Registers first, over a real connection to the double, then hands that connection to the start.
// The proof is in the counts: no new connection, no authentication and the one handshake from the
// registration.
TEST_F(StartBaseTest, ALiveRegistrationConnectionIsTakenOverNotReopened) {
  test::gateway::HandshakeOptions handshake;
  handshake.then = {GatewayProtocol::register_answer(true)};
  protocol_.set_handshake(handshake);
  // A new registration holds no bandwidth: the start claims the free kind.
  protocol_.answer("claimFreeTestnetBandwidth", {GatewayProtocol::bandwidth(50'000'000)});
  Ephemeral store = Ephemeral::make_default();
  // One key set serves both steps: its identity signs up with the gateway, and the set itself is
  // then moved into the setup.
  auto keys = run(store.key_store.load_keys());
  ASSERT_TRUE(keys);
  auto registered = run(init::register_with_gateway(
      gateway_identity(), {gateway_.ws_url(), std::nullopt}, keys->identity_keypair(), nullptr));
  ASSERT_TRUE(registered) << registered.error().message();
  // The registration must carry the key agreed in this handshake, so it takes the second half of
  // the result; the first half is the open connection.
  auto registration = storage::GatewayRegistration::from(storage::GatewayDetails::remote(
      storage::GatewayPublishedData::create({gateway_.ws_url(), std::nullopt}),
      registered->second, gateway_identity()));
  init::GatewaySetup setup{init::GatewaySetup::ReuseConnection{
      std::move(registered->first), std::move(registration), std::move(*keys)}};
  // Read after registering and before the start, so a connection opened by the start would show as
  // a difference.
  const std::size_t connections = gateway_.accepted();

  BaseClientBuilder builder =
      BaseClientBuilder(config(false), std::move(store)).with_gateway_setup(std::move(setup));
  auto started = run(std::move(builder).start_base());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(gateway_.accepted(), connections);
  EXPECT_TRUE(protocol_.authentications().empty());
  EXPECT_EQ(protocol_.handshakes().size(), 1u);
  EXPECT_TRUE(stop(started->shutdown_tracker));
}

TEST_F(StartBaseTest, TicksLeaveWhileTheLoopTheClientStartedOnIsHeldUp) {
  auto started = run(BaseClientBuilder(config(false), registered_store()).start_base());
  ASSERT_TRUE(started) << started.error().message();
  // Nothing runs the loop now, as when every worker is busy with a request.
  const std::size_t before = binary_frames();
  std::this_thread::sleep_for(1s);
  // A tick every 20 ms on average: some fifty in the second.
  EXPECT_GE(binary_frames() - before, 10u);
  EXPECT_TRUE(stop(started->shutdown_tracker));
}

// The workers stop first while packets flow, as when the program ends before
// its link thread: what they ran is dropped, and the link thread's tasks
// (the out-queue joining its cover builder there among them) still end on the
// token within the bound. The runtime goes last, after the client.
TEST_F(StartBaseTest, TheLinkThreadsTasksEndOnTheTokenAfterTheWorkersStopped) {
  // Declared before the tracker and the client, so it is destroyed after them and their executor
  // stays valid to the end.
  runtime::Runtime workers(2, 1);
  task::ShutdownTracker tracker(workers.executor(), task::ShutdownToken(), runtime::TaskTracker());
  // The start itself is driven on the shared loop, while the tracker places the client's tasks on
  // the workers.
  auto started = run(
      BaseClientBuilder(config(true), registered_store()).with_shutdown(tracker).start_base());
  ASSERT_TRUE(started) << started.error().message();
  // Stopping the workers before traffic has begun would not show that the sending side can still
  // end.
  ASSERT_TRUE(packets_flow());

  workers.stop();
  EXPECT_TRUE(stop(started->shutdown_tracker));
  EXPECT_EQ(tracker.task_tracker().len(), 0u);
}

// The program's end as main has it, while packets flow and a blocking job is
// under way: the link thread, then the workers and the blocking pool, then
// the client and the runtime go. In a process of its own, since the link
// thread never comes back.
TEST_F(StartBaseTest, TheProgramsEndStopsEveryThreadWhilePacketsFlow) {
  // In this style gtest runs the test binary again for the child and does not rely on a bare fork,
  // which would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code decides: 0 is reached after the whole teardown, while 2 or an abnormal
  // end fails here.
  EXPECT_EXIT(end_the_program_while_packets_flow(), ::testing::ExitedWithCode(0), "");
}

// Not a coroutine: GCC 12 mishandles temporaries built inside co_await
// arguments.
asio::awaitable<TransceiverResult> start_client(const Config& config,
                                                init::InitialisationResult init,
                                                const task::ShutdownTracker& tracker) {
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<gateway_client::PacketBatch>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<gateway_client::PacketBatch>();
  // Returns the awaitable without having run it. The caller drives it to its end while the
  // configuration and the tracker it passed by reference are still in scope.
  return start_gateway_client(
      config, std::move(init), nullptr,
      gateway_client::PacketRouter(ack_tx, msg_tx, tracker.clone_shutdown_token()),
      statistics::ClientStatsSender(tracker.clone_shutdown_token()), nullptr, tracker);
}

TEST_F(StartBaseTest, ANewGatewayClientTakesTicketUseAndResponseTimeFromTheConfiguration) {
  struct Case {
    bool disabled_credentials;
    std::optional<std::chrono::seconds> response_timeout;  // none: the default
    bool ticket_use;
    std::chrono::seconds expected_timeout;
  };
  // Ticket use is the reverse of the disabled flag. The first case leaves the timeout alone and
  // expects the default of 300 s; the second sets 42 s and expects it unchanged.
  const Case cases[] = {{true, std::nullopt, false, 300s}, {false, 42s, true, 42s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disabled_credentials);
    Config cfg = config(false);
    cfg.client.disabled_credentials_mode = c.disabled_credentials;
    if (c.response_timeout)
      cfg.debug.gateway_connection.gateway_response_timeout = *c.response_timeout;
    Ephemeral store = registered_store();
    // Loads the active registration put into the store above, so this path needs no new handshake
    // with the gateway.
    auto init = run(init::setup_gateway(init::GatewaySetup{init::GatewaySetup::MustLoad{}},
                                        store.key_store, store.gateway_details_store));
    ASSERT_TRUE(init) << init.error().message();
    const task::ShutdownTracker tracker = fresh_tracker();
    auto started = run(start_client(cfg, std::move(*init), tracker));
    ASSERT_TRUE(started) << started.error().message();
    // The start returns a general interface; the settings and the socket can be read from the
    // remote kind alone, so any other kind stops the test here.
    auto* remote = dynamic_cast<RemoteGateway*>(started->get());
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->gateway_client().cfg().bandwidth.credentials_mode, c.ticket_use);
    EXPECT_EQ(remote->gateway_client().cfg().gateway_response_timeout, c.expected_timeout);
    EXPECT_TRUE(remote->ws_fd().has_value());

    // One packet and a batch of two reach the gateway as three binary frames.
    const std::size_t before = binary_frames();
    EXPECT_TRUE(run(remote->send_mix_packet(tolvenmark::testing::filler_packet())));
    std::vector<packets::MixPacket> batch;
    batch.push_back(tolvenmark::testing::filler_packet(1));
    batch.push_back(tolvenmark::testing::filler_packet(2));
    EXPECT_TRUE(run(remote->batch_send_mix_packets(std::move(batch))));
    // A completed send does not mean that the gateway has read the frames yet, hence the wait in
    // place of an immediate comparison.
    EXPECT_TRUE(gateway_.wait_for([&](const std::vector<test::gateway::Frame>& frames) {
      return count_binary(frames) == before + 3;
    }));
    // No whole client was started here, so there is none to stop; the token is cancelled by hand
    // to end what the gateway client runs.
    tracker.clone_shutdown_token().cancel();
  }
}

// With a chain client, data flows from the chain node's share to the signer's address and from
// there into the credential store. Without one, the controller logs a warning and asks nobody.
// Both servers exist in both cases, so zero requests is a real result.
TEST_F(StartBaseTest, AChainClientFeedsTheControllerSignerDataWithoutOneNothingIsFetched) {
  namespace tb = test_support::bandwidth;
  namespace tc = test::chain;
  // Ends before the reason, so the match holds whatever the cause of the failure is.
  const std::string missing_key_line =
      fmt::format("[zel_bandwidth_controller::controller] failed to ensure master verification "
                  "key for epoch {}: ",
                  tb::kEpoch);
  for (bool with_chain : {true, false}) {
    SCOPED_TRACE(with_chain ? "with a chain client" : "without one");
    test_support::signers::SignerApi signer(test_support::signers::PublishedData{
        tb::kEpoch, "2023-11-20", tb::master_key().key, tb::coin_signatures().signatures,
        tb::expiration_signatures().signatures});
    tc::ChainNode node;
    // The share carries the signer's address, which is how the client learns where to ask. Both
    // servers are declared before the client, so they outlive it.
    const std::string share = bandwidth::testing::federation_share(0, signer.url());
    node.set_pages(tb::kEpoch, {tc::page_json({share}, std::nullopt)});
    // A stored book makes the controller's first check ask for its epoch's data.
    Ephemeral store = registered_store();
    // Taken before the bundle is moved into the builder. Copies share their contents: the book
    // inserted here reaches the client, and what the client stores can be read back through this
    // handle.
    credential_storage::EphemeralStorage credentials = store.credential_store;
    ASSERT_TRUE(run(credentials.insert_issued_ticketbook(tb::book())));

    log::CapturedLines lines;
    BaseClientBuilder builder(config(false), std::move(store),
                              with_chain ? bandwidth::testing::chain_client(node) : nullptr);
    auto started = run(std::move(builder).start_base());
    ASSERT_TRUE(started) << started.error().message();

    // Each read is tested twice, first that it worked and then that it found something. All three
    // kinds must be present, so a half-finished fetch still counts as not stored.
    auto stored = [&] {
      auto key = run(credentials.get_master_verification_key(tb::kEpoch));
      auto coins = run(credentials.get_coin_index_signatures(tb::kEpoch));
      auto dates = run(credentials.get_expiration_date_signatures(tb::kExpiryDate, tb::kEpoch));
      return key && *key && coins && *coins && dates && *dates;
    };
    auto gave_up = [&] {
      for (const auto& line : lines.lines())
        if (line.level == log::Level::kWarn && line.text.starts_with(missing_key_line))
          return true;
      return false;
    };
    // The loopback peers answer in real time; the bound only stops a hung test.
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The test has to drive the shared loop itself while it waits. A loop that has stopped or run
    // out of work returns at once until it is restarted, so restart comes before each 5 ms slice.
    while (!(with_chain ? stored() : gave_up()) && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(5ms);
    }
    if (with_chain) {
      ASSERT_TRUE(stored());
      EXPECT_EQ(run(credentials.get_master_verification_key(tb::kEpoch))->value(),
                tb::master_key().key);
      // One chain query is enough for all three kinds, while the signer gets at least one request
      // for each of them.
      EXPECT_EQ(node.query_count(), 1u);
      EXPECT_GE(signer.request_count(), 3u);
      EXPECT_FALSE(gave_up());
    } else {
      // The warning must have come first; otherwise the empty store and the zero counts below
      // could mean that the controller had not yet tried.
      ASSERT_TRUE(gave_up());
      EXPECT_FALSE(stored());
      EXPECT_EQ(node.query_count(), 0u);
      EXPECT_EQ(signer.request_count(), 0u);
    }
    EXPECT_TRUE(stop(started->shutdown_tracker));
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
