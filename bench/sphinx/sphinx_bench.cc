// Cost of building and unwrapping Sphinx and Outfox packets, beside the cost
// of the X25519 operations they need.
#include <benchmark/benchmark.h>

#include "crypto/x25519.h"
#include "mixnet/sphinx/sphinx.h"
#include "support/mixnode/mixnode.h"

namespace {

using namespace tolvenmark;
using namespace tolvenmark::mixnet::sphinx;
using testing::mixnode::OutfoxMixNode;
using testing::mixnode::SphinxMixNode;
using testing::mixnode::test_address;

constexpr std::size_t kRegularPayload = 2065;
constexpr std::size_t kAckPayload = 38;
constexpr std::size_t kHops = 4;  // three mix nodes and the gateway

struct Fixture {
  Fixture() {
    for (std::uint8_t i = 1; i <= kHops; ++i) {
      sphinx_nodes.push_back(SphinxMixNode::random(crypto::os_rng(), test_address(i)));
      outfox_nodes.push_back(OutfoxMixNode::random(crypto::os_rng(), test_address(i)));
      route.push_back(sphinx_nodes.back().route_node());
      outfox_route.push_back(outfox_nodes.back().route_node());
      delays.push_back(Delay::new_from_millis(50));
    }
    destination.address.bytes.fill(7);
  }
  std::vector<SphinxMixNode> sphinx_nodes;
  std::vector<OutfoxMixNode> outfox_nodes;
  std::vector<Node> route, outfox_route;
  std::vector<Delay> delays;
  Destination destination;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_X25519(benchmark::State& state) {
  auto k = crypto::random_secret<32>(crypto::os_rng());
  auto u = crypto::x25519::public_key(crypto::random_secret<32>(crypto::os_rng()).span());
  for (auto _ : state) {
    auto s = crypto::x25519::scalarmult(k.span(), u);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_X25519);

// The chained derivation needs 1 + n + n(n − 1)/2 X25519 operations.
constexpr double kSphinxX25519Ops = 1 + kHops + kHops * (kHops - 1) / 2.0;  // 11 for four hops

void BM_SphinxBuildRegular(benchmark::State& state) {
  auto& f = fixture();
  common::Bytes message(kRegularPayload - kPayloadOverhead, 0x42);
  for (auto _ : state) {
    auto packet =
        ZelPacket::sphinx_build(false, kRegularPayload, message, f.route, f.destination, f.delays);
    benchmark::DoNotOptimize(packet);
  }
  state.counters["x25519_ops"] = kSphinxX25519Ops;
}
BENCHMARK(BM_SphinxBuildRegular);

// The acknowledgement SURB of a fragment: an ack-size packet back to us.
void BM_SphinxBuildAck(benchmark::State& state) {
  auto& f = fixture();
  common::Bytes message(kAckPayload - kPayloadOverhead, 0x24);
  for (auto _ : state) {
    auto packet =
        ZelPacket::sphinx_build(false, kAckPayload, message, f.route, f.destination, f.delays);
    benchmark::DoNotOptimize(packet);
  }
  state.counters["x25519_ops"] = kSphinxX25519Ops;
}
BENCHMARK(BM_SphinxBuildAck);

void BM_SphinxUnwrapHop(benchmark::State& state) {
  auto& f = fixture();
  common::Bytes message(kRegularPayload - kPayloadOverhead, 0x42);
  auto packet =
      ZelPacket::sphinx_build(false, kRegularPayload, message, f.route, f.destination, f.delays);
  common::Bytes bytes = *packet->to_bytes();
  for (auto _ : state) {
    auto out = f.sphinx_nodes[0].process(bytes);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SphinxUnwrapHop);

// The key work of a hop besides its two X25519 operations and the payload's
// Lioness layer: the header expansion under its long info sentence (three
// inner blocks per output block, against two for a short info) and, for the
// current versions, the payload key from its seed.
void BM_SphinxExpandSharedSecret(benchmark::State& state) {
  crypto::Array<32> shared{};
  shared[0] = 1;
  for (auto _ : state) {
    auto expanded = expand_shared_secret(shared);
    benchmark::DoNotOptimize(expanded);
  }
}
BENCHMARK(BM_SphinxExpandSharedSecret);

void BM_SphinxDerivePayloadKey(benchmark::State& state) {
  crypto::Array<16> seed{};
  seed[0] = 1;
  for (auto _ : state) {
    auto key = derive_payload_key(seed);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SphinxDerivePayloadKey);

void BM_OutfoxBuildRegular(benchmark::State& state) {
  auto& f = fixture();
  common::Bytes message(2048, 0x42);
  for (auto _ : state) {
    auto packet = ZelPacket::outfox_build(message, f.outfox_route, f.destination, 2048);
    benchmark::DoNotOptimize(packet);
  }
  state.counters["x25519_ops"] = 8;  // a public key and a shared key per stage
}
BENCHMARK(BM_OutfoxBuildRegular);

void BM_OutfoxUnwrapStage(benchmark::State& state) {
  auto& f = fixture();
  common::Bytes message(2048, 0x42);
  auto packet = ZelPacket::outfox_build(message, f.outfox_route, f.destination, 2048);
  common::Bytes bytes = *packet->to_bytes();
  for (auto _ : state) {
    auto out = f.outfox_nodes[0].process(bytes, 3);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OutfoxUnwrapStage);

}  // namespace
