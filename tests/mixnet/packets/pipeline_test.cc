// Messages end to end: prepared, routed through three mix hops and the
// gateway by the node doubles, acknowledged, and reassembled by the
// receiver; replies through SURBs and loop cover as well.
#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "test_network.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::Delivered;
using testing::TestClient;
using testing::TestNetwork;
using testing::TestRng;

// Drives messages through the whole path and checks what comes out at each stage. The prepare
// helper pads, splits and wraps a message into packets; transmit sends them through the network
// double; at_gateway peels off the SURB-ack and sends it home; receive recovers the client's part
// and reassembles fragments. Some tests call the preparer directly instead, to look at routes,
// delays, bytes and errors. The fixture's helpers draw from one seeded generator, so the order of
// calls affects the bytes produced. Reply keys and delivered sets stay with a client between
// messages of the same test.
struct GatewayOutput {
  common::Bytes client_plaintext;
  std::optional<FragmentIdentifier> ack;
};

// Sets up two clients on different gateways, Alice on 0 and Bob on 1, so a message and its ack end
// at different places. Several helpers return values, and fatal gtest assertions need a void
// function, so they use EXPECT and then leave early by hand.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : network(rng), alice(rng, network.gateway(0)), bob(rng, network.gateway(1)) {}

  MessagePreparer preparer_for(const TestClient& client, MessagePreparerConfig config = {}) {
    return MessagePreparer(rng, client.address, config);
  }

  // What the gateway does with a forward packet: the SURB-ack goes back into
  // the network, the rest to the client. The ack's identifier is recovered
  // with `acker`'s key.
  GatewayOutput at_gateway(const Delivered& delivered, PacketType type, const TestClient& acker) {
    // A gateway payload is laid out as first-hop address, ack packet, client plaintext. The first
    // two together take ack_len bytes, which depends on the packet type, so the type has to match
    // the one the packet was built with.
    const std::size_t ack_len = SurbAck::len(type);
    EXPECT_GE(delivered.message.size(), ack_len);
    GatewayOutput out;
    out.client_plaintext.assign(delivered.message.begin() + ack_len, delivered.message.end());
    sphinx::NodeAddressBytes first_hop;
    std::copy_n(delivered.message.begin(), kSurbAckAddressLength, first_hop.bytes.begin());
    auto address = ZelNodeRoutingAddress::try_from(first_hop);
    EXPECT_TRUE(address.has_value());
    if (!address)
      return out;
    common::ByteSpan ack_packet(delivered.message.data() + kSurbAckAddressLength,
                                ack_len - kSurbAckAddressLength);
    auto ack = type == PacketType::Outfox
                   ? network.deliver_outfox(*address, ack_packet, kAckIdentifierLength)
                   : network.deliver_sphinx(*address, ack_packet);
    EXPECT_TRUE(ack.has_value()) << ack.error();
    if (!ack)
      return out;
    EXPECT_EQ(ack->destination, acker.address.identity().to_bytes());
    auto id_bytes = recover_identifier(acker.ack_key, ack->message);
    EXPECT_TRUE(id_bytes.has_value());
    if (id_bytes)
      if (auto id = FragmentIdentifier::try_from_bytes(*id_bytes))
        out.ack = *id;
    return out;
  }

  // What the received-message buffer does with a packet plaintext.
  std::optional<ReceivedMessage> receive(TestClient& client,
                                         common::Bytes plaintext,
                                         bool* was_cover = nullptr) {
    std::optional<common::Bytes> fragment_bytes;
    // A reply built on a SURB starts with the 32-byte digest of that SURB's key, which tells the
    // client which key decrypts the rest. If no key matches, plaintext is left as it was for the
    // private-key path below.
    for (const auto& key : client.reply_keys) {
      auto digest = key.compute_digest();
      // The length test comes first because this form of std::equal takes no end for the second
      // range and would read past a short plaintext.
      if (plaintext.size() >= 32 && std::equal(digest.begin(), digest.end(), plaintext.begin())) {
        common::Bytes rest(plaintext.begin() + 32, plaintext.end());
        SphinxMessageReceiver::decrypt_raw_message(rest, key);
        fragment_bytes = std::move(rest);
      }
    }
    if (!fragment_bytes) {
      auto recovered = SphinxMessageReceiver::recover_plaintext_from_regular_packet(
          client.encryption.private_key(), std::move(plaintext));
      EXPECT_TRUE(recovered.has_value());
      if (!recovered)
        return std::nullopt;
      fragment_bytes = std::move(*recovered);
    }
    // Cover has to be filtered out before the fragment parser sees it, so that its content is not
    // judged as a fragment.
    if (is_cover(*fragment_bytes)) {
      if (was_cover)
        *was_cover = true;
      return std::nullopt;
    }
    auto fragment = Fragment::try_from_bytes(*fragment_bytes);
    EXPECT_TRUE(fragment.has_value()) << fragment.error().message();
    if (!fragment)
      return std::nullopt;
    // A copy that arrives after its message is complete would otherwise reach the receiver as a
    // new fragment. Dropping it here keeps a finished set from being opened again and left
    // incomplete.
    if (client.delivered_sets.contains(fragment->header().id))
      return std::nullopt;
    auto result = client.receiver.insert_new_fragment(std::move(*fragment));
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // There are two levels: an outer error is a rejected fragment, while an empty inner value
    // means that more fragments are needed.
    if (!result || !*result)
      return std::nullopt;
    // A long message spans several sets; recording each id lets a late repeat from an earlier set
    // be dropped too.
    client.delivered_sets.insert((*result)->set_ids.begin(), (*result)->set_ids.end());
    return std::move(*result);
  }

  std::vector<PreparedFragment> prepare(MessagePreparer& preparer,
                                        ZelMessage message,
                                        PacketSize size,
                                        PacketType type,
                                        const TestClient& from,
                                        const TestClient& to) {
    // Padding and splitting share this value. With two different ones the padded length would not
    // divide evenly into fragments.
    const auto room = ZelMessage::available_sphinx_plaintext_per_packet(size);
    auto fragments =
        std::move(message).pad_to_full_packet_lengths(room).split_into_fragments(rng, room);
    std::vector<PreparedFragment> out;
    for (const auto& f : fragments) {
      auto prepared = preparer.prepare_chunk_for_sending(f, network, from.ack_key, from.address,
                                                         to.address, type);
      EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
      if (prepared)
        out.push_back(std::move(*prepared));
    }
    return out;
  }

  // Delivers every packet (shuffled, a few twice) and returns the messages
  // the recipient completed.
  std::vector<ReceivedMessage> transmit(std::vector<PreparedFragment> prepared,
                                        const TestClient& from,
                                        TestClient& to) {
    // Visits each packet once and up to three again, at i * 7 % n: with 255 packets the extra
    // indices are 0, 7 and 14, with two they are 0 and 1, with one just 0.
    std::vector<std::size_t> order(prepared.size());
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 0; i < prepared.size() && i < 3; ++i)
      order.push_back(i * 7 % prepared.size());
    crypto::shuffle(rng, order);
    // Keeps each client plaintext after its first trip. The packet itself is moved into the
    // network, so a repeat replays the stored bytes to the client instead of crossing the network
    // again.
    std::vector<std::optional<common::Bytes>> delivered(prepared.size());
    std::vector<ReceivedMessage> out;
    for (std::size_t index : order) {
      if (!delivered[index]) {
        PreparedFragment& p = prepared[index];
        const PacketType type = p.mix_packet.packet_type();
        auto at_client = network.deliver(std::move(p.mix_packet));
        EXPECT_TRUE(at_client.has_value()) << at_client.error();
        if (!at_client)
          continue;
        EXPECT_EQ(at_client->destination, to.address.identity().to_bytes());
        EXPECT_EQ(at_client->hops, 4u);
        if (type == PacketType::Mix) {
          // The expected delay also counts the ack's way back, so it may exceed the forward
          // delays; it must not fall short of them.
          EXPECT_GE(p.total_delay.to_nanos(), at_client->forward_delays_ns);
        }
        auto gateway = at_gateway(*at_client, type, from);
        EXPECT_EQ(gateway.ack, p.fragment_identifier);
        delivered[index] = std::move(gateway.client_plaintext);
      }
      if (auto message = receive(to, *delivered[index]))
        out.push_back(std::move(*message));
    }
    return out;
  }

  // Members are built in declaration order: the network draws from rng, and the clients need both
  // the generator and the network's gateways. Moving rng below them would hand out an
  // unconstructed generator.
  TestRng rng{2024};
  TestNetwork network;
  TestClient alice;
  TestClient bob;
};

TEST_F(PipelineTest, PlainMessagesOfEveryClassAndLength) {
  struct Case {
    PacketSize size;
    PacketType type;
    std::vector<std::size_t> fragment_counts;  // of the padded message
  } cases[] = {
      {PacketSize::Regular, PacketType::Mix, {1, 2, 255, 256}},
      {PacketSize::OutfoxRegular, PacketType::Outfox, {1, 255, 257}},
      {PacketSize::Extended8, PacketType::Mix, {1, 3}},
      {PacketSize::Extended16, PacketType::Mix, {1, 2}},
      {PacketSize::Extended32, PacketType::Mix, {1, 2}},
  };
  MessagePreparer preparer = preparer_for(alice);
  for (const auto& c : cases) {
    const std::uint64_t e = ZelMessage::available_sphinx_plaintext_per_packet(c.size) - 7;
    std::vector<std::size_t> lengths = {0};
    for (std::size_t n : c.fragment_counts) {
      // n fragments of e bytes, less kind byte and marker; over a set the
      // linked fragments hold 3 bytes less each.
      std::size_t links = n <= 255 ? 0 : 2 * ((n - 1) / 255);
      // For Regular, e is 1611 - 7 = 1604, so 255 fragments take 255 × 1604 - 2 = 409018 body
      // bytes. With 256 there is one boundary between sets, and two linked fragments lose 3 bytes
      // each: 256 × 1604 - 2 - 6 = 410616. Such lengths fill their fragments exactly, with no zero
      // padding.
      lengths.push_back(n * e - 2 - 3 * links);
    }
    for (std::size_t len : lengths) {
      SCOPED_TRACE(::testing::Message() << c.size << " " << len << " bytes");
      common::Bytes body(len);
      rng.fill(body);
      auto prepared = prepare(preparer, ZelMessage::plain(body), c.size, c.type, alice, bob);
      for (const auto& p : prepared)
        EXPECT_EQ(p.mix_packet.packet().len(), PacketSize(c.size).size());
      auto received = transmit(std::move(prepared), alice, bob);
      ASSERT_EQ(received.size(), 1u);
      ASSERT_NE(received[0].message.as_plain(), nullptr);
      EXPECT_EQ(*received[0].message.as_plain(), body);
      // Repeats were among the deliveries, so this also shows that none of them left a half-filled
      // set behind.
      EXPECT_EQ(bob.receiver.reconstructor().buffered_sets(), 0u);
    }
  }
}

TEST_F(PipelineTest, ReplyThroughReceivedSurbsReachesTheSender) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy SURBs" : "current SURBs");
    network.set_key_rotation_id(3);
    MessagePreparer alice_preparer = preparer_for(alice);
    auto surbs = alice_preparer.generate_reply_surbs(legacy, 3, network);
    ASSERT_TRUE(surbs.has_value()) << surbs.error().message();
    for (const auto& s : *surbs) {
      // Keys are taken before the SURBs are moved into the message. Without them receive could not
      // match the digest at the front of Bob's replies.
      alice.reply_keys.push_back(s.encryption_key());
      EXPECT_EQ(s.key_rotation, SphinxKeyRotation::Odd);
    }
    auto content = RepliableMessageContent::data({'h', 'i'}, std::move(*surbs));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->is_v1(), legacy);
    auto tag = AnonymousSenderTag::new_random(rng);
    auto prepared = prepare(alice_preparer, ZelMessage::repliable(RepliableMessage{tag, *content}),
                            PacketSize::Regular, PacketType::Mix, alice, bob);
    auto at_bob = transmit(std::move(prepared), alice, bob);
    ASSERT_EQ(at_bob.size(), 1u);
    const RepliableMessage* repliable = at_bob[0].message.as_repliable();
    ASSERT_NE(repliable, nullptr);
    EXPECT_EQ(repliable->sender_tag, tag);
    EXPECT_EQ(repliable->content.message, (common::Bytes{'h', 'i'}));
    ASSERT_EQ(repliable->content.reply_surbs.size(), 3u);
    // A v1 list does not carry the rotation.
    EXPECT_EQ(repliable->content.reply_surbs[0].key_rotation,
              legacy ? SphinxKeyRotation::Unknown : SphinxKeyRotation::Odd);

    // Bob answers with two fragments, one SURB each; his acks come back to him.
    MessagePreparer bob_preparer = preparer_for(bob);
    // 2000 data bytes with content tag, kind byte and marker make 2003, more than one payload of
    // 1604 and less than two.
    common::Bytes answer(2000, 'r');
    const auto room = ZelMessage::available_sphinx_plaintext_per_packet(PacketSize::Regular);
    auto fragments = ZelMessage::reply(ReplyMessage::new_data_message(answer))
                         .pad_to_full_packet_lengths(room)
                         .split_into_fragments(rng, room);
    ASSERT_EQ(fragments.size(), 2u);
    std::vector<PreparedFragment> replies;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      auto p = bob_preparer.prepare_reply_chunk_for_sending(fragments[i], network, bob.ack_key,
                                                            repliable->content.reply_surbs[i],
                                                            bob.address, PacketType::Mix);
      ASSERT_TRUE(p.has_value()) << p.error().message();
      // A legacy SURB lost its rotation in transit, so the reply packet built on it carries
      // Unknown as well.
      EXPECT_EQ(p->mix_packet.key_rotation(), repliable->content.reply_surbs[i].key_rotation);
      replies.push_back(std::move(*p));
    }
    auto at_alice = transmit(std::move(replies), bob, alice);
    ASSERT_EQ(at_alice.size(), 1u);
    ASSERT_NE(at_alice[0].message.as_reply(), nullptr);
    EXPECT_EQ(at_alice[0].message.as_reply()->message, answer);
    alice.reply_keys.clear();
  }
}

TEST_F(PipelineTest, LoopCoverComesBackAsCover) {
  for (PacketType type : {PacketType::Mix, PacketType::Outfox}) {
    PacketSize size = type == PacketType::Mix ? PacketSize::Regular : PacketSize::OutfoxRegular;
    auto packet = generate_loop_cover_packet(rng, false, network, alice.ack_key, alice.address,
                                             std::chrono::milliseconds(5),
                                             std::chrono::milliseconds(5), size, type);
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(packet->packet().len(), size.size());
    auto delivered = network.deliver(std::move(*packet));
    ASSERT_TRUE(delivered.has_value()) << delivered.error();
    EXPECT_EQ(delivered->hops, 4u);
    auto gateway = at_gateway(*delivered, type, alice);
    EXPECT_EQ(gateway.ack, kCoverFragmentIdentifier);
    EXPECT_EQ(gateway.client_plaintext.size(), size.plaintext_size() - SurbAck::len(type));
    // An empty result from receive could also mean a failed or incomplete fragment; the flag is
    // what proves that the cover branch was taken.
    bool cover = false;
    EXPECT_FALSE(receive(alice, gateway.client_plaintext, &cover));
    EXPECT_TRUE(cover);
  }
}

TEST_F(PipelineTest, NoMixHopsGoesStraightToTheGateway) {
  MessagePreparerConfig config;
  config.no_mix_hops = true;
  MessagePreparer preparer = preparer_for(alice, config);
  auto fragments =
      ZelMessage::plain({1}).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611);
  auto prepared = preparer.prepare_chunk_for_sending(fragments[0], network, alice.ack_key,
                                                     alice.address, bob.address, PacketType::Mix);
  ASSERT_TRUE(prepared.has_value());
  // The route holds the gateway alone, so the packet's next hop is already the gateway and no mix
  // adds a delay.
  ASSERT_EQ(network.last_route()->size(), 1u);
  EXPECT_EQ(prepared->mix_packet.next_hop().to_node_address_bytes(),
            network.last_route()->front().address);
  EXPECT_EQ(prepared->total_delay, sphinx::Delay());
  auto delivered = network.deliver(std::move(prepared->mix_packet));
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->hops, 1u);

  // Outfox needs four hops.
  auto outfox =
      ZelMessage::plain({1}).pad_to_full_packet_lengths(1620).split_into_fragments(rng, 1620);
  auto failed = preparer.prepare_chunk_for_sending(outfox[0], network, alice.ack_key, alice.address,
                                                   bob.address, PacketType::Outfox);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "could not convert slice to array");
}

TEST_F(PipelineTest, DeterministicRoutesFollowTheFragmentHeader) {
  MessagePreparerConfig config;
  config.deterministic_route_selection = true;
  MessagePreparer preparer = preparer_for(alice, config);
  preparer.set_route_nonce(-7);
  auto fragments = ZelMessage::plain(common::Bytes(20'000, 3))
                       .pad_to_full_packet_lengths(1611)
                       .split_into_fragments(rng, 1611);
  std::vector<Route> routes;
  // 20000 + 2 bytes need 13 fragments, so routes gets 13 entries for each round, and entry i is
  // later compared with entry 13 + i. The nonce stays the same across both rounds, which the
  // comparison depends on.
  for (int round = 0; round < 2; ++round)
    for (const auto& f : fragments) {
      ASSERT_TRUE(preparer.prepare_chunk_for_sending(f, network, alice.ack_key, alice.address,
                                                     bob.address, PacketType::Mix));
      routes.push_back(*network.last_route());
    }
  const std::size_t n = fragments.size();
  bool differs = false;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(routes[i], routes[n + i]);
    // Guards against a selection that ignores the header: it would repeat perfectly between rounds
    // and still be wrong.
    differs = differs || routes[i] != routes[0];
  }
  EXPECT_TRUE(differs);
  // seed × nonce wraps in 32 bits and is sign-extended.
  FragmentHeader header{0x40000000, 2, 1, std::nullopt, std::nullopt};
  preparer.set_route_nonce(3);
  // The low word is 0x80000000, which as a signed 32-bit value is -2147483648; widened without the
  // sign it would be +2147483648.
  EXPECT_EQ(preparer.deterministic_route_seed(header), std::int64_t{-2147483648LL});
}

TEST_F(PipelineTest, DelaysAddUp) {
  // The reply part is three times the mean, with the mean first cut to whole milliseconds: 50 ms
  // gives 150 ms, and 1999900 ns counts as 1 ms, giving 3 ms where exact arithmetic would give
  // 5999700 ns.
  struct Case {
    std::chrono::nanoseconds mean;
    std::uint64_t reply_ns;
  } cases[] = {{std::chrono::milliseconds(50), 150'000'000},
               {std::chrono::nanoseconds(1'999'900), 3'000'000},
               {std::chrono::nanoseconds(0), 0}};
  for (const auto& c : cases) {
    MessagePreparerConfig config;
    config.packet_delay_mean = c.mean;
    MessagePreparer preparer = preparer_for(alice, config);
    auto surbs = preparer.generate_reply_surbs(false, 1, network);
    ASSERT_TRUE(surbs.has_value());
    auto fragment =
        ZelMessage::plain({}).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611);
    // With no ack delay, the reply's expected delay is the fixed reply part.
    auto reply = preparer.prepare_reply_chunk_for_sending(fragment[0], network, alice.ack_key,
                                                          std::move((*surbs)[0]), alice.address,
                                                          PacketType::Mix);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->total_delay.to_nanos(), c.reply_ns);
  }
  // A zero packet delay leaves the ack's expected delay alone.
  MessagePreparerConfig config;
  config.ack_delay_mean = std::chrono::milliseconds(40);
  MessagePreparer preparer = preparer_for(alice, config);
  auto fragment =
      ZelMessage::plain({}).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611);
  auto prepared = preparer.prepare_chunk_for_sending(fragment[0], network, alice.ack_key,
                                                     alice.address, bob.address, PacketType::Mix);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_GT(prepared->total_delay.to_nanos(), 0u);
}

TEST_F(PipelineTest, SideBySideBuildsFollowTheSeedAlone) {
  // Split once, outside build, because splitting takes the fixture's rng; repeating it inside
  // could change the fragments between the two runs.
  auto fragments = ZelMessage::plain(common::Bytes(5000, 0x61))
                       .pad_to_full_packet_lengths(1611)
                       .split_into_fragments(rng, 1611);
  ASSERT_GE(fragments.size(), 3u);
  auto build = [&] {
    // Each run gets a fresh generator with the same seed. The SURBs are made before the chunks
    // both times, since the order of draws is part of what makes the runs equal.
    auto seeded = crypto::ChaCha8Rng::seed_from_u64(99);
    MessagePreparer preparer(seeded, alice.address, {});
    std::vector<common::Bytes> out;
    auto surbs = preparer.generate_reply_surbs(false, 12, network);
    EXPECT_TRUE(surbs.has_value());
    for (const auto& surb : *surbs)
      out.push_back(surb.reply_surb.to_bytes());
    for (auto& chunk : preparer.prepare_chunks_for_sending(fragments, network, alice.ack_key,
                                                           alice.address, bob.address,
                                                           PacketType::Mix)) {
      EXPECT_TRUE(chunk.has_value());
      out.push_back(*std::move(chunk->mix_packet).into_v2_bytes());
    }
    return out;
  };
  const auto first = build();
  ASSERT_EQ(first.size(), 12 + fragments.size());
  EXPECT_EQ(first, build());
  // Every piece drew its own stream.
  EXPECT_EQ(std::set<common::Bytes>(first.begin(), first.end()).size(), first.size());
}

TEST_F(PipelineTest, TopologyErrorsReachTheCaller) {
  MessagePreparer preparer = preparer_for(alice);
  auto fragment =
      ZelMessage::plain({}).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611);
  // Its gateway is a freshly drawn key that the network does not hold, so the lookup by identity
  // fails.
  TestClient stranger(rng, ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key());
  auto unknown = preparer.prepare_chunk_for_sending(
      fragment[0], network, alice.ack_key, alice.address, stranger.address, PacketType::Mix);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "no node with identity " + stranger.address.gateway().to_base58_string() + " is known");
  // One empty layer is enough to make a route impossible. The change stays within this test,
  // because gtest builds a new fixture for each one.
  network.clear_layer(1);
  auto cover = generate_loop_cover_packet(rng, false, network, alice.ack_key, alice.address, {}, {},
                                          PacketSize::Regular, PacketType::Mix);
  ASSERT_FALSE(cover.has_value());
  EXPECT_EQ(cover.error().message(),
            "Could not construct cover message due to invalid topology - one (or more) of mixing "
            "layers does not have any valid nodes available");
  // Asking for zero SURBs needs no route, so it succeeds with an empty list even while layer 1 has
  // no nodes.
  auto none = preparer.generate_reply_surbs(false, 0, network);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(PipelineTest, ForwardedPacketBytes) {
  MessagePreparer preparer = preparer_for(alice);
  auto fragment =
      ZelMessage::plain({}).pad_to_full_packet_lengths(1611).split_into_fragments(rng, 1611);
  // Turning a packet into bytes consumes it, so each format needs a newly prepared one. The two
  // packets are built separately, so the checks compare lengths and leading bytes, not whole
  // contents.
  auto make = [&] {
    return std::move(preparer
                         .prepare_chunk_for_sending(fragment[0], network, alice.ack_key,
                                                    alice.address, bob.address, PacketType::Mix)
                         ->mix_packet);
  };
  auto v1 = make().into_v1_bytes();
  auto v2 = make().into_v2_bytes();
  ASSERT_TRUE(v1 && v2);
  // The packet is 2413 bytes; v1 puts 8 bytes in front, and v2 adds one more for the key rotation,
  // at index 1, which shifts the address by one.
  EXPECT_EQ(v1->size(), 2421u);
  EXPECT_EQ(v2->size(), 2422u);
  EXPECT_EQ((*v1)[0], 0);
  EXPECT_EQ((*v1)[1], 4);  // IPv4 address form follows
  EXPECT_EQ((*v2)[1], SphinxKeyRotation::from(network.key_rotation_id()).to_byte());

  // A SURB reply is labelled Sphinx whatever format the acks use.
  network.set_key_rotation_id(1);
  auto surbs = preparer.generate_reply_surbs(false, 1, network);
  ASSERT_TRUE(surbs.has_value());
  // The ack inside the reply will be Outfox, whose shorter length leaves 1620 bytes instead of
  // 1611; a fragment cut to 1611 would not fill the packet.
  auto outfox_room = ZelMessage::available_sphinx_plaintext_per_packet(PacketSize::OutfoxRegular);
  auto reply_fragment = ZelMessage::reply(ReplyMessage::new_data_message({}))
                            .pad_to_full_packet_lengths(outfox_room)
                            .split_into_fragments(rng, outfox_room);
  auto reply = preparer.prepare_reply_chunk_for_sending(reply_fragment[0], network, bob.ack_key,
                                                        std::move((*surbs)[0]), bob.address,
                                                        PacketType::Outfox);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->mix_packet.packet_type(), PacketType::Mix);
  EXPECT_TRUE(reply->mix_packet.packet().is_sphinx());
  auto bytes = std::move(reply->mix_packet).into_v2_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0], 0);
  EXPECT_EQ((*bytes)[1], 1);
}

TEST_F(PipelineTest, FragmentThatFillsOnlyAnotherFormatsClassIsRefused) {
  // 1575 + 437 bytes of a Sphinx packet is the plaintext total of the Outfox
  // regular class; the lookup alone would hand it that class.
  MessagePreparer preparer = preparer_for(alice);
  auto fragment =
      ZelMessage::plain({}).pad_to_full_packet_lengths(1575).split_into_fragments(rng, 1575);
  // Confirms that the fragment is built as intended and fills its room, so the refusal below is
  // due to the size class.
  ASSERT_EQ(fragment[0].serialized_size(), 1575u);
  // The empty pattern accepts any output, so what is checked is that the process dies. The
  // statement runs in a child process, which leaves this one's fixture unchanged.
  EXPECT_DEATH(
      (void)preparer.prepare_chunk_for_sending(fragment[0], network, alice.ack_key, alice.address,
                                               bob.address, PacketType::Mix),
      "");
}

TEST(SizeClassTest, FormatMustMatchThePacketType) {
  EXPECT_EQ(size_class_for(2048, PacketType::Mix), PacketSize::Regular);
  EXPECT_EQ(size_class_for(2048, PacketType::Outfox), PacketSize::OutfoxRegular);
  // 2012 + 365 is the Outfox regular total: not a Sphinx class.
  EXPECT_EQ(size_class_for(2012, PacketType::Mix), std::nullopt);
  EXPECT_EQ(size_class_for(21, PacketType::Mix), std::nullopt);
  EXPECT_EQ(size_class_for(2047, PacketType::Mix), std::nullopt);
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
