// The node side of Sphinx and Outfox, written from the published layouts
// with its own constants, so the builder's slips show up here.
#include "support/mixnode/mixnode.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "crypto/aes.h"
#include "crypto/blake2b.h"
#include "crypto/blake3.h"
#include "crypto/chacha.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"

namespace tolvenmark::testing::mixnode {
namespace {

// Peels layered packets with a node's private key, giving a forward with the next packet, a final
// with the message, or an error text. The peel_* functions drive a whole route: they feed a hop's
// output packet to the next node and check that the address found inside names that node. Sphinx
// nodes take no position, while Outfox nodes are told their stage, counting down from 3 to 0.
// Decryption works in place on copies, so the caller's packet stays as it was. TestRng and
// test_address supply repeatable inputs.
constexpr std::string_view kExpansionInfo =
    "Dwste mou enan moxlo arketa makru kai ena upomoxlio gia na ton topothetisw kai tha kinisw "
    "thn gh.";
constexpr std::string_view kPayloadSalt = "sphinx-payload-key-V01-CS01-HKDF:SHA256-SALT";
constexpr std::string_view kPayloadInfo = "sphinx-payload-key-V01-CS01-HKDF:SHA256-INFO";

// The header is 32 + 16 + 300 = 348 bytes. A 60-byte slot holds flag and version (0-3), next
// address (4-35), delay (36-43) and the next header's MAC (44-59).
constexpr std::size_t kAlpha = 32, kMac = 16, kRouting = 300, kSlot = 60, kHeader = 348;

using common::Bytes;
using common::ByteSpan;

void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] ^= src[i];
}

// Lioness decryption: the four rounds in reverse.
void lioness_decrypt(ByteSpan key, common::MutableByteSpan block) {
  // The left half is the first 32 bytes and the right half is the rest. A round changes one half
  // by XOR with a value made from the other, so repeating it undoes it.
  std::uint8_t* l = block.data();
  common::MutableByteSpan r = block.subspan(32);
  auto hash_round = [&](ByteSpan hash_key) {
    crypto::Array<32> h = crypto::blake2b_256(r, hash_key);
    xor_bytes(l, h.data(), 32);
  };
  auto stream_round = [&](ByteSpan stream_key) {
    crypto::Array<32> k;
    for (int i = 0; i < 32; ++i)
      k[i] = l[i] ^ stream_key[i];
    // The left half is part of the key, so it must already have been restored by the hash round
    // before.
    crypto::chacha20::xor_stream(k, crypto::Array<8>{}, r);
  };
  // The 192-byte key is used from its end: 128-191, 96-127, 32-95, then 0-31. Another order would
  // not undo the encryption.
  hash_round(key.subspan(128, 64));
  stream_round(key.subspan(96, 32));
  hash_round(key.subspan(32, 64));
  stream_round(key.subspan(0, 32));
}

// Lion inverse: R with k3, L with k2, R with k1.
void lion_inverse(ByteSpan key, common::MutableByteSpan block) {
  auto k1 = crypto::blake3_derive_key("LIONKEYS1", key);
  auto k2 = crypto::blake3_derive_key("LIONKEYS2", key);
  auto k3 = crypto::blake3_derive_key("LIONKEYS3", key);
  // The left 24 bytes are the nonce for both passes over the right part. They change between the
  // passes, so the three steps cannot be swapped.
  std::span<std::uint8_t, 24> l = block.first<24>();
  common::MutableByteSpan r = block.subspan(24);
  crypto::chacha20::xor_stream_x(k3.span(), l, r);
  crypto::Array<32> h = crypto::blake3_keyed(k2.span(), r);
  xor_bytes(l.data(), h.data(), 24);
  crypto::chacha20::xor_stream_x(k1.span(), l, r);
}

// Strips 16 zero bytes in front and the 0x01-then-zeros padding behind.
std::expected<Bytes, std::string> unpad_sphinx(ByteSpan payload) {
  if (payload.size() < 17)
    return std::unexpected("payload too short");
  for (std::size_t i = 0; i < 16; ++i) {
    if (payload[i] != 0)
      return std::unexpected("payload lacks its zero prefix");
  }
  // Scanning from the back finds the mark, so zeros that end the message itself survive. For 16
  // zeros, "hi", 01 00 00 (21 bytes), end stops at 19 and the message is bytes 16-17.
  std::size_t end = payload.size();
  while (end > 16 && payload[end - 1] == 0)
    --end;
  if (end == 16 || payload[end - 1] != 0x01)
    return std::unexpected("payload lacks its 0x01 mark");
  return Bytes(payload.begin() + 16, payload.begin() + (end - 1));
}

}  // namespace

SphinxMixNode::SphinxMixNode(const crypto::SecretArray<32>& private_key,
                             sphinx::NodeAddressBytes address)
    : private_key_(private_key),
      public_key_(crypto::x25519::public_key(private_key.span())),
      address_(address) {}

SphinxMixNode SphinxMixNode::random(crypto::Rng& rng, sphinx::NodeAddressBytes address) {
  return SphinxMixNode(crypto::random_secret<32>(rng), address);
}

// Adds one to all three under a single lock, so the counts in versions and in lengths each sum to
// peeled.
void PacketTally::add(std::uint16_t version, std::size_t length) {
  std::lock_guard lock(mutex_);
  ++counts_.peeled;
  ++counts_.versions[version];
  ++counts_.lengths[length];
}

PacketTally::Counts PacketTally::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

PacketTally::Counts PacketTally::take() {
  // Reading and clearing under one lock means that an add() from another thread lands either in
  // this result or in the next.
  std::lock_guard lock(mutex_);
  return std::exchange(counts_, {});
}

std::expected<SphinxOutcome, std::string> SphinxMixNode::process(ByteSpan packet) const {
  auto outcome = peel(packet);
  // Packets that fail to peel are not counted. The length is that of the whole packet as it
  // arrived.
  if (tally_ && outcome)
    tally_->add(std::visit([](const auto& o) { return o.version; }, *outcome), packet.size());
  return outcome;
}

std::expected<SphinxOutcome, std::string> SphinxMixNode::peel(ByteSpan packet) const {
  // Leaves at least 33 payload bytes, so the right half in lioness_decrypt is never empty.
  if (packet.size() <= kHeader + 32)
    return std::unexpected("packet too short");
  crypto::Array<32> alpha;
  std::copy_n(packet.begin(), kAlpha, alpha.begin());
  ByteSpan mac = packet.subspan(kAlpha, kMac);
  ByteSpan enc = packet.subspan(kAlpha + kMac, kRouting);

  crypto::SecretArray<32> shared = crypto::x25519::scalarmult(private_key_.span(), alpha);
  crypto::SecretArray<288> expanded;
  if (!crypto::hkdf::sha256_into(expanded.mutable_span(), {}, shared.span(),
                                 common::as_bytes(kExpansionInfo))) {
    return std::unexpected("hkdf failed");
  }
  // Bytes 0-15 are the stream key, 16-31 the MAC key, 32-223 the payload key or, in its first 16
  // bytes, the seed for one, and 224-255 the blinding factor.
  ByteSpan all = expanded.span();
  crypto::Array<16> stream_key, mac_key;
  std::copy_n(all.begin(), 16, stream_key.begin());
  std::copy_n(all.begin() + 16, 16, mac_key.begin());

  // The MAC covers the still encrypted routing block and is checked before anything in it is read.
  // The packet carries the first 16 of the 32 HMAC bytes.
  crypto::Array<32> expected_mac = crypto::hmac_sha256(mac_key, enc);
  if (!common::constant_time_equal(mac, ByteSpan(expected_mac).first(kMac))) {
    return std::unexpected("header MAC mismatch");
  }

  // Running the keystream over 60 extra zero bytes makes up for the slot this hop removes: bytes
  // 60-359 are then a full 300-byte block for the next node.
  Bytes routing(enc.begin(), enc.end());
  routing.resize(kRouting + kSlot, 0);
  crypto::aes128_ctr::apply_keystream(stream_key, crypto::Array<16>{}, routing);

  const std::uint8_t flag = routing[0];
  if (routing[1] != 0)
    return std::unexpected("version's first byte is not zero");
  const std::uint16_t version = static_cast<std::uint16_t>((routing[2] << 8) | routing[3]);
  const bool full_keys = version == 0x0001 || version == 0x0101 || version == 0x0102;
  // The mask ignores bit 8, so 0x0001 and 0x0101 match and 0x0102 does not. 0x0102 therefore has
  // full payload keys with the newer blinding.
  const bool legacy_blinding = (version & 0xFEFF) == 1;

  crypto::SecretArray<192> payload_key;
  if (full_keys) {
    std::memcpy(payload_key.data(), all.data() + 32, 192);
  } else {
    (void)crypto::hkdf::sha256_into(payload_key.mutable_span(), common::as_bytes(kPayloadSalt),
                                    all.subspan(32, 16), common::as_bytes(kPayloadInfo));
  }
  Bytes payload(packet.begin() + kHeader, packet.end());
  lioness_decrypt(payload_key.span(), payload);

  if (flag == 0x01) {
    SphinxForward out;
    std::copy_n(routing.begin() + 4, 32, out.next_hop.bytes.begin());
    // Big-endian: the bytes 0 0 0 0 0 0 1 44 give 300.
    for (int i = 0; i < 8; ++i)
      out.delay_ns = (out.delay_ns << 8) | routing[36 + i];
    out.version = version;
    crypto::SecretArray<32> blinding = crypto::SecretArray<32>::from_prefix(all.subspan(224, 32));
    // The next alpha is this one multiplied by the blinding factor. The older versions reduce the
    // scalar first, while X25519 clamps it; the wrong choice gives the next node another shared
    // secret and its MAC check fails.
    crypto::SecretArray<32> next_alpha =
        legacy_blinding ? crypto::curve25519::montgomery_mul(
                              crypto::curve25519::scalar_reduce(blinding.span()).span(), alpha)
                        : crypto::x25519::scalarmult(blinding.span(), alpha);
    // Alpha, MAC, routing and payload again come to 32 + 16 + 300 plus the payload, so the packet
    // keeps its size from hop to hop.
    out.packet.reserve(packet.size());
    common::append(out.packet, next_alpha.span());
    common::append(out.packet, ByteSpan(routing).subspan(44, kMac));
    common::append(out.packet, ByteSpan(routing).subspan(kSlot, kRouting));
    common::append(out.packet, payload);
    return out;
  }
  if (flag == 0x02) {
    SphinxFinal out;
    std::copy_n(routing.begin() + 4, 32, out.destination.bytes.begin());
    std::copy_n(routing.begin() + 36, 16, out.identifier.begin());
    out.version = version;
    // unpad_sphinx copies the message out, so the payload can still be moved whole into the result
    // afterwards.
    auto message = unpad_sphinx(payload);
    if (!message)
      return std::unexpected(message.error());
    out.message = std::move(*message);
    out.payload = std::move(payload);
    return out;
  }
  return std::unexpected("unknown routing flag");
}

std::expected<SphinxJourney, std::string> peel_sphinx(std::span<const SphinxMixNode> nodes,
                                                      ByteSpan packet) {
  SphinxJourney journey;
  Bytes current(packet.begin(), packet.end());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto outcome = nodes[i].process(current);
    if (!outcome)
      return std::unexpected("hop " + std::to_string(i) + ": " + outcome.error());
    const bool last = i + 1 == nodes.size();
    if (auto* forward = std::get_if<SphinxForward>(&*outcome)) {
      if (last)
        return std::unexpected("last hop was asked to forward");
      if (!(forward->next_hop == nodes[i + 1].address())) {
        return std::unexpected("hop " + std::to_string(i) + " forwards to the wrong node");
      }
      // Copied, not moved, because the same forward goes into the journey on the next line.
      current = forward->packet;
      journey.hops.push_back(std::move(*forward));
    } else {
      if (!last)
        return std::unexpected("hop " + std::to_string(i) + " ended the route early");
      journey.final = std::get<SphinxFinal>(std::move(*outcome));
    }
  }
  return journey;
}

OutfoxMixNode::OutfoxMixNode(const crypto::SecretArray<32>& private_key,
                             sphinx::NodeAddressBytes address)
    : private_key_(private_key),
      public_key_(crypto::x25519::public_key(private_key.span())),
      address_(address) {}

OutfoxMixNode OutfoxMixNode::random(crypto::Rng& rng, sphinx::NodeAddressBytes address) {
  return OutfoxMixNode(crypto::random_secret<32>(rng), address);
}

std::expected<OutfoxOutcome, std::string> OutfoxMixNode::process(ByteSpan packet,
                                                                 std::size_t stage) const {
  // Also keeps the offset 240 - 80 * stage below from wrapping around: stage 4 would be negative.
  if (stage > 3)
    return std::unexpected("no such stage");
  if (packet.size() < 6)
    return std::unexpected("no parameter prefix");
  for (int i = 0; i < 4; ++i) {
    if (packet[i] != 32)
      return std::unexpected("unexpected routing length");
  }
  // The bytes 0x10 0x08 give 0x0810, or 2064. The buffer must then hold 2384 bytes: four 80-byte
  // layers and the payload.
  const std::size_t payload_length = packet[4] | (packet[5] << 8);  // little-endian
  Bytes buffer(packet.begin() + 6, packet.end());
  if (buffer.size() != 320 + payload_length)
    return std::unexpected("length disagrees with prefix");

  // Stage 3 starts at offset 0, stage 2 at 80, stage 1 at 160 and stage 0 at 240. From there come
  // a 32-byte key, a 16-byte tag, the sealed part and the payload.
  common::MutableByteSpan s = common::MutableByteSpan(buffer).subspan(240 - 80 * stage);
  crypto::Array<32> ephemeral;
  std::copy_n(s.begin(), 32, ephemeral.begin());
  crypto::Array<16> tag;
  std::copy_n(s.begin() + 32, 16, tag.begin());
  crypto::SecretArray<32> key = crypto::x25519::scalarmult(private_key_.span(), ephemeral);
  // This node's 32 routing bytes and the layers still inside: 272 bytes at stage 3, 32 at stage 0.
  common::MutableByteSpan sealed = s.subspan(48, 32 + 80 * stage);
  if (!crypto::chacha20_poly1305::open_in_place(key.span(), crypto::Array<12>{}, sealed, tag)) {
    return std::unexpected("stage tag mismatch");
  }
  common::MutableByteSpan payload = s.subspan(80 + 80 * stage);
  // The payload lies outside the sealed part, so the stage tag does not cover it. A damaged one
  // shows at stage 0, where the marker is missing.
  lion_inverse(key.span(), payload);

  if (stage == 0) {
    OutfoxFinal out;
    std::copy_n(s.begin() + 48, 32, out.destination.begin());
    // Zeros in front are padding up to the marker: 00 00 "ofxhi" gives i = 2 and the message "hi".
    // Zeros at the start of the message survive, as they follow the marker.
    std::size_t i = 0;
    while (i < payload.size() && payload[i] == 0)
      ++i;
    if (payload.size() - i < 3 || payload[i] != 'o' || payload[i + 1] != 'f' ||
        payload[i + 2] != 'x') {
      return std::unexpected("payload lacks its marker");
    }
    out.message.assign(payload.begin() + i + 3, payload.end());
    out.payload.assign(payload.begin(), payload.end());
    return out;
  }
  OutfoxForward out;
  std::copy_n(s.begin() + 48, 32, out.next_hop.bytes.begin());
  out.packet.assign(packet.begin(), packet.begin() + 6);
  // The spent layer stays in front, so the length does not change; the next node's lower stage
  // skips it.
  common::append(out.packet, buffer);
  return out;
}

std::expected<OutfoxJourney, std::string> peel_outfox(std::span<const OutfoxMixNode> nodes,
                                                      ByteSpan packet) {
  if (nodes.size() != 4)
    return std::unexpected("an Outfox route has four nodes");
  OutfoxJourney journey;
  Bytes current(packet.begin(), packet.end());
  for (std::size_t i = 0; i < 4; ++i) {
    // Hops 0 to 3 run as stages 3 to 0. A final comes from stage 0 alone, so a forward has i of 2
    // at most and nodes[i + 1] exists.
    auto outcome = nodes[i].process(current, 3 - i);
    if (!outcome)
      return std::unexpected("hop " + std::to_string(i) + ": " + outcome.error());
    if (auto* forward = std::get_if<OutfoxForward>(&*outcome)) {
      if (!(forward->next_hop == nodes[i + 1].route_node().address)) {
        return std::unexpected("hop " + std::to_string(i) + " forwards to the wrong node");
      }
      current = forward->packet;
      journey.hops.push_back(std::move(*forward));
    } else {
      journey.final = std::get<OutfoxFinal>(std::move(*outcome));
    }
  }
  return journey;
}

void TestRng::fill(common::MutableByteSpan out) {
  for (auto& byte : out) {
    // A block is the SHA-256 of seed and block number, both little-endian. Unused bytes carry over
    // to the next call, so filling 10 and then 22 bytes gives the same stream as filling 32 at
    // once.
    if (used_ == buffer_.size()) {
      crypto::Array<16> input{};
      for (int i = 0; i < 8; ++i) {
        input[i] = static_cast<std::uint8_t>(seed_ >> (8 * i));
        input[8 + i] = static_cast<std::uint8_t>(block_ >> (8 * i));
      }
      buffer_ = crypto::sha256(input);
      ++block_;
      used_ = 0;
    }
    byte = buffer_[used_++];
  }
}

sphinx::NodeAddressBytes test_address(std::uint8_t n) {
  sphinx::NodeAddressBytes out;
  // Addresses differ in the seventh byte alone, so equal n gives equal addresses and different n
  // lets the next-hop checks tell nodes apart.
  const std::uint8_t form[7] = {4, 0x06, 0xFD, 10, 0, 0, n};
  std::copy(std::begin(form), std::end(form), out.bytes.begin());
  return out;
}

}  // namespace tolvenmark::testing::mixnode
