// A free chat turn through the local network: directory, three mix layers
// over TCP links, the gateway and the chat server on the SDK. With every mix
// delay zero and Poisson sending off the round trip is set beside the crypto
// its packets cost (counted at the gateway and every hop, priced by this
// binary) plus the loopback latency of each hop; with the default settings
// it is set beside the sum of the Poisson means on its path.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "crypto/rng.h"
#include "localnet/chat_server_node.h"
#include "localnet/links.h"
#include "localnet/network.h"
#include "localnet/peer.h"
#include "mixnet/packets/packet_size.h"
#include "mixnet/packets/recipient.h"
#include "mixnet/sphinx/sphinx.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"
#include "x25519_count.h"

namespace {

using namespace tolvenmark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sphinx = mixnet::sphinx;
namespace sdk = mixnet::sdk;
using Clock = std::chrono::steady_clock;

// What the application attaches to a chat request.
constexpr std::uint32_t kChatSurbs = 30;
constexpr std::size_t kHops = 4;  // three mix layers and the gateway
// One way: client to gateway, four links through the mixes back to the
// gateway, gateway to the receiver; the reply the same again.
constexpr int kRoundTripHops = 12;
// The chained derivation of a four-hop header; a peeled layer needs two more
// (the shared secret and the blinding).
constexpr double kBuildX25519 = 1 + kHops + kHops * (kHops - 1) / 2.0;

// ---- unit prices, in nanoseconds ----

template <typename F>
double per_op_ns(int ops, F f) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < ops; ++i)
      f();
    best = std::min(best,
                    std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops);
  }
  return best;
}

struct Prices {
  double build = 0;      // a regular packet for four hops
  double build_ack = 0;  // its SURB-ack
  double build_surb = 0;
  double use_surb = 0;
  double unwrap = 0;  // one hop's layer
};

Prices measure_prices() {
  std::vector<testing::mixnode::SphinxMixNode> nodes;
  std::vector<sphinx::Node> route;
  std::vector<sphinx::Delay> delays;
  for (std::uint8_t i = 1; i <= kHops; ++i) {
    nodes.push_back(testing::mixnode::SphinxMixNode::random(crypto::os_rng(),
                                                            testing::mixnode::test_address(i)));
    route.push_back(nodes.back().route_node());
    delays.push_back(sphinx::Delay::new_from_millis(0));
  }
  sphinx::Destination destination;
  destination.address.bytes.fill(7);
  const auto regular =
      mixnet::packets::PacketSize(mixnet::packets::PacketSize::Regular).payload_size();
  const auto ack = mixnet::packets::PacketSize(mixnet::packets::PacketSize::Ack).payload_size();
  const common::Bytes message(regular - sphinx::kPayloadOverhead, 0x42);
  const common::Bytes ack_message(ack - sphinx::kPayloadOverhead, 0x24);

  Prices p;
  p.build = per_op_ns(100, [&] {
    auto packet =
        sphinx::ZelPacket::sphinx_build(false, regular, message, route, destination, delays);
    benchmark::DoNotOptimize(packet);
  });
  p.build_ack = per_op_ns(100, [&] {
    auto packet =
        sphinx::ZelPacket::sphinx_build(false, ack, ack_message, route, destination, delays);
    benchmark::DoNotOptimize(packet);
  });
  const auto material = sphinx::SURBMaterial::new_material(route, delays, destination);
  p.build_surb = per_op_ns(100, [&] {
    auto surb = material.construct_SURB();
    benchmark::DoNotOptimize(surb);
  });
  std::vector<sphinx::SURB> surbs;
  for (int i = 0; i < 5 * 100; ++i)
    surbs.push_back(*material.construct_SURB());
  std::size_t next = 0;
  p.use_surb = per_op_ns(100, [&] {
    auto used = std::move(surbs[next++]).use_surb(message, regular);
    benchmark::DoNotOptimize(used);
  });
  auto packet =
      sphinx::ZelPacket::sphinx_build(false, regular, message, route, destination, delays);
  const common::Bytes bytes = *packet->to_bytes();
  p.unwrap = per_op_ns(200, [&] {
    auto out = nodes[0].process(bytes);
    benchmark::DoNotOptimize(out);
  });
  return p;
}

// ---- loopback latency of one hop ----

// A packet of the network's size bounces between two listeners of one set of
// links; with `through_router` each arrival also passes the node's hand-off
// queue, as a packet a mix node peels does.
double hop_latency_ns(bool through_router) {
  constexpr int kBounces = 2000;
  localnet::TcpLinks links(
      [](std::string what) { std::fprintf(stderr, "link: %s\n", what.c_str()); });
  testing::mixnode::MixRouter router;
  auto a = std::make_shared<localnet::TcpLinks::Handler>();
  auto b = std::make_shared<localnet::TcpLinks::Handler>();
  // Each listener calls through its slot, filled below before the first
  // packet goes.
  auto via = [](std::shared_ptr<localnet::TcpLinks::Handler> slot) {
    return [slot](std::uint16_t) {
      return localnet::TcpLinks::Handler([slot](common::Bytes p) { (*slot)(std::move(p)); });
    };
  };
  const auto at_a = testing::mixnode::ipv4_address(127, 0, 0, 1, links.listen(via(a)));
  const auto at_b = testing::mixnode::ipv4_address(127, 0, 0, 1, links.listen(via(b)));
  router.add(at_a, [&](common::Bytes p) { links.send(at_a, std::move(p)); });
  router.add(at_b, [&](common::Bytes p) { links.send(at_b, std::move(p)); });
  std::mutex mutex;
  std::condition_variable done;
  int hops = 0;
  auto bounce = [&](const sphinx::NodeAddressBytes& to) {
    return [&, to](common::Bytes p) {
      {
        std::lock_guard lock(mutex);
        if (++hops >= kBounces) {
          done.notify_all();
          return;
        }
      }
      if (through_router)
        router.send(to, std::move(p));
      else
        links.send(to, std::move(p));
    };
  };
  *a = bounce(at_b);
  *b = bounce(at_a);
  const auto start = Clock::now();
  links.send(at_b, common::Bytes(2413, 0x5a));
  std::unique_lock lock(mutex);
  if (!done.wait_for(lock, 60s, [&] { return hops >= kBounces; }))
    std::fprintf(stderr, "the hop latency bounce did not finish\n");
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / hops;
  lock.unlock();
  links.stop();
  return ns;
}

// ---- the network ----

fs::path fresh_state() {
  return fs::temp_directory_path() / ("tolvenmark-bench-localnet-" + std::to_string(::getpid()));
}

sdk::DebugConfig zero_delays() {
  auto d = sdk::DebugConfig::defaults();
  d.traffic.average_packet_delay = 0ns;
  d.acknowledgements.average_ack_delay = 0ns;
  d.traffic.disable_poisson_sending = true;
  // Loop cover would cross the same hops during the turn and blur the count.
  d.cover_traffic.disable_loop_cover_stream = true;
  return d;
}

struct World {
  explicit World(sdk::DebugConfig debug) : state(fresh_state()) {
    fs::remove_all(state);
    localnet::LocalNetworkOptions o;
    o.state = state;
    network.emplace(o);
    localnet::ChatServerNodeOptions co;
    co.debug = debug;
    chat.emplace(*network, co);
    peer.emplace(*network, debug);
    auto server = mixnet::packets::Recipient::try_from_base58_string(chat->address());
    server_identity = server->identity().to_bytes();
  }
  ~World() {
    peer.reset();
    chat.reset();
    network.reset();
    std::error_code ec;
    fs::remove_all(state, ec);
  }

  std::size_t unwraps() const {
    std::size_t n = 0;
    for (const auto& hop : network->hop_tallies())
      n += hop.tally->counts().peeled;
    return n;
  }

  fs::path state;
  std::optional<localnet::LocalNetwork> network;
  std::optional<localnet::ChatServerNode> chat;
  std::optional<localnet::Peer> peer;
  std::array<std::uint8_t, 32> server_identity{};
  int turns = 0;
};

std::optional<std::chrono::nanoseconds> turn(World& w,
                                             benchmark::State& state,
                                             std::uint32_t surbs = kChatSurbs) {
  const std::string id = "turn-" + std::to_string(w.turns++);
  auto r =
      w.peer->request(w.chat->address(), localnet::free_chat_request(id, "hello"), id, surbs, 120s);
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return std::nullopt;
  }
  return *r;
}

// Packets of one turn, from the zero-delay run: the default run's cover
// traffic hides them.
struct TurnShape {
  double request_packets = 0;
  double reply_packets = 0;
};
TurnShape g_shape;

double median_of(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The argument is the number of reply SURBs the request carries: the
// application's 30, fewer to see what each adds, or one for the smallest exchange.
void BM_FreeTurnZeroDelays(benchmark::State& state) {
  const auto surbs = static_cast<std::uint32_t>(state.range(0));
  const Prices prices = measure_prices();
  const double link_ns = hop_latency_ns(false);
  const double hop_ns = hop_latency_ns(true);
  World w(zero_delays());
  auto& gateway = w.network->gateway(0);
  if (!turn(w, state, surbs))
    return;
  std::this_thread::sleep_for(200ms);
  double rtt = 0, requests = 0, replies = 0, unwraps = 0, curve = 0;
  double first_frame = 0, last_frame = 0;
  std::vector<double> each;
  // Where the time goes: when the request's frames reach the gateway.
  auto recorder = std::make_shared<test::gateway::FrameRecorder>();
  gateway.record_frames(w.peer->identity(), recorder);
  auto answers = std::make_shared<test::gateway::FrameRecorder>();
  gateway.record_frames(w.server_identity, answers);
  double answer_frame = 0;
  for (auto _ : state) {
    const auto sent = gateway.forwarded_from(w.peer->identity());
    const auto answered = gateway.forwarded_from(w.server_identity);
    const auto peeled = w.unwraps();
    const auto ops = bench::x25519_operations();
    (void)recorder->take();
    (void)answers->take();
    const auto start = Clock::now();
    auto r = turn(w, state, surbs);
    if (!r)
      return;
    state.SetIterationTime(std::chrono::duration<double>(*r).count());
    rtt += std::chrono::duration<double, std::nano>(*r).count();
    each.push_back(std::chrono::duration<double, std::nano>(*r).count());
    // The acknowledgements still on their way finish before the count.
    std::this_thread::sleep_for(50ms);
    requests += static_cast<double>(gateway.forwarded_from(w.peer->identity()) - sent);
    replies += static_cast<double>(gateway.forwarded_from(w.server_identity) - answered);
    unwraps += static_cast<double>(w.unwraps() - peeled);
    curve += static_cast<double>(bench::x25519_operations() - ops);
    const auto frames = recorder->take();
    if (!frames.empty()) {
      first_frame += std::chrono::duration<double, std::nano>(frames.front().at - start).count();
      last_frame += std::chrono::duration<double, std::nano>(frames.back().at - start).count();
    }
    if (const auto replies_seen = answers->take(); !replies_seen.empty())
      answer_frame +=
          std::chrono::duration<double, std::nano>(replies_seen.front().at - start).count();
  }
  gateway.record_frames(w.peer->identity(), nullptr);
  gateway.record_frames(w.server_identity, nullptr);
  const double n = static_cast<double>(state.iterations());
  rtt /= n;
  requests /= n;
  replies /= n;
  unwraps /= n;
  curve /= n;
  first_frame /= n;
  last_frame /= n;
  answer_frame /= n;
  if (surbs == kChatSurbs)
    g_shape = {requests, replies};
  const double crypto = requests * (prices.build + prices.build_ack) + surbs * prices.build_surb +
                        replies * (prices.use_surb + prices.build_ack) + unwraps * prices.unwrap;
  const double links = kRoundTripHops * link_ns;
  const double model = crypto + links;
  state.counters["rtt_ms"] = rtt / 1e6;
  state.counters["min_ms"] = *std::min_element(each.begin(), each.end()) / 1e6;
  state.counters["median_ms"] = median_of(each) / 1e6;
  state.counters["model_ms"] = model / 1e6;
  state.counters["ratio"] = rtt / model;
  state.counters["req_pkts"] = requests;
  state.counters["reply_pkts"] = replies;
  state.counters["unwraps"] = unwraps;
  state.counters["x25519_ops"] = curve;
  state.counters["first_frame_ms"] = first_frame / 1e6;
  state.counters["last_frame_ms"] = last_frame / 1e6;
  std::printf(
      "zero delays, %u SURBs: round trip %.3f ms (median %.3f, least %.3f); model %.3f ms = crypto "
      "%.3f ms + %d hops x %.1f us; "
      "ratio %.3f\n"
      "  per turn: %.2f request packets (+ as many SURB-acks), %u reply SURBs, %.2f reply "
      "packets (+ SURB-acks), %.2f layers peeled (expected %.0f), %.0f X25519 operations "
      "(%.0f from these counts)\n"
      "  the request's frames reach the gateway %.3f to %.3f ms after the send, the answer's "
      "first frame %.3f ms after it\n"
      "  prices: build %.1f us, SURB-ack build %.1f us, SURB build %.1f us, SURB use %.1f us, "
      "unwrap %.1f us; hop through the node hand-off %.1f us (model with it %.3f ms, ratio %.3f)\n",
      surbs, rtt / 1e6, median_of(each) / 1e6, *std::min_element(each.begin(), each.end()) / 1e6,
      model / 1e6, crypto / 1e6, kRoundTripHops, link_ns / 1e3, rtt / model, requests, surbs,
      replies, unwraps, 2 * kHops * (requests + replies), curve,
      kBuildX25519 * (2 * requests + surbs + replies) + 2 * unwraps, first_frame / 1e6,
      last_frame / 1e6, answer_frame / 1e6, prices.build / 1e3, prices.build_ack / 1e3,
      prices.build_surb / 1e3, prices.use_surb / 1e3, prices.unwrap / 1e3, hop_ns / 1e3,
      (crypto + kRoundTripHops * hop_ns) / 1e6, rtt / (crypto + kRoundTripHops * hop_ns));
  std::fflush(stdout);
}
BENCHMARK(BM_FreeTurnZeroDelays)
    ->Arg(kChatSurbs)
    ->Arg(10)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// The sum of means above takes the last packet's ticks and hops; a message is
// whole only when its slowest fragment arrived, and an earlier fragment's hops
// can outlast the later ticks. This is the expected time of both ways.
double poisson_expectation(long requests, long replies, double sending_ms, double hop_ms) {
  constexpr int kRounds = 200'000;
  std::mt19937_64 gen(1);
  std::exponential_distribution<double> tick(1.0 / sending_ms), hop(1.0 / hop_ms);
  auto way = [&](long packets) {
    double at = 0, whole = 0;
    for (long i = 0; i < packets; ++i) {
      at += tick(gen);
      whole = std::max(whole, at + hop(gen) + hop(gen) + hop(gen));
    }
    return whole;
  };
  double sum = 0;
  for (int r = 0; r < kRounds; ++r)
    sum += way(requests) + way(replies);
  return sum / kRounds;
}

void BM_FreeTurnDefaults(benchmark::State& state) {
  const auto d = sdk::DebugConfig::defaults();
  World w(d);
  if (!turn(w, state))
    return;
  double rtt = 0;
  for (auto _ : state) {
    auto r = turn(w, state);
    if (!r)
      return;
    state.SetIterationTime(std::chrono::duration<double>(*r).count());
    rtt += std::chrono::duration<double, std::nano>(*r).count();
  }
  rtt /= static_cast<double>(state.iterations());
  auto ms = [](sdk::Duration x) { return std::chrono::duration<double, std::milli>(x).count(); };
  const double sending = ms(d.traffic.message_sending_average_delay);
  const double hop = ms(d.traffic.average_packet_delay);
  const double model_ms =
      g_shape.request_packets * sending + 3 * hop + g_shape.reply_packets * sending + 3 * hop;
  const double last_ms = poisson_expectation(std::lround(g_shape.request_packets),
                                             std::lround(g_shape.reply_packets), sending, hop);
  state.counters["rtt_ms"] = rtt / 1e6;
  state.counters["model_ms"] = model_ms;
  state.counters["ratio"] = rtt / 1e6 / model_ms;
  state.counters["last_fragment_ms"] = last_ms;
  std::printf(
      "defaults: round trip %.3f ms; Poisson means %.3f ms = %.2f x %.0f ms + 3 x %.0f ms + %.2f x "
      "%.0f ms + 3 x %.0f ms; ratio %.3f\n"
      "  the same delays waiting for the last fragment each way (simulated): %.3f ms; ratio %.3f\n",
      rtt / 1e6, model_ms, g_shape.request_packets, sending, hop, g_shape.reply_packets, sending,
      hop, rtt / 1e6 / model_ms, last_ms, rtt / 1e6 / last_ms);
  std::fflush(stdout);
}
BENCHMARK(BM_FreeTurnDefaults)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
