// Exact bytes on the wire: acknowledgement identifiers against a known AES
// block, forward and reply payload layouts, cover bodies, SURB list heads and
// content tags, forwarded packets, and the texts of every error these layers
// raise.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/log.h"
#include "test_network.h"

namespace tolvenmark::mixnet::packets {
namespace {

using testing::TestClient;
using testing::TestNetwork;
using testing::TestRng;

// The decode result is dereferenced unchecked, so pass only valid hex literals.
common::Bytes hex(std::string_view text) {
  return *common::hex_decode(text);
}

// Hands out fixed bytes, then zeros.
class FixedBytesRng final : public crypto::Rng {
 public:
  explicit FixedBytesRng(common::Bytes bytes) : bytes_(std::move(bytes)) {}
  // The position carries over between calls, so successive draws continue through the bytes rather
  // than starting again.
  void fill(common::MutableByteSpan out) override {
    for (auto& b : out)
      b = at_ < bytes_.size() ? bytes_[at_++] : 0;
  }

 private:
  common::Bytes bytes_;
  std::size_t at_ = 0;
};

TEST(AckIdentifierLayoutTest, IvThenIdentifierUnderTheFirstKeystreamBlock) {
  // FIPS-197 C.1: AES-128 of 00112233…ff under the key 000102…0f is
  // 69c4e0d86a7b0430d8cdb78070b4c55a; the IV is that block.
  crypto::SecretArray<16> key_bytes;
  // Writes 00 to 0f, the key named above, before it is moved into the AckKey.
  for (std::uint8_t i = 0; i < 16; ++i)
    key_bytes.mutable_span()[i] = i;
  const AckKey key(std::move(key_bytes));
  FixedBytesRng rng(hex("00112233445566778899aabbccddeeff"));
  // Serialises to the five bytes 00 00 00 01 02. XORed with the first five keystream bytes, 69 c4
  // e0 d8 6a, they give the tail 69 c4 e0 d9 68 expected below, after the 16 bytes of the IV.
  const auto id = FragmentIdentifier{1, 2}.to_bytes();
  auto ack = prepare_identifier(rng, key, id);
  EXPECT_EQ(common::hex_encode(ack), "00112233445566778899aabbccddeeff69c4e0d968");
  EXPECT_EQ(recover_identifier(key, ack), id);
}

class LayoutTest : public ::testing::Test {
 protected:
  // Alice sits behind gateway 0 and Bob behind gateway 1. The fixture relies on the declaration
  // order below: rng seeds the network, and the network must exist before a client can ask for its
  // gateway key. Changing the order or the number of draws changes every key in these tests.
  LayoutTest() : network(rng), alice(rng, network.gateway(0)), bob(rng, network.gateway(1)) {}

  // Builds an ack that returns to Alice, for fragment 1 of set 3, in the chosen packet format. A
  // fresh one is made per call because the payload builders take it over by move.
  SurbAck surb_ack(PacketType type = PacketType::Mix) {
    auto ack =
        SurbAck::construct(rng, alice.address, alice.ack_key, FragmentIdentifier{3, 1}.to_bytes(),
                           std::chrono::milliseconds(1), network, type, false, false);
    // ASSERT macros need a function returning void, so a failure here is recorded without stopping
    // the helper.
    EXPECT_TRUE(ack.has_value());
    return std::move(*ack);
  }

  // 100 bytes fit in a single fragment, and padding stretches it until it serialises to exactly
  // `room` bytes, so front() is the whole message. The default is what a regular Mix payload
  // leaves: 2048 - 405 - 32 = 1611.
  Fragment full_fragment(std::uint64_t room = 1611) {
    return ZelMessage::plain(common::Bytes(100, 0x5A))
        .pad_to_full_packet_lengths(room)
        .split_into_fragments(rng, room)
        .front();
  }

  // The fixed seed makes keys, routes and ephemeral values repeat from run to run.
  TestRng rng{313};
  TestNetwork network;
  TestClient alice;
  TestClient bob;
};

// Splits the 2048 bytes by hand: 19 of first-hop address and 386 of ack packet (405 together), 32
// of ephemeral key, then 1611 of encrypted fragment starting at offset 437. The body is decrypted
// with Bob's key and compared with the original fragment.
TEST_F(LayoutTest, RegularPayloadIsAckThenEphemeralKeyThenFragment) {
  const Fragment fragment = full_fragment();
  ASSERT_EQ(fragment.serialized_size(), 1611u);
  SurbAck ack = surb_ack();
  // Both parts of the ack are copied now, because the ack is moved into the payload builder below.
  // The address is zero-padded to a fixed 19 bytes, so the ack packet starts at the same offset
  // for either address family.
  const common::Bytes first_hop = ack.first_hop_address().as_zero_padded_bytes(19);
  const common::Bytes ack_packet = *ack.surb_ack_packet().to_bytes();
  ASSERT_EQ(ack_packet.size(), 386u);
  auto payload = build_regular_payload(rng, fragment, std::move(ack), bob.address.encryption_key());
  ASSERT_TRUE(payload.has_value());
  ASSERT_EQ(payload->size(), 2048u);
  const common::ByteSpan bytes(*payload);
  EXPECT_TRUE(std::ranges::equal(bytes.first(19), first_hop));
  EXPECT_TRUE(std::ranges::equal(bytes.subspan(19, 386), ack_packet));
  // Offset 405 is where the ack ends. Bob derives the shared key from this public key and his own
  // private key, without any further data from the sender.
  crypto::Array<32> ephemeral;
  std::copy_n(bytes.begin() + 405, 32, ephemeral.begin());
  common::Bytes body(bytes.begin() + 437, bytes.end());
  // A stream cipher XORs with its keystream, so encrypting the ciphertext again under the same key
  // and IV restores the plaintext.
  stream_cipher::encrypt_in_place(
      recompute_shared_key(x25519::PublicKey(ephemeral), bob.encryption.private_key()),
      stream_cipher::zero_iv(), body);
  EXPECT_EQ(body, fragment.into_bytes());
}

// A reply has the same outline as a regular payload, but bytes 405 to 436 hold the digest of the
// SURB encryption key instead of an ephemeral public key, and the body is encrypted under that
// key.
TEST_F(LayoutTest, ReplyPayloadCarriesKeyDigestAndZeroCounterEncryption) {
  const Fragment fragment = full_fragment();
  const SurbEncryptionKey key{crypto::SecretArray<16>{}};
  auto payload = build_reply_payload(fragment, surb_ack(), key);
  ASSERT_TRUE(payload.has_value());
  ASSERT_EQ(payload->size(), 2048u);
  const common::ByteSpan bytes(*payload);
  EXPECT_TRUE(std::ranges::equal(bytes.subspan(405, 32), key.compute_digest()));
  // AES-128 of the zero block under the zero key is 66e94bd4ef8a2c3b884cfa59ca342b2e: the
  // first keystream block of a counter that starts at zero.
  const common::Bytes stream = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  // Taken after the payload is built, so that both come from the same fragment and can be compared
  // byte by byte.
  const common::Bytes plain = fragment.into_bytes();
  // Ciphertext starts at 405 + 32 = 437. One 16-byte block is enough to pin where the counter
  // begins.
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(bytes[437 + i], plain[i] ^ stream[i]) << i;
}

// With the same 2048-byte payload and 32-byte key, a 1620-byte fragment leaves 2048 - 32 - 1620 =
// 396 bytes for the ack, against 405 for Mix. The nine bytes saved go to the fragment, 1620
// instead of 1611.
TEST_F(LayoutTest, OutfoxPayloadSpendsNineBytesLessOnTheAck) {
  const Fragment fragment = full_fragment(1620);
  ASSERT_EQ(fragment.serialized_size(), 1620u);
  auto payload = build_regular_payload(rng, fragment, surb_ack(PacketType::Outfox),
                                       bob.address.encryption_key());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 2048u);
}

// Sends cover packets all the way through the network and opens them as the addressee. Covers are
// addressed to Alice herself, so her own private key recovers the body. Its size is the plaintext
// size less the ack and the 32-byte key: for Extended8, 8192 - 405 - 32 = 7755.
TEST_F(LayoutTest, CoverBodyDecryptsToTextMarkerAndZeros) {
  struct Case {
    PacketType type;
    PacketSize size;
    std::size_t body;
  } cases[] = {{PacketType::Mix, PacketSize::Regular, 1611},
               {PacketType::Mix, PacketSize::Extended8, 8192 - 405 - 32},
               {PacketType::Outfox, PacketSize::OutfoxRegular, 1620}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.to_string());
    auto packet = generate_loop_cover_packet(rng, false, network, alice.ack_key, alice.address, {},
                                             {}, c.size, c.type);
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    EXPECT_EQ(packet->packet_type(), c.type);
    // The rotation is not an argument of the builder; it is taken from the route provider's
    // current id.
    EXPECT_EQ(packet->key_rotation(), SphinxKeyRotation::from(network.key_rotation_id()));
    auto bytes = packet->packet().to_bytes();
    ASSERT_TRUE(bytes.has_value());
    // Calls the two paths directly rather than through deliver(), so that the plaintext length
    // comes from the case being run.
    auto delivered =
        c.type == PacketType::Outfox
            ? network.deliver_outfox(packet->next_hop(), *bytes, c.size.plaintext_size())
            : network.deliver_sphinx(packet->next_hop(), *bytes);
    ASSERT_TRUE(delivered.has_value()) << delivered.error();
    // Drops the ack in front, whose length depends on the packet type; what remains is the
    // ephemeral key followed by the encrypted body.
    common::Bytes plaintext(delivered->message.begin() + SurbAck::len(c.type),
                            delivered->message.end());
    auto body = SphinxMessageReceiver::recover_plaintext_from_regular_packet(
        alice.encryption.private_key(), std::move(plaintext));
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->size(), c.body);
    // The text is 18 characters long and fills indices 0 to 17, so the marker byte lands at index
    // 18 and zeros run to the end.
    common::Bytes expected(c.body, 0);
    std::ranges::copy(common::as_bytes("The cake is a lie!"), expected.begin());
    expected[18] = 0x01;
    EXPECT_EQ(*body, expected);
  }
}

// Each encoding is the 16-byte sender tag, one kind byte (00 to 05 in the order of the table), a
// four-byte SURB list head and then the data. With no SURBs the head is four zero bytes in both
// versions, so DataV2 with "ab" reads 03 00000000 6162.
TEST_F(LayoutTest, RepliableBodiesByContentTag) {
  using Kind = RepliableMessageContent::Kind;
  crypto::Array<16> tag;
  for (std::uint8_t i = 0; i < 16; ++i)
    tag[i] = i;
  const std::string tag_hex = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    Kind kind;
    std::string_view after_tag;
    std::string_view text;
  } cases[] = {
      {Kind::DataV1, "00000000006162", "V1 repliable 0.00 kiB data message with 0 reply surbs"},
      {Kind::AdditionalSurbsV1, "0100000000",
       "V1 repliable additional surbs message (0 reply surbs attached)"},
      {Kind::HeartbeatV1, "0200000000", "V1 repliable heartbeat message (0 reply surbs attached)"},
      {Kind::DataV2, "03000000006162", "V2 repliable 0.00 kiB data message with 0 reply surbs"},
      {Kind::AdditionalSurbsV2, "0400000000",
       "V2 repliable additional surbs message (0 reply surbs attached)"},
      {Kind::HeartbeatV2, "0500000000", "V2 repliable heartbeat message (0 reply surbs attached)"},
  };
  for (const auto& c : cases) {
    RepliableMessageContent content{c.kind};
    // Only the data kinds have a body. The others keep an empty message, which lets the round-trip
    // comparison at the end serve every case.
    if (content.is_data())
      content.message = {'a', 'b'};
    RepliableMessage message{AnonymousSenderTag(tag), content};
    const auto bytes = message.into_bytes();
    EXPECT_EQ(common::hex_encode(bytes), tag_hex + std::string(c.after_tag));
    // serialized_size() is computed separately from the encoding, so the two must be kept in step.
    EXPECT_EQ(message.serialized_size(), bytes.size());
    // Only the start of the text is compared; whatever follows it is left open.
    EXPECT_TRUE(message.to_string().starts_with(c.text)) << message.to_string();
    auto back = RepliableMessage::try_from_bytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->content.kind, c.kind);
    EXPECT_EQ(back->content.message, content.message);
  }
}

// Compares the two list encodings. V2 begins with a two-byte count, a seed count and a rotation
// byte; V1 begins with a four-byte count alone. The first argument of generate_reply_surbs selects
// the format: true for the legacy SURBs that V1 carries, false for those of V2.
TEST_F(LayoutTest, SurbListHeads) {
  MessagePreparer preparer(rng, alice.address, {});
  // Must come before the SURBs are generated: the serialiser gets no provider, so the rotation
  // written into the head travels with the SURBs.
  network.set_key_rotation_id(10);  // even
  auto current = preparer.generate_reply_surbs(false, 2, network);
  ASSERT_TRUE(current.has_value());
  RepliableMessageContent v2{RepliableMessageContent::Kind::HeartbeatV2, {}, *current};
  auto bytes = v2.into_bytes();
  // Count 2, four seeds per SURB, the even rotation; then each SURB as it is.
  EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).first(4)), "00020402");
  // Each SURB takes 396 + 16 × 4 = 460 bytes, so the list is 4 + 920 = 924 bytes.
  ASSERT_EQ(bytes.size(), 4u + 2 * 460);
  // The second SURB starts at 4 + 460 = 464. The span runs to the end, so this also proves that a
  // heartbeat has nothing after its list.
  EXPECT_TRUE(std::ranges::equal(common::ByteSpan(bytes).subspan(464),
                                 (*current)[1].reply_surb.to_bytes()));

  auto legacy = preparer.generate_reply_surbs(true, 2, network);
  ASSERT_TRUE(legacy.has_value());
  RepliableMessageContent v1{RepliableMessageContent::Kind::DataV1, {}, *legacy};
  bytes = v1.into_bytes();
  // The four-byte count 2, with neither seed count nor rotation.
  EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).first(4)), "00000002");
  // 4 + 2 × 1164 = 2332, with no data after the list.
  ASSERT_EQ(bytes.size(), 2332u);
  // Fewer than 2328 bytes after the count are too short; bytes past 2332
  // are the data message.
  auto short_list = RepliableMessageContent::from_bytes(RepliableMessageContent::Kind::DataV1,
                                                        common::ByteSpan(bytes).first(2331));
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().kind, InvalidReplyRequestError::Kind::RequestTooShortToDeserialize);
  // With the list complete at 2332 bytes, the three added bytes can only be message data. No
  // length field separates the two; the SURB count alone marks the boundary.
  common::append(bytes, common::as_bytes("xyz"));
  auto data = RepliableMessageContent::from_bytes(RepliableMessageContent::Kind::DataV1, bytes);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->message, (common::Bytes{'x', 'y', 'z'}));
  ASSERT_EQ(data->reply_surbs.size(), 2u);
  EXPECT_EQ(data->reply_surbs[0].reply_surb, (*legacy)[0].reply_surb);
}

// Each length function multiplies the list size by its own format's SURB size, even when handed
// the other format, and logs an error in that case. Two SURBs therefore give 2332 for V1 and 924
// for V2 whichever kind they are.
TEST_F(LayoutTest, ListLengthsStayNominalForTheWrongFormat) {
  MessagePreparer preparer(rng, alice.address, {});
  auto current = preparer.generate_reply_surbs(false, 2, network);
  auto legacy = preparer.generate_reply_surbs(true, 2, network);
  ASSERT_TRUE(current && legacy);
  // Created after the SURBs, so that lines logged while generating them do not enter the count at
  // the end.
  common::log::CapturedLines lines;
  EXPECT_EQ(v1_reply_surbs_serialised_len(*current), 4u + 2 * 1164);
  EXPECT_TRUE(lines.contains(
      common::log::Level::kError,
      "using v1 surbs encoding with updated structure - the surbs will be unusable"));
  EXPECT_EQ(v2_reply_surbs_serialised_len(*legacy), 4u + 2 * (396 + 16 * 4));
  EXPECT_TRUE(
      lines.contains(common::log::Level::kError,
                     "using v2 surbs encoding with legacy structure - the surbs will be unusable"));
  // Matching formats give the same lengths but log nothing, which the total of two lines below
  // confirms.
  EXPECT_EQ(v1_reply_surbs_serialised_len(*legacy), 4u + 2 * 1164);
  EXPECT_EQ(v2_reply_surbs_serialised_len(*current), 4u + 2 * 460);
  EXPECT_EQ(lines.lines().size(), 2u);
}

TEST(MessageLogTest, SizingAndPaddingLines) {
  common::log::CapturedLines lines;
  // An empty message still occupies one byte, hence one packet. Padding adds a second byte, so
  // 1604 - 2 = 1602 bytes are left over, and 1602 / 1604 = 99.9% is wasted. The padded result is
  // discarded because only the log lines matter here.
  auto message = ZelMessage::plain({});
  EXPECT_EQ(message.required_packets(PacketSize::Regular), 1u);
  (void)std::move(message).pad_to_full_packet_lengths(1611);
  const std::string_view expected[] = {
      "this message will use 1 bytes of PLAINTEXT (This does not account for Ack or chunking "
      "overhead). With regular PacketSize (1610 of usable plaintext available) it will require 1 "
      "packet(s).",
      "Padding plain 0.00 kiB message: 2 of raw plaintext bytes are required. They're going to be "
      "put into 1 sphinx packets with 1602 bytes of leftover space. 99.9% of packet capacity is "
      "going to be wasted.",
  };
  for (auto text : expected)
    EXPECT_TRUE(lines.contains(common::log::Level::kTrace, text)) << text;
}

// An error inside one SURB must surface as MalformedReplySurb while keeping the inner kind and
// text. Each head reads as count 1, a seed count and rotation 0.
TEST(SurbListTest, BadSurbInsideAListNamesTheSurbError) {
  struct Case {
    std::string head;
    std::size_t body;
    ReplySurbError::Kind inner;
    std::string_view text;
  } cases[] = {
      // Zero seeds: a 380-byte SURB, below the smallest one.
      {"00010000", 396, ReplySurbError::Kind::RecoveryError,
       "failed to deserialise replySURB: failed to recover reply SURB from bytes: SURB processing "
       "failure: not enough bytes provided to try to recover a SURB"},
      // Four seeds, but an all-zero first hop is no routing address.
      {"00010400", 460, ReplySurbError::Kind::MalformedSurbFirstHop,
       "failed to deserialise replySURB: failed to validate the first hop address of the "
       "recovered reply SURB: "},
  };
  for (const auto& c : cases) {
    common::Bytes bytes = hex(c.head);
    // The body has exactly the length its head calls for, 396 + 16 × seeds, which is 396 for none
    // and 460 for four. The list length check therefore passes, and the failure comes from the
    // SURB itself.
    bytes.resize(bytes.size() + c.body, 0);
    auto r = recover_reply_surbs_v2(bytes);
    ASSERT_FALSE(r.has_value()) << c.head;
    EXPECT_EQ(r.error().kind, InvalidReplyRequestError::Kind::MalformedReplySurb);
    EXPECT_EQ(r.error().surb_error, c.inner);
    // A prefix match, because the second text ends where the address error's own wording begins.
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
  }
}

// The body is one kind byte, 96 recipient bytes (three 32-byte public keys) and a four-byte
// big-endian SURB count: 1 + 96 + 4 = 101, with 10 written as 0000000a.
TEST_F(LayoutTest, SurbRequestBodyCarriesTheRecipientBytes) {
  auto bytes = ReplyMessage::new_surb_request_message(alice.address, 10).into_bytes();
  ASSERT_EQ(bytes.size(), 101u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_TRUE(std::ranges::equal(common::ByteSpan(bytes).subspan(1, 96), alice.address.to_bytes()));
  EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).last(4)), "0000000a");
}

// V1 is type byte, hop address, packet; V2 puts a rotation byte after the type, so it is one byte
// longer. IPv6 adds 12 bytes to either, the difference between 16-byte and 4-byte addresses.
TEST_F(LayoutTest, ForwardedPacketBytesForBothAddressFamilies) {
  auto route = network.random_route_to_egress(rng, bob.address.gateway());
  ASSERT_TRUE(route.has_value());
  // The four delays match the four nodes of the route, three mixes and a gateway. The route is
  // drawn once and shared by both cases.
  auto make_packet = [&] {
    return *sphinx::ZelPacket::sphinx_build(
        false, PacketSize(PacketSize::Regular).payload_size(), common::Bytes(2048, 1), *route,
        bob.address.as_sphinx_destination(), std::vector<sphinx::Delay>(4), rng);
  };
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  struct Case {
    ZelNodeRoutingAddress hop;
    std::size_t v1, v2;
  } cases[] = {{ZelNodeRoutingAddress::ipv4({10, 0, 0, 1}, 1789), 2421, 2422},
               {ZelNodeRoutingAddress::ipv6(v6, 1789), 2433, 2434}};
  for (const auto& c : cases) {
    sphinx::ZelPacket packet = make_packet();
    // Serialised first, as the packet is copied into the V1 wrapper and then moved into the V2
    // one.
    const common::Bytes packet_bytes = *packet.to_bytes();
    auto v1 = MixPacket(c.hop, packet, PacketType::Mix, SphinxKeyRotation::Odd).into_v1_bytes();
    auto v2 = MixPacket(c.hop, std::move(packet), PacketType::Mix, SphinxKeyRotation::Even)
                  .into_v2_bytes();
    ASSERT_TRUE(v1 && v2);
    const common::Bytes address = c.hop.as_bytes();
    // V1 has no place for the rotation, so the Odd passed above leaves no trace in the bytes.
    common::Bytes want_v1 = {0};
    common::append(want_v1, address);
    common::append(want_v1, packet_bytes);
    // Type 0 for Mix, then 2 for the even rotation.
    common::Bytes want_v2 = {0, 2};
    common::append(want_v2, address);
    common::append(want_v2, packet_bytes);
    EXPECT_EQ(v1->size(), c.v1);
    EXPECT_EQ(v2->size(), c.v2);
    EXPECT_EQ(*v1, want_v1);
    EXPECT_EQ(*v2, want_v2);
  }
}

// Passes routes through from the network and notes the first word each
// route draw reads from its generator.
class RecordingProvider final : public ZelRouteProvider {
 public:
  // Keeps a reference, so the network must outlive the provider.
  explicit RecordingProvider(const TestNetwork& network) : network_(network) {}
  std::expected<Route, ZelTopologyError> random_route_to_egress(
      crypto::Rng& rng,
      const ed25519::PublicKey& egress) const override {
    // Takes one word before passing the generator on, so the route differs from the one the
    // network would draw directly. That does not matter here: the word identifies how the
    // generator was seeded.
    first_words.push_back(rng.next_u64());
    return network_.random_route_to_egress(rng, egress);
  }
  std::expected<Route, ZelTopologyError> empty_route_to_egress(
      const ed25519::PublicKey& egress) const override {
    return network_.empty_route_to_egress(egress);
  }
  std::uint32_t key_rotation_id() const override { return network_.key_rotation_id(); }

  // Mutable because the route methods of the interface are const. Without a lock, it suits draws
  // from one thread at a time.
  mutable std::vector<std::uint64_t> first_words;

 private:
  const TestNetwork& network_;
};

// The seed is the product of set id, total fragments, current fragment and nonce, wrapped to 32
// bits and then sign-extended to 64. The seed cannot be read directly, so the first word drawn for
// the route is compared with that of a fresh generator given the expected seed.
TEST_F(LayoutTest, DeterministicRouteGeneratorIsSeededWithTheSignExtendedProduct) {
  MessagePreparerConfig config;
  config.deterministic_route_selection = true;
  MessagePreparer preparer(rng, alice.address, config);
  RecordingProvider provider(network);
  common::log::CapturedLines lines;
  // For example 5 × 1 × 1 × 7 = 35, while 3 × -1 = -3 is fffffffd in 32 bits and becomes
  // fffffffffffffffd once extended.
  struct Case {
    std::int32_t id, nonce;
    std::uint64_t seed;
  } cases[] = {
      // 0x40000000 × 1 × 1 × 2 wraps to the sign bit: sign-extended, not zero-extended.
      {0x40000000, 2, 0xFFFFFFFF80000000ull},
      {5, 7, 35},
      {0x7fffffff, 0x7fffffff, 1},  // (2^31 − 1)^2 mod 2^32
      {3, -1, 0xFFFFFFFFFFFFFFFDull},
  };
  for (const auto& c : cases) {
    // One fragment of one, so both of those factors are 1 and only id and nonce vary. The 1604
    // payload bytes fill the 1611-byte fragment.
    auto fragment =
        Fragment::try_new(common::Bytes(1604, 9), c.id, 1, 1, std::nullopt, std::nullopt, 1611);
    ASSERT_TRUE(fragment.has_value());
    preparer.set_route_nonce(c.nonce);
    // The same provider serves every case; without clearing, index 1 would keep pointing at the
    // first case's draw.
    provider.first_words.clear();
    ASSERT_TRUE(preparer.prepare_chunk_for_sending(*fragment, provider, alice.ack_key,
                                                   alice.address, bob.address, PacketType::Mix));
    // The SURB-ack's route comes first, from the preparer's own source.
    ASSERT_EQ(provider.first_words.size(), 2u);
    EXPECT_EQ(provider.first_words[1], crypto::ChaCha8Rng::seed_from_u64(c.seed).next_u64())
        << c.id << " " << c.nonce;
  }
  // The log confirms which branch ran: the deterministic line appears, and the pseudorandom one
  // does not for any of the cases.
  EXPECT_TRUE(lines.contains(common::log::Level::kDebug, "Preparing chunk for sending"));
  EXPECT_TRUE(lines.contains(common::log::Level::kTrace, "using deterministic route selection"));
  EXPECT_FALSE(lines.contains(common::log::Level::kTrace, "using pseudorandom route selection"));
}

// Pins the full text of each error. Rows that wrap another error take "inner" as their source,
// which shows where the nested message lands; plain rows need only a kind.
TEST(PacketLayerErrorTextsTest, Table) {
  using CK = ChunkingError::Kind;
  // Shared by all wrapping rows, so a missing or misplaced source shows up as a mismatch in the
  // text.
  const common::ErrorSource inner("inner");
  const ChunkingError malformed{CK::MalformedHeaderError};
  // Built ahead of the table because it is used twice: on its own, and nested in not_recovered,
  // whose text must end with this one's.
  MessageRecoveryError not_recovered{MessageRecoveryError::Kind::FragmentNotRecovered};
  not_recovered.fragment = malformed;
  MessageRecoveryError bad_key{MessageRecoveryError::Kind::InvalidEphemeralKey};
  bad_key.source = inner;
  MessageRecoveryError reconstruction{MessageRecoveryError::Kind::MalformedReconstruction};
  // Nested errors have a field per type here, so each is set on the field that matches its kind
  // rather than on source.
  reconstruction.reconstruction = ZelMessageError{ZelMessageError::Kind::EmptyMessage};
  using MK = MixPacketFormattingError::Kind;
  using RK = ReplySurbError::Kind;
  using TK = ZelTopologyError::Kind;

  // Each row holds the text produced and the text wanted. Strings are copied into the pair, so the
  // temporary errors may end with the initialiser. For length errors the received number comes
  // first and the expected one second, as in 1605 against 1604.
  const std::pair<std::string, std::string> rows[] = {
      {ChunkingError{CK::InvalidPayloadLengthError, 3, 1604}.message(),
       "Received payload is too long. Got 3, expected 1604"},
      {ChunkingError{CK::TooLongPayloadLengthError, 1605, 1604}.message(),
       "Received payload is too long. Got 1605, expected at most 1604"},
      {malformed.message(), "Provided header was malformed or contained self-contradicting fields"},
      {not_recovered.message(),
       "Failed to recover message fragment - Provided header was malformed or contained "
       "self-contradicting fields"},
      {bad_key.message(), "Recovered remote x25519 public key is invalid - inner"},
      {reconstruction.message(),
       "The reconstructed message was malformed - Received empty message for deserialization"},
      {CoverMessageError{CoverMessageError::Kind::SurbAck, std::nullopt, inner}.message(),
       "SurbAck: inner"},
      {CoverMessageError{CoverMessageError::Kind::ZelPacket, std::nullopt, inner}.message(),
       "ZelPacket: inner"},
      {SurbAckRecoveryError{SurbAckRecoveryError::Kind::InvalidPacketSize, 10, 405}.message(),
       "received an invalid number of bytes to deserialize the SURB-Ack. Got 10, expected 405"},
      {SurbAckRecoveryError{SurbAckRecoveryError::Kind::InvalidAddress, 0, 0, inner}.message(),
       "could not extract first hop address information - inner"},
      {SurbAckRecoveryError{SurbAckRecoveryError::Kind::ZelPacket, 0, 0, inner}.message(),
       "packet: inner"},
      {ReplySurbError{RK::TooShort}.message(),
       "did not receive enough data to recover a reply SURB"},
      {ReplySurbError{RK::UnpaddedMessageError}.message(),
       "tried to use reply SURB with an unpadded message"},
      {ReplySurbError{RK::MalformedStringError, {}, {}, inner}.message(),
       "reply SURB is incorrectly formatted: inner"},
      {ReplySurbError{RK::RecoveryError, {}, {}, inner}.message(),
       "failed to recover reply SURB from bytes: inner"},
      {ReplySurbError{RK::MalformedSurbFirstHop, {}, {}, inner}.message(),
       "failed to validate the first hop address of the recovered reply SURB: inner"},
      {ReplySurbError{RK::InvalidEncryptionKeyData, {}, {}, inner}.message(),
       "failed to recover reply SURB encryption key from bytes: inner"},
      {SurbEncryptionKey::try_from_bytes(common::Bytes(15)).error().message(),
       "provided bytes have invalid length"},
      {InvalidReplyRequestError{InvalidReplyRequestError::Kind::RequestTooShortToDeserialize}
           .message(),
       "Did not provide sufficient number of bytes to deserialise a valid request"},
      {InvalidReplyRequestError{InvalidReplyRequestError::Kind::MalformedRecipient, 0, inner}
           .message(),
       "failed to deserialise recipient information: inner"},
      {InvalidReplyRequestError{InvalidReplyRequestError::Kind::MalformedReplySurb, 0, inner}
           .message(),
       "failed to deserialise replySURB: inner"},
      {MixPacketFormattingError{MK::TooFewBytesProvided}.message(),
       "too few bytes provided to recover from bytes"},
      {MixPacketFormattingError{MK::InvalidPacketType, inner}.message(),
       "provided packet mode is invalid: inner"},
      {MixPacketFormattingError{MK::InvalidPacketSize, inner}.message(),
       "received request had an invalid packet size: inner"},
      {MixPacketFormattingError{MK::InvalidKeyRotation, inner}.message(),
       "provided key rotation is invalid: inner"},
      {MixPacketFormattingError{MK::InvalidAddress}.message(),
       "address field was incorrectly encoded"},
      {MixPacketFormattingError{MK::MalformedSphinxPacket}.message(),
       "received sphinx packet was malformed"},
      {MixPacketFormattingError{MK::Packet, inner}.message(), "Packet: inner"},
      {ZelTopologyError{TK::NonExistentNode, "Gw1"}.message(),
       "no node with identity Gw1 is known"},
      {ZelTopologyError{TK::InvalidEgressRole, "Gw1"}.message(),
       "could not use node with identity Gw1 as egress since it didn't get assigned valid role in "
       "the current epoch"},
      {ZelTopologyError{TK::EmptyNetworkTopology}.message(),
       "the provided network topology is empty - there are no valid nodes on it - the network "
       "request(s) probably failed"},
      {ZelTopologyError{TK::InsufficientMixingNodes}.message(),
       "one (or more) of mixing layers does not have any valid nodes available"},
      {ZelTopologyError::payload_builder().message(), "Could not build payload"},
      {ZelTopologyError::from(sphinx::ZelPacketError::from_slice()).message(),
       "could not convert slice to array"},
  };
  // EXPECT rather than ASSERT, so one run lists every text that differs.
  for (const auto& [got, want] : rows)
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
