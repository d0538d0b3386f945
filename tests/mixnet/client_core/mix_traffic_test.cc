// The mix traffic controller over the scripted fake transceiver: which send
// a batch takes, the consecutive-failure count and the end of the client at
// 20, shutdown during a send, and the fixed wait order.
#include "mixnet/client_core/mix_traffic.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "fixtures.h"
#include "runtime/harness.h"
#include "support/fake_transceiver/fake_transceiver.h"

namespace tolvenmark::mixnet::client_core {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using runtime::testing::Harness;
using tolvenmark::testing::FakeCall;
using tolvenmark::testing::FakeClientRequest;
using tolvenmark::testing::FakeClientRequestError;
using tolvenmark::testing::FakeLink;
using Fake = tolvenmark::testing::FakeTransceiver<FakeLink>;

// The text after the last colon is the message that the tests script into the fake, so the
// constant matches only failures scripted with exactly that text.
const std::string kFailedBatch =
    "[client_core] Failed to send sphinx packet(s) to the gateway: gateway write failed";
const std::string kDead =
    "[client_core] Failed to send sphinx packet to the gateway 20 times in a row - assuming the "
    "gateway is dead";
const std::string kExit = "[client_core] MixTrafficController: Exiting";

class MixTrafficTest : public ::testing::Test {
 protected:
  MixTrafficTest() {
    auto fake = std::make_unique<Fake>(testing::identity_key(9), 17);
    // The state has to be taken before the fake is moved into the controller. It is shared, so the
    // tests can go on scripting results and reading calls afterwards.
    state = fake->state();
    auto [tx, rx] = runtime::unbounded_channel<MixnetClientEvent>();
    events.emplace(std::move(rx));
    controller.emplace(std::move(fake), token, EventSender(std::move(tx)));
    // Both senders must be taken here, since start moves the controller away and leaves nothing to
    // ask for them.
    mix_tx.emplace(controller->mix_tx());
    client_tx.emplace(controller->client_tx());
  }

  // Consumes the controller, so it can be called once per test. The returned flag becomes true
  // when the run loop has ended.
  std::shared_ptr<bool> start() {
    return h.start(MixTrafficController<FakeLink>::run(std::move(*controller)));
  }
  // Settling after each batch lets the controller finish it before the next one is queued. This
  // also keeps the queue from filling: a test sends 39 batches, and the queue holds 32.
  void send_batches(std::size_t n, std::size_t packets = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(mix_tx->try_send(testing::mix_packets(packets)));
      h.settle();
    }
  }
  // Counts whole lines that match exactly at the given level, so the message for one failed batch
  // and the one for a dead gateway are never mixed up.
  std::size_t count(const std::string& line, Level level = Level::kError) const {
    std::size_t n = 0;
    for (const auto& l : lines.lines())
      n += l.level == level && l.text == line;
    return n;
  }

  // Declared first, so capture begins before the controller exists and ends after the harness is
  // gone.
  CapturedLines lines;
  Harness h;
  task::ShutdownToken token;
  std::shared_ptr<Fake::State> state;
  std::optional<runtime::Receiver<MixnetClientEvent>> events;
  std::optional<MixTrafficController<FakeLink>> controller;
  std::optional<BatchMixMessageSender> mix_tx;
  std::optional<runtime::Sender<FakeClientRequest>> client_tx;
};

TEST_F(MixTrafficTest, OnePacketGoesAloneEveryOtherCountAsABatch) {
  auto done = start();
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] Started MixTrafficController with graceful shutdown "
                             "support"));
  // Only a count of exactly one uses the single send. An empty batch is still passed on as a batch
  // of 0, and the total comes to 1 + 2 + 0 + 5 = 8 packets.
  for (std::size_t n : {1u, 2u, 0u, 5u})
    send_batches(1, n);
  auto log = state->call_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].call, FakeCall::kSendMixPacket);
  EXPECT_EQ(log[1].call, FakeCall::kBatchSendMixPackets);
  EXPECT_EQ(log[1].packets, 2u);
  EXPECT_EQ(log[2].call, FakeCall::kBatchSendMixPackets);
  EXPECT_EQ(log[2].packets, 0u);
  EXPECT_EQ(log[3].packets, 5u);
  EXPECT_EQ(state->sent_packets(), 8u);
  EXPECT_TRUE(lines.contains(
      Level::kTrace,
      "[client_core] We *might* have managed to forward sphinx packet(s) to the gateway!"));

  // Cancelling only sets the token. The controller notices it when the harness lets it run, so the
  // checks have to wait for the settle.
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] MixTrafficController: Received shutdown"));
  EXPECT_TRUE(lines.contains(Level::kDebug, kExit));
}

TEST_F(MixTrafficTest, ASuccessResetsTheCountAndTheTwentiethFailureInARowEndsTheClient) {
  auto done = start();
  // Each send uses up one scripted result, in order. The single success parts two runs of 19, so
  // 38 failures are logged in 39 batches without reaching 20 in a row.
  state->script_failures(19, "gateway write failed");
  state->script_successes(1);
  state->script_failures(19, "gateway write failed");
  send_batches(39);
  EXPECT_FALSE(*done);
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(count(kFailedBatch), 38u);
  EXPECT_EQ(count(kDead), 0u);

  // A failed batch counts once however many packets it held.
  state->script_failures(1, "gateway write failed");
  send_batches(1, 3);
  EXPECT_TRUE(*done);
  // The test never cancels the token here, so the controller must have done it.
  EXPECT_TRUE(token.is_cancelled());
  // The last failure logs its ordinary line as well, 38 + 1 = 39, and the line about the dead
  // gateway comes on top of that.
  EXPECT_EQ(count(kFailedBatch), 39u);
  EXPECT_EQ(count(kDead), 1u);
  EXPECT_TRUE(lines.contains(Level::kError,
                             "[client_core] Signalling shutdown from the MixTrafficController"));
  EXPECT_TRUE(lines.contains(Level::kDebug, kExit));
  // Exactly one event is sent, and the second read finds the channel empty.
  EXPECT_EQ(events->try_recv(), MixnetClientEvent::GatewayDead);
  EXPECT_FALSE(events->try_recv());
}

TEST_F(MixTrafficTest, ClientRequestsNeitherResetNorAdvanceTheCount) {
  auto done = start();
  state->script_failures(10, "gateway write failed");
  send_batches(10);
  // Scripts one failed request and then one that succeeds, as null stands for no error. This
  // covers both ways in which a request might disturb the count of failed batches.
  state->request_script.push_back(FakeClientRequestError{"no shared key"});
  state->request_script.push_back(std::nullopt);
  ASSERT_TRUE(client_tx->try_send(FakeClientRequest{"forget me"}));
  ASSERT_TRUE(client_tx->try_send(FakeClientRequest{"remember me"}));
  h.settle();
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] Failed to send client request: no shared key"));
  EXPECT_EQ(state->requests.size(), 2u);

  state->script_failures(9, "gateway write failed");
  send_batches(9);
  // A failed request that counted would have made this 10 + 1 + 9 = 20 and ended the run already.
  // A successful one that reset the count would leave it at 9, and the next batch would not end
  // it.
  EXPECT_FALSE(*done);  // 19 in a row
  state->script_failures(1, "gateway write failed");
  send_batches(1);
  EXPECT_TRUE(*done);  // the 20th
}

TEST_F(MixTrafficTest, ShutdownDuringASendAbandonsItQuietly) {
  auto done = start();
  state->script_failures(19, "gateway write failed");
  send_batches(19);
  // From here sends start but do not complete. With 19 failures behind it, the next send would end
  // the client if giving it up were counted as a failure.
  state->set_hold(true);
  send_batches(1);
  // Started calls include the one being held, while the call log takes in just those that
  // completed, hence 20 here and 19 below.
  EXPECT_EQ(state->started_calls(), 20u);
  EXPECT_FALSE(*done);

  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kTrace,
                             "[client_core] received shutdown while handling messages"));
  EXPECT_EQ(count(kFailedBatch), 19u);  // the abandoned send logs nothing
  EXPECT_EQ(count(kDead), 0u);
  EXPECT_EQ(state->call_log().size(), 19u);  // it never completed
  // The shutdown came from outside, so no report of a dead gateway may be sent.
  EXPECT_FALSE(events->try_recv());
  EXPECT_TRUE(lines.contains(Level::kDebug, kExit));
}

TEST_F(MixTrafficTest, ShutdownDuringAClientRequestAbandonsIt) {
  auto done = start();
  // The hold applies to client requests as well as to packet sends.
  state->set_hold(true);
  ASSERT_TRUE(client_tx->try_send(FakeClientRequest{"forget me"}));
  h.settle();
  EXPECT_EQ(state->started_calls(), 1u);
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kTrace,
                             "[client_core] received shutdown while handling client request"));
  // A request is recorded when it completes, so one abandoned halfway leaves no trace in the list.
  EXPECT_TRUE(state->requests.empty());
}

TEST_F(MixTrafficTest, AQueuedBatchGoesBeforeAQueuedClientRequest) {
  // The request is queued first and both wait before the controller starts, so the order of the
  // calls shows a fixed preference for batches and not the order of arrival.
  ASSERT_TRUE(client_tx->try_send(FakeClientRequest{"forget me"}));
  ASSERT_TRUE(mix_tx->try_send(testing::mix_packets(2)));
  auto done = start();
  auto log = state->call_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].call, FakeCall::kBatchSendMixPackets);
  EXPECT_EQ(log[1].call, FakeCall::kSendClientRequest);
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
}

TEST_F(MixTrafficTest, InputsHoldTheirCapacities) {
  EXPECT_EQ(mix_tx->max_capacity(), 32u);
  EXPECT_EQ(client_tx->max_capacity(), 8u);
  // The controller is never started in this test, so nothing drains the queue. The 33rd batch is
  // refused at once as full instead of waiting for room.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(mix_tx->try_send(testing::mix_packets(1)));
  auto refused = mix_tx->try_send(testing::mix_packets(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, runtime::TrySendErrorKind::kFull);
}

TEST(StartMixTrafficControllerTest, SpawnsOnTheTrackersOwnToken) {
  Harness h;
  CapturedLines lines;
  task::ShutdownToken root;
  // The function under test gets only the tracker and never the root token itself, so a cancelled
  // root shows that the spawned task works on the token the tracker was built with.
  task::ShutdownTracker tracker(h.ctx.get_executor(), root, runtime::TaskTracker());
  auto fake = std::make_unique<Fake>(testing::identity_key(9));
  auto state = fake->state();
  state->script_failures(20, "gateway write failed");
  auto [events_tx, events_rx] = runtime::unbounded_channel<MixnetClientEvent>();
  auto [mix_tx, client_tx] =
      start_mix_traffic_controller<FakeLink>(std::move(fake), tracker, EventSender(events_tx));
  EXPECT_TRUE(lines.contains(Level::kInfo, "[client_core] Starting mix traffic controller..."));
  // Lets the spawned controller reach its first wait before any batch is sent.
  h.settle();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(mix_tx.try_send(testing::mix_packets(1)));
    h.settle();
  }
  // The controller's own failure stops the whole client.
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_EQ(events_rx.try_recv(), MixnetClientEvent::GatewayDead);
  EXPECT_TRUE(lines.contains(Level::kDebug, kExit));
}

TEST(FakeTransceiverTest, IdentityDescriptorAndRouter) {
  // The descriptor is just a number that the fake reports back, and no socket is opened for it.
  Fake fake(testing::identity_key(3), 12);
  EXPECT_EQ(fake.gateway_identity(), testing::identity_key(3));
  EXPECT_EQ(fake.ws_fd(), 12);
  EXPECT_TRUE(fake.set_packet_router(tolvenmark::testing::FakePacketRouter{4}));
  // Once a failure text is set, the next router is refused with that text and is not recorded, so
  // the list still holds only the first one.
  fake.state()->router_failure = "router refused";
  auto refused = fake.set_packet_router(tolvenmark::testing::FakePacketRouter{5});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "router refused");
  EXPECT_EQ(fake.state()->routers.size(), 1u);

  // A boxed transceiver forwards every operation.
  BoxedGatewayTransceiver<FakeLink> boxed(std::make_unique<Fake>(testing::identity_key(4), 8));
  // The box owns the fake and must report the fake's own identity and descriptor, here
  // deliberately different from those of the first fake.
  EXPECT_EQ(boxed.gateway_identity(), testing::identity_key(4));
  EXPECT_EQ(boxed.ws_fd(), 8);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core
