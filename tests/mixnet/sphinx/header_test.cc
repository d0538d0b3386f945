// Sphinx headers: known answers from an independent implementation, the
// byte form, the two derivations and the slot contents as a node sees them.
#include "mixnet/sphinx/header.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/hex.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
#include "mixnet/sphinx/delays.h"
#include "mixnet/sphinx/packet.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::mixnet::sphinx {
namespace {

using testing::mixnode::peel_sphinx;
using testing::mixnode::SphinxMixNode;
using testing::mixnode::test_address;
using testing::mixnode::TestRng;

// The secret is 32 copies of one byte, so a key can be named by a single number and rebuilt
// identically in each test that needs it.
crypto::SecretArray<32> filled_secret(std::uint8_t b) {
  crypto::SecretArray<32> s;
  std::fill_n(s.data(), 32, b);
  return s;
}

// Nodes whose private keys are 32 bytes of 1, 2, … at 10.0.0.1, 10.0.0.2, …
std::vector<SphinxMixNode> fixed_nodes(std::size_t n) {
  // The same number i + 1 feeds both the key and the address, so a node's place in the vector
  // fixes its identity. The cast to one byte keeps those numbers distinct only up to 255 nodes,
  // far above the six used here.
  std::vector<SphinxMixNode> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(filled_secret(static_cast<std::uint8_t>(i + 1)),
                     test_address(static_cast<std::uint8_t>(i + 1)));
  }
  return out;
}

// The order is kept, because the builder wraps the packet for this sequence and peel_sphinx opens
// it by walking the same vector. A route in a different order would leave a node with a layer made
// for another key.
std::vector<Node> route_of(const std::vector<SphinxMixNode>& nodes) {
  std::vector<Node> route;
  for (const auto& n : nodes)
    route.push_back(n.route_node());
  return route;
}

// Hop i waits i + 1 milliseconds. As the values differ from hop to hop, a delay written into the
// wrong slot shows up as a wrong number.
std::vector<Delay> millis_delays(std::size_t n) {
  std::vector<Delay> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(Delay::new_from_millis(i + 1));
  return out;
}

// Address and identifier get different fill bytes, so a mix-up of the two fields would not compare
// equal.
Destination fixed_destination() {
  Destination d;
  d.address.bytes.fill(0xDD);
  d.identifier.fill(0xEE);
  return d;
}

TEST(SphinxHeaderTest, KnownAnswersForBothDerivations) {
  // Computed with a separate Python implementation over python3-cryptography
  // (X25519, HKDF, AES-CTR, ChaCha20) and hashlib (BLAKE2b); the legacy rows
  // use its own unclamped Montgomery ladder. Initial key 32 × 0x42, node i's
  // key 32 × i, delays i ms, padding from TestRng(7), message "tolvenmark".
  struct Case {
    std::size_t hops;
    std::uint16_t version;
    std::size_t payload_size;
    std::string alpha_and_mac;
    std::string packet_sha256;
  };
  // The first 64 hex digits of alpha_and_mac depend on the derivation and the initial key, not on
  // the hop count: the 0x0103 and 0x0102 rows all begin with 132c44, the 0x0101 and 0x0001 rows
  // with b49c0c. The remaining 32 digits are the MAC and differ from row to row.
  const Case cases[] = {
      {5, 0x0103, 1024,
       "132c442be010fbd57e72603328aa76e71fccc1503aae219327d14d9c9993f4724a3c12c3c8730d9ed3629be219"
       "6845fa",
       "c7938568a76bcd32b915e6e0aace2760a862737861d9b2765860239b4fe91d12"},
      {3, 0x0101, 1024,
       "b49c0c1a3911ed76a09352268bd74bc59299ca495d11496d5862c5c10af1ae5bc41b8d2ae29e7a2f891b7792b0"
       "bf3c40",
       "fc5b0f65be7ce1df3c7fb244027be69d4533b345f2e1e6a361c5f4eed3facf4d"},
      {3, 0x0102, 2065,
       "132c442be010fbd57e72603328aa76e71fccc1503aae219327d14d9c9993f472b12b2caed1753cbec075925705"
       "140327",
       "f97624117a7d858fe6f426dd329ac4496eef6061ab3015cac0589c25876444e6"},
      {1, 0x0001, 1024,
       "b49c0c1a3911ed76a09352268bd74bc59299ca495d11496d5862c5c10af1ae5b4829d7c89d7fc6822b6d75d5d3"
       "fdf001",
       "99b664c344fb9dcc2d54a3379d376546414ca47b695516730b942bf83e7e8a28"},
      {4, 0x0103, 2065,
       "132c442be010fbd57e72603328aa76e71fccc1503aae219327d14d9c9993f4726f34d71b5ff529e1f50a965cb4"
       "eb3520",
       "3436700b2b2f297ddfb42b3bf80be5e327264240446fd40f7ae97867a838be0e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hops << " hops, version " << c.version);
    auto nodes = fixed_nodes(c.hops);
    // The source is seeded again for each row. If it were shared across the loop, a row's padding
    // would depend on how much the rows before it had drawn, and its expected digest would no
    // longer hold.
    TestRng rng(7);
    auto packet = SphinxPacketBuilder()
                      .with_payload_size(c.payload_size)
                      .with_version(c.version)
                      .with_initial_secret(filled_secret(0x42))
                      .with_rng(rng)
                      .build_packet(common::as_bytes("tolvenmark"), route_of(nodes),
                                    fixed_destination(), millis_delays(c.hops));
    ASSERT_TRUE(packet.has_value()) << packet.error().message();
    common::Bytes bytes = packet->to_bytes();
    // The first 48 bytes are the 32-byte shared secret and the 16-byte MAC. Checking them apart
    // from the digest narrows down a failure: if this line passes and the next one fails, the
    // difference lies after byte 48.
    EXPECT_EQ(common::hex_encode(common::ByteSpan(bytes).first(48)), c.alpha_and_mac);
    EXPECT_EQ(common::hex_encode(crypto::sha256(bytes)), c.packet_sha256);
  }
}

TEST(SphinxHeaderTest, SharedSecretExpansionKnownAnswer) {
  crypto::Array<32> s;
  s.fill(1);
  ExpandedSharedSecret e = expand_shared_secret(s);
  EXPECT_EQ(common::hex_encode(e.bytes().span().first(32)),
            "10087f12352ee180495c91349ea315796715b8397c2b0e35dde2ebaff3ac7bcf");
  // The digest runs over the whole expansion, so a change behind the 32 bytes compared above is
  // noticed as well.
  EXPECT_EQ(common::hex_encode(crypto::sha256(e.bytes().span())),
            "a469a6fcdd8b517cb250c0850b73b5d02caad703032c4280804c0ca7f4520b70");
  // Pointers are compared here, not contents: the seed is the front part of the payload key, and
  // both are views into e's own buffer. They are therefore usable only as long as e lives.
  EXPECT_EQ(e.payload_key_seed().data(), e.payload_key().data());
  // The blinding factor is also a view, starting 224 bytes into the same buffer.
  EXPECT_EQ(e.blinding_factor().data(), e.bytes().data() + 224);
}

TEST(SphinxHeaderTest, ByteFormAndParsing) {
  // One byte short, one byte long and empty: the parser wants exactly 348 bytes and neither
  // ignores a surplus nor fills a gap.
  for (std::size_t len : {347u, 349u, 0u}) {
    auto got = SphinxHeader::from_bytes(common::Bytes(len, 7));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidHeader);
    EXPECT_EQ(got.error().message(), "header processing failure: tried to recover using " +
                                         std::to_string(len) + " bytes, expected 348");
  }
  common::Bytes any(348);
  // Since 31 is odd, the pattern runs through all 256 byte values before it repeats. The three
  // field starts checked below hold 0 (offset 0), 224 (offset 32, 992 mod 256) and 208 (offset 48,
  // 1488 mod 256), so a shifted field is noticed.
  for (std::size_t i = 0; i < any.size(); ++i)
    any[i] = static_cast<std::uint8_t>(i * 31);
  auto parsed = SphinxHeader::from_bytes(any);
  // Patterned bytes with no matching MAC still parse. Parsing is a matter of length and layout,
  // while the MAC is checked when a node processes the packet.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->shared_secret[0], any[0]);
  EXPECT_EQ(parsed->routing_info.integrity_mac[0], any[32]);
  EXPECT_EQ(parsed->routing_info.enc_routing_information[0], any[48]);
  auto back = parsed->to_bytes();
  EXPECT_EQ(common::Bytes(back.begin(), back.end()), any);
}

TEST(SphinxHeaderTest, RefusesRoutesOutsideTheLimits) {
  auto secret = filled_secret(3);
  auto nodes = fixed_nodes(6);
  auto route = route_of(nodes);
  auto delays = millis_delays(6);
  struct Case {
    std::size_t hops, delays;
  };
  // No hops, one hop more than the longest route that builds in the table above, then one delay
  // too few and one too many. In the 6/6 case the counts agree, so the refusal there comes from
  // the length limit and not from a mismatch.
  for (const Case c : {Case{0, 0}, Case{6, 6}, Case{3, 2}, Case{2, 3}}) {
    auto got = SphinxHeader::new_versioned(secret.span(), std::span(route).first(c.hops),
                                           std::span(delays).first(c.delays), fixed_destination(),
                                           kDefaultVersion);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidRouting);
  }
}

TEST(SphinxHeaderTest, SameInputsGiveSameKeysAndOnlyPaddingDiffers) {
  auto nodes = fixed_nodes(3);
  auto route = route_of(nodes);
  auto secret = filled_secret(9);
  // No random source is passed, so the two calls draw their padding independently. That is what
  // lets the routing information differ further down while all keys agree.
  auto a = SphinxHeader::new_versioned(secret.span(), route, millis_delays(3), fixed_destination(),
                                       kDefaultVersion);
  auto b = SphinxHeader::new_versioned(secret.span(), route, millis_delays(3), fixed_destination(),
                                       kDefaultVersion);
  // Both results must hold a value before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->header().shared_secret, b->header().shared_secret);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a->expanded_shared_secrets()[i].bytes(), b->expanded_shared_secrets()[i].bytes());
  }
  // The secrets and the route are the same on both sides, so this inequality rests on the random
  // padding alone.
  EXPECT_NE(a->header().routing_info, b->header().routing_info);

  // 0x0102 shares the chained derivation; 0x0101 and 0x0001 reduce mod ℓ.
  auto v102 = SphinxHeader::new_versioned(secret.span(), route, millis_delays(3),
                                          fixed_destination(), 0x0102);
  auto v101 = SphinxHeader::new_versioned(secret.span(), route, millis_delays(3),
                                          fixed_destination(), 0x0101);
  auto v001 = SphinxHeader::new_versioned(secret.span(), route, millis_delays(3),
                                          fixed_destination(), 0x0001);
  // Equal shared secrets show that the first step agrees. The next line compares the last of the
  // three hops, which agrees only if the blinding chain does so all the way along the route.
  EXPECT_EQ(v102->header().shared_secret, a->header().shared_secret);
  EXPECT_EQ(v102->expanded_shared_secrets()[2].bytes(), a->expanded_shared_secrets()[2].bytes());
  EXPECT_NE(v101->header().shared_secret, a->header().shared_secret);
  EXPECT_EQ(v101->header().shared_secret, v001->header().shared_secret);
  // The older derivation written out by hand: reduce the secret to a scalar, then multiply the
  // base point by it. The current one, checked below, equals an ordinary X25519 public key for the
  // same secret, and X25519 clamps instead of reducing.
  EXPECT_EQ(v101->header().shared_secret,
            crypto::curve25519::montgomery_base_mul(
                crypto::curve25519::scalar_reduce(secret.span()).span()));
  EXPECT_EQ(a->header().shared_secret, crypto::x25519::public_key(secret.span()));

  // Payload keys: seeds expanded for 0x0103, straight slices for 0x0102.
  auto keys_103 = a->derive_payload_keys();
  EXPECT_EQ(keys_103[0], derive_payload_key(a->expanded_shared_secrets()[0].payload_key_seed()));
  auto keys_102 = v102->derive_payload_keys();
  EXPECT_EQ(keys_102[0], PayloadKey(v102->expanded_shared_secrets()[0].payload_key()));
  // Both headers hold the same expanded secrets, as checked above, so the version alone decides
  // which of the two key forms comes out.
  EXPECT_FALSE(keys_102[0] == keys_103[0]);
}

TEST(SphinxHeaderTest, SlotsAsTheNodesReadThem) {
  for (std::size_t hops = 1; hops <= MAX_PATH_LENGTH; ++hops) {
    SCOPED_TRACE(hops);
    auto nodes = fixed_nodes(hops);
    // Neither version nor random source is set, so this also pins the builder's default version,
    // 0x0103. The padding differs from run to run, which is why fields are compared here and not
    // digests.
    auto packet = SphinxPacketBuilder().build_packet(common::as_bytes("slot"), route_of(nodes),
                                                     fixed_destination(), millis_delays(hops));
    ASSERT_TRUE(packet.has_value());
    auto journey = peel_sphinx(nodes, packet->to_bytes());
    ASSERT_TRUE(journey.has_value()) << journey.error();
    // These are the forwarding hops. The last node's slot carries a destination instead of a next
    // hop and is checked separately through journey->final.
    for (std::size_t i = 0; i < journey->hops.size(); ++i) {
      EXPECT_EQ(journey->hops[i].version, 0x0103);
      EXPECT_EQ(journey->hops[i].delay_ns, (i + 1) * 1'000'000);
      // The packet keeps its length at each forwarding hop, so its size does not tell how far it
      // has travelled.
      EXPECT_EQ(journey->hops[i].packet.size(), packet->len());
    }
    EXPECT_EQ(journey->final.version, 0x0103);
    EXPECT_EQ(journey->final.destination, fixed_destination().address);
    EXPECT_EQ(journey->final.identifier, fixed_destination().identifier);
  }
  // One millisecond is 1,000,000 ns, or 0x0f4240, written as eight bytes with the most significant
  // first.
  EXPECT_EQ(common::hex_encode(Delay::new_from_millis(1).to_bytes()), "00000000000f4240");
}

TEST(SphinxHeaderTest, TamperedHeaderIsRefusedByTheNode) {
  auto nodes = fixed_nodes(2);
  auto packet = SphinxPacketBuilder().build_packet(common::as_bytes("x"), route_of(nodes),
                                                   fixed_destination(), millis_delays(2));
  ASSERT_TRUE(packet.has_value());
  // The first and last byte of the MAC (32 and 47), then the first and last byte of the encrypted
  // routing information (48 and 347). The edges show that the check covers both fields in full
  // length.
  for (std::size_t offset : {32u, 47u, 48u, 347u}) {
    // A fresh copy is taken on each pass, so exactly one bit differs from the valid packet and the
    // flips do not add up.
    common::Bytes bytes = packet->to_bytes();
    bytes[offset] ^= 1;
    auto got = nodes[0].process(bytes);
    ASSERT_FALSE(got.has_value()) << offset;
    EXPECT_EQ(got.error(), "header MAC mismatch");
  }
}

// Fails the test if anything is drawn from it.
class NoDrawRng final : public crypto::Rng {
 public:
  void fill(common::MutableByteSpan) override { ADD_FAILURE() << "drew random bytes"; }
};

TEST(SphinxDelayTest, ZeroAverageAndExponentialMean) {
  NoDrawRng no_draw;
  // A zero average returns zero delays without touching the source. The expected vector holds
  // default-constructed delays, so this also relies on a default Delay being zero.
  EXPECT_EQ(generate_hop_delays(std::chrono::nanoseconds(0), 4, no_draw), std::vector<Delay>(4));
  TestRng rng(3);
  // A negative or NaN average is treated like zero and does not fail.
  EXPECT_EQ(generate_delays(3, -1.0, rng), std::vector<Delay>(3));
  EXPECT_EQ(generate_delays(3, std::nan(""), rng), std::vector<Delay>(3));

  auto delays = generate_hop_delays(std::chrono::milliseconds(50), 20000, rng);
  ASSERT_EQ(delays.size(), 20000u);
  double sum = 0;
  for (const auto& d : delays)
    sum += static_cast<double>(d.to_nanos());
  // An exponential distribution's standard deviation equals its mean, so the average of 20,000
  // draws strays by about 50 ms / √20000, roughly 0.35 ms. The 5% band allows 2.5 ms, about seven
  // times that.
  EXPECT_NEAR(sum / 20000.0, 50e6, 50e6 * 0.05);  // seeded, so not flaky

  Delay d = Delay::new_from_nanos(3'500'000'123);
  EXPECT_EQ(d.to_duration(), std::chrono::seconds(3) + std::chrono::nanoseconds(500'000'123));
  // An average of 1e30 ns is far above the roughly 1.8e19 that 64 bits can hold. The exact result
  // is left open, but it must not come out as zero.
  EXPECT_EQ(generate_delays(1, 1e30, rng)[0].to_nanos() > 0, true);
}

}  // namespace
}  // namespace tolvenmark::mixnet::sphinx
