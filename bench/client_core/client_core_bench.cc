// Sending-side throughput over a fixture topology: one 64 KiB anonymous
// message with 30 reply SURBs from the input channel into the out-queue's
// channel, and the sustained pipeline from ClientInput::send down to a
// transceiver that takes every packet at once, against the X25519 floor.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include "crypto/rng.h"
#include "crypto/x25519.h"
#include "mixnet/client_core/base_client/real_messages_controller.h"
#include "mixnet/client_core/client_io.h"
#include "mixnet/client_core/mix_traffic.h"
#include "mixnet/directory_api/models/time.h"
#include "runtime/runtime.h"
#include "support/fake_transceiver/fake_transceiver.h"
#include "support/topology/fixture_topology.h"
#include "x25519_count.h"

namespace {

namespace asio = boost::asio;
using namespace tolvenmark;
using namespace tolvenmark::mixnet;
using namespace tolvenmark::mixnet::client_core;
namespace rmc = tolvenmark::mixnet::client_core::real_messages_control;
using tolvenmark::testing::topology::FixtureTopology;
using tolvenmark::testing::topology::FixtureTopologyBuilder;

// Measures how fast the sending side turns messages into packets, in two set-ups over the same
// kind of fixture topology. The first drives a message handler and its input listener on one
// io_context by hand and times a large anonymous message until its batch comes out. The second
// starts the whole traffic controller on a runtime, feeds it small messages for a fixed time and
// counts what reaches a fake transceiver. Its rate is set against a ceiling worked out beforehand
// from the X25519 operations per packet and the time of one operation. In both, the topology must
// be installed before the first message is sent.
packets::Recipient behind(const packets::ed25519::PublicKey& gateway, std::uint8_t n) {
  crypto::Array<32> seed{};
  // The one byte n fixes both the identity key and the encryption key, so different numbers give
  // different recipients and the same number always gives the same one.
  seed[0] = n;
  auto secret = crypto::SecretArray<32>(seed);
  auto identity = packets::ed25519::PrivateKey(seed).public_key();
  return packets::Recipient(identity, packets::x25519::PublicKey(crypto::x25519::public_key(secret.span())),
                            gateway);
}

std::shared_ptr<const packets::AckKey> ack_key() {
  crypto::Array<16> key{};
  key.fill(9);
  return std::make_shared<const packets::AckKey>(crypto::SecretArray<16>(key));
}

asio::awaitable<void> install(topology_control::TopologyAccessor accessor,
                              topology::ZelTopology topology,
                              std::promise<void>* done) {
  // The promise is fulfilled after the update has finished, so whoever waits on it finds the
  // topology in place. It is held by raw pointer and must outlive the coroutine.
  co_await accessor.update_global_topology(std::move(topology));
  done->set_value();
}

// ---- one anonymous message into the out-queue's channel ----

asio::awaitable<void> send_and_collect(runtime::Sender<InputMessage>* input,
                                       rmc::BatchRealMessageReceiver* out_queue,
                                       packets::Recipient to,
                                       std::size_t* packets,
                                       bool* done) {
  // The pointers passed in belong to the caller's frame, which has to stay alive until done is
  // set.
  InputMessage message = InputMessage::new_anonymous(to, common::Bytes(64 * 1024, 0x5A), 30,
                                                     task::TransmissionLane::General(),
                                                     std::nullopt);
  co_await input->send(std::move(message));
  // One batch is awaited for each message sent, and the packet count comes from that batch.
  auto batch = co_await out_queue->recv();
  // If no batch comes, nothing is counted, but done is still set so that the caller's loop can
  // end.
  if (batch)
    *packets += batch->messages.size();
  *done = true;
}

void BM_AnonymousMessageToOutQueue(benchmark::State& state) {
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(3);
  FixtureTopology fixture = FixtureTopologyBuilder().build();
  topology_control::TopologyAccessor accessor(true);
  asio::io_context ctx;
  std::promise<void> installed;
  asio::co_spawn(ctx, install(accessor, fixture.topology(), &installed), asio::detached);
  ctx.run();
  // run() leaves the context stopped once it has no work. Without restart() the later run_one()
  // calls would return at once and the loop waiting for done would never end.
  ctx.restart();

  packets::Recipient own = behind(fixture.gateway(0), 1);
  packets::Recipient peer = behind(fixture.gateway(1), 2);
  storage::CombinedReplyStorage stores(20, 200);
  task::ShutdownToken token;
  auto [action_tx, action_rx] = rmc::action_channel();
  auto [real_tx, real_rx] = rmc::real_message_channel();
  auto [input_tx, input_rx] = runtime::bounded_channel<InputMessage>(1);
  auto [reply_tx, reply_rx] = new_control_channels();
  rmc::MessageHandler handler(rmc::MessageHandlerConfig{ack_key(), own}, std::move(action_tx),
                              std::move(real_tx), accessor, stores.key_storage(),
                              stores.tags_storage(), token, rng);
  // The listener stays suspended on this context between messages and makes progress only while
  // the loop below runs handlers.
  asio::co_spawn(ctx,
                 rmc::InputMessageListener::run(
                     rmc::InputMessageListener(handler, std::move(input_rx), reply_tx), token),
                 asio::detached);

  std::size_t packets = 0;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(ctx, send_and_collect(&input_tx, &real_rx, peer, &packets, &done),
                   asio::detached);
    // Handlers run one by one until the batch has arrived. A plain run() would not return here,
    // because the listener keeps waiting for further input.
    while (!done)
      ctx.run_one();
    // No other code here reads the action channel, so the entries left by a message are thrown
    // away with the clock stopped. Otherwise they would pile up over the iterations.
    state.PauseTiming();
    while (action_rx.try_recv()) {
    }
    state.ResumeTiming();
  }
  // kIsRate divides the total by the measured time, which leaves out the paused stretches.
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  // The mean number of packets made from one message.
  state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  // Cancelling comes first, then the context runs for up to 100 ms so that the listener can notice
  // and finish while the objects it uses still exist.
  token.cancel();
  ctx.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_AnonymousMessageToOutQueue)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ---- the sustained pipeline ----

asio::awaitable<void> produce(ClientInput<tolvenmark::testing::FakeLink> input,
                              packets::Recipient to,
                              std::chrono::steady_clock::time_point until,
                              std::promise<std::size_t>* sent) {
  std::size_t n = 0;
  // The deadline is checked between messages, so a send begun just before it may finish a little
  // later.
  while (std::chrono::steady_clock::now() < until) {
    InputMessage message = InputMessage::new_regular(to, common::Bytes(100, 0x33),
                                                     task::TransmissionLane::General(),
                                                     std::nullopt);
    // Waiting for each send lets a full pipeline slow the producer down, so messages don't gather
    // without limit in front of it.
    auto r = co_await input.send(std::move(message));
    // A failed send ends production early, and n then holds the messages accepted so far.
    if (!r)
      break;
    ++n;
  }
  // The benchmark thread blocks on this value, so it is set after a failed send as well as at the
  // deadline.
  sent->set_value(n);
}

asio::awaitable<void> stop_all(task::ShutdownTracker tracker, std::promise<void>* done) {
  co_await tracker.shutdown();
  done->set_value();
}

// X25519 operations of one single-fragment regular message, counted.
double count_operations_per_packet(FixtureTopology& fixture) {
  crypto::ChaCha8Rng rng = crypto::ChaCha8Rng::seed_from_u64(5);
  topology_control::TopologyAccessor accessor(true);
  asio::io_context ctx;
  std::promise<void> installed;
  asio::co_spawn(ctx, install(accessor, fixture.topology(), &installed), asio::detached);
  ctx.run();
  ctx.restart();
  storage::CombinedReplyStorage stores(20, 200);
  auto [action_tx, action_rx] = rmc::action_channel();
  auto [real_tx, real_rx] = rmc::real_message_channel();
  packets::Recipient own = behind(fixture.gateway(0), 1);
  packets::Recipient peer = behind(fixture.gateway(1), 2);
  rmc::MessageHandler handler(rmc::MessageHandlerConfig{ack_key(), own}, std::move(action_tx),
                              std::move(real_tx), accessor, stores.key_storage(),
                              stores.tags_storage(), task::ShutdownToken(), rng);
  const int kMessages = 20;
  // Read after the recipients and the handler exist, since deriving a recipient's key uses X25519
  // itself and must not count.
  const std::uint64_t before = bench::x25519_operations();
  for (int i = 0; i < kMessages; ++i) {
    asio::co_spawn(ctx,
                   handler.try_send_plain_message(peer, common::Bytes(100, 1),
                                                  task::TransmissionLane::General(),
                                                  packets::PacketType::Mix, std::nullopt),
                   asio::detached);
    // Runs until the message is fully processed, so its operations are all in the counter before
    // the next one starts.
    ctx.run();
    ctx.restart();
    // Discards the finished packets, as no out-queue is running to take them.
    while (real_rx.try_recv()) {
    }
  }
  // Averages over the messages: if the counter grew by 80 over 20 messages, the result is 4.0. One
  // message counts as one packet here.
  return static_cast<double>(bench::x25519_operations() - before) / kMessages;
}

double measure_x25519_seconds() {
  crypto::Array<32> k{};
  k.fill(7);
  crypto::Array<32> u = crypto::x25519::public_key(crypto::SecretArray<32>(k).span());
  const int kRounds = 5000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto s = crypto::x25519::scalarmult(k, u);
    benchmark::DoNotOptimize(s);
    // Changes the scalar for the next round, wrapping at 256, so the compiler can't reuse one
    // result for the whole loop.
    k[0] = static_cast<std::uint8_t>(i);
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / kRounds;
}

void BM_SustainedPipeline(benchmark::State& state) {
  FixtureTopology fixture = FixtureTopologyBuilder().build();
  // Both figures are taken before the timed loop, with no pipeline running beside them.
  const double k = count_operations_per_packet(fixture);
  const double t = measure_x25519_seconds();

  for (auto _ : state) {
    runtime::Runtime rt(1);
    topology_control::TopologyAccessor accessor(true);
    {
      std::promise<void> installed;
      auto ready = installed.get_future();
      asio::co_spawn(rt.executor(), install(accessor, fixture.topology(), &installed),
                     asio::detached);
      // Blocks until the topology is in place. The promise lives in this block, so leaving earlier
      // would destroy it while the coroutine still needs it.
      ready.wait();
    }
    task::ShutdownToken token;
    task::ShutdownTracker tracker(rt.executor(), token, runtime::TaskTracker());
    using Fake = tolvenmark::testing::FakeTransceiver<tolvenmark::testing::FakeLink>;
    auto fake = std::make_unique<Fake>(fixture.gateway(0));
    // The state handle must be fetched now, because the transceiver itself is moved into the
    // controller below. Later it is the way to read the packet count.
    auto fake_state = fake->state();
    auto [event_tx, event_rx] = runtime::unbounded_channel<MixnetClientEvent>();
    auto [mix_tx, client_tx] = start_mix_traffic_controller<tolvenmark::testing::FakeLink>(
        std::move(fake), tracker, EventSender(std::move(event_tx)));

    auto [ack_tx, ack_rx] = runtime::unbounded_channel<std::vector<common::Bytes>>();
    auto [input_tx, input_rx] = runtime::bounded_channel<InputMessage>(1);
    auto [reply_tx, reply_rx] = new_control_channels();
    auto [command_tx, command_rx] = runtime::unbounded_channel<ConnectionCommand>();
    packets::Recipient own = behind(fixture.gateway(0), 1);
    packets::Recipient peer = behind(fixture.gateway(1), 2);

    sdk::DebugConfig debug = sdk::DebugConfig::defaults();
    // With random sending delays the pauses between packets would limit the rate, and not the work
    // of building them.
    debug.traffic.disable_poisson_sending = true;
    // Nothing acknowledges here; retransmissions would only add load.
    debug.traffic.max_retransmissions = 0;
    base_client::RealMessagesConfig config{debug.traffic, debug.cover_traffic, debug.reply_surbs,
                                           debug.acknowledgements, ack_key(), own};
    auto key_rotation = topology::KeyRotationConfig::try_new(
        directory_api::models::Duration{3600, 0}, directory_api::models::KeyRotationState{24, 0},
        *directory_api::models::parse_rfc3339("2024-05-01T09:00:00Z"), 1000);
    // The values are matched by position. The receivers and mix_tx are moved and can't be used
    // here afterwards, while accessor and reply_tx are copied.
    base_client::RealTrafficInputs inputs{std::move(ack_rx),
                                          std::move(input_rx),
                                          std::move(mix_tx),
                                          accessor,
                                          storage::CombinedReplyStorage(20, 200),
                                          reply_tx,
                                          std::move(reply_rx),
                                          task::LaneQueueLengths(),
                                          std::move(command_rx),
                                          statistics::ClientStatsSender(token)};
    base_client::start_real_traffic_controller(std::move(config), *key_rotation, std::move(inputs),
                                               tracker);

    ClientInput<tolvenmark::testing::FakeLink> input{command_tx, input_tx, client_tx};
    const double seconds = static_cast<double>(state.range(0));
    const auto start = std::chrono::steady_clock::now();
    // Packets sent before the window opens are subtracted from the result.
    const std::size_t at_start = fake_state->sent_packets();
    std::promise<std::size_t> sent;
    auto messages = sent.get_future();
    asio::co_spawn(rt.executor(),
                   produce(input, peer,
                           start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(seconds)),
                           &sent),
                   asio::detached);
    // Holds this thread until the producer has stopped. The packet count is read right after, so
    // packets still queued at that moment are not credited.
    const std::size_t produced = messages.get();
    const std::size_t delivered = fake_state->sent_packets() - at_start;
    // The real duration is used for the rate, since the last send may overrun the nominal window.
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    std::promise<void> stopped;
    auto all_stopped = stopped.get_future();
    asio::co_spawn(rt.executor(), stop_all(tracker, &stopped), asio::detached);
    // The wait is limited, so a task that doesn't finish can't hang the benchmark. The runtime is
    // stopped next, before the promise goes out of scope.
    all_stopped.wait_for(std::chrono::seconds(10));
    rt.stop();

    const double rate = static_cast<double>(delivered) / elapsed.count();
    // The rate possible if X25519 were the sole cost and ran one operation at a time. With k = 4
    // and t = 25 us it is 10000 packets/s, the floor is 8000, and a measured 9000 gives a ratio of
    // 0.9.
    const double ceiling = 1.0 / (k * t);
    state.counters["packets/s"] = rate;
    state.counters["messages"] = static_cast<double>(produced);
    state.counters["k"] = k;
    state.counters["t_us"] = t * 1e6;
    // The floor is reported beside the rate; falling below it doesn't make the run fail.
    state.counters["floor_packets/s"] = 0.8 * ceiling;
    state.counters["ratio"] = rate / ceiling;
    std::printf("sustained: %.0f packets/s over %.1f s; k = %.1f X25519/packet, t = %.2f us, "
                "1/(k t) = %.0f, floor (80%%) = %.0f, ratio = %.3f\n",
                rate, elapsed.count(), k, t * 1e6, ceiling, 0.8 * ceiling, rate / ceiling);
  }
}
// The argument is the length of the window in seconds. One iteration is enough because it lasts
// that long itself, and real time is used because the work happens outside the benchmark thread.
BENCHMARK(BM_SustainedPipeline)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
