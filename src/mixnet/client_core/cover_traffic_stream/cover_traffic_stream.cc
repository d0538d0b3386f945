// The loop cover stream's schedule, size choice and one-packet step.
#include "mixnet/client_core/cover_traffic_stream/cover_traffic_stream.h"

#include "common/log.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::client_core::cover_traffic_stream {

namespace log = common::log;
using runtime::Duration;
using runtime::Instant;

namespace {

// Compares `d` with the room left before the maximum, so the sum itself is formed only when it
// fits. With 5 ticks of room, a gap of 6 gives Instant::max() and a gap of 5 is added normally. A
// deadline that wrapped round would look long past and fire at once.
Instant saturating_add(Instant at, Duration d) {
  if (d > Instant::max() - at)
    return Instant::max();
  return at + d;
}

}  // namespace

// The deadline starts at the current time, so a stream polled before set_next_delay is due on the
// first poll; run replaces it before its loop. The clock is kept as a plain pointer and must
// outlive the stream.
LoopCoverTrafficStream::LoopCoverTrafficStream(std::shared_ptr<const packets::AckKey> ack_key,
                                               Duration average_ack_delay,
                                               BatchMixMessageSender mix_tx,
                                               packets::Recipient own_address,
                                               topology_control::TopologyAccessor topology_access,
                                               const sdk::Traffic& traffic,
                                               const sdk::CoverTraffic& cover,
                                               statistics::ClientStatsSender stats_tx,
                                               runtime::Clock& clock,
                                               crypto::Rng& rng)
    : ack_key_(std::move(ack_key)),
      average_ack_delay_(average_ack_delay),
      average_packet_delay_(traffic.average_packet_delay),
      average_cover_delay_(cover.loop_cover_average_delay),
      cover_primary_size_ratio_(cover.cover_primary_size_ratio),
      disable_loop_cover_traffic_(cover.disable_loop_cover_stream),
      use_legacy_sphinx_format_(traffic.use_legacy_sphinx_format),
      packet_type_(traffic.packet_type),
      primary_packet_size_(traffic.primary_packet_size),
      secondary_packet_size_(traffic.secondary_packet_size),
      mix_tx_(std::move(mix_tx)),
      topology_access_(std::move(topology_access)),
      stats_tx_(std::move(stats_tx)),
      own_address_(std::move(own_address)),
      clock_(&clock),
      rng_(rng),
      next_deadline_(clock.now()) {}

// Counts from now, unlike poll_next, which counts from the old deadline.
void LoopCoverTrafficStream::set_next_delay(Duration delay) {
  next_deadline_ = saturating_add(clock_->now(), delay);
  // Poll_next leaves an armed timer alone while the waker is the same, so one set for the old
  // deadline has to go or the new deadline would get no timer.
  timer_.reset();
}

// With no secondary size there is nothing to choose and no random number is drawn.
packets::PacketSize LoopCoverTrafficStream::loop_cover_message_size() {
  if (!secondary_packet_size_)
    return primary_packet_size_;
  // The ratio is the chance of the primary size: at 0.7, about seven packets in ten are primary
  // and the rest secondary.
  return crypto::sample_bernoulli(rng_, cover_primary_size_ratio_) ? primary_packet_size_
                                                                    : *secondary_packet_size_;
}

// One call consumes at most one deadline. With gaps of 100 ms and a deadline at 100, a first poll
// at 350 returns true and moves it to 200; the next two calls return true as well, and the one
// after waits for 400.
bool LoopCoverTrafficStream::poll_next(const runtime::WakerPtr& waker) {
  if (clock_->now() < next_deadline_) {
    // Repeated polls by the same task keep the one timer. A different waker needs a new timer,
    // since the old one would wake a task that no longer waits here.
    if (!timer_.armed() || armed_for_ != waker) {
      armed_for_ = waker;
      timer_ = clock_->schedule(next_deadline_, waker);
    }
    return false;
  }
  // Anchored on the deadline, so a stream that fell behind catches up.
  next_deadline_ = saturating_add(
      next_deadline_, real_messages_control::sample_poisson_delay(rng_, average_cover_delay_));
  // This timer belonged to the deadline just passed; the next poll that has to wait arms one for
  // the new deadline.
  timer_.reset();
  return true;
}

LoopCoverTrafficStream::Recipe LoopCoverTrafficStream::recipe() {
  const packets::PacketSize size = loop_cover_message_size();
  log::trace("[client_core] the next loop cover message will be put in a {} packet",
             size.to_string());
  real_messages_control::OutQueueConfig config{
      .ack_key = ack_key_,
      .own_address = own_address_,
      .average_packet_delay = average_packet_delay_,
      .use_legacy_sphinx_format = use_legacy_sphinx_format_,
      .packet_type = packet_type_,
      .average_ack_delay = average_ack_delay_,
  };
  return Recipe{std::move(config), topology_access_, rng_, size};
}

// Static, and takes the recipe by value: the recipe lives in the coroutine's own frame, so its
// parts stay valid across suspension even when the stream is gone.
boost::asio::awaitable<std::optional<LoopCoverTrafficStream::Built>> LoopCoverTrafficStream::build(
    Recipe r,
    bool at_tick) {
  co_return co_await real_messages_control::build_loop_cover(r.config, r.topology, r.rng, r.size,
                                                             at_tick);
}

// Needs `builders_` to be set, which run checks first. An empty result means either that the build
// made no packet or that its task ended without sending one; run treats both alike.
boost::asio::awaitable<std::optional<LoopCoverTrafficStream::Built>>
LoopCoverTrafficStream::build_ahead() {
  using Result = std::optional<Built>;
  auto [tx, rx] = runtime::oneshot<Result>();
  // The lambda captures nothing and gets everything as parameters, which the coroutine copies into
  // its frame. Captures would die with the temporary lambda while the task still ran.
  runtime::spawn(*builders_,
                 [](Recipe r, runtime::OneshotSender<Result> tx) -> boost::asio::awaitable<void> {
                   auto built = co_await build(std::move(r), false);
                   (void)std::move(tx).send(std::move(built));
                 }(recipe(), std::move(tx)));
  // The stream is not polled during this wait. A build that outlasts the gap makes its packet late
  // but leaves the deadline where it was.
  auto received = co_await rx.recv();
  co_return received ? std::move(*received) : std::nullopt;
}

void LoopCoverTrafficStream::offer(Built built) {
  std::vector<packets::MixPacket> batch;
  batch.push_back(std::move(built.packet));
  // Never waits: under load cover gives way to real traffic.
  auto offered = mix_tx_.try_send(std::move(batch));
  // Only a packet that the channel accepted is counted as sent; a refused one is dropped and not
  // retried.
  if (offered) {
    stats_tx_.report(statistics::ClientStatsEvents(statistics::PacketStatisticsEvent{
        statistics::PacketStatisticsEvent::Kind::CoverPacketSent, built.size.size()}));
  } else if (offered.error().kind == runtime::TrySendErrorKind::kFull) {
    log::trace("[client_core] Failed to send cover message - channel full");
  } else {
    log::warn("[client_core] Failed to send cover message - channel closed");
  }
}

// Builds at the tick, so the packet leaves a build's time after its deadline. When the build
// yields nothing, this turn is skipped.
boost::asio::awaitable<void> LoopCoverTrafficStream::on_new_message() {
  log::trace("[client_core] next cover message!");
  auto building = build(recipe(), true);
  if (auto built = co_await std::move(building))
    offer(std::move(*built));
  // A stream that is catching up finds its deadlines already due; yielding after each packet lets
  // other tasks run in between.
  co_await runtime::yield_now();
}

namespace {

// Adapts poll_next to runtime::wait. It holds a bare pointer, so the stream must stay in place
// until the wait ends; in run it sits in the coroutine frame.
struct DueEvent {
  using Output = std::monostate;
  LoopCoverTrafficStream* stream;
  std::optional<Output> poll(const runtime::WakerPtr& w) {
    if (stream->poll_next(w))
      return Output{};
    return std::nullopt;
  }
};

}  // namespace

boost::asio::awaitable<void> LoopCoverTrafficStream::run(LoopCoverTrafficStream self) {
  if (self.disable_loop_cover_traffic_)
    throw runtime::Panic(
        "attempted to run LoopCoverTrafficStream while config explicitly disabled it.");
  // The first packet leaves one random gap after the start, not at once.
  self.set_next_delay(
      real_messages_control::sample_poisson_delay(self.rng_, self.average_cover_delay_));
  for (;;) {
    // Built before the wait, so that at the deadline only the topology check and the offer remain.
    std::optional<Built> ahead;
    if (self.builders_)
      ahead = co_await self.build_ahead();
    auto due = runtime::wait(DueEvent{&self});
    co_await std::move(due);
    // One built before the topology changed may route through what is gone.
    if (ahead && ahead->topology_updates == self.topology_access_.updates()) {
      log::trace("[client_core] next cover message!");
      self.offer(std::move(*ahead));
      co_await runtime::yield_now();
      continue;
    }
    // Reached without builders, when the early build gave nothing, or when the topology counter
    // has moved since that build.
    auto step = self.on_new_message();
    co_await std::move(step);
  }
}

void start_cover_traffic_stream(const sdk::DebugConfig& config,
                                std::shared_ptr<const packets::AckKey> ack_key,
                                packets::Recipient self_address,
                                topology_control::TopologyAccessor topology_accessor,
                                BatchMixMessageSender mix_tx,
                                statistics::ClientStatsSender stats_tx,
                                const task::ShutdownTracker& shutdown_tracker,
                                runtime::Clock& clock,
                                crypto::Rng& rng,
                                std::optional<boost::asio::any_io_executor> ticks_on) {
  log::info("[client_core] Starting loop cover traffic stream...");
  LoopCoverTrafficStream stream(std::move(ack_key), config.acknowledgements.average_ack_delay,
                                std::move(mix_tx), std::move(self_address),
                                std::move(topology_accessor), config.traffic, config.cover_traffic,
                                std::move(stats_tx), clock, rng);
  // Without a separate tick executor, schedule and builds share one task on the tracker.
  if (!ticks_on) {
    shutdown_tracker.try_spawn_named_with_shutdown(LoopCoverTrafficStream::run(std::move(stream)),
                                                   "CoverTrafficStream");
    return;
  }
  // Must come before the stream is moved into run, because the setting travels with it.
  stream.build_ahead_on(shutdown_tracker.executor());
  shutdown_tracker.on(*ticks_on).try_spawn_named_with_shutdown(
      LoopCoverTrafficStream::run(std::move(stream)), "CoverTrafficStream");
}

}  // namespace tolvenmark::mixnet::client_core::cover_traffic_stream
