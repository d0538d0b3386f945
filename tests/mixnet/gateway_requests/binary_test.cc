/*
 * Checks the binary frames between client and gateway, from sealing through parsing to the exact
 * error for a bad frame. A sealed frame is a kind byte, a flag byte of 1, a 12-byte nonce, then
 * the ciphertext with its 16-byte tag, so the payload starts at offset 14 and sealing adds 30
 * bytes. Requests and responses have separate sets of kinds: 2 is a valid request but an unknown
 * response.
 */
#include "mixnet/gateway_requests/binary.h"

#include <gtest/gtest.h>

#include "mixnet/sphinx/packet.h"
#include "test_support.h"

namespace tolvenmark::mixnet::gateway_requests {
namespace {

using testing::FixedRng;
using testing::from_hex;
using testing::key_of;
using testing::test_key;

constexpr char kRfcKey[] = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr char kRfcNonce[] = "030000000000000000000000";

TEST(SharedSymmetricKey, Rfc8452AppendixC2ThroughTheNonceSeam) {
  struct Case {
    const char* plaintext;
    const char* sealed;
  };
  // AEAD_AES_256_GCM_SIV, empty associated data.
  const Case cases[] = {
      {"", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {"0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      {"010000000000000000000000", "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
  };
  const auto key = key_of(kRfcKey);
  for (const auto& c : cases) {
    // The generator supplies the nonce, so a fixed one makes the sealed bytes predictable. It is
    // built anew for each case, which gives every plaintext the same published nonce.
    FixedRng rng(from_hex(kRfcNonce));
    auto frame = BinaryData::make_encrypted_blob(1, from_hex(c.plaintext), key, rng);
    ASSERT_TRUE(frame);
    // Kind 1 and flag 1 come first. With the empty plaintext the whole frame is 2 + 12 + 16 = 30
    // bytes, the last 16 being the tag alone.
    common::Bytes want = {1, 1};
    common::append(want, from_hex(kRfcNonce));
    common::append(want, from_hex(c.sealed));
    EXPECT_EQ(*frame, want) << c.plaintext;
    auto back = BinaryResponse::try_from_encrypted_tagged_bytes(*frame, key);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->payload(), from_hex(c.plaintext));
  }
}

TEST(SharedSymmetricKey, ConversionNeedsExactly32Bytes) {
  // An empty key and the lengths on either side of 32 all fail, and the error reports the length
  // received. A wrong size has no underlying error, so its source stays empty, while a failed
  // base58 decode carries one.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto key = SharedSymmetricKey::try_from_bytes(common::Bytes(n, 1));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, SharedKeyConversionError::Kind::InvalidSharedKeysSize);
    EXPECT_EQ(key.error().received, n);
    EXPECT_EQ(key.error().expected, 32u);
    EXPECT_EQ(key.error().message(), "the received shared keys had invalid size. Got: " +
                                         std::to_string(n) + ", but expected: 32");
    EXPECT_EQ(key.error().debug(),
              "InvalidSharedKeysSize { received: " + std::to_string(n) + ", expected: 32 }");
    EXPECT_FALSE(key.error().source);
  }
  auto decode = SharedKeyConversionError::decode_error(common::Base58Error::kInvalidCharacter);
  EXPECT_EQ(decode.message(),
            "the string representation of the shared key was malformed: provided string "
            "contained invalid character");
  EXPECT_TRUE(decode.source);
}

// Without a generator argument, each call picks its own nonce. AES-GCM-SIV is deterministic for a
// given key, nonce and plaintext, so a repeated nonce would make both frames identical and reveal
// that the messages match.
TEST(SharedSymmetricKey, TwoSealsOfOnePlaintextDiffer) {
  const auto key = test_key();
  const common::Bytes plain(100, 5);
  auto a = BinaryData::make_encrypted_blob(1, plain, key);
  auto b = BinaryData::make_encrypted_blob(1, plain, key);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 14u + 100 + 16);
  EXPECT_NE(common::Bytes(a->begin() + 2, a->begin() + 14),
            common::Bytes(b->begin() + 2, b->begin() + 14));
  EXPECT_NE(common::Bytes(a->begin() + 14, a->end()), common::Bytes(b->begin() + 14, b->end()));
}

// Every received-frame case in one table. Plain (flag 0) frames are refused:
// a gateway with the shared key never sends them, and on ws:// they could be forged.
TEST(BinaryResponse, ParseTable) {
  const auto key = test_key();
  const common::Bytes payload = {9, 8, 7, 6, 5};
  const common::Bytes sealed = *BinaryData::make_encrypted_blob(1, payload, key);
  // Takes the frame by value, so the change lands in a copy and the shared sample stays intact for
  // the other rows.
  auto with = [](common::Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto flipped = [&](std::size_t at) {
    common::Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  // Fourteen bytes is a full header with nothing after it: kind 1, flag 0 and a zero nonce. The
  // other hand-built frames start from this one.
  common::Bytes plain14(14, 0);
  plain14[0] = 1;
  common::Bytes plain_with_payload = plain14;
  common::append(plain_with_payload, payload);
  common::Bytes plain_with_nonce = plain_with_payload;
  std::fill(plain_with_nonce.begin() + 2, plain_with_nonce.begin() + 14, 0xA5);
  // Flag 1 promises a seal, but no bytes follow the nonce. The frame is long enough to parse and
  // then fails on opening, because even an empty message needs a 16-byte tag.
  common::Bytes sealed14 = plain14;
  sealed14[1] = 1;

  constexpr char kShort[] = "the request is too short";
  constexpr char kFlag[] = "the encryption flag had an unexpected value";
  constexpr char kAead[] = "failed to either encrypt or decrypt provided message";
  struct Case {
    const char* name;
    common::Bytes frame;
    const char* error;  // null: the payload comes back
  };
  // The rows also pin the order of the checks. Two bytes with flag 7 report the flag, so its value
  // is read before the full header length is required. Thirteen bytes with kind 0 report the
  // length, so that comes before the kind. A plain frame of kind 2 reports the kind, so flag 0 is
  // refused after it. The valid seal is 14 + 5 + 16 = 35 bytes, which puts offset 13 at the end of
  // the nonce, 14 at the first ciphertext byte and 34 in the tag.
  const Case cases[] = {
      {"empty", {}, kShort},
      {"one byte", {1}, kShort},
      {"two bytes, flag 7", {1, 7}, kFlag},
      {"13 bytes, flag 1", with(common::Bytes(13, 0), 1, 1), kShort},
      {"13 bytes, flag 0", common::Bytes(13, 0), kShort},
      {"14 bytes, kind 1, flag 0 (refused)", plain14, kFlag},
      {"plain frame with payload (refused)", plain_with_payload, kFlag},
      {"plain frame, whatever its nonce (refused)", plain_with_nonce, kFlag},
      {"plain frame, kind 2: kind first", with(plain14, 0, 2),
       "received response with an unknown kind: 2"},
      {"14 bytes, kind 1, flag 1: no room for the tag", sealed14, kAead},
      {"valid seal, kind 2", with(sealed, 0, 2), "received response with an unknown kind: 2"},
      {"valid seal, kind 0", with(sealed, 0, 0), "received response with an unknown kind: 0"},
      {"valid seal, kind 255", with(sealed, 0, 255), "received response with an unknown kind: 255"},
      {"nonce bit flipped", flipped(2), kAead},
      {"last nonce bit flipped", flipped(13), kAead},
      {"ciphertext bit flipped", flipped(14), kAead},
      {"tag bit flipped", flipped(sealed.size() - 1), kAead},
      {"valid seal", sealed, nullptr},
  };
  for (const auto& c : cases) {
    auto r = BinaryResponse::try_from_encrypted_tagged_bytes(c.frame, key);
    // A row without an error text must leave the loop body here, since a successful result has no
    // error to read below.
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->payload(), payload) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Every bit after the flag is authenticated.
  for (std::size_t at = 2; at < sealed.size(); ++at) {
    // For the 35-byte frame this tries 33 × 8 = 264 single-bit changes, and the same message comes
    // back wherever the damage lies, so it does not tell nonce, ciphertext and tag apart.
    for (int bit = 0; bit < 8; ++bit) {
      common::Bytes b = sealed;
      b[at] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = BinaryResponse::try_from_encrypted_tagged_bytes(b, key);
      ASSERT_FALSE(r) << at << ":" << bit;
      EXPECT_EQ(r.error().message(), kAead);
    }
  }
  // Under another key the seal does not open.
  auto other = BinaryResponse::try_from_encrypted_tagged_bytes(sealed, test_key(0x43));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, GatewayRequestsError::Kind::KeyUsageFailure);
}

TEST(BinaryRequest, MixPacketsTravelSealedUnderTheirKind) {
  const auto key = test_key();
  auto sphinx_packet =
      sphinx::SphinxPacket::from_bytes(common::Bytes(sphinx::kHeaderLength + 1024, 7));
  ASSERT_TRUE(sphinx_packet);
  // Builds an equal packet on every call, because one is moved into the request while another
  // yields the plain bytes to compare with.
  auto packet = [&] {
    return packets::MixPacket(packets::ZelNodeRoutingAddress::ipv4({10, 0, 0, 1}, 1789),
                              sphinx::ZelPacket(*sphinx_packet), packets::PacketType::Mix,
                              packets::SphinxKeyRotation::Even);
  };
  struct Case {
    BinaryRequest request;
    std::uint8_t kind;
    common::Bytes plain;
  };
  Case cases[] = {
      {BinaryRequest::mix_packet_v1(packet()), 1, *packet().into_v1_bytes()},
      {BinaryRequest::mix_packet_v2(packet()), 2, *packet().into_v2_bytes()},
  };
  for (auto& c : cases) {
    // Sealing consumes the request, which is why the table is not const and the loop takes its
    // rows by reference.
    auto msg = std::move(c.request).into_ws_message(key);
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ(msg->kind, WsMessage::Kind::Binary);
    ASSERT_EQ(msg->data.size(), 14 + c.plain.size() + 16);
    EXPECT_EQ(msg->data[0], c.kind);
    EXPECT_EQ(msg->data[1], 1);
    // The nonce is not known in advance, so the sealed bytes cannot be compared directly. The test
    // splits the frame, takes the nonce from it and opens the payload with the same key.
    auto view = BinaryData::from_raw(msg->data);
    ASSERT_TRUE(view);
    Nonce nonce;
    std::copy(view->nonce.begin(), view->nonce.end(), nonce.begin());
    EXPECT_EQ(*key.decrypt(view->payload, nonce), c.plain);
  }
}

// A peer that gave no version counts as too old. Support starts at exactly 5 and has no upper
// limit, so later versions keep it.
TEST(GatewayProtocolVersion, KeyRotationPacketsFromVersionFive) {
  EXPECT_FALSE(supports_key_rotation_packet(std::nullopt));
  EXPECT_FALSE(supports_key_rotation_packet(4));
  EXPECT_TRUE(supports_key_rotation_packet(5));
  EXPECT_TRUE(supports_key_rotation_packet(6));
  EXPECT_TRUE(supports_key_rotation_packet(255));
}

}  // namespace
}  // namespace tolvenmark::mixnet::gateway_requests
