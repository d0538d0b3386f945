// A 1 MiB message: padding and splitting, preparing every fragment as a
// regular Sphinx packet with its SURB-ack, and reassembly from shuffled
// fragments. The public-key share is measured on its own: the per-hop key
// chains of two four-hop headers (packet and ack) and the payload's
// ephemeral key, for every packet.
#include <benchmark/benchmark.h>

#include "mixnet/packets/packets.h"

namespace tolvenmark::mixnet::packets {
namespace {

// Times the stages of sending one message of 1,048,576 bytes, each against a fresh Setup whose
// generator has a fixed seed, so keys and routes repeat from run to run. Setup::fragments() feeds
// the other stages: preparation and reassembly use its pieces, and the public-key benchmark takes
// only their number. Route choice is kept out of the figures by a provider that hands back one
// stored path.
constexpr std::size_t kMessageLength = 1 << 20;

class FixedRoutes final : public ZelRouteProvider {
 public:
  explicit FixedRoutes(crypto::Rng& rng) {
    // Nodes are numbered 1 to 4 and the braces evaluate left to right, so the generator gives the
    // same keys to the same node each time. The last node's identity key is kept as the gateway,
    // which gateway() can then dereference.
    for (std::uint8_t i = 1; i <= 4; ++i) {
      RoutingNode node{i, ZelNodeRoutingAddress::ipv4({10, 0, 0, i}, 1789),
                       ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
                       x25519::KeyPair::generate(rng).public_key()};
      route_.push_back(to_sphinx_node(node));
      if (i == 4)
        gateway_ = node.identity_key;
    }
  }
  std::expected<Route, ZelTopologyError> random_route_to_egress(
      crypto::Rng&,
      const ed25519::PublicKey&) const override {
    return route_;
  }
  std::expected<Route, ZelTopologyError> empty_route_to_egress(
      const ed25519::PublicKey&) const override {
    // Only the fourth hop, the node whose identity key gateway() returns.
    return Route{route_.back()};
  }
  std::uint32_t key_rotation_id() const override { return 2; }
  const ed25519::PublicKey& gateway() const { return *gateway_; }
  const Route& route() const { return route_; }

 private:
  Route route_;
  std::optional<ed25519::PublicKey> gateway_;
};

// Members are initialised in the order they are declared, and later ones use earlier ones: routes,
// keys and ack_key draw from rng, and address needs both keys and routes. Reordering them would
// read unbuilt members or change which random bytes each key gets.
struct Setup {
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(1);
  FixedRoutes routes{rng};
  x25519::KeyPair keys = x25519::KeyPair::generate(rng);
  Recipient address{ed25519::PrivateKey(crypto::random_array<32>(rng)).public_key(),
                    keys.public_key(), routes.gateway()};
  AckKey ack_key = AckKey::new_key(rng);
  std::uint64_t room = ZelMessage::available_sphinx_plaintext_per_packet(PacketSize::Regular);

  std::vector<Fragment> fragments() {
    common::Bytes body(kMessageLength, 0x5A);
    // Padding and splitting take the same room, so the padded length fits the pieces it is cut
    // into. The body is built afresh on each call, which BM_PadAndSplit therefore times too.
    return ZelMessage::plain(std::move(body))
        .pad_to_full_packet_lengths(room)
        .split_into_fragments(rng, room);
  }
};

void BM_PadAndSplit(benchmark::State& state) {
  Setup s;
  std::size_t packets = 0;
  for (auto _ : state) {
    auto f = s.fragments();
    packets += f.size();
    benchmark::DoNotOptimize(f.data());
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PadAndSplit)->Unit(benchmark::kMillisecond);

void BM_PrepareMessage(benchmark::State& state) {
  Setup s;
  auto fragments = s.fragments();
  MessagePreparer preparer(s.rng, s.address, {});
  std::size_t packets = 0;
  for (auto _ : state) {
    for (const auto& f : fragments) {
      auto p = preparer.prepare_chunk_for_sending(f, s.routes, s.ack_key, s.address, s.address,
                                                  PacketType::Mix);
      benchmark::DoNotOptimize(p);
    }
    packets += fragments.size();
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["packets"] = static_cast<double>(fragments.size());
}
BENCHMARK(BM_PrepareMessage)->Unit(benchmark::kMillisecond);

// The public-key work of one packet, repeated for the message's packet count.
void BM_PublicKeyShare(benchmark::State& state) {
  Setup s;
  // Taken from a real split, so the count matches the packets BM_PrepareMessage builds.
  const std::size_t count = s.fragments().size();
  std::size_t packets = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      // Two header chains for each packet, but one payload key after this loop: 3 packets would
      // cost 6 derivations and 3 shared keys.
      for (int header = 0; header < 2; ++header) {
        auto secret = crypto::random_secret<32>(s.rng);
        auto keys = sphinx::KeyMaterial::derive(s.routes.route(), secret.span());
        benchmark::DoNotOptimize(keys);
      }
      auto shared = new_ephemeral_shared_key(s.rng, s.keys.public_key());
      benchmark::DoNotOptimize(shared);
    }
    packets += count;
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublicKeyShare)->Unit(benchmark::kMillisecond);

void BM_Reconstruct(benchmark::State& state) {
  Setup s;
  auto fragments = s.fragments();
  // Shuffled once before timing, so every iteration inserts the fragments in the same order.
  crypto::shuffle(s.rng, fragments);
  std::size_t packets = 0;
  for (auto _ : state) {
    // A new receiver each time, so no fragment from the previous iteration is already there.
    SphinxMessageReceiver receiver;
    std::optional<ReceivedMessage> done;
    for (const auto& f : fragments) {
      auto r = receiver.insert_new_fragment(f);
      // The outer test is for an insertion error, the inner one for a completed message. A failed
      // insertion is passed over here and shows up below if the message never completes.
      if (r && *r)
        done = std::move(**r);
    }
    // The length must equal the unpadded body, so a message that came back with its padding would
    // fail as well.
    if (!done || done->message.as_plain()->size() != kMessageLength)
      state.SkipWithError("message not reassembled");
    packets += fragments.size();
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reconstruct)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvenmark::mixnet::packets
