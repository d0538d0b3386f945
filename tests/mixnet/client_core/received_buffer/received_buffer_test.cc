// The received-messages buffer over real payloads: regular packets for a test
// key, replies under filed reply keys, cover, duplicates, the stale sweep,
// delivery order and registration, both tasks, and the bounds on what peers
// can make it keep.
#include "mixnet/client_core/received_buffer/received_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/packets/cover.h"
#include "mixnet/packets/keys.h"
#include "mixnet/packets/reply.h"
#include "mixnet/topology/topology.h"
#include "runtime/harness.h"
#include "support/topology/fixture_topology.h"

namespace tolvenmark::mixnet::client_core::received_buffer {
namespace {

using common::Bytes;
using common::log::CapturedLines;
using common::log::Level;
using packets::Fragment;
using packets::ReconstructedMessage;
using packets::ZelMessage;
using runtime::testing::Harness;
using statistics::ClientStatsEvents;
using statistics::PacketStatisticsEvent;
using namespace std::chrono_literals;

// Padding, splitting and cover bodies all use this one value, so a padded message fills whole
// fragments. With the 32-byte key field in front, a cover packet comes to 232 bytes.
constexpr std::uint64_t kRoom = 200;  // fragment payload room of the test packets

// Holds one buffer with the far ends of its channels. A test builds raw payloads with regular() or
// reply(), hands them over with feed(), then reads the deliveries, controller messages, statistics
// or log lines that came of it. Time moves when a test advances the harness clock, so age limits
// can be hit to the millisecond.
class ReceivedBufferTest : public ::testing::Test {
 protected:
  // The members that depend on channel halves are optionals filled in here, because each channel
  // is made as a pair and its two halves go to different owners.
  explicit ReceivedBufferTest(ReceivedBufferLimits limits = {}) : limits_(limits) {
    keys = std::make_shared<const packets::x25519::KeyPair>(packets::x25519::KeyPair::generate(rng));
    reply_keys.emplace(h.clock);
    auto [ctl_tx, ctl_rx] = new_control_channels();
    control_rx.emplace(std::move(ctl_rx));
    auto [s_tx, s_rx] = runtime::unbounded_channel<ClientStatsEvents>();
    stats_rx.emplace(std::move(s_rx));
    // Built from reply_keys, the clock and the token, so those must already be in place. A test
    // that files a key in reply_keys later still affects this buffer.
    buffer.emplace(keys, *reply_keys, ctl_tx, statistics::ClientStatsSender(s_tx, token), token,
                   h.clock, limits_);
    // Moved last: the buffer above is given the same sender, and moving it earlier would hand the
    // buffer an emptied one.
    control_tx.emplace(std::move(ctl_tx));
  }

  // Consumes the message. Padding comes before splitting, and each call splits afresh with the
  // shared generator, so a test that wants a true duplicate must keep the Fragment and wrap it
  // again rather than call this twice.
  std::vector<Fragment> fragments_of(ZelMessage m) {
    return std::move(m).pad_to_full_packet_lengths(kRoom).split_into_fragments(rng, kRoom);
  }
  // For messages short enough to fit one fragment. A longer one fails the test but still returns
  // its first piece, since a fatal assertion cannot be used in a function that returns a value.
  Fragment single(ZelMessage m) {
    auto f = fragments_of(std::move(m));
    EXPECT_EQ(f.size(), 1u);
    return f.front();
  }
  // The key field, then the bytes under the key it shares with ours.
  Bytes regular(Bytes plaintext) {
    // A new ephemeral key is drawn on each call, so wrapping the same fragment twice gives
    // different packets with the same content. Duplicate tests rely on this: the buffer has to
    // recognise the set id, not the packet bytes.
    auto [ephemeral, key] = packets::new_ephemeral_shared_key(rng, keys->public_key());
    // Works on this function's own copy, so the caller's bytes stay readable.
    packets::stream_cipher::encrypt_in_place(key, packets::stream_cipher::zero_iv(), plaintext);
    Bytes out(ephemeral.public_key().to_bytes().begin(), ephemeral.public_key().to_bytes().end());
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return out;
  }
  Bytes regular(const Fragment& f) { return regular(f.into_bytes()); }
  // A reply through one of our SURBs, its key filed.
  Bytes reply(const Fragment& f) {
    // The digest is what travels in front of the body, while the key itself stays on our side,
    // where the buffer looks it up by that digest.
    auto key = packets::SurbEncryptionKey::new_random(rng);
    auto digest = key.compute_digest();
    Bytes body = f.into_bytes();
    // The decrypting step is applied to readable bytes here, leaving a body that the buffer turns
    // back into the fragment with the same key.
    packets::SphinxMessageReceiver::decrypt_raw_message(body, key);
    // Must happen before the payload is fed. Without a filed key the digest is not found and the
    // payload is handled as a regular packet.
    reply_keys->insert_multiple({key});
    Bytes out(digest.begin(), digest.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Hands over one batch and lets the resulting work run, so a test can check its effects right
  // after the call. Payloads passed together are handled as one batch, which matters to tests that
  // count deliveries.
  void feed(std::vector<Bytes> batch) {
    h.start(buffer->handle_new_received(std::move(batch)));
    h.settle();
  }
  // Returns the receiving end whether or not the buffer accepted the sender, so a refused
  // registration shows up as a receiver that gets nothing. Dropping the result closes the channel
  // while the buffer may still hold its sender.
  ReconstructedMessagesReceiver connect() {
    auto [tx, rx] = runtime::unbounded_channel<std::vector<ReconstructedMessage>>();
    h.start(buffer->connect_sender(std::move(tx)));
    return std::move(rx);
  }
  // Keeps delivery boundaries: one outer entry for each item sent. An empty delivery therefore
  // gives one empty entry, while no delivery gives none, and tests depend on telling these apart.
  std::vector<std::vector<ReconstructedMessage>> drain(ReconstructedMessagesReceiver& rx) {
    std::vector<std::vector<ReconstructedMessage>> out;
    while (auto item = rx.try_recv())
      out.push_back(std::move(*item));
    return out;
  }
  // Takes the events out of the channel, so a second call reports just what arrived since the
  // first. Events that are not packet events are discarded.
  std::vector<PacketStatisticsEvent> stats() {
    std::vector<PacketStatisticsEvent> out;
    while (auto e = stats_rx->try_recv())
      if (e->as_packet())
        out.push_back(*e->as_packet());
    return out;
  }
  // Runs f while the buffer's inner lock is held, so f must not call anything that takes that lock
  // again.
  template <typename F>
  void with_inner(F&& f) {
    auto run = [&]() -> boost::asio::awaitable<void> {
      auto inner = co_await buffer->lock_inner();
      f(*inner);
    };
    // The coroutine uses run and f by reference, so it has to finish before this function returns.
    // Callers also read what f stored right afterwards.
    h.start(run());
  }
  // Matches level and whole text exactly, and counts from the start of the test. A later check
  // that expects the same number therefore proves that no new line was logged in between.
  std::size_t count(Level level, const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines.lines())
      n += l.level == level && l.text == text;
    return n;
  }
  // Makes SURBs to be carried inside messages and counted on arrival. The addresses inside them
  // use our own encryption key.
  std::vector<packets::ReplySurbWithKeyRotation> surbs(std::size_t n) {
    // Static, so the topology is built once and shared by later calls. It has its own seed and
    // leaves the fixture's generator untouched.
    static const auto fixture = tolvenmark::testing::topology::FixtureTopologyBuilder(3).build();
    topology::ZelRouteProvider provider(fixture.topology(), true);
    packets::Recipient own(packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
                           keys->public_key(), fixture.gateway(0));
    std::vector<packets::ReplySurbWithKeyRotation> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto surb = packets::ReplySurb::construct(rng, own, 1ms, false, provider, false);
      EXPECT_TRUE(surb.has_value());
      out.push_back({std::move(*surb), packets::SphinxKeyRotation::Even});
    }
    return out;
  }

  // Declared first, so it is there before the other members are built and outlives them, catching
  // what they log.
  CapturedLines lines;
  Harness h;
  ReceivedBufferLimits limits_;
  // A fixed seed makes the keys and other random values the same on each run of a test.
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(7);
  // Shared with the buffer: cancelling it here changes how the buffer reports a failed send.
  task::ShutdownToken token;
  std::shared_ptr<const packets::x25519::KeyPair> keys;
  std::optional<storage::SentReplyKeys> reply_keys;
  std::optional<ReplyControllerSender> control_tx;
  // Resetting this closes the channel, which is how a test plays a reply controller that has gone
  // away.
  std::optional<runtime::Receiver<ReplyControllerMessage>> control_rx;
  std::optional<runtime::Receiver<ClientStatsEvents>> stats_rx;
  // Declared last and so destroyed first, while the key store, clock and token it was built with
  // still exist.
  std::optional<ReceivedMessagesBuffer> buffer;
};

// Leaves out the terminating null, and stops at the first null byte, so it suits plain text and
// not binary data.
Bytes text(const char* s) {
  return Bytes(s, s + std::char_traits<char>::length(s));
}

// ---- recognising payloads ----

TEST_F(ReceivedBufferTest, RepliesAreFoundByTheirDigestAndUseTheirKeyOnce) {
  auto rx = connect();
  const Bytes by_reply = reply(single(ZelMessage::plain(text("through our surb"))));
  const Bytes by_regular = regular(single(ZelMessage::plain(text("ordinary"))));
  feed({by_reply, by_regular});
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 2u);
  // Both messages are of the plain kind, although one came through a SURB. Order within a delivery
  // follows the message kind, not the way the packet arrived, so these two keep their feeding
  // order.
  EXPECT_EQ(got[0][0].message, text("through our surb"));
  EXPECT_EQ(got[0][1].message, text("ordinary"));
  // One key was filed and using it removed it.
  EXPECT_EQ(reply_keys->size(), 0u);
  // A reply counts the bytes after its digest, a regular packet all of them.
  EXPECT_EQ(stats(), (std::vector<PacketStatisticsEvent>{
                         {PacketStatisticsEvent::Kind::RealPacketReceived, by_reply.size() - 32},
                         {PacketStatisticsEvent::Kind::RealPacketReceived, by_regular.size()}}));

  // The key is spent: the same digest again goes the ordinary way, which
  // cannot read it; and nothing reaches the receiver.
  feed({by_reply});
  EXPECT_TRUE(drain(rx).empty());
  auto after = stats();
  ASSERT_EQ(after.size(), 1u);
  // The full size is counted this time, 32 bytes more than on the first arrival, which shows that
  // the digest was no longer recognised and was treated as part of a regular packet.
  EXPECT_EQ(after[0].size, by_reply.size());
}

TEST_F(ReceivedBufferTest, ShortAndCoverPayloadsYieldNothing) {
  auto rx = connect();
  // 31 bytes is one short of the 32-byte key field, the longest payload that must still be refused
  // for its length.
  feed({Bytes(31, 0xAB), regular(packets::loop_cover_body(kRoom))});
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(lines.contains(
      Level::kWarn,
      "[client_core] failed to recover fragment data: The received message did not contain enough "
      "bytes to recover the ephemeral public key. Got 31. required: 32. The whole underlying "
      "message might be corrupted and unrecoverable!"));
  EXPECT_TRUE(
      lines.contains(Level::kTrace, "[client_core] The message was a loop cover message! Skipping it"));
  // The list has a single entry: the short payload fails before it is counted, and the cover
  // packet counts its whole 32 + 200 = 232 bytes.
  EXPECT_EQ(stats(), (std::vector<PacketStatisticsEvent>{
                         {PacketStatisticsEvent::Kind::CoverPacketReceived, 32 + kRoom}}));
  // No message was completed, so the step that adds messages must not run at all. A batch whose
  // completed messages hold no user data does log this line.
  EXPECT_FALSE(lines.contains(Level::kDebug, "[client_core] Adding 0 new messages to the buffer!"));
}

TEST_F(ReceivedBufferTest, AFragmentOfAFinishedSetIsDroppedAfterSuccessAndAfterFailure) {
  auto rx = connect();
  const Fragment good = single(ZelMessage::plain(text("once")));
  // A set whose bytes do not form a message: an unknown kind byte.
  Bytes broken_bytes = single(ZelMessage::plain(text("broken"))).into_bytes();
  // Size of the fragment header, found as the whole serialized size less the payload. It is the
  // offset of the first payload byte, and any single-fragment message serves to measure it.
  const std::size_t header = single(ZelMessage::plain(text("x"))).serialized_size() -
                             single(ZelMessage::plain(text("x"))).payload().size();
  broken_bytes[header] = 0x7F;
  // The header was left alone, so the bytes still parse as a fragment. The damage shows up once
  // the set is complete and is read as a message.
  const Fragment broken = *Fragment::try_from_bytes(broken_bytes);

  feed({regular(good), regular(broken)});
  // The same two fragments again under new ephemeral keys, as if their acknowledgements had been
  // lost.
  feed({regular(good), regular(broken)});
  auto got = drain(rx);
  // One delivery over both feeds: the repeated batch does not even produce an empty one.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].message, text("once"));
  for (const Fragment* f : {&good, &broken})
    EXPECT_EQ(count(Level::kDebug,
                    fmt::format("[client_core] Received a chunk of already re-assembled message "
                                "({})! It probably got here because the ack got lost",
                                f->header().id)),
              1u);
  // The repeats must be dropped before reassembly. If they got that far, the set id would be
  // completed a second time and this error logged.
  EXPECT_EQ(count(Level::kError,
                  "[client_core] Reconstructed another message containing already used set id!"),
            0u);
}

TEST_F(ReceivedBufferTest, StaleSweepRunsOnlyAfterMoreThanTenSecondsAndDropsOldPartials) {
  // Twice the room of one fragment, so at least two fragments come out. Feeding just the first
  // leaves a set that stays incomplete.
  auto parts = fragments_of(ZelMessage::plain(Bytes(kRoom * 2, 0x55)));
  ASSERT_GE(parts.size(), 2u);
  auto sweeps = [&] { return count(Level::kTrace, "Cleaning up stale buffers"); };
  auto buffered = [&] {
    std::size_t n = 0;
    with_inner([&](ReceivedMessagesBufferInner& in) {
      n = in.message_receiver.reconstructor().buffered_sets();
    });
    return n;
  };
  // The sweep is checked while a batch is handled, so time passing alone does not start it. A
  // cover packet triggers the check without adding any fragment.
  const Bytes cover = regular(packets::loop_cover_body(kRoom));

  feed({regular(parts[0])});
  // Exactly ten seconds is not yet enough; the extra millisecond below is what makes the sweep
  // run.
  h.advance(10s);
  feed({cover});
  EXPECT_EQ(sweeps(), 0u);
  h.advance(1ms);
  feed({cover});
  EXPECT_EQ(sweeps(), 1u);
  EXPECT_EQ(buffered(), 1u);  // 10.001 s old

  // 1,800 s less the 10.001 s already passed is 1,789.999 s. The age limit includes its boundary,
  // so a set of exactly 1,800 s goes, unlike the sweep interval, which has to be exceeded.
  h.advance(1800s - 10001ms);  // the partial message is now exactly 1,800 s old
  feed({cover});
  EXPECT_EQ(sweeps(), 2u);
  EXPECT_EQ(buffered(), 0u);

  auto rx = connect();
  std::vector<Bytes> rest;
  for (std::size_t i = 1; i < parts.size(); ++i)
    rest.push_back(regular(parts[i]));
  feed(rest);
  // The remaining fragments cannot complete the message because the first one went with the sweep.
  // Had it been kept, the message would be delivered here.
  EXPECT_TRUE(drain(rx).empty());
}

// ---- delivery ----

TEST_F(ReceivedBufferTest, KeptMessagesGoFirstAndEachBatchIsSortedByKind) {
  packets::AnonymousSenderTag tag(crypto::random_array<16>(rng));
  feed({regular(single(ZelMessage::plain(text("early 1"))))});
  feed({regular(single(ZelMessage::plain(text("early 2"))))});

  auto rx = connect();
  auto repliable = packets::RepliableMessage{tag, *packets::RepliableMessageContent::data(text("repliable"), {})};
  // Fed in the reverse of the expected order, reply, repliable, plain, so that passing proves the
  // sort and not just arrival order.
  feed({reply(single(ZelMessage::reply(packets::ReplyMessage::new_data_message(text("reply"))))),
        regular(single(ZelMessage::repliable(repliable))),
        regular(single(ZelMessage::plain(text("plain"))))});

  auto got = drain(rx);
  // The two early messages came in separate batches but are handed over together as one delivery
  // at registration, ahead of anything that arrives later.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 2u);
  EXPECT_EQ(got[0][0].message, text("early 1"));
  EXPECT_EQ(got[0][1].message, text("early 2"));
  ASSERT_EQ(got[1].size(), 3u);
  EXPECT_EQ(got[1][0].message, text("plain"));
  EXPECT_FALSE(got[1][0].sender_tag);
  EXPECT_EQ(got[1][1].message, text("repliable"));
  // Of the three kinds, the repliable message is the one that carries a sender tag to the
  // receiver.
  EXPECT_EQ(got[1][1].sender_tag, tag);
  EXPECT_EQ(got[1][2].message, text("reply"));
  EXPECT_FALSE(got[1][2].sender_tag);
}

TEST_F(ReceivedBufferTest, AClosedReceiverIsForgottenAndItsMessagesKept) {
  {
    // The receiver dies at the end of this scope while its sender stays registered, so the buffer
    // finds out when it next tries to deliver.
    auto gone = connect();
  }
  feed({regular(single(ZelMessage::plain(text("kept"))))});
  EXPECT_TRUE(lines.contains(
      Level::kWarn,
      "[client_core] The reconstructed message receiver went offline without explicit notification "
      "(relevant error: - sending on a closed channel)"));
  // The failed delivery must do both things: clear the dead sender, so that a new one can
  // register, and put the message back instead of losing it.
  with_inner([](ReceivedMessagesBufferInner& in) {
    EXPECT_FALSE(in.message_sender);
    EXPECT_EQ(in.messages.size(), 1u);
  });

  // A receiver already gone at its announcement is refused; the messages stay.
  {
    // The receiver is moved into a short-lived variable to close the channel before its sender is
    // announced.
    auto [tx, rx_dropped] = runtime::unbounded_channel<std::vector<ReconstructedMessage>>();
    { auto drop = std::move(rx_dropped); }
    h.start(buffer->connect_sender(std::move(tx)));
  }
  EXPECT_TRUE(lines.contains(Level::kError,
                             "[client_core] The sender channel we just received is already "
                             "invalidated - sending on a closed channel"));
  // Succeeds because the refused sender was never registered, and receives the message that
  // survived both failures.
  auto rx = connect();
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].message, text("kept"));
}

TEST_F(ReceivedBufferTest, SurbsAndRequestsGoToTheReplyControllerAndLeaveAnEmptyDelivery) {
  auto rx = connect();
  packets::AnonymousSenderTag tag(crypto::random_array<16>(rng));
  auto additional = packets::RepliableMessage{
      tag, *packets::RepliableMessageContent::additional_surbs(surbs(2))};
  auto heartbeat =
      packets::RepliableMessage{tag, *packets::RepliableMessageContent::heartbeat(surbs(1))};
  packets::Recipient asker = packets::Recipient(
      packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(), keys->public_key(),
      packets::ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key());
  auto request = packets::ReplyMessage::new_surb_request_message(asker, 42);

  std::vector<Bytes> batch;
  // SURBs take up room, so these messages may need several fragments, and all of them go into the
  // one batch.
  for (auto& f : fragments_of(ZelMessage::repliable(additional)))
    batch.push_back(regular(f));
  for (auto& f : fragments_of(ZelMessage::repliable(heartbeat)))
    batch.push_back(regular(f));
  batch.push_back(reply(single(ZelMessage::reply(request))));
  feed(batch);

  auto got = drain(rx);
  // Messages were completed, so a delivery is made, but their content went to the controller and
  // leaves it empty.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] Adding 0 new messages to the buffer!"));

  auto first = control_rx->try_recv();
  ASSERT_TRUE(first);
  auto* surbs_msg = std::get_if<ReplyControllerMessage::AdditionalSurbs>(&first->value);
  ASSERT_TRUE(surbs_msg);
  EXPECT_EQ(surbs_msg->sender_tag, tag);
  EXPECT_EQ(surbs_msg->surbs.size(), 2u);
  // Additional SURBs are marked as the answer to a request and those from a heartbeat are not. The
  // flag is what tells the two apart, as both arrive as the same message type.
  EXPECT_TRUE(surbs_msg->from_surb_request);
  auto second = control_rx->try_recv();
  ASSERT_TRUE(second);
  auto* hb = std::get_if<ReplyControllerMessage::AdditionalSurbs>(&second->value);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->surbs.size(), 1u);
  EXPECT_FALSE(hb->from_surb_request);
  auto third = control_rx->try_recv();
  ASSERT_TRUE(third);
  auto* req = std::get_if<ReplyControllerMessage::AdditionalSurbsRequest>(&third->value);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->recipient, asker);
  EXPECT_EQ(req->amount, 42u);

  // With the controller gone the failure is logged, unless shutting down.
  control_rx.reset();
  // Splitting the request again gives a new set. Sending the earlier fragment again would be
  // dropped as a duplicate and never reach the controller.
  feed({reply(single(ZelMessage::reply(request)))});
  EXPECT_EQ(count(Level::kError,
                  "[client_core] failed to send additional surbs request to reply controller"),
            1u);
  token.cancel();
  feed({reply(single(ZelMessage::reply(request)))});
  // Still one: the send fails as before, but after cancellation a missing controller is expected
  // and not logged.
  EXPECT_EQ(count(Level::kError,
                  "[client_core] failed to send additional surbs request to reply controller"),
            1u);
}

TEST_F(ReceivedBufferTest, InvalidRegistrationRequestsAreRefusedAndTheTaskGoesOn) {
  auto first = connect();
  auto second = connect();
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] trying overwrite an existing sender!"));
  feed({regular(single(ZelMessage::plain(text("to the first"))))});
  // The refused second registration must leave the first in place, still receiving.
  EXPECT_EQ(drain(first).size(), 1u);
  EXPECT_TRUE(drain(second).empty());

  h.start(buffer->disconnect_sender());
  // The first call removes the sender, so this one finds none and is refused with an error,
  // leaving the buffer usable.
  h.start(buffer->disconnect_sender());
  EXPECT_TRUE(lines.contains(Level::kError, "[client_core] trying to disconnect non-existent sender!"));

  // A registered receiver that went away does not block the next one.
  auto third = connect();
  { auto drop = std::move(third); }
  auto fourth = connect();
  // The count covers the whole test, and the one line belongs to the second receiver. Replacing a
  // sender whose receiver is closed adds none.
  EXPECT_EQ(count(Level::kError, "[client_core] trying overwrite an existing sender!"), 1u);
  feed({regular(single(ZelMessage::plain(text("to the fourth"))))});
  EXPECT_EQ(drain(fourth).size(), 1u);
}

// ---- bounds ----

TEST_F(ReceivedBufferTest, SetIdsAgeOutAfterTheReplyKeyLifetime) {
  auto rx = connect();
  const Fragment a = single(ZelMessage::plain(text("a")));
  const Fragment b = single(ZelMessage::plain(text("b")));
  feed({regular(a)});
  h.advance(12h);
  feed({regular(b)});
  // Makes a 24 h 11 s old and b 12 h 11 s, so one lies past the lifetime and the other well within
  // it. The cover packet that follows triggers the sweep that forgets a.
  h.advance(12h + 11s);
  feed({regular(packets::loop_cover_body(kRoom))});
  with_inner([&](ReceivedMessagesBufferInner& in) {
    EXPECT_FALSE(in.was_reconstructed(a.header().id));
    EXPECT_TRUE(in.was_reconstructed(b.header().id));
  });
}

TEST_F(ReceivedBufferTest, TheSetIdMemoryIsCappedOldestFirst) {
  // 1,048,576 ids, numbered from 1 below, so that the oldest is 1 and kCap + 1 is sure to be new.
  constexpr std::int32_t kCap = 1 << 20;
  std::vector<std::int32_t> ids(kCap);
  for (std::int32_t i = 0; i < kCap; ++i)
    ids[i] = i + 1;
  with_inner([&](ReceivedMessagesBufferInner& in) {
    in.note_reconstructed(ids);
    // A full memory is still within the cap: nothing is forgotten until one more id is added.
    EXPECT_EQ(in.recently_reconstructed_len(), static_cast<std::size_t>(kCap));
    in.note_reconstructed({kCap + 1});
    EXPECT_EQ(in.recently_reconstructed_len(), static_cast<std::size_t>(kCap));
    EXPECT_FALSE(in.was_reconstructed(1));
    EXPECT_TRUE(in.was_reconstructed(2));
    EXPECT_TRUE(in.was_reconstructed(kCap + 1));
  });
  EXPECT_TRUE(lines.contains(Level::kWarn,
                             "[client_core] too many reassembled message set ids remembered: forgot "
                             "the 1 oldest, so a late duplicate of those messages may be delivered "
                             "again"));
}

TEST_F(ReceivedBufferTest, KeptMessagesAreCappedInBytesOldestFirst) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  with_inner([&](ReceivedMessagesBufferInner& in) {
    // Each message is filled with its own index, so the first byte tells which ones remain. Three
    // make 60 MiB and fit under 67,108,864 bytes, which is 64 MiB. The fourth makes 80 MiB, and
    // dropping message 0 brings it back to 60.
    for (std::uint8_t i = 0; i < 4; ++i)
      in.keep_messages({ReconstructedMessage{Bytes(20 * kMiB, i), std::nullopt}});
    ASSERT_EQ(in.messages.size(), 3u);
    EXPECT_EQ(in.messages.front().message.front(), 1);
    EXPECT_EQ(in.kept_message_bytes(), 60 * kMiB);
  });
  EXPECT_TRUE(lines.contains(Level::kWarn,
                             "[client_core] no receiver took the reconstructed messages and they "
                             "exceed 67108864 bytes: dropped the 1 oldest"));
}

// ---- tasks ----

TEST_F(ReceivedBufferTest, TasksServeTheirChannelsAndEndOnlyThroughTheToken) {
  auto [query_tx, query_rx] = runtime::unbounded_channel<ReceivedBufferMessage>();
  auto [mix_tx, mix_rx] = runtime::unbounded_channel<std::vector<Bytes>>();
  task::ShutdownTracker tracker(h.ctx.get_executor(), token, runtime::TaskTracker());
  // Starts a buffer of its own behind two tasks, apart from the fixture's buffer, which this test
  // does not use. The tracker carries the fixture's token, so cancelling that token ends both
  // tasks.
  start_received_messages_buffer_controller(keys, std::move(query_rx), std::move(mix_rx),
                                            *reply_keys, *control_tx,
                                            statistics::ClientStatsSender(token), tracker, {},
                                            h.clock);
  h.settle();
  EXPECT_TRUE(lines.contains(Level::kInfo, "[client_core] Starting received messages buffer controller..."));
  EXPECT_TRUE(lines.contains(
      Level::kDebug, "[client_core] Started FragmentedMessageReceiver with graceful shutdown support"));
  EXPECT_TRUE(lines.contains(Level::kDebug,
                             "[client_core] Started RequestReceiver with graceful shutdown support"));

  auto [out_tx, out_rx] = runtime::unbounded_channel<std::vector<ReconstructedMessage>>();
  ASSERT_TRUE(query_tx.try_send(ReceivedBufferMessage{ReceivedBufferMessage::ReceiverAnnouncement{std::move(out_tx)}}));
  ASSERT_TRUE(mix_tx.try_send({regular(single(ZelMessage::plain(text("via the task"))))}));
  h.settle();
  auto got = drain(out_rx);
  // Holds whichever task runs first: a message handled before the announcement is kept and then
  // delivered at registration.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].message, text("via the task"));

  // A closed request channel waits for the token.
  { auto drop = std::move(query_tx); }
  h.settle();
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] RequestReceiver: Stopping since channel closed"));
  // The closed channel has been noticed, but the task must not count as finished before the token
  // is cancelled.
  EXPECT_FALSE(lines.contains(Level::kDebug, "[client_core] RequestReceiver: Exiting"));

  // Cancellation wins over a batch already queued.
  ASSERT_TRUE(mix_tx.try_send({regular(single(ZelMessage::plain(text("too late"))))}));
  // Cancelled before the harness runs again, so the task wakes with both the batch and the
  // shutdown waiting and has to choose the shutdown.
  token.cancel();
  h.settle();
  EXPECT_TRUE(drain(out_rx).empty());
  EXPECT_TRUE(lines.contains(Level::kTrace, "[client_core] FragmentedMessageReceiver: Received shutdown"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] FragmentedMessageReceiver: Exiting"));
  EXPECT_TRUE(lines.contains(Level::kDebug, "[client_core] RequestReceiver: Exiting"));
}

}  // namespace
}  // namespace tolvenmark::mixnet::client_core::received_buffer
