// The connected client over a hand-made core (its channel ends held by the
// test): sending, the end of the received stream, dropping, disconnecting
// with and without a forget-me request, and the bound on held messages.
#include "mixnet/sdk/mixnet_client.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "runtime/channel.h"
#include "runtime/harness.h"

namespace tolvenmark::mixnet::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_core::ReceivedBufferMessage;
using runtime::testing::Harness;

// Exercises MixnetClient without a network. Core builds a client from hand-made channels and keeps
// the opposite ends, so a test can read what the client sends, feed it messages through delivery,
// or close a channel by resetting its end. Time moves only when a test advances the harness, which
// lets the waits of two and ten seconds be checked to the millisecond. The last test uses
// ReceivedBatches alone. The helper below derives a repeatable public key from one byte.
packets::ed25519::PublicKey identity(std::uint8_t seed) {
  crypto::Array<32> secret{};
  secret.fill(seed);
  return packets::ed25519::PrivateKey(secret).public_key();
}

// Uses the seed and its successor for the two identities, so addresses made from 0x10 and 0x20
// share neither.
packets::Recipient address(std::uint8_t seed) {
  return packets::Recipient(identity(seed), packets::x25519::PublicKey(crypto::Array<32>{}),
                            identity(seed + 1));
}

common::Bytes bytes(std::size_t n, std::uint8_t fill = 0x61) {
  return common::Bytes(n, fill);
}

// The core's far ends of every channel the client holds.
struct Core {
  // Creates the channels, builds a BaseClient around their near ends, takes the client's share of
  // the input and output out of it, and only then constructs the client. The final settle lets
  // work that the constructor started run before a test begins.
  explicit Core(Harness& h, ForgetMe forget_me = {})
      : tracker(h.ctx.get_executor(), token, runtime::TaskTracker()) {
    auto [conn_tx, conn_rx] = runtime::unbounded_channel<client_core::ConnectionCommand>();
    // Has room for one message, so a test has to take each message out before the next send can
    // finish.
    auto [in_tx, in_rx] = runtime::bounded_channel<InputMessage>(1);
    auto [req_tx, req_rx] = runtime::bounded_channel<gateway_requests::ClientRequest>(8);
    auto [buf_tx, buf_rx] = runtime::unbounded_channel<ReceivedBufferMessage>();
    // The far ends are kept in optionals so that a test can destroy one at a chosen moment and
    // play a core that has gone.
    connection_commands.emplace(std::move(conn_rx));
    input.emplace(std::move(in_rx));
    requests.emplace(std::move(req_rx));
    buffer_requests.emplace(std::move(buf_rx));

    auto [reply_tx, reply_rx] = client_core::new_control_channels();
    reply_requests.emplace(std::move(reply_rx));
    ClientInput in{std::move(conn_tx), std::move(in_tx), std::move(req_tx)};
    client_core::base_client::BaseClient base{
        address(0x10),
        std::make_shared<const packets::ed25519::KeyPair>(
            packets::ed25519::KeyPair::from_secret(packets::ed25519::PrivateKey(crypto::Array<32>{}),
                                                   0)),
        client_core::ClientInputStatus<client_core::base_client::GatewayClientLink>(std::move(in)),
        client_core::ClientOutputStatus(client_core::ClientOutput{std::move(buf_tx)}),
        client_core::base_client::ClientState{task::LaneQueueLengths(), std::move(reply_tx),
                                              client_core::topology_control::TopologyAccessor(true),
                                              std::nullopt},
        statistics::ClientStatsSender(token),
        tracker,
        forget_me,
        RememberMe{}};
    // Input and output are taken out here because base itself is moved into the client below.
    ClientInput taken = base.client_input.register_producer();
    client_core::ClientOutput output = base.client_output.register_consumer();
    // Registering a receiver queues an announcement with the matching sender. The next lines take
    // it at once and keep that sender as the delivery end, the place where the core would put
    // received messages.
    auto receiver = output.register_receiver();
    auto announced = buffer_requests->try_recv();
    delivery.emplace(
        std::get<ReceivedBufferMessage::ReceiverAnnouncement>(announced->value).sender);
    client = std::make_unique<MixnetClient>(std::move(base), std::move(taken), std::move(output),
                                            std::move(*receiver), h.clock);
    h.settle();
  }

  // Declared before the tracker, which is initialised from it. Tests watch this token to see
  // whether the client has shut the core down.
  task::ShutdownToken token;
  task::ShutdownTracker tracker;
  std::optional<runtime::Receiver<client_core::ConnectionCommand>> connection_commands;
  std::optional<runtime::Receiver<InputMessage>> input;
  std::optional<runtime::Receiver<gateway_requests::ClientRequest>> requests;
  std::optional<runtime::Receiver<ReceivedBufferMessage>> buffer_requests;
  std::optional<runtime::Receiver<client_core::ReplyControllerMessage>> reply_requests;
  std::optional<client_core::ReconstructedMessagesSender> delivery;
  // Declared last and so destroyed first, while the channel ends and the tracker still exist.
  std::unique_ptr<MixnetClient> client;
};

// Starts an operation and returns a slot that stays empty until it finishes: the outer optional
// means done, its content is the result. For wait_for_messages the result is an optional too, so
// one star asks whether the call returned and two stars whether it brought a batch. The coroutine
// shares ownership of the slot, so it may finish after the test has let go of it.
template <typename T>
std::shared_ptr<std::optional<T>> spawn(Harness& h, asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  h.start([](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(op));
  }(std::move(op), out));
  return out;
}

TEST(MixnetClientTest, SendsAnonymousAndRegularMessagesOnTheGeneralLane) {
  Harness h;
  Core core(h);
  // Zero SURBs still makes an anonymous message; only own_address() makes a regular one.
  for (ReplyOption reply : {ReplyOption::surbs(0), ReplyOption::surbs(30), ReplyOption::own_address()}) {
    auto sent = spawn(h, core.client->send_message(address(0x20), bytes(3), reply));
    ASSERT_TRUE(*sent && **sent);
    auto queued = core.input->try_recv();
    ASSERT_TRUE(queued);
    if (const auto* anon = queued->get<InputMessage::Anonymous>()) {
      // std::get throws if the option was own_address(), so this branch also rejects an anonymous
      // message made from the wrong option.
      EXPECT_EQ(anon->reply_surbs, std::get<ReplyOption::SurbCount>(reply.value).n);
      EXPECT_EQ(anon->data, bytes(3));
      EXPECT_EQ(anon->lane, task::TransmissionLane::General());
    } else {
      const auto* regular = queued->get<InputMessage::Regular>();
      ASSERT_TRUE(regular);
      EXPECT_TRUE(std::holds_alternative<ReplyOption::OwnAddress>(reply.value));
      EXPECT_EQ(regular->lane, task::TransmissionLane::General());
    }
  }
}

TEST(MixnetClientTest, SendingToAStoppedCoreFails) {
  Harness h;
  Core core(h);
  // Split off while the channel is still open, so the sender learns of the closed channel only
  // when it sends.
  MixnetClientSender sender = core.client->split_sender();
  core.input.reset();  // the core's input listener has gone
  // The client and its split sender share one interface and have to report the same failure.
  for (MixnetMessageSender* s : {static_cast<MixnetMessageSender*>(core.client.get()),
                                 static_cast<MixnetMessageSender*>(&sender)}) {
    auto sent = spawn(h, s->send_message(address(0x20), bytes(1), ReplyOption::surbs(1)));
    ASSERT_TRUE(*sent);
    ASSERT_FALSE(**sent);
    EXPECT_EQ((*sent)->error().message(), "failed to send the provided message");
  }
}

TEST(MixnetClientTest, DroppingTheClientCancelsTheCoreAndItsSendersFail) {
  Harness h;
  Core core(h);
  MixnetClientSender sender = core.client->split_sender();
  // Shows that the sender works at first, so the later failure can only come from dropping the
  // client.
  auto before = spawn(h, sender.send_message(address(0x20), bytes(1), ReplyOption::surbs(1)));
  ASSERT_TRUE(*before && **before);
  (void)core.input->try_recv();

  core.client.reset();
  EXPECT_TRUE(core.token.is_cancelled());
  // The core's channel is still open, yet the copy refuses the message.
  auto after = spawn(h, sender.send_message(address(0x20), bytes(1), ReplyOption::surbs(1)));
  ASSERT_TRUE(*after);
  ASSERT_FALSE(**after);
  EXPECT_EQ((*after)->error().message(), "failed to send the provided message");
  // A refused message must not reach the queue either.
  EXPECT_FALSE(core.input->try_recv());
}

TEST(MixnetClientTest, AnEmptyListIsABatchAndTheEndIsNoneOnEveryLaterCall) {
  Harness h;
  Core core(h);
  ASSERT_TRUE(core.delivery->try_send({}));
  ASSERT_TRUE(core.delivery->try_send({packets::ReconstructedMessage{bytes(2), std::nullopt}}));
  h.settle();
  auto empty = spawn(h, core.client->wait_for_messages());
  // Three levels are checked: the call returned, the stream has not ended, and the list it brought
  // is empty.
  ASSERT_TRUE(*empty && **empty);
  EXPECT_TRUE((**empty)->empty());
  // Two deliveries stay two batches and come back in the order they were sent.
  auto one = spawn(h, core.client->wait_for_messages());
  ASSERT_TRUE(*one && **one);
  ASSERT_EQ((**one)->size(), 1u);

  // Nothing is queued, so this call waits. Destroying the delivery end has to wake it with no
  // batch instead of leaving it waiting.
  auto pending = spawn(h, core.client->wait_for_messages());
  EXPECT_FALSE(*pending);
  core.delivery.reset();  // the core's delivery side has gone
  h.settle();
  ASSERT_TRUE(*pending);
  EXPECT_FALSE(**pending);
  for (int i = 0; i < 2; ++i) {
    auto again = spawn(h, core.client->wait_for_messages());
    ASSERT_TRUE(*again) << "returns at once";
    EXPECT_FALSE(**again);
  }
}

TEST(MixnetClientTest, DisconnectWaitsTwoSecondsOnlyAfterAForgetMeRequest) {
  // The duration is the virtual time disconnect needs, and error_lines says whether the two error
  // messages are expected.
  struct Case {
    const char* name;
    ForgetMe forget_me;
    bool close_requests;
    runtime::Duration takes;
    bool error_lines;
  };
  // The last row shows that the pause is kept even when the request could not be sent.
  const Case cases[] = {
      {"no request", {}, false, 0ms, false},
      {"forget me queued", {true, false}, false, 2s, false},
      {"forget me on a closed channel", {true, false}, true, 2s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::log::CapturedLines logs;
    // The line about sending the request is logged at debug level, so that level has to be enabled
    // before the client runs.
    common::log::init(common::log::Level::kDebug);
    Harness h;
    Core core(h, c.forget_me);
    if (c.close_requests)
      core.requests.reset();
    auto done = h.start(MixnetClient::disconnect(std::move(core.client)));
    if (c.takes > 0ms) {
      // After 1999 ms neither the result nor the cancellation may be there; the remaining
      // millisecond brings both. Cancelling earlier would stop the core before the request had its
      // time to go out.
      h.advance(c.takes - 1ms);
      EXPECT_FALSE(*done);
      EXPECT_FALSE(core.token.is_cancelled()) << "shut down before the pause";
      h.advance(1ms);
    }
    EXPECT_TRUE(*done);
    EXPECT_TRUE(core.token.is_cancelled());
    if (c.forget_me.client) {
      EXPECT_TRUE(logs.contains(common::log::Level::kDebug,
                                "[sdk] Sending forget me request: ForgetMe { client: true, stats: "
                                "false }"));
    }
    // Compared with the expected flag, so the other rows also prove that the line is absent. One
    // failed send gives two lines, this one with the channel's reason and the next with the
    // facade's own text.
    EXPECT_EQ(logs.contains(common::log::Level::kError,
                            "[sdk] Failed to send forget me request: sending on a closed channel"),
              c.error_lines);
    EXPECT_EQ(logs.contains(common::log::Level::kError,
                            "[sdk] Failed to send forget me request: failed to send the provided "
                            "message"),
              c.error_lines);
    // The queued request outlives the shutdown, because the test holds the receiving end.
    if (!c.close_requests && c.forget_me.client) {
      auto sent = core.requests->try_recv();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->kind(), gateway_requests::ClientRequest::Kind::ForgetMe);
    }
  }
}

// Ignores the token; ends only when its channel closes.
asio::awaitable<void> stuck(runtime::Receiver<int> rx) {
  // Takes no notice of cancellation, which makes it a task that a shutdown signal alone cannot
  // end.
  for (;;) {
    auto item = co_await rx.recv();
    if (!item)
      break;
  }
}

TEST(MixnetClientTest, DisconnectGivesUpOnAStuckTaskAfterTenSeconds) {
  common::log::CapturedLines logs;
  Harness h;
  Core core(h);
  auto [tx, rx] = runtime::unbounded_channel<int>();
  // Spawned through the core's tracker, because those are the tasks disconnect waits for.
  core.tracker.try_spawn_named(stuck(std::move(rx)), "Stuck");
  h.settle();
  auto done = h.start(MixnetClient::disconnect(std::move(core.client)));
  // The limit is exact: still waiting at 9999 ms, finished at 10000 ms with one task left running.
  h.advance(9999ms);
  EXPECT_FALSE(*done);
  h.advance(1ms);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(logs.contains(common::log::Level::kWarn,
                            "[client_core] 1 tasks still running 10000 ms after the shutdown signal"));
  auto gone = std::move(tx);
  h.settle();
}

TEST(ReceivedBatchesTest, AFloodWithNoReaderIsBoundedAndTheLastReplyIsKept) {
  common::log::CapturedLines logs;
  Harness h;
  ReceivedBatches held;
  const std::size_t mib = std::size_t{1} << 20;
  Batch flood;
  // Each message is 1 MiB filled with its own index, so its first byte tells which one it is. Of
  // 70 messages 64 fit, so 0 to 5 are dropped.
  for (int i = 0; i < 70; ++i)
    flood.push_back(packets::ReconstructedMessage{bytes(mib, static_cast<std::uint8_t>(i)), {}});
  // All 70 arrive as one batch, so the bound has to cut inside a batch and not only drop whole
  // ones.
  held.push(std::move(flood));
  EXPECT_EQ(held.held_bytes(), 64 * mib);
  EXPECT_TRUE(logs.contains(common::log::Level::kWarn,
                            "[sdk] nobody read the received messages and they exceed 67108864 "
                            "bytes: dropped the 6 oldest"));
  const common::Bytes reply = {'{', '}'};
  // Two more bytes exceed the full 67108864, so message 6 has to go as well, which leaves 63 MiB
  // and the reply.
  held.push({packets::ReconstructedMessage{reply, {}}});
  EXPECT_LE(held.held_bytes(), 64 * mib);

  // The oldest kept message comes first, and the reply is still there.
  auto first = spawn(h, held.next());
  ASSERT_TRUE(*first && **first);
  ASSERT_FALSE((**first)->empty());
  EXPECT_EQ((**first)->front().message.front(), 7) << "six dropped, one more for the reply";
  bool found = false;
  // The reply may come in a batch of its own or in a merged one, so a few reads are allowed. The
  // loop stops as soon as it is found, since another next() on an empty store would wait.
  for (int i = 0; i < 3 && !found; ++i) {
    auto next = spawn(h, held.next());
    ASSERT_TRUE(*next && **next);
    for (const auto& m : ***next)
      found = found || m.message == reply;
  }
  EXPECT_TRUE(found);

  // One message over the bound on its own is kept too: it is the newest.
  ReceivedBatches small(4);
  // Ten bytes against a bound of four: dropping the oldest stops before the newest message, so all
  // ten remain held.
  small.push({packets::ReconstructedMessage{bytes(10), {}}});
  EXPECT_EQ(small.held_bytes(), 10u);
}

}  // namespace
}  // namespace tolvenmark::mixnet::sdk
