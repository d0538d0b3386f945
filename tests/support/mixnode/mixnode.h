// Test doubles of the mix nodes and gateways that unwrap our packets. They are
// written from the node's side: recompute the shared secret from the node key
// and the packet's group element, check the MAC or tag, decrypt and shift the
// routing information, blind the group element, remove one payload layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "crypto/rng.h"
#include "crypto/secret.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::testing::mixnode {

namespace sphinx = mixnet::sphinx;

struct SphinxForward {
  sphinx::NodeAddressBytes next_hop;
  std::uint64_t delay_ns = 0;
  std::uint16_t version = 0;
  common::Bytes packet;  // what goes on to next_hop
};

struct SphinxFinal {
  sphinx::DestinationAddressBytes destination;
  sphinx::SURBIdentifier identifier{};
  std::uint16_t version = 0;
  common::Bytes payload;  // the fully unwrapped payload
  common::Bytes message;  // with the zero prefix and the padding removed
};

using SphinxOutcome = std::variant<SphinxForward, SphinxFinal>;

// What one node has seen: every packet it peeled, by header version and by
// length, so a measurement can tell whether cover and real traffic differ.
class PacketTally {
 public:
  struct Counts {
    std::size_t peeled = 0;
    std::map<std::uint16_t, std::size_t> versions;
    std::map<std::size_t, std::size_t> lengths;
  };
  void add(std::uint16_t version, std::size_t length);
  Counts counts() const;
  // The counts so far, starting afresh.
  Counts take();

 private:
  mutable std::mutex mutex_;
  Counts counts_;
};

class SphinxMixNode {
 public:
  SphinxMixNode(const crypto::SecretArray<32>& private_key, sphinx::NodeAddressBytes address);
  static SphinxMixNode random(crypto::Rng& rng, sphinx::NodeAddressBytes address);

  const crypto::Array<32>& public_key() const { return public_key_; }
  const sphinx::NodeAddressBytes& address() const { return address_; }
  sphinx::Node route_node() const { return sphinx::Node{address_, public_key_}; }

  // Refusals come back as a text naming the check that failed.
  std::expected<SphinxOutcome, std::string> process(common::ByteSpan packet) const;

  // Every packet peeled from now on is counted in `tally`; off by default.
  void count_into(std::shared_ptr<PacketTally> tally) { tally_ = std::move(tally); }

 private:
  std::expected<SphinxOutcome, std::string> peel(common::ByteSpan packet) const;

  crypto::SecretArray<32> private_key_;
  crypto::Array<32> public_key_{};
  sphinx::NodeAddressBytes address_;
  std::shared_ptr<PacketTally> tally_;
};

// Runs a packet through `nodes` in order. Every hop but the last must forward
// to the next node's address; the last must be final.
struct SphinxJourney {
  std::vector<SphinxForward> hops;
  SphinxFinal final;
};
std::expected<SphinxJourney, std::string> peel_sphinx(std::span<const SphinxMixNode> nodes,
                                                      common::ByteSpan packet);

struct OutfoxForward {
  sphinx::NodeAddressBytes next_hop;
  common::Bytes packet;
};

struct OutfoxFinal {
  crypto::Array<32> destination{};
  common::Bytes payload;  // the fully unwrapped payload
  common::Bytes message;
};

using OutfoxOutcome = std::variant<OutfoxForward, OutfoxFinal>;

class OutfoxMixNode {
 public:
  OutfoxMixNode(const crypto::SecretArray<32>& private_key, sphinx::NodeAddressBytes address);
  static OutfoxMixNode random(crypto::Rng& rng, sphinx::NodeAddressBytes address);

  const crypto::Array<32>& public_key() const { return public_key_; }
  sphinx::Node route_node() const { return sphinx::Node{address_, public_key_}; }

  // `stage` is the node's position counted from the end: 3 for the first
  // mix node, 0 for the gateway.
  std::expected<OutfoxOutcome, std::string> process(common::ByteSpan packet,
                                                    std::size_t stage) const;

 private:
  crypto::SecretArray<32> private_key_;
  crypto::Array<32> public_key_{};
  sphinx::NodeAddressBytes address_;
};

struct OutfoxJourney {
  std::vector<OutfoxForward> hops;
  OutfoxFinal final;
};
std::expected<OutfoxJourney, std::string> peel_outfox(std::span<const OutfoxMixNode> nodes,
                                                      common::ByteSpan packet);

// A reproducible source for tests: SHA-256 of the seed and a block counter.
class TestRng final : public crypto::Rng {
 public:
  explicit TestRng(std::uint64_t seed) : seed_(seed) {}
  void fill(common::MutableByteSpan out) override;

 private:
  std::uint64_t seed_;
  std::uint64_t block_ = 0;
  crypto::Array<32> buffer_{};
  std::size_t used_ = 32;
};

// A node address for tests: an IPv4 routing address 10.0.0.<n>:1789.
sphinx::NodeAddressBytes test_address(std::uint8_t n);

}  // namespace tolvenmark::testing::mixnode
