// The core's handles (input, output, statuses, events), the input messages,
// the reply controller's request channel, the sending-side records and the
// clock helpers.
#include "mixnet/client_core/client_io.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "fixtures.h"
#include "mixnet/client_core/clock_helpers.h"
#include "mixnet/client_core/reply_controller_requests.h"
#include "mixnet/client_core/sending_records.h"
#include "runtime/harness.h"
#include "support/fake_transceiver/fake_transceiver.h"

namespace tolvenmark::mixnet::client_core {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using runtime::testing::Harness;
using task::TransmissionLane;
using tolvenmark::testing::FakeLink;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Tests the channel ends through which an application and the core talk. The receivers stay with
// the test, which plays the core: it takes messages with try_recv, or closes a receiver to imitate
// a core that has stopped. A one-byte marker in the payload tells which message was delivered or
// handed back. The same pattern serves received messages, events and reply controller requests,
// where a closed channel must produce an error or a warning. The remaining tests cover the pending
// acknowledgement records and an interval on a clock that the test advances by hand.
struct Handles {
  ClientInput<FakeLink> input;
  runtime::Receiver<InputMessage> input_rx;
  runtime::Receiver<ConnectionCommand> commands_rx;
  runtime::Receiver<tolvenmark::testing::FakeClientRequest> requests_rx;
};

Handles make_handles() {
  auto [cmd_tx, cmd_rx] = runtime::unbounded_channel<ConnectionCommand>();
  // Capacity 1 is what lets the back-pressure test work: one message fills the queue and the next
  // send has to wait.
  auto [in_tx, in_rx] = runtime::bounded_channel<InputMessage>(1);
  auto [req_tx, req_rx] = runtime::bounded_channel<tolvenmark::testing::FakeClientRequest>(8);
  return Handles{ClientInput<FakeLink>{std::move(cmd_tx), std::move(in_tx), std::move(req_tx)},
                 std::move(in_rx), std::move(cmd_rx), std::move(req_rx)};
}

// The marker is the whole payload. Passing no packet type keeps the message a bare Regular, which
// marker_of relies on.
InputMessage regular(std::uint8_t marker) {
  return InputMessage::new_regular(testing::recipient(1), {marker}, TransmissionLane::General(),
                                   std::nullopt);
}

// Needs an unwrapped Regular, because the pointer from get is dereferenced unchecked. An empty
// payload makes at(0) throw.
std::uint8_t marker_of(const InputMessage& m) {
  return m.get<InputMessage::Regular>()->data.at(0);
}

// `done` is set whether the send succeeded or failed, so it tells a finished send from a waiting
// one. `returned` is filled on failure alone, from the message carried inside the error. The input
// and both results are references and must outlive the coroutine.
asio::awaitable<void> send_one(const ClientInput<FakeLink>& input,
                               std::uint8_t marker,
                               bool& done,
                               std::optional<std::uint8_t>& returned) {
  auto sent = co_await input.send(regular(marker));
  if (!sent)
    returned = marker_of(sent.error().item);
  done = true;
}

TEST(ClientInputTest, SecondSendWaitsForTheListenerToTakeTheFirst) {
  Harness h;
  Handles handles = make_handles();
  bool first = false, second = false;
  std::optional<std::uint8_t> returned;
  // start runs the coroutine up to its first wait, so the first send is complete on return. The
  // second finds the single slot taken and stays suspended.
  h.start(send_one(handles.input, 1, first, returned));
  h.start(send_one(handles.input, 2, second, returned));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  auto taken = handles.input_rx.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_EQ(marker_of(*taken), 1);
  // Taking the first message freed the slot, but the waiting sender still needs the executor to
  // run before it can finish.
  h.settle();
  EXPECT_TRUE(second);
  EXPECT_FALSE(returned);
}

TEST(ClientInputTest, SendAfterTheCoreStoppedHandsTheMessageBack) {
  Harness h;
  Handles handles = make_handles();
  // With the receiver closed the send has nothing to wait for, so it completes inside start and no
  // settle is needed.
  handles.input_rx.close();
  bool done = false;
  std::optional<std::uint8_t> returned;
  h.start(send_one(handles.input, 42, done, returned));
  EXPECT_TRUE(done);
  EXPECT_EQ(returned, 42);
}

// Without a packet type the constructors return the bare variant. With one they return a
// MessageWrapper that records the type and holds the same bare variant inside.
TEST(InputMessageTest, ConstructorsWrapOnlyWithAPacketType) {
  const auto r = testing::recipient(3);
  InputMessage plain = InputMessage::new_regular(r, {1, 2}, TransmissionLane::General(),
                                                 std::nullopt);
  ASSERT_NE(plain.get<InputMessage::Regular>(), nullptr);
  EXPECT_FALSE(plain.get<InputMessage::Regular>()->max_retransmissions);

  InputMessage wrapped = InputMessage::new_regular(r, {1, 2}, TransmissionLane::ConnectionId(4),
                                                   packets::PacketType::Outfox);
  const auto* w = wrapped.get<InputMessage::MessageWrapper>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->packet_type, packets::PacketType::Outfox);
  // The lane stays on the inner message; the wrapper is checked for the packet type alone.
  const auto* inner = w->message->get<InputMessage::Regular>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->lane, TransmissionLane::ConnectionId(4));

  InputMessage anon = InputMessage::new_anonymous(r, {}, 0, TransmissionLane::General(),
                                                  std::nullopt);
  ASSERT_NE(anon.get<InputMessage::Anonymous>(), nullptr);
  EXPECT_EQ(anon.get<InputMessage::Anonymous>()->reply_surbs, 0u);  // 0 is accepted
  InputMessage anon_wrapped = InputMessage::new_anonymous(r, {}, 5, TransmissionLane::General(),
                                                          packets::PacketType::Mix);
  EXPECT_NE(anon_wrapped.get<InputMessage::MessageWrapper>()
                ->message->get<InputMessage::Anonymous>(),
            nullptr);

  // Built directly from the variant's own struct, without a constructor function. Index 0 pins
  // Premade as the first alternative.
  InputMessage premade = InputMessage::Premade{testing::mix_packets(2), TransmissionLane::General()};
  EXPECT_EQ(premade.value.index(), 0u);
  EXPECT_EQ(ConnectionCommand::Close(9).connection_id, 9u);
}

TEST(ClientOutputTest, RegisterReceiverAnnouncesAFreshChannelEachTime) {
  auto [tx, rx] = runtime::unbounded_channel<ReceivedBufferMessage>();
  ClientOutput output{tx};
  auto first = output.register_receiver();
  auto second = output.register_receiver();
  ASSERT_TRUE(first && second);
  // Announcements are read in registration order, so the first request pairs with the first
  // receiver. Each pass sends through the announced sender and expects the message at that
  // receiver, which fails if the two were crossed.
  for (auto* announced : {&*first, &*second}) {
    auto request = rx.try_recv();
    ASSERT_TRUE(request);
    auto* a = std::get_if<ReceivedBufferMessage::ReceiverAnnouncement>(&request->value);
    ASSERT_NE(a, nullptr);
    // The announced sender feeds the returned receiver.
    ASSERT_TRUE(a->sender.try_send({packets::ReconstructedMessage{{7}, std::nullopt}}));
    auto got = announced->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at(0).message, common::Bytes{7});
  }

  // Once nobody reads announcements, registration must report an error instead of returning a
  // receiver that would stay silent.
  rx.close();
  auto refused = output.register_receiver();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to register receiver for reconstructed mixnet messages");
}

TEST(ClientStatusTest, EachHandleIsTakenOnce) {
  Handles handles = make_handles();
  ClientInputStatus<FakeLink> input(std::move(handles.input));
  // is_connected reports whether the handle has been taken: it is false before the registration
  // and true after it.
  EXPECT_FALSE(input.is_connected());
  ClientInput<FakeLink> taken = input.register_producer();
  EXPECT_TRUE(input.is_connected());
  EXPECT_FALSE(taken.input_sender.is_closed());
  try {
    // The handle was moved out by the first call, so a second call must panic. The failure line
    // after it is reached when no panic is thrown.
    input.register_producer();
    ADD_FAILURE() << "second registration accepted";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "producer was already registered before");
    EXPECT_TRUE(p.has_fixed_text());
  }

  auto [tx, rx] = runtime::unbounded_channel<ReceivedBufferMessage>();
  ClientOutputStatus output(ClientOutput{tx});
  output.register_consumer();
  try {
    output.register_consumer();
    ADD_FAILURE() << "second registration accepted";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "consumer was already registered before");
  }
}

TEST(EventSenderTest, AClosedReaderDropsTheEventWithAWarning) {
  auto [tx, rx] = runtime::unbounded_channel<MixnetClientEvent>();
  EventSender events(tx);
  events.send(MixnetClientEvent::GatewayDead);
  EXPECT_EQ(rx.try_recv(), MixnetClientEvent::GatewayDead);
  rx.close();
  // Capturing starts after the close and just before the send, so the warning can be tied to this
  // one event. The send has no result to check.
  CapturedLines lines;
  events.send(MixnetClientEvent::GatewayDead);
  EXPECT_TRUE(lines.contains(Level::kWarn,
                             "[client_core] Failed to send error event. The caller event reader "
                             "was closed: sending on a closed channel"));
}

TEST(ReplyControllerSenderTest, SendsQueueAndAGoneControllerHandsTheMessageBack) {
  auto [sender, rx] = new_control_channels();
  const packets::AnonymousSenderTag tag(crypto::Array<16>{1});
  auto ack = std::make_shared<PendingAcknowledgement>(PendingAcknowledgement::new_anonymous(
      testing::make_fragment(5, 1, {1}), 10, tag, true, std::nullopt));

  ASSERT_TRUE(sender.send_reply(tag, {1, 2}, TransmissionLane::General(), 3));
  ASSERT_TRUE(sender.send_retransmission_data(tag, ack, true));
  ASSERT_TRUE(sender.send_additional_surbs(tag, {}, false));
  ASSERT_TRUE(sender.send_additional_surbs_request(
      std::make_unique<packets::Recipient>(testing::recipient(2)), 50));
  std::vector<std::size_t> kinds;
  while (auto m = rx.try_recv())
    kinds.push_back(m->value.index());
  // Variant order: RetransmissionData, SendReply, AdditionalSurbs, AdditionalSurbsRequest.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 2, 3}));

  rx.close();
  using K = ReplyControllerSenderError::Kind;
  struct Case {
    ReplyControllerSender::Result result;
    K kind;
    std::string text;
    std::size_t index;
  };
  // The four sends run while this array is being initialised, after the receiver was closed, so
  // each result must be a failure.
  Case cases[] = {
      {sender.send_retransmission_data(tag, ack, false), K::RetransmissionDataSendFailure,
       "failed to send retransmission data to reply controller", 0},
      {sender.send_reply(tag, {9}, TransmissionLane::General(), std::nullopt), K::ReplySendFailure,
       "failed to send reply to reply controller", 1},
      {sender.send_additional_surbs(tag, {}, true), K::AdditionalSurbsSendFailure,
       "failed to send additional surbs to reply controller", 2},
      {sender.send_additional_surbs_request(
           std::make_unique<packets::Recipient>(testing::recipient(2)), 7),
       K::AdditionalSurbsRequestSendFailure,
       "failed to send additional surbs request to reply controller", 3},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind, c.kind);
    EXPECT_EQ(c.result.error().message(), c.text);
    // The error has to carry the undelivered message itself, so its variant index must match the
    // kind of send that failed.
    EXPECT_EQ(c.result.error().send_error.item.value.index(), c.index);
  }
  const auto& reply =
      std::get<ReplyControllerMessage::SendReply>(cases[1].result.error().send_error.item.value);
  EXPECT_EQ(reply.message, common::Bytes{9});
  // The reference does not keep the acknowledgement alive.
  std::weak_ptr<PendingAcknowledgement> weak =
      std::get<ReplyControllerMessage::RetransmissionData>(
          cases[0].result.error().send_error.item.value)
          .timed_out_ack;
  // The drained messages are gone and the returned error holds a weak pointer, so this releases
  // the last strong reference. If a message kept a shared one, the record would survive here.
  ack.reset();
  EXPECT_TRUE(weak.expired());
}

// The smaller of the record's own maximum and the general limit applies, and it is reached as soon
// as the count equals it. With own 2 and limit 3, one retransmission is below the maximum and two
// reach it. With neither set, even 1000 does not count as reached.
TEST(PendingAcknowledgementTest, MaximumRetransmissions) {
  struct Case {
    std::optional<std::uint32_t> own;
    std::optional<std::uint32_t> limit;
    std::uint32_t retransmissions;
    bool reached;
  } cases[] = {
      {std::nullopt, 3, 2, false}, {std::nullopt, 3, 3, true},
      {5, 3, 3, true},             {2, 3, 2, true},  // the smaller decides
      {2, 3, 1, false},            {std::nullopt, std::nullopt, 1000, false},
      {0, std::nullopt, 0, true},  // reached at creation
  };
  for (const Case& c : cases) {
    auto ack = PendingAcknowledgement::new_known(
        testing::make_fragment(3, 1, {1}), 5,
        std::make_shared<const packets::Recipient>(testing::recipient(1)), c.own);
    // New records start at zero, so the count is written directly instead of being built up by
    // retransmissions.
    ack.retransmissions = c.retransmissions;
    // In a failure message, 99 means that the value was not set.
    EXPECT_EQ(ack.reached_max_retransmissions(c.limit), c.reached)
        << c.retransmissions << " own " << c.own.value_or(99) << " limit " << c.limit.value_or(99);
  }
}

TEST(PendingAcknowledgementTest, RecordsCarryTheirFragmentAndDestination) {
  auto fragment = testing::make_fragment(77, 4, {1, 2, 3});
  auto known = PendingAcknowledgement::new_known(
      fragment, 1500, std::make_shared<const packets::Recipient>(testing::recipient(1)), 2);
  EXPECT_EQ(known.retransmissions, 0u);
  EXPECT_EQ(known.inner_fragment_identifier(), (packets::FragmentIdentifier{77, 4}));
  ASSERT_NE(known.destination.known_recipient(), nullptr);
  EXPECT_EQ(*known.destination.known_recipient()->recipient, testing::recipient(1));
  // The two destination accessors exclude each other: the one for the other kind returns null.
  EXPECT_EQ(known.destination.anonymous(), nullptr);

  packets::Fragment copy = known.fragment_data();
  EXPECT_EQ(copy, fragment);
  // Overwriting the returned fragment must leave the record's own chunk unchanged, which shows
  // that fragment_data hands out a copy.
  copy = testing::make_fragment(1, 1, {9});
  EXPECT_EQ(known.message_chunk, fragment);

  const packets::AnonymousSenderTag tag(crypto::Array<16>{4});
  auto anon = PendingAcknowledgement::new_anonymous(fragment, 10, tag, true, std::nullopt);
  ASSERT_NE(anon.destination.anonymous(), nullptr);
  EXPECT_EQ(anon.destination.anonymous()->recipient_tag, tag);
  EXPECT_TRUE(anon.destination.anonymous()->extra_surb_request);

  RealMessage real{testing::make_mix_packet(), packets::FragmentIdentifier{77, 4}};
  EXPECT_EQ(real.packet_size(), 2413u);
}

// Stops after two ticks so that the coroutine can finish. Both references must outlive it.
asio::awaitable<void> count_ticks(runtime::Interval& interval, int& ticks) {
  while (ticks < 2) {
    co_await interval.tick();
    ++ticks;
  }
}

TEST(ClockHelpersTest, IntervalStreamTicksAtOnceThenEveryPeriod) {
  Harness h;
  EXPECT_EQ(get_time_now(h.clock), h.clock.now());
  runtime::Interval interval = new_interval_stream(5s, h.clock);
  int ticks = 0;
  h.start(count_ticks(interval, ticks));
  // The first tick comes without advancing the clock. The second is due at 5000 ms: 4999 ms must
  // not trigger it, and one more millisecond must.
  EXPECT_EQ(ticks, 1);
  h.advance(4999ms);
  EXPECT_EQ(ticks, 1);
  h.advance(1ms);
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core
