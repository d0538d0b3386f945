// Client addresses in text and bytes, node routing addresses, route hops.
#include "mixnet/packets/recipient.h"

#include <gtest/gtest.h>

#include "common/base58.h"
#include "common/hex.h"
#include "mixnet/packets/routing_address.h"

namespace tolvenmark::mixnet::packets {
namespace {

// Filling the seed with one byte makes the key the same on each run. TextAndBytesRoundTrip depends
// on this: its literal address text holds the keys from ed_key(1) and ed_key(2), so a change to
// either fill byte means a new literal.
ed25519::PublicKey ed_key(std::uint8_t b) {
  crypto::Array<32> seed;
  seed.fill(b);
  return ed25519::PrivateKey(seed).public_key();
}

// Members are initialised in the order they are declared, so the three keys must stay above
// recipient and the three texts, which are built from them. The texts let a test assemble a valid
// or broken address piece by piece.
class RecipientTest : public ::testing::Test {
 protected:
  ed25519::PublicKey identity = ed_key(1);
  x25519::PublicKey encryption{crypto::Array<32>{9, 8, 7}};
  ed25519::PublicKey gateway = ed_key(2);
  Recipient recipient{identity, encryption, gateway};
  std::string id_text = identity.to_base58_string();
  std::string enc_text = encryption.to_base58_string();
  std::string gw_text = gateway.to_base58_string();
};

// Checks both forms of an address against its parts. Text and bytes use the same order, identity,
// encryption, gateway; the text separates them with '.' and '@', while the bytes rely on fixed
// offsets.
TEST_F(RecipientTest, TextAndBytesRoundTrip) {
  const std::string text = id_text + "." + enc_text + "@" + gw_text;
  EXPECT_EQ(recipient.to_string(), text);
  // Computed by a second, separate reading (tests/mixnet/sphinx/second_reading.py).
  EXPECT_EQ(
      text,
      "AKnL4NNf3DGWZJS6cPknBuEGnVsV4A4m5tgebLHaRSZ9.cFmavFUCyuMDgVhpVrBcKqWZmhSh4BnFjZjbHa7pAiT@"
      "9hSR6S7WPtxmTojgo6GG3k4yDPecgJY292j7xrsUGWBu");
  auto parsed = Recipient::try_from_base58_string(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(*parsed, recipient);

  // Three 32-byte keys follow each other without separators: identity at 0, encryption at 32,
  // gateway at 64, so 96 bytes in all.
  auto bytes = recipient.to_bytes();
  EXPECT_TRUE(std::equal(identity.to_bytes().begin(), identity.to_bytes().end(), bytes.begin()));
  EXPECT_TRUE(
      std::equal(encryption.to_bytes().begin(), encryption.to_bytes().end(), bytes.begin() + 32));
  EXPECT_TRUE(std::equal(gateway.to_bytes().begin(), gateway.to_bytes().end(), bytes.begin() + 64));
  auto from_bytes = Recipient::try_from_bytes(bytes);
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_EQ(*from_bytes, recipient);

  // The Sphinx destination takes its address from the identity key, and its identifier stays at
  // the default value. Neither the encryption key nor the gateway shows up in the two fields
  // checked here.
  sphinx::Destination dest = recipient.as_sphinx_destination();
  EXPECT_EQ(dest.address.bytes, identity.to_bytes());
  EXPECT_EQ(dest.identifier, sphinx::SURBIdentifier{});
}

// Each refusal must name the part that failed, through both the error kind and the start of the
// message. The separators are checked before the keys are decoded.
TEST_F(RecipientTest, TextRefusals) {
  using K = RecipientFormattingError::Kind;
  const std::string no_at = "the string address does not contain exactly a single '@' character";
  const std::string no_dot = "the string address does not contain exactly a single '.' character";
  struct Case {
    std::string text;
    K kind;
    std::string message_prefix;
  };
  // The empty text lacks both separators yet reports the '@', so that check comes first. A '0' or
  // a space is outside the base58 alphabet and fails in the identity key. A lone "1" is valid
  // base58 but decodes to a single zero byte, hence "Got: 1, expected: 32".
  const Case cases[] = {
      {"", K::MalformedText, "recipient is malformed - " + no_at + " "},
      {id_text + "." + enc_text + gw_text, K::MalformedText,
       "recipient is malformed - " + no_at + " "},
      {id_text + "." + enc_text + "@" + gw_text + "@" + gw_text, K::MalformedText,
       "recipient is malformed - " + no_at + " "},
      {id_text + enc_text + "@" + gw_text, K::MalformedText,
       "recipient is malformed - " + no_dot + " "},
      {id_text + ".." + enc_text + "@" + gw_text, K::MalformedText,
       "recipient is malformed - " + no_dot + " "},
      // The text after the at sign is never split at dots; it fails as base58.
      {id_text + "." + enc_text + "@" + gw_text + ".x", K::MalformedGatewayKey,
       "recipient gateway's identity key is malformed: the base58 representation of the public "
       "key was malformed - "},
      {"0" + id_text + "." + enc_text + "@" + gw_text, K::MalformedIdentityKey,
       "recipient's identity key is malformed: the base58 representation of the public key was "
       "malformed - "},
      {id_text + ".1@" + gw_text, K::MalformedEncryptionKey,
       "recipient's encryption key is malformed: received public key of invalid size. Got: 1, "
       "expected: 32"},
      {" " + id_text + "." + enc_text + "@" + gw_text, K::MalformedIdentityKey,
       "recipient's identity key is malformed: "},
  };
  for (const auto& c : cases) {
    // The cases share one loop, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    auto got = Recipient::try_from_base58_string(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    // Just the start is compared, since the rest of the message depends on the input or on the
    // base58 error beneath it.
    EXPECT_TRUE(got.error().message().starts_with(c.message_prefix)) << got.error().message();
  }
  // With empty input nothing may follow the trailing space. The prefix comparison in the loop
  // would let extra text through, so the whole message is compared here.
  EXPECT_EQ(Recipient::try_from_base58_string("").error().message(),
            "recipient is malformed - " + no_at + " ");
}

// Parsing bytes checks that the two Ed25519 keys are points on the curve, while the X25519 key
// between them is taken as it comes. The same bad 32 bytes are written at each of the three
// offsets to show the difference.
TEST_F(RecipientTest, BytesRefuseBadIdentityOrGatewayPoints) {
  crypto::Array<32> off{};
  off[0] = 2;  // y = 2 is not on the curve
  auto bytes = recipient.to_bytes();
  auto bad_identity = bytes;
  std::copy(off.begin(), off.end(), bad_identity.begin());
  auto got = Recipient::try_from_bytes(bad_identity);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RecipientFormattingError::Kind::MalformedIdentityKey);

  // Starts again from the good bytes, so the identity key is valid and the error can come just
  // from the gateway key at offset 64.
  auto bad_gateway = bytes;
  std::copy(off.begin(), off.end(), bad_gateway.begin() + 64);
  EXPECT_EQ(Recipient::try_from_bytes(bad_gateway).error().kind,
            RecipientFormattingError::Kind::MalformedGatewayKey);

  // The same value that is refused at offsets 0 and 64 is accepted at 32, because an X25519 public
  // key needs no such curve check when it is read.
  auto any_middle = bytes;
  std::copy(off.begin(), off.end(), any_middle.begin() + 32);
  EXPECT_TRUE(Recipient::try_from_bytes(any_middle).has_value());
}

TEST(RoutingAddressTest, ByteForms) {
  auto v4 = ZelNodeRoutingAddress::ipv4({10, 1, 2, 3}, 1789);
  EXPECT_EQ(common::hex_encode(v4.as_bytes()), "0406fd0a010203");
  auto node_bytes = v4.to_node_address_bytes();
  common::Bytes expected = v4.as_bytes();
  expected.resize(32, 0);
  EXPECT_EQ(common::Bytes(node_bytes.bytes.begin(), node_bytes.bytes.end()), expected);
  // The argument is a minimum length: 7 bytes grow to 19, but asking for 3 returns all 7, as
  // padding never cuts an address short.
  EXPECT_EQ(v4.as_zero_padded_bytes(19).size(), 19u);
  EXPECT_EQ(v4.as_zero_padded_bytes(3), v4.as_bytes());

  auto v6 = *ZelNodeRoutingAddress::parse("[2001:db8::7]:443");
  // An IPv6 form takes 1 + 2 + 16 = 19 bytes; port 443 is 01bb. This is why padding to 19 leaves
  // it unchanged below.
  EXPECT_EQ(common::hex_encode(v6.as_bytes()), "0601bb20010db8000000000000000000000007");
  EXPECT_EQ(v6.as_zero_padded_bytes(19), v6.as_bytes());
  EXPECT_EQ(v6.as_zero_padded_bytes(3), v6.as_bytes());
  EXPECT_EQ(v6.to_string(), "[2001:db8::7]:443");
  auto v6_node = v6.to_node_address_bytes();
  EXPECT_TRUE(std::all_of(v6_node.bytes.begin() + 19, v6_node.bytes.end(),
                          [](std::uint8_t b) { return b == 0; }));

  for (const auto& a : {v4, v6}) {
    auto back = ZelNodeRoutingAddress::try_from(a.to_node_address_bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
  // Trailing bytes need not be zero.
  auto noisy = v4.to_node_address_bytes();
  // An IPv4 address uses bytes 0 to 6, so byte 31 lies past what the parser reads for version 4.
  noisy.bytes[31] = 0xFF;
  EXPECT_EQ(*ZelNodeRoutingAddress::try_from(noisy), v4);

  auto bad = v4.to_node_address_bytes();
  // Byte 0 selects the address length, so an unknown version has to be refused before anything
  // after it can be read.
  bad.bytes[0] = 5;
  auto err = ZelNodeRoutingAddress::try_from(bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "5 is not a valid version of the Internet Protocol (IP). Expected either '4' or '6'");
}

TEST(RoutingAddressTest, RouteNodeFromTopologyNode) {
  RoutingNode node{7, ZelNodeRoutingAddress::ipv4({10, 1, 2, 3}, 1789), ed_key(5),
                   x25519::PublicKey(crypto::Array<32>{1, 2, 3})};
  sphinx::Node hop = to_sphinx_node(node);
  // The 7 address bytes give 14 hex digits and 50 zeros fill the rest, 64 digits for the 32-byte
  // field.
  EXPECT_EQ(common::hex_encode(hop.address.bytes), "0406fd0a010203" + std::string(50, '0'));
  // The hop carries the node's Sphinx key, not its Ed25519 identity key; mixing them up would make
  // the packet impossible for the node to open.
  EXPECT_EQ(hop.pub_key, node.sphinx_key.to_bytes());
}

}  // namespace
}  // namespace tolvenmark::mixnet::packets
