// The gateway link's set-up: which transceiver is used for which registration,
// the errors when they do not fit, and the remote gateway's own behaviour.
#include "mixnet/client_core/base_client/transceiver_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/client_core/base_client/base_client.h"
#include "mixnet/client_core/base_client/ephemeral.h"
#include "support/filler_packet.h"
#include "support/run_loop.h"

namespace tolvenmark::mixnet::client_core::base_client {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using namespace std::chrono_literals;

// Exercises the gateway link's set-up with a recording double in place of a live gateway. The
// fixture builds an initialisation result with custom or remote details, passes it with an
// optional RecordingTransceiver to the set-up, and runs the returned coroutine on its own
// io_context. The set-up takes ownership of the double, so the double reports through pointers
// into the test's locals. The error type here is what it returns when told to refuse a router, and
// its text must reappear in the set-up's error. The last two tests cover the builder's ownership
// of a transceiver and a remote gateway that was never authenticated.
struct RouterRefused {
  std::string message() const { return "router slot is broken"; }
};

// A custom transceiver that records the router it was given.
class RecordingTransceiver final : public ClientGatewayTransceiver {
 public:
  // Both pointers are borrowed and must outlive the object, since the destructor still writes
  // through `dropped`. `dropped` may be null, but `routers_taken` may not: it is dereferenced
  // unchecked when a router is accepted.
  explicit RecordingTransceiver(bool refuse_router, int* routers_taken, bool* dropped = nullptr)
      : refuse_router_(refuse_router), routers_taken_(routers_taken), dropped_(dropped) {}
  ~RecordingTransceiver() override {
    if (dropped_)
      *dropped_ = true;
  }

  asio::awaitable<SendResult> send_mix_packet(packets::MixPacket) override { co_return SendResult{}; }
  asio::awaitable<SendResult> batch_send_mix_packets(std::vector<packets::MixPacket>) override {
    co_return SendResult{};
  }
  SendResult set_packet_router(gateway_client::PacketRouter) override {
    // Refusal returns before the counter moves, so a refused router is not counted as taken.
    if (refuse_router_)
      return std::unexpected(ErasedGatewayError(RouterRefused{}));
    ++*routers_taken_;
    return {};
  }
  packets::ed25519::PublicKey gateway_identity() const override {
    return packets::ed25519::PrivateKey(crypto::Array<32>{}).public_key();
  }
  std::optional<std::int32_t> ws_fd() const override { return std::nullopt; }
  asio::awaitable<ClientRequestResult> send_client_request(ClientRequest) override {
    co_return ClientRequestResult{};
  }

 private:
  bool refuse_router_;
  int* routers_taken_;
  bool* dropped_;
};

class TransceiverSetupTest : public ::testing::Test {
 protected:
  // Runs the loop on this thread until `op` is done; real time only bounds a
  // hung test.
  template <typename T>
  T run(asio::awaitable<T> op) {
    return tolvenmark::testing::run_until_done(io_, std::move(op), 10s);
  }

  // Runs the loop itself to load the keys, so it has to finish before the set-up's own run begins.
  // As an argument of set_up it is evaluated first, which gives that order.
  init::InitialisationResult initialisation(bool custom) {
    auto keys = run(Ephemeral::make_default().key_store.load_keys());
    const auto gateway = packets::ed25519::PrivateKey(crypto::Array<32>{}).public_key();
    auto details =
        custom ? storage::GatewayDetails::custom(std::nullopt, gateway)
               : storage::GatewayDetails::remote(
                     storage::GatewayPublishedData::create({"ws://127.0.0.1:1/", std::nullopt}),
                     nullptr, gateway);
    return init::InitialisationResult{storage::GatewayRegistration::from(std::move(details)),
                                      std::move(*keys), std::nullopt};
  }

  // Plain function, not a coroutine: GCC 12 mishandles temporaries built
  // inside co_await arguments.
  asio::awaitable<TransceiverResult> set_up(std::unique_ptr<ClientGatewayTransceiver> custom,
                                            init::InitialisationResult init) {
    // Both receivers are destroyed when this plain function returns, before the awaitable is run,
    // so the router's channels have no reader. The tests check that a router was handed over and
    // push no packets through it.
    auto [ack_tx, ack_rx] = runtime::unbounded_channel<gateway_client::PacketBatch>();
    auto [msg_tx, msg_rx] = runtime::unbounded_channel<gateway_client::PacketBatch>();
    return setup_gateway_transceiver(
        std::move(custom), config_, std::move(init), nullptr,
        gateway_client::PacketRouter(ack_tx, msg_tx, tracker_.clone_shutdown_token()),
        statistics::ClientStatsSender(tracker_.clone_shutdown_token()), nullptr, tracker_);
  }

  Config config_;
  asio::io_context io_;
  // Declared after io_ because its initialiser takes io_'s executor, and members are initialised
  // in declaration order. It is also destroyed first.
  task::ShutdownTracker tracker_{io_.get_executor(), task::ShutdownToken(), runtime::TaskTracker()};
};

TEST_F(TransceiverSetupTest, CustomTransceiverAndDetailsMustAgree) {
  struct Case {
    const char* name;
    bool with_custom;
    bool refuse_router;
    bool custom_details;
    const char* error;  // none: the custom transceiver comes back
  };
  // The rows pair a transceiver or none with details that do or do not match. In the second row
  // the pair matches but the router is refused, so the double's "router slot is broken" comes back
  // behind the set-up's own prefix.
  const Case cases[] = {
      {"custom with custom details", true, false, true, nullptr},
      {"custom refusing the router", true, true, true,
       "custom gateway client error: router slot is broken"},
      {"custom with remote details", true, false, false,
       "custom selection of gateway was expected"},
      {"none with custom details", false, false, true,
       "the persisted gateway details were set for a custom setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int routers_taken = 0;
    std::unique_ptr<ClientGatewayTransceiver> custom;
    const ClientGatewayTransceiver* given = nullptr;
    if (c.with_custom) {
      custom = std::make_unique<RecordingTransceiver>(c.refuse_router, &routers_taken);
      // Taken before the move, which leaves `custom` null. It is used for an identity comparison
      // and not dereferenced, as the object may be gone after a failed set-up.
      given = custom.get();
    }
    auto result = run(set_up(std::move(custom), initialisation(c.custom_details)));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    // The same object must come back, not a wrapper around it, and it must have been given exactly
    // one router.
    EXPECT_EQ(result->get(), given);
    EXPECT_EQ(routers_taken, 1);
  }
}

TEST_F(TransceiverSetupTest, ALaterBuilderOptionReplacesAndDropsTheEarlierValue) {
  int routers = 0;
  // Declared before the builder and so destroyed after it: the transceivers it owns write to these
  // flags from their destructors.
  bool first_dropped = false, second_dropped = false;
  BaseClientBuilder builder(Config{}, Ephemeral::make_default());
  // The option is called on an rvalue builder and its result is assigned back. The flag must still
  // be false afterwards, which shows that these moves carry the transceiver along without
  // destroying it.
  builder = std::move(builder).with_gateway_transceiver(
      std::make_unique<RecordingTransceiver>(false, &routers, &first_dropped));
  EXPECT_FALSE(first_dropped);
  builder = std::move(builder).with_gateway_transceiver(
      std::make_unique<RecordingTransceiver>(false, &routers, &second_dropped));
  // The first transceiver must go at the moment it is replaced, not later together with the
  // builder.
  EXPECT_TRUE(first_dropped);
  EXPECT_FALSE(second_dropped);
  { auto gone = std::move(builder); }
  // The scoped local took over the builder and was destroyed at its closing brace, along with the
  // transceiver it still held.
  EXPECT_TRUE(second_dropped);
}

TEST_F(TransceiverSetupTest, RemoteGatewayPassesTheClientOnAndIgnoresARouter) {
  // The gateway and the client identity use different keys, so the identity check below would
  // notice if the client's own key were returned.
  const auto gateway = packets::ed25519::PrivateKey(crypto::Array<32>{1}).public_key();
  auto [ack_tx, ack_rx] = runtime::unbounded_channel<gateway_client::PacketBatch>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<gateway_client::PacketBatch>();
  auto identity = std::make_shared<const packets::ed25519::KeyPair>(
      packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(crypto::Array<32>{2}), 0));
  RemoteGateway remote(gateway_client::GatewayClient::create(
      io_.get_executor(), gateway_client::GatewayClientConfig::new_default(),
      gateway_client::GatewayConfig{{"ws://127.0.0.1:1/", std::nullopt}, gateway}, identity,
      nullptr, gateway_client::PacketRouter(ack_tx, msg_tx, tracker_.clone_shutdown_token()),
      nullptr, statistics::ClientStatsSender(tracker_.clone_shutdown_token()), nullptr,
      tracker_.clone_shutdown_token()));
  EXPECT_EQ(remote.gateway_identity(), gateway);
  // No connection has been opened, so there is no descriptor to report.
  EXPECT_EQ(remote.ws_fd(), std::nullopt);

  log::CapturedLines lines;
  // The call succeeds although the router is ignored. The debug line is the evidence of the no-op,
  // so the capture has to be in place before the call.
  EXPECT_TRUE(remote.set_packet_router(
      gateway_client::PacketRouter(ack_tx, msg_tx, tracker_.clone_shutdown_token())));
  EXPECT_TRUE(lines.contains(log::Level::kDebug, "[client_core] no-op packet router setup"));

  // Not authenticated: both sends fail with the gateway client's own text.
  auto one = run(remote.send_mix_packet(tolvenmark::testing::filler_packet()));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "Client is not authenticated");
  std::vector<packets::MixPacket> two;
  two.push_back(tolvenmark::testing::filler_packet());
  two.push_back(tolvenmark::testing::filler_packet());
  auto batch = run(remote.batch_send_mix_packets(std::move(two)));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "Client is not authenticated");
  // Without a shared key a client request fails with the gateway client's
  // own error, not an erased one.
  auto request = run(remote.send_client_request(
      gateway_requests::ClientRequest(gateway_requests::ClientRequest::ForgetMe{true, true})));
  ASSERT_FALSE(request);
  // error() on a non-const lvalue returns a reference, hence the `&` in the expected type. A
  // change to an erased error type would stop the test from compiling.
  static_assert(std::is_same_v<decltype(request.error()), gateway_client::GatewayClientError&>);
  EXPECT_EQ(request.error().message(),
            "Connection is in an invalid state - please send a bug report");
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::base_client
