// The reply controller over the real message handler, a fixture topology,
// a capture of the out-queue's channel and SURBs built for our own address:
// replies and their backlog, retransmissions, received SURBs, the pending
// check, the key-rotation refresh, answers to SURB requests with their
// budget, the key purge and the task loop.
#include "mixnet/client_core/replies/reply_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/topology/topology.h"
#include "mixnet/topology/utc.h"
#include "runtime/harness.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::replies {
namespace {

using common::Bytes;
using common::log::CapturedLines;
using common::log::Level;
using packets::AnonymousSenderTag;
using real_messages_control::Action;
using real_messages_control::MessageHandler;
using real_messages_control::RealMessageBatch;
using runtime::testing::Harness;
using task::TransmissionLane;
using tolvenmark::testing::topology::FixtureTopology;
using tolvenmark::testing::topology::FixtureTopologyBuilder;
using namespace std::chrono_literals;

// Drives the receiver and sender halves of the reply controller by hand on a clock the tests
// advance, and in the last two tests runs the whole controller as a task. A test fills the shared
// reply storage with SURBs, then hands a controller call to run(), which steps the harness until
// the call ends and moves what it queued into batches and actions. Assertions read those two
// vectors, the storage counters, the controller's per-sender data and the captured log. The
// vectors and the log only grow during a test, so counts and indexes cover everything since its
// start.
class ReplyControllerTest : public ::testing::Test {
 protected:
  // The initialisers rely on the order in which the fields are declared: own draws from rng and
  // takes its gateway from fixture, and reply_storage needs the harness clock. Most SURB counts in
  // the tests are measured against the storage's minimum of 20; its maximum is 200.
  ReplyControllerTest()
      : fixture(FixtureTopologyBuilder(2).epoch(7 * 24, 7).build()),
        accessor(true),
        own(packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
            packets::x25519::PublicKey(crypto::random_array<32>(rng)), fixture.gateway(0)),
        reply_storage(20, 200, h.clock) {
    install(fixture);
    // The fixture keeps the receiving end of both channels. Whatever the handler sends waits there
    // for drain(), so no out-queue or acknowledgement task has to run.
    auto [a_tx, a_rx] = runtime::unbounded_channel<Action>();
    action_rx.emplace(std::move(a_rx));
    auto [o_tx, o_rx] = real_messages_control::real_message_channel();
    out_rx.emplace(std::move(o_rx));
    real_messages_control::MessageHandlerConfig hc{
        std::make_shared<const packets::AckKey>(packets::AckKey::new_key(rng)), own};
    handler.emplace(hc, std::move(a_tx), std::move(o_tx), accessor, reply_storage.key_storage(),
                    reply_storage.tags_storage(), token, rng);
    // Rotation 7 is the one the schedule expects now.
    auto schedule = topology::KeyRotationConfig::try_new(
        directory_api::models::Duration{3600, 0}, directory_api::models::KeyRotationState{24, 0},
        topology::to_offset_date_time(h.clock.utc_now()), 7 * 24);
    // Epoch 168 with 24 epochs to a rotation, counted from epoch 0, gives 168 / 24 = 7. That
    // agrees with the rotation id of the fixture topology, so the tests start with schedule and
    // network in step.
    EXPECT_TRUE(schedule.has_value()) << schedule.error();
    config.emplace(ReplyControllerConfig{sdk::ReplySurbs{}, *schedule});
    // Both halves work on the stores inside reply_storage, so a test can seed or read SURBs, tags
    // and keys there and the controllers see the same state.
    receiver.emplace(*config, surbs(), *handler, h.clock, &rng);
    sender.emplace(*config, *handler, reply_storage.tags_storage(), reply_storage.key_storage(),
                   h.clock);
  }

  // Returned by value, yet SURBs inserted through one copy show up in the next: the copies are
  // handles to one shared map.
  storage::ReceivedReplySurbsMap surbs() const { return reply_storage.surbs_storage(); }

  // Passing nullopt withdraws the topology, which several tests use to make sends fail or to leave
  // the key-rotation schedule as the sole source. It changes only what the accessor serves;
  // make_surbs() goes on using the fixture's own topology.
  void install(std::optional<FixtureTopology> f) {
    std::optional<topology::ZelTopology> t;
    if (f)
      t = f->topology();
    h.start(accessor.update_global_topology(std::move(t)));
  }
  // Runs `op` to its end, taking what it queues for the out-queue.
  void run(boost::asio::awaitable<void> op) {
    // Draining between the steps lets an operation go on if it has to wait for room in a channel.
    // The cap on the loop turns an operation that never ends into a failed assertion instead of a
    // hung test.
    auto done = h.start(std::move(op));
    for (int i = 0; i < 100000 && !*done; ++i) {
      drain();
      h.settle();
    }
    // The last settle may both queue something and finish the operation, which ends the loop
    // before another drain. Without this call those messages would be missing from batches.
    drain();
    // An ASSERT inside a helper leaves only the helper. The test that called run() carries on
    // after a failure here.
    ASSERT_TRUE(*done);
  }
  // Takes what is there without waiting. Batches keep the order in which they were sent, which
  // lets a test tell a reply from the SURB request that follows it.
  void drain() {
    while (auto b = out_rx->try_recv())
      batches.push_back(std::move(*b));
    while (auto a = action_rx->try_recv())
      actions.push_back(std::move(*a));
  }
  // Builds n SURBs that lead back to our own address. They are labelled Odd to match rotation 7,
  // so the parity rule keeps them until the rotation changes or a test relabels them.
  std::vector<packets::ReplySurbWithKeyRotation> make_surbs(std::size_t n) {
    topology::ZelRouteProvider provider(fixture.topology(), true);
    std::vector<packets::ReplySurbWithKeyRotation> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto surb = packets::ReplySurb::construct(rng, own, 1ms, false, provider, false);
      EXPECT_TRUE(surb.has_value());
      out.push_back({std::move(*surb), packets::SphinxKeyRotation::Odd});
    }
    return out;
  }
  AnonymousSenderTag new_tag() { return AnonymousSenderTag(crypto::random_array<16>(rng)); }
  // Data that splits into exactly `n` reply fragments.
  Bytes reply_of(std::size_t n) {
    // The search tries lengths 1, 98, 195 and so on. The step must stay below the payload that one
    // more fragment holds, or the count could jump past n and the loop would not end. The split
    // made here serves only for counting.
    for (std::size_t len = 1;; len += 97) {
      Bytes data(len, 0x42);
      if (handler->split_reply_message(data).size() == n)
        return data;
    }
  }
  // Wants the whole text at the given level, so the same message logged once as a warning and once
  // as a trace is counted apart. The throttling tests depend on that.
  std::size_t count(Level level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines.lines())
      n += l.level == level && l.text == text;
    return n;
  }
  // For messages that end in a variable part such as an error text. Searching backwards from
  // position 0 can match only at the start of the line.
  std::size_t count_prefix(Level level, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines.lines())
      n += l.level == level && l.text.rfind(prefix, 0) == 0;
    return n;
  }
  // The caller has to hold on to the returned pointer. The controller is given weak references,
  // and once the last owner lets go it takes the fragment as acknowledged and no longer resends
  // it. Setting extra marks the fragment as a request for SURBs, which may draw on the reserve.
  std::shared_ptr<PendingAcknowledgement> pending_ack(AnonymousSenderTag tag,
                                                      packets::Fragment f,
                                                      bool extra = false) {
    return std::make_shared<PendingAcknowledgement>(
        PendingAcknowledgement::new_anonymous(std::move(f), 1000, tag, extra, std::nullopt));
  }

  // Declared first, so that the capture exists before the other fields are built and outlives them
  // when they are destroyed.
  CapturedLines lines;
  Harness h;
  // The fixed seed makes keys, tags and SURBs the same on each run. Tests and controllers draw
  // from this one generator, so an added draw shifts the values that come after it.
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(11);
  FixtureTopology fixture;
  topology_control::TopologyAccessor accessor;
  packets::Recipient own;
  storage::CombinedReplyStorage reply_storage;
  task::ShutdownToken token;
  std::optional<runtime::Receiver<Action>> action_rx;
  // Optional because it is filled in the constructor body, and because a test can reset it to make
  // the out-queue disappear.
  std::optional<real_messages_control::BatchRealMessageReceiver> out_rx;
  std::optional<MessageHandler> handler;
  std::optional<ReplyControllerConfig> config;
  // Declared after the storage and the handler it works with, and so destroyed before them; the
  // same holds for sender.
  std::optional<ReceiverReplyController> receiver;
  std::optional<SenderReplyController> sender;
  std::vector<RealMessageBatch> batches;
  std::vector<Action> actions;
};

// ---- replies ----

TEST_F(ReplyControllerTest, AReplySpendsOnlyTheSurbsAboveTheMinimumAndQueuesTheRest) {
  const auto tag = new_tag();
  surbs().insert_fresh_surbs(tag, make_surbs(23));
  const auto lane = TransmissionLane::ConnectionId(4);
  run(receiver->handle_send_reply(tag, reply_of(5), lane, 3));

  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].lane, lane);
  EXPECT_EQ(batches[0].messages.size(), 3u);
  const SenderData& data = receiver->sender_data().at(tag);
  EXPECT_EQ(data.pending_replies.lane_length(lane), 2u);
  // The retransmission limit given with the reply has to travel with each queued fragment, since
  // it is needed when the fragment is finally sent.
  EXPECT_EQ(data.pending_replies.entry(lane)->items.front().max_retransmissions, 3u);
  // 20 stayed, then 2 queued against 20 fresh asked for more, through one
  // reserve SURB: a queue-clearing request of the smallest size.
  EXPECT_EQ(batches[1].lane, TransmissionLane::ReplySurbRequest());
  // 23 SURBs less 3 for the fragments and 1 for the request leaves 19. The request asks for 10
  // although only 2 fragments wait, because 10 is the smallest amount, and those 10 are counted as
  // on their way.
  EXPECT_EQ(surbs().available_surbs(tag), 19u);
  EXPECT_EQ(surbs().pending_reception(tag), 10u);
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] retrieved 3 reply surbs. 20 surbs remaining in storage"));
}

TEST_F(ReplyControllerTest, AFailedReplyBatchIsQueuedAheadOfTheRest) {
  const auto tag = new_tag();
  surbs().insert_fresh_surbs(tag, make_surbs(23));
  out_rx.reset();  // the out-queue is gone
  const auto lane = TransmissionLane::General();
  run(receiver->handle_send_reply(tag, reply_of(5), lane, std::nullopt));
  // Matched by prefix because the text of the send error follows the colon.
  EXPECT_EQ(count_prefix(Level::kWarn, "[client_core] failed to send reply to " +
                                           tag.to_base58_string() + ": "),
            1u);
  EXPECT_TRUE(lines.contains(Level::kInfo,
                             "[client_core] buffering 3 fragments for " + tag.to_base58_string()));
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] buffering 2 fragments for " + tag.to_base58_string()));
  const SenderData& data = receiver->sender_data().at(tag);
  // Three fragments that failed to leave and two that had no SURB make five. Nothing of the reply
  // is lost when the send fails.
  ASSERT_EQ(data.pending_replies.lane_length(lane), 5u);
  // The failed batch first: its fragments keep their order ahead of the rest.
  const auto& items = data.pending_replies.entry(lane)->items;
  // The strict comparison checks order and uniqueness together: a fragment queued twice would fail
  // it just as a swapped pair would.
  for (std::size_t i = 1; i < items.size(); ++i)
    EXPECT_LT(items[i - 1].fragment.fragment_identifier(), items[i].fragment.fragment_identifier());
}

// 20 SURBs less the reserve of 20 leaves none for data, so both fragments wait. The request for
// more is allowed to use the reserve, which keeps a sender at the minimum from being stuck there.
TEST_F(ReplyControllerTest, WithOnlyTheMinimumEveryFragmentWaits) {
  const auto tag = new_tag();
  surbs().insert_fresh_surbs(tag, make_surbs(20));
  run(receiver->handle_send_reply(tag, reply_of(2), TransmissionLane::General(), std::nullopt));
  EXPECT_EQ(receiver->sender_data().at(tag).pending_replies.total_size(), 2u);
  ASSERT_EQ(batches.size(), 1u);  // only the SURB request
  EXPECT_EQ(batches[0].lane, TransmissionLane::ReplySurbRequest());
}

// The first dropped reply to a tag is logged as a warning and a repeat within thirty seconds as a
// trace. The tag is remembered only for this throttle, and the stale-data sweep forgets it again.
TEST_F(ReplyControllerTest, AReplyToAnUnknownTagIsDroppedWithAThrottledWarning) {
  const auto tag = new_tag();
  const std::string line = "[client_core] received reply request for " + tag.to_base58_string() +
                           " but we don't have any surbs stored for that recipient!";
  auto reply = [&] {
    run(receiver->handle_send_reply(tag, Bytes{1, 2, 3}, TransmissionLane::General(),
                                    std::nullopt));
  };
  auto sweep = [&] { run(receiver->inspect_and_clear_stale_data(h.clock.utc_now())); };
  reply();
  reply();
  EXPECT_EQ(count(Level::kWarn, line), 1u);
  EXPECT_EQ(count(Level::kTrace, line), 1u);
  EXPECT_TRUE(batches.empty());
  // A dropped reply leaves no sender entry behind, so replies to unknown tags do not build up
  // state in the controller.
  EXPECT_TRUE(receiver->sender_data().empty());

  // The sweep at 29.9 s keeps the tag, and the one at exactly 30 s removes it: the limit itself
  // already counts as expired. With the tag forgotten, the next reply warns again.
  h.advance(29900ms);
  sweep();
  EXPECT_EQ(receiver->missing_surbs_warned_at().size(), 1u);
  h.advance(100ms);
  sweep();
  EXPECT_TRUE(receiver->missing_surbs_warned_at().empty());
  reply();
  EXPECT_EQ(count(Level::kWarn, line), 2u);
}

// ---- retransmissions ----

TEST_F(ReplyControllerTest, ArrivingSurbsResendParkedFragmentsFirstInIdentifierOrder) {
  const auto tag = new_tag();
  surbs().insert_fresh_surbs(tag, make_surbs(20));
  auto fragments = handler->split_reply_message(reply_of(5));
  std::vector<std::shared_ptr<PendingAcknowledgement>> acks;
  for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) {  // parked out of order
    // acks holds the strong references that keep the parked fragments alive. Because the loop runs
    // backwards, its last element belongs to fragments[0].
    acks.push_back(pending_ack(tag, *it));
    receiver->buffer_pending_ack(tag, acks.back(), acks.back());
  }
  // Parked twice: the first entry stays.
  receiver->buffer_pending_ack(tag, acks.back(), acks.back());
  EXPECT_EQ(count(Level::kWarn, "[client_core] we're already trying to retransmit " +
                                    fragments[0].fragment_identifier().to_string() +
                                    ". We must be really behind in surbs!"),
            1u);
  // The first fragment's acknowledgement arrived meanwhile.
  acks.back().reset();
  // A fresh reply competes for the same two SURBs. It has to wait while parked fragments can still
  // use them.
  receiver->insert_pending_replies(tag, {FragmentWithMaxRetransmissions{fragments[0]}},
                                   TransmissionLane::General());

  // Fragment 0 has expired and costs nothing, so the two SURBs go to fragments 1 and 2. Fragments
  // 3 and 4 stay parked, and the queued reply stays where it is.
  run(receiver->handle_received_surbs(tag, make_surbs(2), false));

  // At least one batch, not exactly one, because a request for more SURBs can follow the resent
  // fragments: 20 fresh ones do not cover the minimum plus the three items still waiting.
  ASSERT_GE(batches.size(), 1u);
  EXPECT_EQ(batches[0].lane, TransmissionLane::Retransmission());
  ASSERT_EQ(batches[0].messages.size(), 2u);
  EXPECT_EQ(batches[0].messages[0].fragment_id, fragments[1].fragment_identifier());
  EXPECT_EQ(batches[0].messages[1].fragment_id, fragments[2].fragment_identifier());
  const SenderData& data = receiver->sender_data().at(tag);
  // Five parked, less the expired one and the two resent, leaves two. The expired entry is removed
  // and not kept for a later round.
  EXPECT_EQ(data.pending_retransmissions.size(), 2u);
  EXPECT_TRUE(data.pending_retransmissions.contains(fragments[3].fragment_identifier()));
  EXPECT_EQ(data.pending_replies.total_size(), 1u);  // no SURB was left for it
  // Each resent fragment must also report its new state to the acknowledgement side, which shows
  // as one UpdatePendingAck action. Other kinds of action may be in the vector and are passed
  // over.
  std::size_t updates = 0;
  for (const auto& a : actions)
    updates += std::holds_alternative<Action::UpdatePendingAck>(a.value);
  EXPECT_EQ(updates, 2u);
}

// A fragment whose acknowledgement timed out is resent at once if a SURB may be spent on it, and
// is parked otherwise. The three steps share one tag, so the SURB left by the first pays for the
// second.
TEST_F(ReplyControllerTest, TimedOutFragmentsTakeOneSurbOrWait) {
  const auto tag = new_tag();
  auto fragment = handler->split_reply_message(Bytes{9}).front();

  // Gone already: nothing is spent.
  {
    auto ack = pending_ack(tag, fragment);
    std::weak_ptr<PendingAcknowledgement> weak = ack;
    // Dropping the sole owner leaves weak expired, just as an acknowledgement arriving before the
    // timeout is handled would.
    ack.reset();
    surbs().insert_fresh_surbs(tag, make_surbs(1));
    run(receiver->handle_reply_retransmission(tag, weak, true));
    EXPECT_EQ(surbs().available_surbs(tag), 1u);
  }
  // Flagged as a SURB request: the reserve may be spent.
  auto flagged = pending_ack(tag, fragment, true);
  // The single SURB is far below the minimum of 20 and is spent all the same. If the reserve were
  // closed to requests, a lost request could not be repeated and the supply would dry up.
  run(receiver->handle_reply_retransmission(tag, flagged, true));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].lane, TransmissionLane::Retransmission());
  EXPECT_EQ(surbs().available_surbs(tag), 0u);

  // Unflagged below the minimum: parked; the request for more finds no SURB.
  surbs().insert_fresh_surbs(tag, make_surbs(19));
  auto plain = pending_ack(tag, fragment);
  // 19 SURBs are below the minimum, so the unflagged fragment takes none and is parked. The
  // parking triggers a request, which may use the reserve and leaves as the second batch of this
  // test.
  run(receiver->handle_reply_retransmission(tag, plain, false));
  EXPECT_EQ(receiver->sender_data().at(tag).pending_retransmissions.size(), 1u);
  EXPECT_EQ(batches.size(), 2u);  // the SURB request
  EXPECT_EQ(batches[1].lane, TransmissionLane::ReplySurbRequest());
}

// SURBs that answer a request lower the number in flight and clear the count of attempts. SURBs
// that come along with ordinary data are stored but settle nothing.
TEST_F(ReplyControllerTest, ArrivingSurbsSettleTheCounters) {
  const auto tag = new_tag();
  surbs().insert_fresh_surbs(tag, make_surbs(30));
  surbs().increment_pending_reception(tag, 3);
  receiver->get_or_create_surb_sender(tag).surb_request_attempts = 6;
  run(receiver->handle_received_surbs(tag, make_surbs(5), true));
  // Five arrive while three were expected. The counter stops at zero instead of wrapping round.
  EXPECT_EQ(surbs().pending_reception(tag), 0u);
  EXPECT_EQ(receiver->sender_data().at(tag).surb_request_attempts, 0u);
  surbs().increment_pending_reception(tag, 3);
  run(receiver->handle_received_surbs(tag, make_surbs(1), false));
  // The flag is false here, so the three outstanding SURBs are still expected after this one
  // arrives.
  EXPECT_EQ(surbs().pending_reception(tag), 3u);
  EXPECT_TRUE(batches.empty());  // 36 fresh: no need to ask
}

// ---- SURB supply ----

TEST_F(ReplyControllerTest, PendingCheckAsksAgainThenDrops) {
  const auto tag = new_tag();
  surbs().insert_fresh_surbs(tag, make_surbs(25));
  receiver->insert_pending_replies(tag, {FragmentWithMaxRetransmissions{handler->split_reply_message(Bytes{1}).front()}},
                                   TransmissionLane::General());
  auto check = [&] { run(receiver->inspect_stale_pending_data()); };

  // Exactly 10 s is still within the limit; the check acts only once more than that has passed.
  h.advance(10s);
  check();
  EXPECT_EQ(receiver->sender_data().at(tag).surb_request_attempts, 0u);
  EXPECT_TRUE(batches.empty());

  h.advance(500ms);
  check();
  EXPECT_EQ(receiver->sender_data().at(tag).surb_request_attempts, 1u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].lane, TransmissionLane::ReplySurbRequest());
  // In-flight SURBs count as supply when the controller decides whether to ask. If this request
  // were lost and its amount stayed on the books, it could hold back later requests.
  EXPECT_EQ(surbs().pending_reception(tag), 0u);  // reset after the request
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] We haven't received any surbs in 10s "
                                            "500ms from " +
                                                tag.to_base58_string() +
                                                ". Going to explicitly ask for more"));

  // Gives the counter something to clear, so that the zero expected after the drop is a real reset
  // and not a leftover.
  surbs().increment_pending_reception(tag, 7);
  // 10 s, 0.5 s and 290.5 s add up to 301 s, past the 300 s limit. Dropping the sender discards
  // its queue and its in-flight count; 24 SURBs remain because the earlier request spent one of
  // 25.
  h.advance(290500ms);  // 301 s quiet
  check();
  EXPECT_FALSE(receiver->sender_data().contains(tag));
  EXPECT_EQ(surbs().pending_reception(tag), 0u);
  EXPECT_EQ(surbs().available_surbs(tag), 24u);  // the SURBs stay

  // Too many re-requests drop a sender whatever the time.
  const auto other = new_tag();
  surbs().insert_fresh_surbs(other, make_surbs(1));
  receiver->insert_pending_replies(other, {FragmentWithMaxRetransmissions{handler->split_reply_message(Bytes{1}).front()}},
                                   TransmissionLane::General());
  // Five attempts are still allowed and the sixth is too many. The SURB for this sender has only
  // just been stored, so waiting time cannot be the cause of the drop.
  receiver->get_or_create_surb_sender(other).surb_request_attempts = 6;
  check();
  EXPECT_FALSE(receiver->sender_data().contains(other));

  // Queued replies for a sender without SURB record.
  const auto unknown = new_tag();
  receiver->insert_pending_replies(unknown, {FragmentWithMaxRetransmissions{handler->split_reply_message(Bytes{1}).front()}},
                                   TransmissionLane::General());
  check();
  EXPECT_FALSE(receiver->sender_data().contains(unknown));
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] we have 1 pending replies for " +
                                                unknown.to_base58_string() +
                                                ", but we somehow never received any reply surbs "
                                                "from them!"));
}

// The tag has no SURBs, so each request fails. Even with an empty queue the amount tried is 10,
// the smallest request size.
TEST_F(ReplyControllerTest, FailedQueueClearingRequestsWarnAtMostEveryThirtySeconds) {
  const auto tag = new_tag();
  auto request = [&] { run(receiver->request_reply_surbs_for_queue_clearing(tag)); };
  const std::string line =
      "[client_core] failed to request more surbs to clear pending queue of size 0 (attempted to "
      "request: 10): " +
      real_messages_control::PreparationError{real_messages_control::PreparationError::Kind::NotEnoughSurbs, std::nullopt, 0, 0, 1}.message();
  request();
  // The second failure comes 20 s after the first and is logged as debug. The third comes 40 s
  // after the second and 60 s after the first, so it is a warning again by either measure.
  h.advance(20s);
  request();
  h.advance(40s);
  request();
  EXPECT_EQ(count(Level::kWarn, line), 2u);
  EXPECT_EQ(count(Level::kDebug, line), 1u);
}

// The state goes from Waiting{7} to Scheduled when the new rotation id is seen, and on to
// Waiting{8} one check later. Only that second step touches the SURBs.
TEST_F(ReplyControllerTest, ARotationChangeIsActedOnOneCheckLater) {
  const auto a = new_tag();
  const auto b = new_tag();
  surbs().insert_fresh_surbs(a, make_surbs(3));
  surbs().insert_fresh_surbs(b, make_surbs(2));
  auto check = [&] { run(receiver->check_surb_refresh()); };
  EXPECT_EQ(receiver->surb_refresh_state(), SurbRefreshState(Waiting{7}));

  check();
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] no changes in key rotation id"));
  install(FixtureTopologyBuilder(2).epoch(8 * 24, 8).build());
  check();
  // Seeing the change only schedules the refresh. The SURBs still count as fresh, and nothing is
  // sent yet.
  EXPECT_EQ(receiver->surb_refresh_state(), SurbRefreshState(Scheduled{}));
  EXPECT_EQ(surbs().available_fresh_surbs(a), 3u);
  EXPECT_TRUE(batches.empty());

  check();
  EXPECT_EQ(receiver->surb_refresh_state(), SurbRefreshState(Waiting{8}));
  // The fresh SURBs now count as possibly stale, and each sender is asked for as many as it had: 3
  // from a and 2 from b, in one batch each.
  EXPECT_EQ(surbs().available_fresh_surbs(a), 0u);
  EXPECT_EQ(surbs().pending_reception(a), 3u);
  EXPECT_EQ(surbs().pending_reception(b), 2u);
  EXPECT_EQ(batches.size(), 2u);

  // Without a topology the check waits.
  install(std::nullopt);
  check();
  EXPECT_TRUE(lines.contains(
      Level::kWarn,
      "[client_core] failed to retrieve current key rotation id from the network topology"));
  EXPECT_EQ(receiver->surb_refresh_state(), SurbRefreshState(Waiting{8}));
}

// Two odd and three even SURBs are stored at the same moment, so age cannot separate them and only
// the parity of the expected rotation can.
TEST_F(ReplyControllerTest, StaleClearingKeepsAStuckEpochsSurbsElseDropsTheOtherParity) {
  // The schedule expects rotation 7 (odd): odd SURBs stay, even ones go.
  const auto tag = new_tag();
  auto odd = make_surbs(2);
  auto even = make_surbs(3);
  // Changes the label alone. The stale rules go by this field, so the SURB itself need not come
  // from an even rotation.
  for (auto& s : even)
    s.key_rotation = packets::SphinxKeyRotation::Even;
  surbs().insert_fresh_surbs(tag, std::move(odd));
  surbs().insert_fresh_surbs(tag, std::move(even));
  // The fixture's epoch was refreshed months after the schedule's start and
  // never moved: stuck, so every SURB stays.
  run(receiver->inspect_and_clear_stale_data(h.clock.utc_now()));
  EXPECT_EQ(surbs().available_surbs(tag), 5u);
  // Without a topology the schedule alone judges.
  install(std::nullopt);
  // With the topology gone there is no epoch that could look stuck, so the parity rule applies:
  // the three even SURBs go and the two odd ones stay.
  run(receiver->inspect_and_clear_stale_data(h.clock.utc_now()));
  EXPECT_EQ(surbs().available_surbs(tag), 2u);
}

// ---- answering SURB requests ----

TEST_F(ReplyControllerTest, SurbRequestsAreCappedAndSentInBatches) {
  install(std::nullopt);  // every batch fails quickly: one warn line each
  const packets::Recipient asker = packets::Recipient(
      packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
      packets::x25519::PublicKey(crypto::random_array<32>(rng)), fixture.gateway(0));
  const std::string failed = "[client_core] failed to send additional surbs to " + asker.to_string();
  const std::string lowered_prefix = "[client_core] The requested reply surb amount is larger";

  run(sender->handle_surb_request(asker, 10));
  EXPECT_TRUE(lines.contains(Level::kWarn, "[client_core] " + asker.to_string() +
                                               " asked us for reply SURBs even though we never "
                                               "sent them any anonymous messages before!"));
  EXPECT_EQ(count_prefix(Level::kWarn, failed), 0u);
  // A stored tag is what marks the asker as someone we have written to. From here on its requests
  // are answered.
  reply_storage.tags_storage().insert_new(asker, new_tag());

  // The batch count is the capped amount divided by 100, rounded up: 101 needs 2 batches, 250
  // needs 3, and 501 is lowered to 500 and needs 5. A request for zero sends nothing.
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {0, 0}, {100, 1}, {101, 2}, {250, 3}, {500, 5}, {501, 5}, {1000, 5}};
  for (auto [amount, expected_batches] : cases) {
    // A new controller for each row starts with a full budget, so the amounts of earlier rows
    // cannot lower a later one.
    SenderReplyController fresh(*config, *handler, reply_storage.tags_storage(),
                                reply_storage.key_storage(), h.clock);
    // The log keeps the lines of earlier rows, so each row is judged by the difference.
    const std::size_t before = count_prefix(Level::kWarn, failed);
    const std::size_t lowered_before = count_prefix(Level::kWarn, lowered_prefix);
    run(fresh.handle_surb_request(asker, amount));
    EXPECT_EQ(count_prefix(Level::kWarn, failed) - before, expected_batches) << amount;
    EXPECT_EQ(count_prefix(Level::kWarn, lowered_prefix) - lowered_before, amount > 500 ? 1u : 0u)
        << amount;
  }
  EXPECT_TRUE(lines.contains(Level::kWarn,
                             "[client_core] The requested reply surb amount is larger than our "
                             "maximum allowed (501 > 500). Lowering it to a more sane value..."));
  // Keys are filed only for SURBs that were sent. The failed batches must leave none behind, as no
  // reply could ever use them.
  EXPECT_EQ(reply_storage.key_storage().size(), 0u);
}

// 101 SURBs make one batch of 100 and one of 1. A key is filed for each, and without it a reply
// sent through that SURB could not be decrypted.
TEST_F(ReplyControllerTest, AnsweredSurbsLeaveInBatchesAndTheirKeysAreFiled) {
  const packets::Recipient asker = packets::Recipient(
      packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
      packets::x25519::PublicKey(crypto::random_array<32>(rng)), fixture.gateway(0));
  reply_storage.tags_storage().insert_new(asker, new_tag());
  run(sender->handle_surb_request(asker, 101));
  EXPECT_EQ(reply_storage.key_storage().size(), 101u);
  EXPECT_TRUE(lines.contains(Level::kTrace,
                             "[client_core] sent 100 reply SURBs to " + asker.to_string()));
  EXPECT_TRUE(lines.contains(Level::kTrace,
                             "[client_core] sent 1 reply SURBs to " + asker.to_string()));
  // Requires some output before the loop, which would pass on an empty vector without checking a
  // lane.
  ASSERT_FALSE(batches.empty());
  for (const auto& b : batches)
    EXPECT_EQ(b.lane, TransmissionLane::AdditionalReplySurbs());
}

// Four requests of 500 use up the burst of 2000 and make 4 * 5 = 20 batches. The budget is charged
// even though each batch fails for lack of a topology.
TEST_F(ReplyControllerTest, EachRecipientHasABudgetOfSurbs) {
  install(std::nullopt);
  const packets::Recipient asker = packets::Recipient(
      packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
      packets::x25519::PublicKey(crypto::random_array<32>(rng)), fixture.gateway(0));
  reply_storage.tags_storage().insert_new(asker, new_tag());
  const std::string failed = "[client_core] failed to send additional surbs to " + asker.to_string();
  for (int i = 0; i < 4; ++i)
    run(sender->handle_surb_request(asker, 500));
  EXPECT_EQ(count_prefix(Level::kWarn, failed), 20u);
  // The clock has not moved, so nothing was refilled and even 10 SURBs are refused. The number of
  // failed batches stays at 20.
  run(sender->handle_surb_request(asker, 10));
  EXPECT_TRUE(lines.contains(Level::kWarn, "[client_core] reply surb request from " +
                                               asker.to_string() + " ignored: budget exhausted"));
  EXPECT_EQ(count_prefix(Level::kWarn, failed), 20u);

  // Five seconds at 20 SURBs per second refill 100. The request for 500 is lowered to that amount
  // and makes one more batch, the 21st.
  h.advance(5s);
  run(sender->handle_surb_request(asker, 500));
  EXPECT_TRUE(lines.contains(Level::kWarn, "[client_core] reply surb request from " +
                                               asker.to_string() +
                                               " exceeds its budget: lowered from 500 to 100"));
  EXPECT_EQ(count_prefix(Level::kWarn, failed), 21u);
}

// A key aged exactly 24 hours is kept, and one nanosecond more removes it. Purging too early would
// make a late reply unreadable.
TEST_F(ReplyControllerTest, ReplyKeysArePurgedOnlyPastTheirMaximumAge) {
  reply_storage.key_storage().insert_multiple({packets::SurbEncryptionKey::new_random(rng)});
  h.advance(24h);
  sender->inspect_and_clear_stale_data(h.clock.utc_now());
  EXPECT_EQ(reply_storage.key_storage().size(), 1u);
  h.advance(1ns);
  sender->inspect_and_clear_stale_data(h.clock.utc_now());
  EXPECT_EQ(reply_storage.key_storage().size(), 0u);
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] it's been 1d 1ns since we created this reply key. it's "
                             "probably never going to get used, so we're going to purge it..."));
}

// ---- the task ----

TEST_F(ReplyControllerTest, TheLoopRunsBothChecksAtOnceThenOnTheirPeriods) {
  auto [tx, rx] = new_control_channels();
  ReplyController controller(*config, *handler, reply_storage.tags_storage(),
                             reply_storage.key_storage(), surbs(), *handler, std::move(rx),
                             h.clock, &rng);
  const auto silent = new_tag();
  // Has to happen before run() takes the controller over. A queued reply without a SURB record
  // makes the pending check log an error, which serves as the marker that it ran.
  controller.receiver_controller().insert_pending_replies(
      silent, {FragmentWithMaxRetransmissions{handler->split_reply_message(Bytes{1}).front()}},
      TransmissionLane::General());
  auto done = h.start(ReplyController::run(std::move(controller), token));
  const std::string pending_line = "[client_core] we have 1 pending replies for " +
                                   silent.to_base58_string() +
                                   ", but we somehow never received any reply surbs from them!";
  const std::string rotation_line = "[client_core] no changes in key rotation id";
  // Positions are stored plus one, so zero can mean that the line was not found.
  std::size_t pending_at = 0, rotation_at = 0;
  const auto all = lines.lines();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].text == pending_line)
      pending_at = i + 1;
    if (all[i].text == rotation_line)
      rotation_at = i + 1;
  }
  ASSERT_NE(pending_at, 0u);
  ASSERT_NE(rotation_at, 0u);
  EXPECT_LT(pending_at, rotation_at);

  // The rotation check repeats after an eighth of the 3600 s epoch, which is 450 s. At 449 s there
  // is still only the line from the start.
  h.advance(449s);
  EXPECT_EQ(count(Level::kTrace, rotation_line), 1u);
  h.advance(1s);
  EXPECT_EQ(count(Level::kTrace, rotation_line), 2u);

  // Shutdown wins over a queued request.
  const auto tag = new_tag();
  // The request is queued and the token cancelled before the harness runs again, so the loop finds
  // both ready at once. tx stays open, which rules out a closed channel as the reason for
  // stopping.
  ASSERT_TRUE(tx.send_reply(tag, Bytes{1}, TransmissionLane::General(), std::nullopt));
  token.cancel();
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(lines.contains(Level::kTrace, "[client_core] handling reply to " +
                                                 tag.to_base58_string()));
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] ReplyController: Received shutdown"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] ReplyController: Exiting"));
}

// The token is not cancelled here, so the closed channel alone has to end the loop.
TEST_F(ReplyControllerTest, TheLoopEndsAtOnceWhenEverySenderIsGone) {
  auto [tx, rx] = new_control_channels();
  ReplyController controller(*config, *handler, reply_storage.tags_storage(),
                             reply_storage.key_storage(), surbs(), *handler, std::move(rx),
                             h.clock, &rng);
  auto done = h.start(ReplyController::run(std::move(controller), token));
  const auto tag = new_tag();
  // Queued before the sender goes away. The loop still handles it, as the warning below shows, and
  // stops only when the closed channel has nothing left.
  ASSERT_TRUE(tx.send_reply(tag, Bytes{1}, TransmissionLane::General(), std::nullopt));
  { auto drop = std::move(tx); }
  h.settle();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(lines.contains(Level::kWarn, "[client_core] received reply request for " +
                                               tag.to_base58_string() +
                                               " but we don't have any surbs stored for that "
                                               "recipient!"));
  EXPECT_TRUE(
      lines.contains(Level::kTrace, "[client_core] ReplyController: Stopping since channel closed"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] ReplyController: Exiting"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::replies
