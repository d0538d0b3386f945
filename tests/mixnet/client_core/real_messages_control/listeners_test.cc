// The input listener's dispatch and the acknowledgement, retransmission and
// sent-notification listeners, each over a handler on a fixture topology.
#include "mixnet/client_core/real_messages_control/acknowledgement_controller.h"
#include "mixnet/client_core/real_messages_control/input_message_listener.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "handler_rig.h"
#include "mixnet/client_core/fixtures.h"
#include "support/acks/ack_builder.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using packets::FragmentIdentifier;
using packets::PacketType;
using statistics::PacketStatisticsEvent;
using testing::HandlerRig;
using testing::run_now;
using Lane = task::TransmissionLane;

// Matches the level and the whole text, and tells one occurrence from several, which `contains`
// cannot.
std::size_t count(const CapturedLines& lines, Level level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : lines.lines())
    n += l.level == level && l.text == text;
  return n;
}

// The stub reply controller: whatever the listeners hand it.
struct ReplyStub {
  // Only the channel is real; no reply controller runs behind it, so messages stay queued until
  // `drain()` reads them.
  ReplyStub() {
    auto [tx, rx] = new_control_channels();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::vector<ReplyControllerMessage> drain() {
    std::vector<ReplyControllerMessage> out;
    while (auto m = receiver->try_recv())
      out.push_back(std::move(*m));
    return out;
  }
  // The channel ends exist only once the constructor body has made the pair, hence the optionals.
  std::optional<ReplyControllerSender> sender;
  std::optional<runtime::Receiver<ReplyControllerMessage>> receiver;
};

// ---- acknowledgement listener ----

struct StatsTap {
  // The stats sender gets a live channel, so the listener's counting can be read back as events.
  StatsTap() {
    auto [tx, rx] = runtime::unbounded_channel<statistics::ClientStatsEvents>();
    sender.emplace(std::optional(std::move(tx)), task::ShutdownToken());
    receiver.emplace(std::move(rx));
  }
  std::vector<PacketStatisticsEvent> drain() {
    std::vector<PacketStatisticsEvent> out;
    // Events of other kinds are taken off the channel too, but dropped: `as_packet()` gives null
    // for them.
    while (auto e = receiver->try_recv())
      if (const auto* p = e->as_packet())
        out.push_back(*p);
    return out;
  }
  std::optional<statistics::ClientStatsSender> sender;
  std::optional<runtime::Receiver<statistics::ClientStatsEvents>> receiver;
};

// Every acknowledgement is counted as received before it is known to be valid. A second event
// follows only for one that decodes, as real or cover, and only a real one leads to a remove
// action.
TEST(AcknowledgementListener, CountsEveryAckAndRemovesOnlyRealOnes) {
  using K = PacketStatisticsEvent::Kind;
  // Repeats the bytes of `fixed_ack_key()` in the builder's own key type. With any other key the
  // listener could not recover the fragment ids.
  const tolvenmark::testing::acks::Key key = [] {
    tolvenmark::testing::acks::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<std::uint8_t>(0xA0 + i);  // the rig's fixed ack key
    return k;
  }();
  const tolvenmark::testing::acks::Iv iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto real = tolvenmark::testing::acks::build_ack(key, iv, 1234, 7);
  // Set 0 with fragment 0 is the id that marks cover traffic.
  auto cover = tolvenmark::testing::acks::build_ack(key, iv, 0, 0);
  auto negative = tolvenmark::testing::acks::build_ack(key, iv, -5, 1);
  // A valid acknowledgement is 21 bytes here; one byte less or more must be refused although the
  // rest is intact.
  common::Bytes short_ack(real.begin(), real.end() - 1);
  common::Bytes long_ack = real;
  long_ack.push_back(0);

  struct Case {
    const char* name;
    common::Bytes ack;
    std::vector<K> counted;
    std::optional<FragmentIdentifier> removed;
  } cases[] = {
      {"real", real, {K::AckReceived, K::RealAckReceived}, FragmentIdentifier{1234, 7}},
      {"cover", cover, {K::AckReceived, K::CoverAckReceived}, std::nullopt},
      {"20 bytes", short_ack, {K::AckReceived}, std::nullopt},
      {"22 bytes", long_ack, {K::AckReceived}, std::nullopt},
      {"negative set id", negative, {K::AckReceived}, std::nullopt},
  };
  for (const auto& c : cases) {
    CapturedLines lines;
    StatsTap stats;
    auto [action_tx, action_rx] = action_channel();
    auto [ack_tx, ack_rx] = runtime::unbounded_channel<std::vector<common::Bytes>>();
    // The receiving end is only needed for construction: the test hands items to the listener
    // directly and its loop never runs.
    AcknowledgementListener listener(testing::fixed_ack_key(), std::move(ack_rx), action_tx,
                                     *stats.sender);
    listener.handle_ack_receiver_item({c.ack});

    auto events = stats.drain();
    ASSERT_EQ(events.size(), c.counted.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.counted[i]) << c.name;
      // Each event carries the size as received, so the malformed ones report 20 and 22 bytes.
      EXPECT_EQ(events[i].size, c.ack.size()) << c.name;
    }
    auto action = action_rx.try_recv();
    // Checked on every row: a refused or cover acknowledgement must leave the action channel
    // empty.
    EXPECT_EQ(action.has_value(), c.removed.has_value()) << c.name;
    if (action && c.removed) {
      ASSERT_TRUE(std::holds_alternative<Action::Remove>(action->value));
      EXPECT_EQ(std::get<Action::Remove>(action->value).id, *c.removed);
    }
    // A lone `AckReceived` means the row was neither real nor cover. Such rows must warn exactly
    // once, the others not at all.
    const bool invalid = c.counted.size() == 1;
    EXPECT_EQ(count(lines, Level::kWarn, "[client_core] Received invalid ACK!"), invalid ? 1u : 0u)
        << c.name;
  }
}

// ---- retransmission listener ----

struct RetransmissionRig : HandlerRig {
  // Puts a retransmission listener on top of the handler. Tests call `on_retransmission_request`
  // directly, so the request channel made here only satisfies the constructor.
  explicit RetransmissionRig(std::optional<std::uint32_t> limit = std::nullopt,
                             bool install_topology = true)
      : HandlerRig({testing::fixed_ack_key(), behind_own()}, install_topology) {
    auto [retx_tx, retx_rx] = retransmission_channel();
    // A channel apart from the handler's own: `drain_listener_actions()` shows what the listener
    // decided, `drain_actions()` what the handler sent.
    auto [listener_actions, listener_actions_rx] = action_channel();
    listener_action_rx.emplace(std::move(listener_actions_rx));
    listener.emplace(limit, PacketType::Mix, *handler, std::move(retx_rx),
                     std::move(listener_actions), *reply.sender);
  }
  std::vector<Action> drain_listener_actions() {
    std::vector<Action> out;
    while (auto a = listener_action_rx->try_recv())
      out.push_back(std::move(*a));
    return out;
  }
  // The returned pointer plays the controller's part as owner of the record. While the test holds
  // it the fragment counts as unacknowledged; letting it go stands for an acknowledgement.
  std::shared_ptr<PendingAcknowledgement> known(std::uint32_t retransmissions = 0,
                                                std::optional<std::uint32_t> max = std::nullopt) {
    auto ack = std::make_shared<PendingAcknowledgement>(PendingAcknowledgement::new_known(
        fragment(), 12'345, std::make_shared<const packets::Recipient>(peer), max));
    ack->retransmissions = retransmissions;
    return ack;
  }
  // Splitting through the handler gives a fragment as the handler itself makes them. 100 bytes are
  // enough for one, and `at` would throw if none came out.
  packets::Fragment fragment() {
    return handler->split_reply_message(common::Bytes(100, 3)).at(0);
  }

  ReplyStub reply;
  std::optional<ActionReceiver> listener_action_rx;
  std::optional<RetransmissionRequestListener> listener;
};

TEST(RetransmissionRequestListener, ResendsOnTheRetransmissionLane) {
  RetransmissionRig rig;
  auto ack = rig.known();
  // `ack` stays in scope over the call, so the record is alive at both points where the listener
  // looks.
  run_now(rig.h, rig.listener->on_retransmission_request(ack));
  auto actions = rig.drain_listener_actions();
  ASSERT_EQ(actions.size(), 1u);
  const auto* update = std::get_if<Action::UpdatePendingAck>(&actions[0].value);
  ASSERT_NE(update, nullptr);
  // The resent packet keeps its fragment id, so an acknowledgement of either copy settles the same
  // record. Only the delay is new, as it belongs to the new packet.
  EXPECT_EQ(update->id, ack->inner_fragment_identifier());
  EXPECT_GT(update->new_delay, 0u);
  auto batches = rig.drain_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].lane, Lane::Retransmission());
  ASSERT_EQ(batches[0].messages.size(), 1u);
  EXPECT_EQ(batches[0].messages[0].fragment_id, ack->inner_fragment_identifier());
}

TEST(RetransmissionRequestListener, AckArrivingBeforeUpgradeSendsNothing) {
  CapturedLines lines;
  RetransmissionRig rig;
  std::weak_ptr<PendingAcknowledgement> weak;
  {
    auto ack = rig.known();
    // Only the weak pointer outlives the block, so the upgrade at the start of the request fails.
    // The "[1]" in the line tells this early exit from the later one, "[2]".
    weak = ack;
  }  // the controller removed it
  run_now(rig.h, rig.listener->on_retransmission_request(weak));
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] We received an ack JUST as we were about to retransmit [1]"));
  EXPECT_TRUE(rig.drain_listener_actions().empty());
  EXPECT_TRUE(rig.drain_batches().empty());
}

TEST(RetransmissionRequestListener, AckArrivingWhilePreparingDropsTheNewPacket) {
  CapturedLines lines;
  RetransmissionRig rig;
  // The only strong reference. If the listener kept one of its own while it waits, the reset below
  // would not destroy the record and the late acknowledgement would go unnoticed.
  auto owner = rig.known();  // the controller's reference
  // A reader and a waiting writer hold the topology lock, so the listener's
  // preparation queues behind them.
  std::optional<topology_control::TopologyReadPermit> reader;
  // The permit is moved out to the test, so the read lock outlasts this coroutine and is released
  // only when `reader` is reset.
  run_now(rig.h, [](RetransmissionRig& rig, std::optional<topology_control::TopologyReadPermit>* out)
                     -> boost::asio::awaitable<void> {
    out->emplace(co_await rig.accessor.get_read_permit());
  }(rig, &reader));
  // Must start before the request. Two readers could share the lock; it is the writer waiting in
  // between that makes the listener's read queue up.
  auto writer = rig.h.start(rig.accessor.update_global_topology(rig.topology.topology()));
  auto request = rig.h.start(rig.listener->on_retransmission_request(owner));
  // Confirms that the listener is really parked in its preparation, without which the rest would
  // not test the second check.
  EXPECT_FALSE(*request);
  // The order matters: the record goes first, then the lock. Freeing the lock lets the writer
  // through and after it the listener, which finishes the packet, finds the record gone and throws
  // the packet away.
  owner.reset();  // acknowledged meanwhile
  reader.reset();
  rig.h.settle();
  ASSERT_TRUE(*writer);
  ASSERT_TRUE(*request);
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] We received an ack JUST as we were about to retransmit [2]"));
  EXPECT_TRUE(rig.drain_listener_actions().empty());
  EXPECT_TRUE(rig.drain_batches().empty());
}

// A limit is reached once the count equals it: 3 retransmissions under a limit of 3 end the
// fragment, while 2 stay below both the client's 3 and the message's 5. Without limits even 50 is
// no reason to stop.
TEST(RetransmissionRequestListener, LimitsAbandonTheFragment) {
  struct Case {
    std::optional<std::uint32_t> client_limit;
    std::uint32_t retransmissions;
    std::optional<std::uint32_t> own_limit;
    bool abandoned;
  } cases[] = {
      {std::nullopt, 0, 0u, true},   // max_retransmissions 0: first expiry ends it
      {std::nullopt, 50, std::nullopt, false},
      {3u, 3, std::nullopt, true},
      {3u, 2, 5u, false},
  };
  for (const auto& c : cases) {
    CapturedLines lines;
    RetransmissionRig rig(c.client_limit);
    auto ack = rig.known(c.retransmissions, c.own_limit);
    run_now(rig.h, rig.listener->on_retransmission_request(ack));
    auto actions = rig.drain_listener_actions();
    // One action either way: a remove when the fragment is given up, so the record does not
    // linger, otherwise the update for the packet sent anew.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(std::holds_alternative<Action::Remove>(actions[0].value), c.abandoned);
    EXPECT_EQ(rig.drain_batches().size(), c.abandoned ? 0u : 1u);
    EXPECT_EQ(lines.contains(Level::kDebug,
                             "[client_core] reached maximum number of allowed retransmissions for "
                             "the packet"),
              c.abandoned);
  }
}

// Without a topology no packet can be made. The listener then asks for the same timer again, since
// a record without a timer would never expire and the fragment would be forgotten.
TEST(RetransmissionRequestListener, FailedPreparationRestartsTheOldTimer) {
  CapturedLines lines;
  RetransmissionRig rig(std::nullopt, /*install_topology=*/false);
  auto ack = rig.known(2);
  run_now(rig.h, rig.listener->on_retransmission_request(ack));
  auto actions = rig.drain_listener_actions();
  ASSERT_EQ(actions.size(), 1u);
  const auto* start = std::get_if<Action::StartTimer>(&actions[0].value);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->id, ack->inner_fragment_identifier());
  // A failed try is not counted and the delay stays as it was, so the next attempt comes after the
  // same wait and does not use up the limit.
  EXPECT_EQ(ack->retransmissions, 2u);
  EXPECT_EQ(ack->delay, 12'345u);
  EXPECT_TRUE(rig.drain_batches().empty());
  EXPECT_TRUE(lines.contains(
      Level::kWarn,
      "[client_core] Could not retransmit the packet - the provided network topology is empty - "
      "there are no valid nodes on it - the network request(s) probably failed"));
}

TEST(RetransmissionRequestListener, ReplyFragmentGoesToTheReplyController) {
  RetransmissionRig rig;
  const packets::AnonymousSenderTag tag(crypto::Array<16>{8});
  auto ack = std::make_shared<PendingAcknowledgement>(
      PendingAcknowledgement::new_anonymous(rig.fragment(), 1, tag, true, std::nullopt));
  // Replies travel on the recipient's reply SURBs, so the listener makes no packet itself. It
  // passes the tag and the SURB-request flag on unchanged and sends neither action nor batch.
  run_now(rig.h, rig.listener->on_retransmission_request(ack));
  auto handed = rig.reply.drain();
  ASSERT_EQ(handed.size(), 1u);
  const auto* data = std::get_if<ReplyControllerMessage::RetransmissionData>(&handed[0].value);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->recipient_tag, tag);
  EXPECT_TRUE(data->extra_surb_request);
  // Handed over as a weak pointer, so an acknowledgement can still void the request while it waits
  // at the reply controller.
  EXPECT_EQ(data->timed_out_ack.lock(), ack);
  EXPECT_TRUE(rig.drain_listener_actions().empty());
  EXPECT_TRUE(rig.drain_batches().empty());
}

// ---- sent-notification listener ----

TEST(SentNotificationListener, StartsTimersForRealFragmentsOnly) {
  CapturedLines lines;
  runtime::testing::Harness h;
  auto [action_tx, action_rx] = action_channel();
  auto [sent_tx, sent_rx] = sent_notification_channel();
  auto done = h.start(SentNotificationListener::run(
      SentNotificationListener(std::move(sent_rx), std::move(action_tx))));
  // The cover notification goes first: the first action to come out belongs to 77, which shows
  // that the cover one produced none.
  ASSERT_TRUE(sent_tx.try_send(packets::kCoverFragmentIdentifier));
  ASSERT_TRUE(sent_tx.try_send(FragmentIdentifier{77, 1}));
  h.settle();
  auto first = action_rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Action::StartTimer>(first->value).id, (FragmentIdentifier{77, 1}));
  EXPECT_FALSE(action_rx.try_recv());
  EXPECT_TRUE(lines.contains(
      Level::kTrace,
      "[client_core] sent off a cover message - no need to start retransmission timer!"));
  { auto gone = std::move(sent_tx); }
  // The block above destroyed the only sender; the loop notices the closed channel when it runs
  // here and ends.
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] SentNotificationListener: Exiting"));
}

// ---- input message listener ----

struct InputRig : HandlerRig {
  // Adds an input listener with a channel for one message. Some tests call `on_input_message`
  // directly, `RunLoop` feeds the channel instead.
  explicit InputRig(bool install_topology = true)
      : HandlerRig({testing::fixed_ack_key(), behind_own()}, install_topology) {
    auto [tx, rx] = runtime::bounded_channel<InputMessage>(1);
    input.emplace(std::move(tx));
    listener.emplace(*handler, std::move(rx), *reply.sender);
  }
  ReplyStub reply;
  std::optional<runtime::Sender<InputMessage>> input;
  std::optional<InputMessageListener> listener;
};

TEST(InputMessageListener, WrapperSetsThePacketTypeOfRegularMessagesOnly) {
  InputRig rig;
  // Giving a packet type makes `new_regular` return the message inside a wrapper, which the
  // listener has to open.
  auto wrapped = InputMessage::new_regular(rig.peer, common::Bytes(10, 1), Lane::General(),
                                           PacketType::Outfox);
  run_now(rig.h, rig.listener->on_input_message(std::move(wrapped)));
  auto batches = rig.drain_batches();
  ASSERT_EQ(batches.size(), 1u);
  // The type decides the packet format and with it the size, so both are checked.
  EXPECT_EQ(batches[0].messages.at(0).mix_packet.packet_type(), PacketType::Outfox);
  EXPECT_EQ(batches[0].messages.at(0).packet_size(),
            packets::PacketSize(packets::PacketSize::OutfoxRegular).size());

  // Around a reply the type changes nothing: the reply controller gets it.
  const packets::AnonymousSenderTag tag(crypto::Array<16>{6});
  // Built by hand around a `Reply`. Tag, lane and retransmission limit must come through
  // unwrapping unchanged, and no packet is queued here, as sending is left to the reply
  // controller.
  InputMessage reply = InputMessage::MessageWrapper{
      std::make_unique<InputMessage>(
          InputMessage::Reply{tag, common::Bytes(5, 2), Lane::ConnectionId(3), 4u}),
      PacketType::Outfox};
  run_now(rig.h, rig.listener->on_input_message(std::move(reply)));
  auto handed = rig.reply.drain();
  ASSERT_EQ(handed.size(), 1u);
  const auto* send = std::get_if<ReplyControllerMessage::SendReply>(&handed[0].value);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send->recipient_tag, tag);
  EXPECT_EQ(send->lane, Lane::ConnectionId(3));
  EXPECT_EQ(send->max_retransmissions, 4u);
  EXPECT_TRUE(rig.drain_batches().empty());
}

TEST(InputMessageListener, NestedWrapperIsDroppedWithItsLine) {
  CapturedLines lines;
  InputRig rig;
  // Already one wrapper because a packet type is given, so wrapping it again below makes two
  // layers. Just one is accepted.
  InputMessage inner = InputMessage::new_regular(rig.peer, common::Bytes(10, 1), Lane::General(),
                                                 PacketType::Mix);
  InputMessage nested =
      InputMessage::MessageWrapper{std::make_unique<InputMessage>(std::move(inner)),
                                   PacketType::Outfox};
  run_now(rig.h, rig.listener->on_input_message(std::move(nested)));
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] attempted to use nested MessageWrapper"));
  EXPECT_TRUE(rig.drain_batches().empty());
  EXPECT_TRUE(rig.drain_actions().empty());
}

TEST(InputMessageListener, AnonymousMessageOnUnusableTopology) {
  CapturedLines lines;
  InputRig rig(/*install_topology=*/false);
  // Asks for 5 reply SURBs along with the message, which need a usable topology just as the
  // packets do.
  auto message = InputMessage::new_anonymous(rig.peer, common::Bytes(10, 1), 5, Lane::General(),
                                             std::nullopt);
  run_now(rig.h, rig.listener->on_input_message(std::move(message)));
  const std::string topology_error =
      "the provided network topology is empty - there are no valid nodes on it - the network "
      "request(s) probably failed";
  EXPECT_TRUE(lines.contains(Level::kWarn,
                             "[client_core] failed to send a repliable message - Failed to prepare "
                             "packets - " + topology_error + ". 0 reply surbs will be returned"));
  EXPECT_TRUE(rig.drain_batches().empty());
  // No SURB went out, so no key for one may be left in the store.
  EXPECT_EQ(rig.stores.key_storage().size(), 0u);
}

TEST(InputMessageListener, RunLoop) {
  // Shutdown and a waiting message together: the listener stops first.
  {
    CapturedLines lines;
    InputRig rig;
    ASSERT_TRUE(rig.input->try_send(InputMessage::new_regular(rig.peer, common::Bytes(1, 1),
                                                              Lane::General(), std::nullopt)));
    // Cancelled before the loop starts, so its first look finds both the shutdown and the waiting
    // message; no batch may come of the message.
    rig.token.cancel();
    // The run takes over the listener, which is why each block builds its own rig. `start` drives
    // the loop as far as it goes, so the flag can be read without settling.
    auto done = rig.h.start(InputMessageListener::run(std::move(*rig.listener), rig.token));
    EXPECT_TRUE(*done);
    EXPECT_TRUE(rig.drain_batches().empty());
    EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] InputMessageListener: Received shutdown"));
  }
  // The input handle dropped: the closed-channel line, then the exit line.
  {
    CapturedLines lines;
    InputRig rig;
    auto done = rig.h.start(InputMessageListener::run(std::move(*rig.listener), rig.token));
    // Drops the only input sender, which closes the channel while the loop waits on it.
    rig.input.reset();
    rig.h.settle();
    EXPECT_TRUE(*done);
    auto all = lines.lines();
    std::vector<std::string> tail;
    for (const auto& l : all)
      if (l.text.find("InputMessageListener:") != std::string::npos)
        tail.push_back(l.text);
    // Compares the listener's own lines as a whole, so order counts and a shutdown line or a
    // repeat would fail the test. Lines of other components are filtered out first.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "[client_core] InputMessageListener: Stopping since channel closed",
                        "[client_core] InputMessageListener: Exiting"}));
  }
  // A send held up by a full out-queue when shutdown comes is only traced.
  {
    CapturedLines lines;
    InputRig rig;
    // Fills the channel to capacity through the rig's second sender. Nobody drains it, so the
    // handler's next send has to wait.
    for (std::size_t i = 0; i < kRealMessageChannelCapacity; ++i)
      ASSERT_TRUE(rig.real_sender->try_send(RealMessageBatch{
          {RealMessage{client_core::testing::make_mix_packet()}}, Lane::General()}));
    auto done = rig.h.start(InputMessageListener::run(std::move(*rig.listener), rig.token));
    ASSERT_TRUE(rig.input->try_send(InputMessage::new_regular(rig.peer, common::Bytes(1, 1),
                                                              Lane::General(), std::nullopt)));
    rig.h.settle();
    // The loop has taken the message and hangs in the handler's send, not in its own wait for
    // input.
    EXPECT_FALSE(*done);
    // Must free the blocked send as well as the loop, which works because the handler was built
    // with this same token.
    rig.token.cancel();
    rig.h.settle();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(lines.contains(Level::kTrace,
                               "[client_core] failed to send a plain message - the out-queue did "
                               "not take the prepared packets"));
    // Stricter than one missing line: being cut off by shutdown is expected, so nothing at all may
    // be logged as a warning or error.
    for (const auto& l : lines.lines())
      EXPECT_TRUE(l.level != Level::kWarn && l.level != Level::kError) << l.text;
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::real_messages_control
