// The out-queue's loop, its Poisson and immediate item sources, the sending
// step and the back-pressure controller.
#include "mixnet/client_core/real_messages_control/out_queue.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "mixnet/client_core/clock_helpers.h"
#include "mixnet/packets/cover.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::client_core::real_messages_control {

namespace log = common::log;
using runtime::Duration;
using runtime::Instant;
using statistics::PacketStatisticsEvent;

namespace {

// The headroom is compared before anything is added, because adding first could already overflow.
// With `at` 5 ns below the maximum and `d` of 10 ns the result is the maximum itself, which as a
// deadline simply never comes.
Instant saturating_add(Instant at, Duration d) {
  if (d > Instant::max() - at)
    return Instant::max();
  return at + d;
}

// Dividing the maximum by the factor tests for overflow without causing one. The zero check keeps
// that division defined, and a factor of 0 then gives a zero duration.
Duration saturating_mul(Duration d, std::uint32_t factor) {
  if (factor != 0 && d.count() > Duration::max().count() / factor)
    return Duration::max();
  return d * factor;
}

void report(const statistics::ClientStatsSender& stats,
            PacketStatisticsEvent::Kind kind,
            std::uint64_t size = 0) {
  stats.report(statistics::ClientStatsEvents(PacketStatisticsEvent{kind, size}));
}

}  // namespace

namespace {

// Shared by every view of a source, picked by its address: a few sources
// per process, so the odd two on one lock cost nothing.
std::mutex& lock_of(const crypto::Rng* source) {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together. It stays in place until the program exits, so the pointer a LockedRng keeps to its
  // mutex does not dangle.
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<const crypto::Rng*>{}(source) % locks.size()];
}

}  // namespace

// Unwrapping matters because std::mutex is not recursive: a nested view would hold one lock while
// the inner view took another, and if both addresses fell on the same slot the thread would block
// on itself. One step is enough, since an existing view already points at the real source. That
// source must outlive every view, as only a pointer is kept.
LockedRng::LockedRng(crypto::Rng& inner) {
  // A view of a view draws from the source under the source's lock alone.
  if (auto* view = dynamic_cast<LockedRng*>(&inner))
    inner_ = view->inner_;
  else
    inner_ = &inner;
  mutex_ = &lock_of(inner_);
}

// The lock covers one call at a time. The bytes of one fill stay together, but a sampler that
// draws several numbers may find another thread's draws between its own.
void LockedRng::fill(common::MutableByteSpan out) {
  std::lock_guard lock(*mutex_);
  inner_->fill(out);
}

std::uint32_t LockedRng::next_u32() {
  std::lock_guard lock(*mutex_);
  return inner_->next_u32();
}

std::uint64_t LockedRng::next_u64() {
  std::lock_guard lock(*mutex_);
  return inner_->next_u64();
}

namespace detail {

// Carries what on_message needs later without asking the maker again: the packet, its size as a
// plain number for the statistics, and the update count that on_message compares with the current
// one to tell whether the route is still up to date.
struct ReadyCover {
  packets::MixPacket packet;
  std::size_t size;
  std::uint64_t topology_updates;  // the accessor's count it was built under
};

// Builds loop cover packets, at a tick or ahead of one.
struct CoverMaker {
  // Takes the configuration and the accessor by value and wraps the random source in a locked
  // view, because the builder task may use the maker while the out-queue's own loop is drawing
  // from the same source.
  CoverMaker(const OutQueueConfig& c, topology_control::TopologyAccessor t, crypto::Rng& r)
      : config(c), topology(std::move(t)), rng(r) {}

  // Warns about a failure when `at_tick`; a cover built ahead fails quietly and
  // leaves the warning to the tick that then builds its own.
  boost::asio::awaitable<std::optional<ReadyCover>> make(bool at_tick) {
    packets::PacketSize cover_size = config.primary_packet_size;
    // The random draw happens only when a secondary size is configured; success keeps the primary
    // size. With a ratio of 0.7, about seven covers in ten are primary and three secondary.
    if (config.secondary_packet_size &&
        !crypto::sample_bernoulli(rng, config.cover_primary_size_ratio))
      cover_size = *config.secondary_packet_size;
    log::trace("[client_core] the next loop cover message will be put in a {} packet",
               cover_size.to_string());
    auto building = build_loop_cover(config, topology, rng, cover_size, at_tick);
    auto built = co_await std::move(building);
    if (!built)
      co_return std::nullopt;
    co_return ReadyCover{std::move(built->packet), cover_size.size(), built->topology_updates};
  }

  OutQueueConfig config;
  topology_control::TopologyAccessor topology;
  LockedRng rng;
};

}  // namespace detail

namespace {

// A few covers ready at all times: building one takes about a millisecond,
// and a cover tick that waited for it would leave later after its deadline
// than a real packet, which is built long before its tick.
constexpr std::size_t kCoversAhead = 3;

// Holds its own reference to the maker and touches nothing else of the out-queue, so the
// references that a build keeps across its suspensions stay valid whatever happens to the queue's
// state meanwhile.
boost::asio::awaitable<void> prepare_covers(std::shared_ptr<detail::CoverMaker> maker,
                                            runtime::Sender<detail::ReadyCover> ready,
                                            runtime::NotifyOne cover_tick) {
  for (;;) {
    // Room is claimed before the build starts, so a finished cover can be handed over at once and
    // no work is spent on one that has nowhere to go.
    auto slot = co_await ready.reserve();
    if (!slot)
      co_return;  // the queue is gone
    if (auto cover = co_await maker->make(false)) {
      std::move(*slot).send(std::move(*cover));
      continue;
    }
    // Gives the claimed place back before the wait; otherwise the unused reservation would be held
    // until the next tick.
    slot.reset();
    // Nothing usable to build from: try again after the next cover tick.
    co_await runtime::wait(cover_tick.notified());
  }
}

}  // namespace

boost::asio::awaitable<std::optional<BuiltCover>> build_loop_cover(
    const OutQueueConfig& config,
    topology_control::TopologyAccessor& topology,
    crypto::Rng& rng,
    packets::PacketSize size,
    bool at_tick) {
  const auto level = at_tick ? log::Level::kWarn : log::Level::kTrace;
  auto permit = co_await topology.get_read_permit();
  // Read before the build, so that a mistake can only go one way: if the topology changes later,
  // the stored count is out of date and on_message drops the cover. A count read after the build
  // could pass off an old route as a current one.
  const std::uint64_t updates = topology.updates();
  // The cover loops back to the sender, so the client's own address is given for both address
  // arguments.
  auto valid = permit.try_get_valid_topology_ref(config.own_address, &config.own_address);
  if (!valid) {
    log::at(level,
            "[client_core] We're not going to send any loop cover message this time, as the "
            "current topology seem to be invalid - {}",
            valid.error().message());
    co_return std::nullopt;
  }
  auto cover = packets::generate_loop_cover_packet(
      rng, config.use_legacy_sphinx_format, **valid, *config.ack_key, config.own_address,
      config.average_ack_delay, config.average_packet_delay, size, config.packet_type);
  if (!cover) {
    log::at(level,
            "[client_core] Somehow failed to generate a loop cover message with a valid "
            "topology: {}",
            cover.error().message());
    co_return std::nullopt;
  }
  co_return BuiltCover{std::move(*cover), size, updates};
}

// Scales an exponential draw by the mean: with a mean of 20 ms, a draw of 0.5 gives 10 ms and a
// draw of 1.5 gives 30 ms. Gaps drawn this way make the ticks a Poisson process, in which the time
// already waited says nothing about when the next tick comes.
Duration sample_poisson_delay(crypto::Rng& rng, Duration mean) {
  const double m = static_cast<double>(mean.count());
  const double ns = std::round(crypto::sample_exponential(rng) * m);
  // Written as a negated comparison so that a NaN ends here too, since comparing with NaN gives
  // false. Casting it to an integer would be undefined. A zero mean also leaves through this
  // branch.
  if (!(ns > 0.0))
    return Duration::zero();
  // Beyond the duration's range (some 292 years) is as good as never.
  if (ns >= static_cast<double>(Duration::max().count()))
    return Duration::max();
  // The cast is in range because of the >= above: the largest 64-bit count is not exact as a
  // double and rounds up to 2^63, one past the limit, so the equal case has to be turned away as
  // well.
  return Duration(static_cast<Duration::rep>(ns));
}

OutQueueConfig OutQueueConfig::new_from(const sdk::Traffic& traffic,
                                        const sdk::CoverTraffic& cover,
                                        const sdk::Acknowledgements& acks,
                                        std::shared_ptr<const packets::AckKey> ack_key,
                                        packets::Recipient own_address) {
  // The braces fill the first two members in declaration order, so those two must stay first in
  // the struct. The remaining members start from their header defaults and are each overwritten
  // below; a new setting that is not copied here would silently keep its default.
  OutQueueConfig c{std::move(ack_key), std::move(own_address)};
  c.average_packet_delay = traffic.average_packet_delay;
  c.average_message_sending_delay = traffic.message_sending_average_delay;
  c.disable_main_poisson_distribution = traffic.disable_poisson_sending;
  c.use_legacy_sphinx_format = traffic.use_legacy_sphinx_format;
  c.packet_type = traffic.packet_type;
  c.primary_packet_size = traffic.primary_packet_size;
  c.secondary_packet_size = traffic.secondary_packet_size;
  c.average_ack_delay = acks.average_ack_delay;
  c.cover_primary_size_ratio = cover.cover_primary_size_ratio;
  return c;
}

// ---- SendingDelayController ----

SendingDelayController::SendingDelayController(const runtime::Clock& clock) : clock_(&clock) {
  const Instant now = clock.now();
  // Backdated by the full spacing so that the first status line need not wait a minute. The
  // comparison avoids going below the smallest instant when the clock starts near it.
  last_status_log_ = now > Instant::min() + kStatusLogSpacing ? now - kStatusLogSpacing : now;
  last_change_ = now;
  // Start-up counts as a moment of pressure and, through last_change_, as a change. A new
  // controller therefore cannot raise the multiplier during its first second or lower it during
  // its first two.
  last_backpressure_ = now;
}

void SendingDelayController::record_backpressure_detected() {
  last_backpressure_ = clock_->now();
}

bool SendingDelayController::was_backpressure_detected_recently() const {
  return clock_->now() < saturating_add(last_backpressure_, kCalmTime);
}

// last_change_ is shared by both directions, so a decrease also postpones the next increase, and
// an increase the next decrease. This keeps the multiplier from flipping back and forth.
bool SendingDelayController::not_increased_delay_recently() const {
  return clock_->now() > saturating_add(last_change_, kIncreaseSpacing);
}

bool SendingDelayController::not_decreased_delay_recently() const {
  return clock_->now() > saturating_add(last_change_, kCalmTime);
}

// Moves one step at a time. At the upper bound last_change_ is left alone, so a later decrease is
// timed from the last real change and not from the last attempt.
void SendingDelayController::increase_delay_multiplier() {
  if (current_multiplier_ < upper_bound_) {
    current_multiplier_ = std::clamp(current_multiplier_ + 1, lower_bound_, upper_bound_);
    last_change_ = clock_->now();
    log::debug("[client_core] Increasing sending delay multiplier to: {}", current_multiplier_);
  } else {
    log::warn("[client_core] Trying to increase delay multipler higher than allowed");
  }
}

// Silent at the lower bound, because the adjustment calls this on each calm poll and the
// multiplier normally rests there.
void SendingDelayController::decrease_delay_multiplier() {
  if (current_multiplier_ > lower_bound_) {
    current_multiplier_ = std::clamp(current_multiplier_ - 1, lower_bound_, upper_bound_);
    last_change_ = clock_->now();
    log::debug("[client_core] Decreasing sending delay multiplier to: {}", current_multiplier_);
  }
}

// Counts consecutive polls above the minimum, and a single poll at the minimum starts the count
// again. The counter stops at its maximum, since wrapping round to 0 would mute the message
// although the stream is still slowed.
void SendingDelayController::record_delay_multiplier() {
  if (current_multiplier_ == lower_bound_)
    polls_above_minimum_ = 0;
  else if (polls_above_minimum_ < std::numeric_limits<std::uint32_t>::max())
    ++polls_above_minimum_;
  const Instant now = clock_->now();
  if (polls_above_minimum_ >= kPollsBeforeStatusLog &&
      now > saturating_add(last_status_log_, kStatusLogSpacing)) {
    log::debug("[client_core] Poisson delay currently scaled by: {}", current_multiplier_);
    last_status_log_ = now;
  }
}

// ---- OutQueueControl ----

struct OutQueueControl::State {
  // Members are initialised in the order they are declared below, not in the order of this list.
  // The cover maker reads the config and topology_access members, and rng points into the maker,
  // so those declarations must keep their relative order.
  State(OutQueueConfig c,
        BatchMixMessageSender mix,
        BatchRealMessageReceiver real,
        topology_control::TopologyAccessor topology,
        task::LaneQueueLengths lanes,
        statistics::ClientStatsSender stats,
        task::ShutdownToken token,
        SentPacketNotificationSender notifier,
        ConnectionCommandReceiver commands,
        ActionSender actions,
        runtime::Clock& clk,
        crypto::Rng& r)
      : config(std::move(c)),
        sending_delay_controller(clk),
        mix_tx(std::move(mix)),
        real_receiver(std::move(real)),
        topology_access(std::move(topology)),
        transmission_buffer(clk),
        lane_queue_lengths(std::move(lanes)),
        stats_tx(std::move(stats)),
        shutdown(std::move(token)),
        sent_notifier(std::move(notifier)),
        connection_commands(std::move(commands)),
        action_sender(std::move(actions)),
        clock(&clk),
        cover_maker(std::make_shared<detail::CoverMaker>(config, topology_access, r)),
        rng(&cover_maker->rng) {}

  OutQueueConfig config;
  SendingDelayController sending_delay_controller;
  BatchMixMessageSender mix_tx;
  BatchRealMessageReceiver real_receiver;
  topology_control::TopologyAccessor topology_access;
  TransmissionBuffer<RealMessage> transmission_buffer;
  task::LaneQueueLengths lane_queue_lengths;
  statistics::ClientStatsSender stats_tx;
  task::ShutdownToken shutdown;
  SentPacketNotificationSender sent_notifier;
  // The deadline of the next tick; none before the first poll.
  std::optional<Instant> next_delay;
  // These three record which deadline and which waker the timer is set for, so that repeated polls
  // within one gap need not schedule it again.
  runtime::TimerHandle timer;
  runtime::WakerPtr timer_waker;
  Instant timer_deadline{};
  ConnectionCommandReceiver connection_commands;
  ActionSender action_sender;
  runtime::Clock* clock;
  std::shared_ptr<detail::CoverMaker> cover_maker;
  // Draws made by the loop go through the maker's locked view and not the raw source, because the
  // builder may be drawing at the same time. The pointer is valid for as long as cover_maker is
  // held.
  crypto::Rng* rng;  // the maker's, shared
  // Covers built ahead while the loop runs; none before.
  std::optional<runtime::Receiver<detail::ReadyCover>> ready_covers;
  runtime::NotifyOne cover_tick;
  std::optional<boost::asio::any_io_executor> builder_executor;
};

OutQueueControl::OutQueueControl(OutQueueConfig config,
                                 BatchMixMessageSender mix_tx,
                                 BatchRealMessageReceiver real_receiver,
                                 topology_control::TopologyAccessor topology_access,
                                 task::LaneQueueLengths lane_queue_lengths,
                                 statistics::ClientStatsSender stats_tx,
                                 task::ShutdownToken shutdown,
                                 SentPacketNotificationSender sent_notifier,
                                 ConnectionCommandReceiver connection_command_receiver,
                                 ActionSender action_sender,
                                 runtime::Clock& clock,
                                 crypto::Rng& rng)
    : s_(std::make_unique<State>(std::move(config), std::move(mix_tx), std::move(real_receiver),
                                 std::move(topology_access), std::move(lane_queue_lengths),
                                 std::move(stats_tx), std::move(shutdown),
                                 std::move(sent_notifier), std::move(connection_command_receiver),
                                 std::move(action_sender), clock, rng)) {}

// Defaulted here and not in the header because destroying the unique_ptr needs the complete State.
// A moved-from queue has no state left, so its methods must not be called.
OutQueueControl::OutQueueControl(OutQueueControl&&) noexcept = default;
OutQueueControl::~OutQueueControl() = default;

const SendingDelayController& OutQueueControl::sending_delay_controller() const {
  return s_->sending_delay_controller;
}
const TransmissionBuffer<RealMessage>& OutQueueControl::transmission_buffer() const {
  return s_->transmission_buffer;
}
Duration OutQueueControl::current_average_message_sending_delay() const {
  return saturating_mul(s_->config.average_message_sending_delay,
                        s_->sending_delay_controller.current_multiplier());
}

void OutQueueControl::build_covers_on(boost::asio::any_io_executor ex) {
  s_->builder_executor = std::move(ex);
}

std::optional<Instant> OutQueueControl::next_tick() const {
  return s_->next_delay;
}

// The multiplier rises only when the mix input is completely full, but pressure is noted from 11
// used slots on. In between, the rate holds steady. Lowering needs two calm seconds and also two
// seconds since the last change. Pressure is recorded first, so the check for a decrease already
// sees it, and an increase rules out a decrease in the same call.
void OutQueueControl::adjust_current_average_message_sending_delay() {
  auto& c = s_->sending_delay_controller;
  const std::size_t free = s_->mix_tx.capacity();
  const std::size_t max = s_->mix_tx.max_capacity();
  // The counts are unsigned, so a plain subtraction would wrap to a huge number if the free count
  // ever exceeded the maximum.
  const std::size_t used = max > free ? max - free : 0;
  log::trace("[client_core] used_slots: {}, current_multiplier: {}", used, c.current_multiplier());
  if (used > SendingDelayController::kBackpressureThreshold) {
    log::trace("[client_core] Backpressure detected");
    c.record_backpressure_detected();
  }
  if (free == 0 && c.not_increased_delay_recently())
    c.increase_delay_multiplier();
  if (!c.was_backpressure_detected_recently() && c.not_decreased_delay_recently())
    c.decrease_delay_multiplier();
  c.record_delay_multiplier();
}

void OutQueueControl::on_close_connection(std::uint64_t connection_id) {
  log::debug("[client_core] Removing lane for connection: {}", connection_id);
  auto dropped = s_->transmission_buffer.remove_lane(task::TransmissionLane::ConnectionId(connection_id));
  // Their fragments would otherwise wait in the action controller for ever.
  for (const RealMessage& m : dropped)
    if (m.fragment_id)
      (void)s_->action_sender.try_send(Action::new_remove(*m.fragment_id));
}

std::optional<RealMessage> OutQueueControl::pop_next_message() {
  auto next = s_->transmission_buffer.pop_next_message_at_random(*s_->rng);
  if (!next)
    return std::nullopt;
  auto& [lane, message] = *next;
  // Read after the pop, so the published length no longer counts the message being returned.
  s_->lane_queue_lengths.set(lane, s_->transmission_buffer.lane_length(lane));
  using K = PacketStatisticsEvent::Kind;
  // These events come on top of RealPacketQueued below, so a retransmission shows up in both
  // figures. They are reported when a packet leaves the buffer for sending, not when it is stored.
  switch (lane.kind()) {
    case task::TransmissionLane::Kind::kReplySurbRequest:
      report(s_->stats_tx, K::ReplySurbRequestQueued);
      break;
    case task::TransmissionLane::Kind::kAdditionalReplySurbs:
      report(s_->stats_tx, K::AdditionalReplySurbsQueued);
      break;
    case task::TransmissionLane::Kind::kRetransmission:
      report(s_->stats_tx, K::RetransmissionQueued);
      break;
    default:
      break;
  }
  report(s_->stats_tx, K::RealPacketQueued);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(message);
}

namespace {

// Polls the command channel once; a closed channel is ignored.
template <typename Poll>
void poll_commands(ConnectionCommandReceiver& commands, const runtime::WakerPtr& w, Poll on_close) {
  // Handles at most one command per call; further ones wait for later polls. The outer optional is
  // empty while nothing has arrived, the inner one when the channel is closed.
  auto event = commands.recv_event();
  if (auto r = event.poll(w); r && *r)
    on_close((*r)->connection_id);
}

}  // namespace

std::optional<std::optional<OutQueueItem>> OutQueueControl::poll_poisson(
    const runtime::WakerPtr& waker) {
  using Ready = std::optional<std::optional<OutQueueItem>>;
  // Runs on each poll, early wake-ups included, and before the mean is read, so that a changed
  // multiplier already shapes the gap drawn in this poll.
  adjust_current_average_message_sending_delay();
  const Duration mean = current_average_message_sending_delay();
  poll_commands(s_->connection_commands, waker,
                [this](std::uint64_t id) { on_close_connection(id); });

  State& s = *s_;
  if (!s.next_delay) {
    // The first gap ignores the multiplier.
    const Duration first = sample_poisson_delay(*s.rng, s.config.average_message_sending_delay);
    s.next_delay = saturating_add(s.clock->now(), first);
    // No timer is set yet, so the waker is triggered directly. The poll that follows either sets
    // the timer or, if the gap was very short, serves the tick.
    waker->wake();
    return std::nullopt;
  }
  if (s.clock->now() < *s.next_delay) {
    // The loop may poll many times within one gap, for instance after a status tick. The waker is
    // compared too, because a timer left with an earlier waker would not wake the current wait.
    if (!s.timer.armed() || s.timer_deadline != *s.next_delay || s.timer_waker != waker) {
      s.timer_deadline = *s.next_delay;
      s.timer_waker = waker;
      s.timer = s.clock->schedule(*s.next_delay, waker);
    }
    return std::nullopt;
  }
  // Anchored on the deadline: after a hold-up, overdue ticks come back to back.
  s.next_delay = saturating_add(*s.next_delay, sample_poisson_delay(*s.rng, mean));
  // The handle belongs to the old deadline, and with it gone the next early poll sets a new timer.
  // As an example of overdue ticks: a deadline of 100 ms served at 150 ms with a gap of 20 ms
  // makes the next one 120 ms, which is due at once.
  s.timer.reset();

  auto event = s.real_receiver.recv_event();
  auto received = event.poll(waker);
  if (received && !*received)
    return Ready(std::in_place);  // closed and drained
  if (received) {
    RealMessageBatch& batch = **received;
    log::trace("[client_core] handling real_messages: size: {}", batch.messages.size());
    // At most one batch is taken per tick and one packet leaves. If the buffer was empty and five
    // packets arrive, one goes now and four wait for later ticks.
    s.transmission_buffer.store(batch.lane, std::move(batch.messages));
  }
  // Past the closed check a due tick always produces an item, a cover when no lane has anything,
  // so the rhythm of the stream does not depend on real traffic.
  if (auto message = pop_next_message())
    return Ready(OutQueueItem{OutQueueItem::Real{std::move(*message)}});
  return Ready(OutQueueItem{OutQueueItem::Cover{}});
}

std::optional<std::optional<OutQueueItem>> OutQueueControl::poll_immediate(
    const runtime::WakerPtr& waker) {
  using Ready = std::optional<std::optional<OutQueueItem>>;
  poll_commands(s_->connection_commands, waker,
                [this](std::uint64_t id) { on_close_connection(id); });
  auto event = s_->real_receiver.recv_event();
  auto received = event.poll(waker);
  if (received && !*received)
    return Ready(std::in_place);
  if (received) {
    RealMessageBatch& batch = **received;
    log::trace("[client_core] handling real_messages: size: {}", batch.messages.size());
    s_->transmission_buffer.store(batch.lane, std::move(batch.messages));
  }
  // Relies on batches not being empty: a received batch then always yields a message here. An
  // empty one would report nothing ready although the channel had just been read, possibly with no
  // wake-up registered for the next batch.
  if (auto message = pop_next_message())
    return Ready(OutQueueItem{OutQueueItem::Real{std::move(*message)}});
  return std::nullopt;
}

boost::asio::awaitable<void> OutQueueControl::on_message(OutQueueItem item) {
  State& s = *s_;
  log::trace("[client_core] created new message");
  std::optional<packets::MixPacket> packet;
  std::optional<packets::FragmentIdentifier> fragment_id;
  std::size_t size = 0;

  // Every tick takes one ready cover, a real one too (which drops it), so
  // the builder works after each tick alike and an observer of the link sees
  // the ticks that follow meet the same load whether the user chats or not.
  std::optional<detail::ReadyCover> cover;
  if (s.ready_covers) {
    // Signalled before the queue is looked at, so a builder that gave up on an unusable topology
    // tries again after real and cover ticks alike. With a current count of 8 and queued covers
    // built under 7, 7 and 8, the loop below drops two and keeps the third.
    s.cover_tick.notify_one();
    // One built before the topology changed may route through what is gone.
    while (!cover)
      if (auto r = s.ready_covers->try_recv(); !r)
        break;
      else if (r->topology_updates == s.topology_access.updates())
        cover.emplace(std::move(*r));
  }
  if (auto* real = std::get_if<OutQueueItem::Real>(&item.value)) {
    // Size and identifier are read before the packet is moved out of the message.
    size = real->message.packet_size();
    fragment_id = real->message.fragment_id;
    packet.emplace(std::move(real->message.mix_packet));
  } else {
    if (!cover) {
      // Reached when nothing current was ready, or when no builder is running. If this build fails
      // as well, the tick passes without a packet.
      auto building = s.cover_maker->make(true);
      cover = co_await std::move(building);
    }
    if (!cover)
      co_return;
    packet.emplace(std::move(cover->packet));
    size = cover->size;
  }

  // Shutdown is looked at before the input at every wake-up.
  auto reserve = runtime::select_biased(s.shutdown.cancelled_event(), s.mix_tx.reserve_event());
  // While this waits for room the loop polls nothing else, so ticks fall overdue and the next
  // adjustment can see how full the input is.
  auto reserved = co_await std::move(reserve);
  if (reserved.index() == 0) {
    log::trace("[client_core] received shutdown signal while attempting to send mix message");
    co_return;
  }
  auto& slot = std::get<1>(reserved);
  if (!slot) {
    // During shutdown the receiving side may go first, so a closed channel is an error only
    // outside it.
    if (!s.shutdown.is_cancelled())
      log::error("[client_core] failed to send mixnet packet due to closed channel (outside of "
                 "shutdown!)");
    co_return;
  }
  std::vector<packets::MixPacket> batch;
  batch.push_back(std::move(*packet));
  std::move(*slot).send(std::move(batch));

  using K = PacketStatisticsEvent::Kind;
  // The identifier, not the item's variant, decides what is counted: a real packet without one is
  // reported as cover and causes no sent notification. Both reports come after the hand-over, so
  // packets given up at the exits above are not counted.
  report(s.stats_tx, fragment_id ? K::RealPacketSent : K::CoverPacketSent, size);
  if (fragment_id) {
    // sent_notify
    log::trace("[client_core] {} is about to get sent to the mixnet", fragment_id->to_string());
    if (!s.sent_notifier.try_send(*fragment_id))
      log::error("[client_core] Failed to notify about sent message: {}",
                 "sending on a closed channel");
  }
  // Packets of connections gone stale are dropped here, and their fragments are withdrawn from the
  // action controller just as on_close_connection does.
  for (auto& [lane, messages] : s.transmission_buffer.prune_stale_connections())
    for (const RealMessage& m : messages)
      if (m.fragment_id)
        (void)s.action_sender.try_send(Action::new_remove(*m.fragment_id));
  // With overdue ticks or in immediate mode, the loop could otherwise go from packet to packet
  // without suspending and starve other work on its executor.
  co_await runtime::yield_now();
}

void OutQueueControl::log_status() const {
  const auto& buffer = s_->transmission_buffer;
  const std::size_t total = buffer.total_size();
  std::string lanes;
  for (const auto& lane : buffer.lanes()) {
    if (!lanes.empty())
      lanes += ", ";
    lanes += fmt::format("{}: {}", lane.debug_text(), buffer.lane_length(lane).value_or(0));
  }
  // An empty backlog is logged at debug level, 1 to 1000 packets at info, and 1001 or more as a
  // warning.
  const auto level = total > 1000 ? log::Level::kWarn
                     : total >= 1 ? log::Level::kInfo
                                  : log::Level::kDebug;
  if (s_->config.disable_main_poisson_distribution) {
    log::at(level, "[client_core] Packet backlog: {}, no delay", lanes);
  } else {
    const auto mean_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(current_average_message_sending_delay());
    log::at(level, "[client_core] Packet backlog: {}, avg delay: {}ms ({})", lanes, mean_ms.count(),
            s_->sending_delay_controller.current_multiplier());
  }
}

namespace {

// The loop's third source: Poisson or immediate, as configured.
struct NextItemEvent {
  using Output = std::optional<OutQueueItem>;
  // Not owned: it points at the queue in run's coroutine frame, which outlives each select.
  OutQueueControl* queue;
  bool immediate;
  std::optional<Output> poll(const runtime::WakerPtr& w) {
    return immediate ? queue->poll_immediate(w) : queue->poll_poisson(w);
  }
};

}  // namespace

// Takes the queue by value so that it lives in the coroutine frame for as long as the task runs,
// without depending on the caller's object.
boost::asio::awaitable<void> OutQueueControl::run(OutQueueControl self) {
  log::debug("[client_core] Started OutQueueControl with graceful shutdown support");
  auto status = new_interval_stream(kStatusPeriod, *self.s_->clock);
  const bool immediate = self.s_->config.disable_main_poisson_distribution;
  runtime::JoinHandle preparer;
  // Immediate mode yields no cover items, so it needs no builder.
  if (!immediate) {
    // Its own task, so a cover being built never holds up a tick.
    auto [tx, rx] = runtime::bounded_channel<detail::ReadyCover>(kCoversAhead);
    self.s_->ready_covers.emplace(std::move(rx));
    // This task runs on a strand; a strand made from it would still take
    // turns with the ticks, so the builder gets one of the executor below.
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    if (self.s_->builder_executor)
      ex = *self.s_->builder_executor;
    else if (auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
      ex = strand->get_inner_executor();
    preparer = runtime::spawn(ex, prepare_covers(self.s_->cover_maker, std::move(tx),
                                                 self.s_->cover_tick));
  }
  for (;;) {
    // The item source comes last because polling it has effects: it uses up a tick and takes a
    // message out of the buffer. It must run only when the other two have nothing, or that message
    // would be lost. A status tick also gets its turn while overdue items are waiting.
    auto next = runtime::select_biased(self.s_->shutdown.cancelled_event(), status.tick_event(),
                                       NextItemEvent{&self, immediate});
    auto ready = co_await std::move(next);
    if (ready.index() == 0) {
      log::trace("[client_core] OutQueueControl: Received shutdown");
      break;
    }
    if (ready.index() == 1) {
      self.log_status();
      continue;
    }
    auto& item = std::get<2>(ready);
    if (!item) {
      log::trace("[client_core] OutQueueControl: Stopping since channel closed");
      break;
    }
    auto send = self.on_message(std::move(*item));
    co_await std::move(send);
  }
  if (self.s_->ready_covers) {
    // Closing ends a preparer waiting for room; the tick, one waiting for it.
    self.s_->ready_covers->close();
    self.s_->cover_tick.notify_one();
    // The abort covers a preparer that is in the middle of a build, which neither the close nor
    // the tick would interrupt. Joining then makes sure it has finished before run returns and the
    // queue's state is destroyed.
    preparer.abort();
    (void)co_await preparer.join();
  }
  log::debug("[client_core] OutQueueControl: Exiting");
}

}  // namespace tolvenmark::mixnet::client_core::real_messages_control
