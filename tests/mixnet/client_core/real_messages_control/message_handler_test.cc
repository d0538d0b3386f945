// The message handler over a fixture topology: size choice, sender tags and
// reply keys, a missing recipient gateway, single-SURB messages, reply chunks
// across lanes, and batches the out-queue never takes.
#include "mixnet/client_core/real_messages_control/message_handler.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "handler_rig.h"
#include "mixnet/client_core/fixtures.h"
#include "mixnet/packets/cover.h"
#include "mixnet/sdk/config/debug_config.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

using common::log::CapturedLines;
using common::log::Level;
using packets::PacketSize;
using packets::PacketType;
using testing::behind;
using testing::HandlerRig;
using testing::run_now;
using Lane = task::TransmissionLane;

common::Bytes bytes_of(std::size_t n, std::uint8_t fill = 0x42) {
  return common::Bytes(n, fill);
}

// The comparison is on the whole text, and each match adds one to the sum, so a test can tell a
// line logged once from one logged twice.
std::size_t count(const CapturedLines& lines, Level level, const std::string& text) {
  std::size_t n = 0;
  for (const auto& l : lines.lines())
    n += l.level == level && l.text == text;
  return n;
}

// std::get_if gives null when the action holds another alternative, so a wrong kind shows up as a
// null pointer instead of an exception. The pointer reaches into the action, which has to outlive
// it.
const Action::Insert* as_insert(const Action& a) { return std::get_if<Action::Insert>(&a.value); }
const Action::Remove* as_remove(const Action& a) { return std::get_if<Action::Remove>(&a.value); }

// Each case asks the handler for a size directly, then sends a message of the same length to see
// that the queued packets follow the answer. The size needing fewer fragments wins and a tie stays
// with the primary. For 5,000 bytes, regular needs 4 fragments (5,000 / 1611, rounded up) and
// extended8 needs 1, so extended8 wins whether it is primary or secondary.
TEST(MessageHandler, SizeChoice) {
  // Regular carries 1611 bytes of fragment room, extended8 about 8 KiB.
  struct Case {
    PacketSize primary;
    // With no secondary size there is nothing to compare, so even 50,000 bytes stay in regular
    // packets.
    std::optional<PacketSize> secondary;
    std::size_t message_len;
    PacketSize expected;
  } cases[] = {
      {PacketSize::Regular, std::nullopt, 50'000, PacketSize::Regular},
      {PacketSize::Regular, PacketSize::Extended8, 100, PacketSize::Regular},  // tie: 1 and 1
      {PacketSize::Regular, PacketSize::Extended8, 5'000, PacketSize::Extended8},
      {PacketSize::Extended8, PacketSize::Regular, 100, PacketSize::Extended8},  // tie
      {PacketSize::Extended8, PacketSize::Regular, 5'000, PacketSize::Extended8},
      {PacketSize::Extended32, PacketSize::Regular, 1'000, PacketSize::Extended32},
  };
  for (const auto& c : cases) {
    MessageHandlerConfig config{testing::fixed_ack_key(), HandlerRig::behind_own()};
    config.primary_packet_size = c.primary;
    config.secondary_packet_size = c.secondary;
    // The sizes are part of the configuration given at construction, so every case needs a rig of
    // its own.
    HandlerRig rig(config);
    auto message = packets::ZelMessage::plain(bytes_of(c.message_len));
    EXPECT_EQ(rig.handler->optimal_packet_size(message), c.expected)
        << c.primary.to_string() << "/" << (c.secondary ? c.secondary->to_string() : "none")
        << " " << c.message_len;

    // What is queued has that size; Outfox ignores both sizes.
    auto sent = run_now(rig.h, rig.handler->try_send_plain_message(
                                   rig.peer, bytes_of(c.message_len), Lane::General(),
                                   PacketType::Mix, std::nullopt));
    ASSERT_TRUE(sent) << sent.error().message();
    // Draining empties the queue, so the single batch expected after the Outfox send below cannot
    // be this one.
    auto batches = rig.drain_batches();
    ASSERT_EQ(batches.size(), 1u);
    for (const auto& m : batches[0].messages)
      EXPECT_EQ(m.packet_size(), c.expected.size());

    sent = run_now(rig.h, rig.handler->try_send_plain_message(rig.peer, bytes_of(c.message_len),
                                                               Lane::General(), PacketType::Outfox,
                                                               std::nullopt));
    ASSERT_TRUE(sent) << sent.error().message();
    batches = rig.drain_batches();
    ASSERT_EQ(batches.size(), 1u);
    for (const auto& m : batches[0].messages) {
      EXPECT_EQ(m.mix_packet.packet_type(), PacketType::Outfox);
      EXPECT_EQ(m.packet_size(), PacketSize(PacketSize::OutfoxRegular).size());
    }
  }
}

// Both sends go to the same recipient. The first creates the sender tag and logs it at info level,
// the second finds it and logs that at trace level, hence one line of each. Each send files 4
// reply keys, which makes 8 in the store.
TEST(MessageHandler, AnonymousMessagesShareOneTagAndFileTheirKeysOnceQueued) {
  // The capture is declared before the rig, so it is in place for the sends and is destroyed after
  // the rig.
  CapturedLines lines;
  HandlerRig rig;
  for (int i = 0; i < 2; ++i) {
    auto sent = run_now(rig.h, rig.handler->try_send_message_with_reply_surbs(
                                   rig.peer, bytes_of(3'000), 4, Lane::General(), PacketType::Mix,
                                   std::nullopt));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  // The lookup only reads, so a tag found here was made by the sends. It is asserted before use
  // because the result may be empty.
  auto tag = rig.stores.tags_storage().try_get_existing(rig.peer);
  ASSERT_TRUE(tag);
  EXPECT_EQ(count(lines, Level::kInfo,
                  "[client_core] using " + tag->to_base58_string() +
                      " for all anonymous messages sent to " + rig.peer.to_string()),
            1u);
  EXPECT_EQ(count(lines, Level::kTrace,
                  "[client_core] we already had sender tag for " + rig.peer.to_string()),
            1u);
  EXPECT_EQ(count(lines, Level::kTrace, "[client_core] storing 4 reply keys"), 2u);
  EXPECT_EQ(rig.stores.key_storage().size(), 8u);

  // Per message: one Insert covering every fragment, then one batch with them.
  auto actions = rig.drain_actions();
  auto batches = rig.drain_batches();
  ASSERT_EQ(actions.size(), 2u);
  ASSERT_EQ(batches.size(), 2u);
  // Both channels are read in sending order, so index i names the same message in the two lists.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* insert = as_insert(actions[i]);
    ASSERT_NE(insert, nullptr);
    // The sizes have to agree before the inner loop, which uses one index for both vectors.
    ASSERT_EQ(insert->pending_acks.size(), batches[i].messages.size());
    // At 1611 bytes a fragment, 3,000 bytes cannot fit in one. Only the lower bound is checked,
    // which leaves room for whatever the SURBs add.
    EXPECT_GE(batches[i].messages.size(), 2u);
    for (std::size_t f = 0; f < batches[i].messages.size(); ++f) {
      const auto& ack = insert->pending_acks[f];
      // The fragment id on a queued message is optional. An empty one compares unequal to any id,
      // so this also proves that the id was set.
      EXPECT_EQ(batches[i].messages[f].fragment_id, ack.inner_fragment_identifier());
      // A message sent to an address is registered under that recipient. One sent through a SURB
      // has an anonymous destination instead, as the reply tests below show.
      ASSERT_NE(ack.destination.known_recipient(), nullptr);
      EXPECT_EQ(*ack.destination.known_recipient()->recipient, rig.peer);
      EXPECT_GT(ack.delay, 0u);
    }
  }
}

// Asking for zero SURBs is valid input: the storing step still runs and logs a count of 0, a
// sender tag is still created, and the message leaves as one batch.
TEST(MessageHandler, NoReplySurbsStillSendsAndFilesNothing) {
  CapturedLines lines;
  HandlerRig rig;
  auto sent = run_now(rig.h, rig.handler->try_send_message_with_reply_surbs(
                                 rig.peer, bytes_of(10), 0, Lane::General(), PacketType::Mix,
                                 std::nullopt));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] storing 0 reply keys"));
  EXPECT_EQ(rig.stores.key_storage().size(), 0u);
  EXPECT_TRUE(rig.stores.tags_storage().exists(rig.peer));
  EXPECT_EQ(rig.drain_batches().size(), 1u);
}

TEST(MessageHandler, RecipientGatewayMissingQueuesNothingButKeepsTheTag) {
  HandlerRig rig;
  // This gateway comes from a separately built topology, so the recipient's address is well formed
  // but the handler's own topology has no such node.
  auto stranger = behind(testing::FixtureTopologyBuilder(99).build().gateway(0), 3);
  auto sent = run_now(rig.h, rig.handler->try_send_message_with_reply_surbs(
                                 stranger, bytes_of(3'000), 5, Lane::General(), PacketType::Mix,
                                 std::nullopt));
  ASSERT_FALSE(sent);
  // The kind is asserted first because the next check reads the topology detail, which belongs to
  // this kind of error.
  ASSERT_EQ(sent.error().source.kind, PreparationError::Kind::TopologyError);
  EXPECT_EQ(sent.error().source.topology->kind, packets::ZelTopologyError::Kind::NonExistentNode);
  // The message was addressed to a recipient and used up no stored SURBs, so there are none to
  // hand back.
  EXPECT_FALSE(sent.error().returned_surbs);
  EXPECT_TRUE(rig.drain_batches().empty());
  EXPECT_TRUE(rig.drain_actions().empty());
  EXPECT_EQ(rig.stores.key_storage().size(), 0u);
  // The tag is settled before the packets are prepared, so it outlives the failure, while the
  // reply keys, filed only after queueing, do not appear.
  EXPECT_TRUE(rig.stores.tags_storage().exists(stranger));
}

TEST(MessageHandler, UnusableTopologyIsCheckedBeforeAnything) {
  CapturedLines lines;
  // The rig leaves the topology out, so the check fails before any fragment is registered or
  // queued, and both drains at the end come back empty.
  HandlerRig rig({testing::fixed_ack_key(), HandlerRig::behind_own()}, /*install_topology=*/false);
  auto sent = run_now(rig.h, rig.handler->try_send_plain_message(
                                 rig.peer, bytes_of(10), Lane::General(), PacketType::Mix,
                                 std::nullopt));
  ASSERT_FALSE(sent);
  // A plain send involves no SURBs, so its error is the preparation error itself, without the
  // source wrapper that the SURB-aware sends return.
  EXPECT_EQ(sent.error().topology->kind, packets::ZelTopologyError::Kind::EmptyNetworkTopology);
  EXPECT_TRUE(lines.contains(
      Level::kWarn, "[client_core] Could not process the packet - the network topology is invalid "
                    "- " + sent.error().message()));
  EXPECT_TRUE(rig.drain_actions().empty());
  EXPECT_TRUE(rig.drain_batches().empty());
}

// A single-SURB message has exactly one SURB to travel on, so it must fit in one fragment. The
// test covers one that fits and one that does not.
TEST(MessageHandler, SingleSurbMessages) {
  HandlerRig rig;
  const packets::AnonymousSenderTag tag(crypto::Array<16>{9});

  // A request that fits goes out on its own lane with a limit of 10.
  auto sent = run_now(rig.h, rig.handler->try_request_additional_reply_surbs(tag, rig.surbs(1)[0], 30));
  ASSERT_TRUE(sent) << sent.error().message();
  auto actions = rig.drain_actions();
  auto batches = rig.drain_batches();
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].lane, Lane::ReplySurbRequest());
  ASSERT_EQ(batches[0].messages.size(), 1u);
  // The at(0) throws if the insert came without any pending ack, so an empty registration fails
  // here and not further down.
  const auto& ack = as_insert(actions[0])->pending_acks.at(0);
  // The other side is known only by its sender tag, so the pending ack carries that tag in place
  // of an address.
  ASSERT_NE(ack.destination.anonymous(), nullptr);
  EXPECT_EQ(ack.destination.anonymous()->recipient_tag, tag);
  EXPECT_TRUE(ack.destination.anonymous()->extra_surb_request);
  EXPECT_EQ(ack.max_retransmissions, 10u);
  EXPECT_EQ(ack.retransmissions, 0u);

  // Two fragments do not fit one SURB: the SURB comes back, nothing is sent.
  auto too_long = run_now(
      rig.h, rig.handler->try_send_single_surb_message(
                 tag, packets::ReplyMessage::new_data_message(bytes_of(2'000)), rig.surbs(1)[0],
                 false));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().source.kind, PreparationError::Kind::MessageTooLongForSingleSurb);
  EXPECT_EQ(too_long.error().message(),
            "Failed to prepare packets - message too long for a single SURB, splitting into 2 "
            "fragments.. 1 reply surbs will be returned");
  EXPECT_TRUE(rig.drain_actions().empty());
  EXPECT_TRUE(rig.drain_batches().empty());
  // The failed send took ownership of the SURB, and the error now holds it. Unless the caller puts
  // it back, it is lost to later replies.
  auto surb_store = rig.stores.surbs_storage();
  // This consumes the error, so its kind and message are checked beforehand. It files the SURB
  // under the given tag and returns the underlying cause.
  auto cause = std::move(too_long.error()).return_unused_surbs(surb_store, tag);
  EXPECT_EQ(cause.fragments, 2u);
  EXPECT_EQ(surb_store.available_surbs(tag), 1u);
}

// The four fragments are registered together but queued by lane: General gets fragments 0 and 2,
// while connections 7 and 8 get one each. That makes one insert with 4 pending acks and three
// batches.
TEST(MessageHandler, ReplyChunksOnThreeLanesAreOneInsertAndThreeBatches) {
  HandlerRig rig;
  const packets::AnonymousSenderTag tag(crypto::Array<16>{4});
  // At 1611 bytes a fragment, 5,000 bytes need 4, since three would hold only 4,833. The lane
  // table below relies on that number.
  auto fragments = rig.handler->split_reply_message(bytes_of(5'000));
  ASSERT_EQ(fragments.size(), 4u);
  const Lane lanes[] = {Lane::General(), Lane::ConnectionId(7), Lane::General(),
                        Lane::ConnectionId(8)};
  std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> input;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    input.emplace_back(lanes[i], FragmentWithMaxRetransmissions{fragments[i], 3});

  // Each fragment travels on its own SURB, so the call is given as many SURBs as there are
  // fragments.
  auto sent = run_now(rig.h, rig.handler->try_send_reply_chunks(tag, input, rig.surbs(4)));
  ASSERT_TRUE(sent) << sent.error().message();
  auto actions = rig.drain_actions();
  ASSERT_EQ(actions.size(), 1u);
  const auto* insert = as_insert(actions[0]);
  ASSERT_NE(insert, nullptr);
  ASSERT_EQ(insert->pending_acks.size(), 4u);
  // The insert keeps the order of the input even though the lanes alternate, so the fragments can
  // be compared by index.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(insert->pending_acks[i].message_chunk, fragments[i]);
    EXPECT_EQ(insert->pending_acks[i].max_retransmissions, 3u);
    EXPECT_FALSE(insert->pending_acks[i].destination.anonymous()->extra_surb_request);
  }
  auto batches = rig.drain_batches();
  ASSERT_EQ(batches.size(), 3u);
  // Batches are grouped by lane text because the test does not fix the order in which lanes are
  // queued. Within a lane the order does count, and General has to list fragment 0 before fragment
  // 2.
  std::map<std::string, std::vector<packets::FragmentIdentifier>> by_lane;
  for (const auto& b : batches)
    for (const auto& m : b.messages)
      by_lane[b.lane.debug_text()].push_back(*m.fragment_id);
  EXPECT_EQ(by_lane["General"], (std::vector<packets::FragmentIdentifier>{
                                    fragments[0].fragment_identifier(),
                                    fragments[2].fragment_identifier()}));
  EXPECT_EQ(by_lane["ConnectionId(7)"].size(), 1u);
  EXPECT_EQ(by_lane["ConnectionId(8)"].size(), 1u);
  // Replies always travel as Sphinx packets.
  for (const auto& b : batches)
    for (const auto& m : b.messages)
      EXPECT_EQ(m.mix_packet.packet_type(), PacketType::Mix);
}

// Every fragment the handler registered for a dropped batch is removed again.
void expect_inserted_then_removed(std::vector<Action> actions) {
  // One insert and at least one removal are needed, so an insert with no pending acks cannot pass
  // as an undone registration.
  ASSERT_GE(actions.size(), 2u);
  const auto* insert = as_insert(actions[0]);
  ASSERT_NE(insert, nullptr);
  // With 3 pending acks there must be exactly 4 actions. A missing removal fails here, and so does
  // a surplus one.
  ASSERT_EQ(actions.size(), 1 + insert->pending_acks.size());
  // Removals follow the order of the insert, so the one for ack i sits at position i + 1.
  for (std::size_t i = 0; i < insert->pending_acks.size(); ++i) {
    const auto* remove = as_remove(actions[1 + i]);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->id, insert->pending_acks[i].inner_fragment_identifier());
  }
}

// The channel is filled to capacity, so the handler registers its fragments and then waits for
// room. Cancelling the token during that wait must end the send with an error, undo the
// registration and file no reply keys.
TEST(MessageHandler, ShutdownWhileTheOutQueueIsFull) {
  CapturedLines lines;
  HandlerRig rig;
  for (std::size_t i = 0; i < kRealMessageChannelCapacity; ++i)
    ASSERT_TRUE(rig.real_sender->try_send(
        RealMessageBatch{{RealMessage{client_core::testing::make_mix_packet()}}, Lane::General()}));

  // The result lives outside the coroutine and stays empty until the send returns. That is why
  // completion is asserted before it is read.
  std::optional<MessageHandler::SurbResult<void>> result;
  // Handler, recipient and result are passed as parameters, not captured. Parameters are kept in
  // the coroutine frame, while captures would belong to the temporary lambda, which is gone once
  // this statement ends. The handler and the result are only referred to, so both must outlive the
  // coroutine.
  auto done = rig.h.start(
      [](MessageHandler& handler, packets::Recipient to,
         std::optional<MessageHandler::SurbResult<void>>* out) -> boost::asio::awaitable<void> {
        out->emplace(co_await handler.try_send_message_with_reply_surbs(
            to, common::Bytes(3'000, 1), 2, Lane::General(), PacketType::Mix, std::nullopt));
      }(*rig.handler, rig.peer, &result));
  EXPECT_FALSE(*done);  // waiting for room
  // Cancelling only signals the waiting send. Settling then lets the coroutine run on to its end.
  rig.token.cancel();
  rig.h.settle();
  ASSERT_TRUE(*done);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().source.kind, PreparationError::Kind::OutQueueClosed);
  EXPECT_TRUE(lines.contains(
      Level::kTrace, "[client_core] received shutdown while attempting to forward mixnet messages"));
  // A shutdown is an expected reason for the queue not taking a batch, so nothing may be logged as
  // an error, unlike the closed channel in the next test.
  for (const auto& l : lines.lines())
    EXPECT_NE(l.level, Level::kError) << l.text;
  // Reply keys are filed only after the queue has taken the batch, so a dropped message leaves
  // none behind.
  EXPECT_EQ(rig.stores.key_storage().size(), 0u);
  expect_inserted_then_removed(rig.drain_actions());
  EXPECT_EQ(rig.drain_batches().size(), kRealMessageChannelCapacity);  // only the fillers
}

TEST(MessageHandler, ClosedOutQueueReportsItAndUndoesTheRegistration) {
  CapturedLines lines;
  HandlerRig rig;
  // Destroying the receiving end closes the channel while the shutdown token is still uncancelled.
  // That difference makes the handler log an error here.
  rig.batches.reset();
  auto sent = run_now(rig.h, rig.handler->try_send_message_with_reply_surbs(
                                 rig.peer, bytes_of(3'000), 3, Lane::General(), PacketType::Mix,
                                 std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().source.kind, PreparationError::Kind::OutQueueClosed);
  // The 3 SURBs asked for were made for the recipient and not taken from a store, so the count to
  // return is 0.
  EXPECT_EQ(sent.error().message(),
            "Failed to prepare packets - the out-queue did not take the prepared packets. 0 "
            "reply surbs will be returned");
  EXPECT_TRUE(lines.contains(Level::kError,
                             "[client_core] failed to forward mixnet messages due to closed channel "
                             "(outside of shutdown!)"));
  EXPECT_EQ(rig.stores.key_storage().size(), 0u);
  // This check also empties the action channel, so the reply part below sees only its own insert
  // and removals.
  expect_inserted_then_removed(rig.drain_actions());

  // Reply chunks likewise: every lane's fragments are removed.
  const packets::AnonymousSenderTag tag(crypto::Array<16>{5});
  auto fragments = rig.handler->split_reply_message(bytes_of(3'000));
  // Each fragment gets a connection lane of its own, so the handler has one batch per fragment to
  // give up. No retransmission limit is named, which leaves that field at its default.
  std::vector<std::pair<Lane, FragmentWithMaxRetransmissions>> input;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    input.emplace_back(Lane::ConnectionId(i), FragmentWithMaxRetransmissions{fragments[i]});
  auto replied = run_now(rig.h, rig.handler->try_send_reply_chunks(tag, input, rig.surbs(fragments.size())));
  ASSERT_FALSE(replied);
  EXPECT_EQ(replied.error().source.kind, PreparationError::Kind::OutQueueClosed);
  // The insert covers all lanes at once, so the same check applies: one insert, then a removal for
  // each fragment in it.
  expect_inserted_then_removed(rig.drain_actions());
}

TEST(MessageHandler, ClonesKeepTheRouteNonce) {
  HandlerRig rig;
  // The clone is a plain copy, so the nonce has to be copied along with it and not drawn afresh.
  MessageHandler clone = *rig.handler;
  EXPECT_EQ(clone.route_nonce(), rig.handler->route_nonce());
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::real_messages_control

namespace tolvenmark::mixnet::client_core::real_messages_control {
namespace {

// Holds what a single hop can tell about a packet: its format version and the length received. The
// defaulted comparison lets two whole routes be compared as vectors.
struct HopView {
  std::uint16_t version;
  std::size_t length;
  bool operator==(const HopView&) const = default;
};

// Every hop's view of a Sphinx packet until a fixture node delivers it.
std::vector<HopView> hops_of(const testing::FixtureTopology& topology,
                             const packets::MixPacket& packet) {
  // The walk starts at the packet's first hop and lets each fixture node process the bytes, which
  // yields either the next address and packet or the final delivery.
  std::vector<HopView> hops;
  sphinx::NodeAddressBytes at = packet.next_hop().to_node_address_bytes();
  common::Bytes bytes = *packet.packet().to_bytes();
  // The bound ends the walk if a packet is never delivered. The routes tested here take 4 hops, so
  // 8 leaves room.
  for (int i = 0; i < 8; ++i) {
    const tolvenmark::testing::topology::FixtureNode* node = nullptr;
    for (const auto& n : topology.nodes())
      if (n.sphinx.address() == at)
        node = &n;
    // ASSERT macros need a function returning void, so a failure is recorded with ADD_FAILURE and
    // the hops seen so far are returned.
    if (!node) {
      ADD_FAILURE() << "no node at hop " << i;
      return hops;
    }
    auto outcome = node->sphinx.process(bytes);
    if (!outcome) {
      ADD_FAILURE() << outcome.error();
      return hops;
    }
    if (auto* f = std::get_if<tolvenmark::testing::mixnode::SphinxForward>(&*outcome)) {
      // The length has to be recorded before bytes is replaced, since it is the length this hop
      // received and not the one it passes on.
      hops.push_back({f->version, bytes.size()});
      at = f->next_hop;
      bytes = f->packet;
      continue;
    }
    // The gateway's final result is recorded as well, so three mixes and the gateway give 4
    // entries.
    hops.push_back({std::get<tolvenmark::testing::mixnode::SphinxFinal>(*outcome).version,
                    bytes.size()});
    return hops;
  }
  ADD_FAILURE() << "never delivered";
  return hops;
}

// A real packet and a default cover packet are followed through the same topology and must look
// alike at every hop, in version, in length and in number of hops.
TEST(MessageHandler, RealPacketsShareTheFormatOfDefaultCover) {
  HandlerRig rig;
  auto sent = run_now(rig.h, rig.handler->try_send_plain_message(
                                 rig.peer, common::Bytes(10, 1), Lane::General(), PacketType::Mix,
                                 std::nullopt));
  ASSERT_TRUE(sent);
  auto batches = rig.drain_batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto real = hops_of(rig.topology, batches[0].messages.at(0).mix_packet);
  ASSERT_EQ(real.size(), 4u);  // three mix layers and the gateway
  for (const auto& hop : real)
    EXPECT_EQ(hop.version, 0x0103);

  const sdk::DebugConfig defaults = sdk::DebugConfig::defaults();
  // The permit gives access to the topology and is kept in a variable so that it is still held
  // while the cover is built from it.
  auto permit = run_now(rig.h, rig.accessor.get_read_permit());
  auto cover = packets::generate_loop_cover_packet(
      rig.rng, defaults.traffic.use_legacy_sphinx_format, *permit, *rig.handler->config().ack_key,
      rig.own, defaults.acknowledgements.average_ack_delay, defaults.traffic.average_packet_delay,
      defaults.traffic.primary_packet_size, defaults.traffic.packet_type);
  ASSERT_TRUE(cover);
  // Comparing the vectors compares the route length first and then each hop's version and length,
  // so a difference at a single hop is enough to fail.
  EXPECT_EQ(hops_of(rig.topology, *cover), real);
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::real_messages_control
