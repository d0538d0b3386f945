// The in-memory mix network's factory, clients and their delivery pump.
#include "support/fake_mixnet/fake_mixnet.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <deque>

#include "common/base58.h"
#include "crypto/ed25519.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace tolvenmark::testing {
namespace {

namespace asio = boost::asio;
using transport::MixnetError;
using transport::ReconstructedMessage;
using Batch = std::vector<ReconstructedMessage>;

// Fills the whole seed with one byte, so the same argument gives the same key in every run. The
// dereference relies on the base58 text of a freshly derived key parsing back.
mixnet::packets::ed25519::PublicKey key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  auto pk = crypto::ed25519::public_key_from_seed(seed);
  return *mixnet::packets::ed25519::PublicKey::from_base58_string(common::base58_encode(pk));
}

struct Input {
  mixnet::packets::Recipient recipient;
  common::Bytes bytes;
  std::uint32_t surbs;
};

}  // namespace

// What one client's network side holds: scheduled deliveries and the one
// sender of its received batches (gone once the stream ends).
struct FakeMixnet::Core {
  // Guards both fields below: the pump works on them while a test may call deliver() or
  // end_stream().
  std::mutex mutex;
  // The receiving side sees the end of the stream when this sender is gone, so end() resets it.
  std::optional<runtime::Sender<Batch>> out;
  std::deque<std::pair<runtime::Instant, Batch>> scheduled;  // by due time

  // Copies the sender under the lock and sends after releasing it. After end() there is no sender,
  // and the batch is silently dropped.
  void push(Batch b) {
    std::optional<runtime::Sender<Batch>> tx;
    {
      std::lock_guard l(mutex);
      tx = out;
    }
    if (tx)
      (void)tx->try_send(std::move(b));
  }
  // Inserts behind entries with the same due time, so equal ones keep the order in which they were
  // scheduled. With 10 and 20 queued, another 10 goes between them.
  void schedule(runtime::Instant due, Batch b) {
    std::lock_guard l(mutex);
    auto it = scheduled.begin();
    while (it != scheduled.end() && it->first <= due)
      ++it;
    scheduled.insert(it, {due, std::move(b)});
  }
  std::optional<runtime::Instant> next_due() {
    std::lock_guard l(mutex);
    if (scheduled.empty())
      return std::nullopt;
    return scheduled.front().first;
  }
  // Removes what is due, the boundary included: with 10, 20 and 30 queued, a call at 20 returns
  // the first two. The batches are returned rather than pushed here, because push() takes the same
  // mutex and would deadlock.
  std::vector<Batch> take_due(runtime::Instant now) {
    std::vector<Batch> due;
    std::lock_guard l(mutex);
    while (!scheduled.empty() && scheduled.front().first <= now) {
      due.push_back(std::move(scheduled.front().second));
      scheduled.pop_front();
    }
    return due;
  }
  // Also clears the schedule, so replies still waiting are lost. Calling it again does no harm,
  // which matters as both end_stream() and the client's own shutdown use it.
  void end() {
    std::lock_guard l(mutex);
    out.reset();
    scheduled.clear();
  }
};

namespace {

Batch to_batch(const std::vector<common::Bytes>& messages) {
  Batch b;
  for (const auto& m : messages)
    b.push_back(ReconstructedMessage{m});
  return b;
}

}  // namespace

// Sends through the same input queue as its client, also after the client
// is gone, until the queue closes.
class FakeSender final : public transport::MixnetClientSender {
 public:
  // Holds its own copy of the input sender. The queue, and with it the pump, therefore stays open
  // after the client has disconnected, until this copy is gone too.
  FakeSender(std::shared_ptr<FakeMixnet> net, runtime::Sender<Input> input)
      : net_(std::move(net)), input_(std::move(input)) {}

  asio::awaitable<std::expected<void, MixnetError>> send_message(
      const mixnet::packets::Recipient& recipient,
      common::Bytes message,
      std::uint32_t surbs) override {
    bool fail, stall;
    {
      // The flags are read in a scope of their own so that the mutex isn't held across a co_await.
      // A send uses the values found at its start, and failing takes precedence over stalling.
      std::lock_guard l(net_->mutex_);
      fail = net_->fail_sends_;
      stall = net_->stall_sends_;
    }
    if (fail)
      co_return std::unexpected(MixnetError{"failed to send the provided message"});
    if (stall) {
      // Nothing notifies never_, so the send hangs here before the message enters the queue.
      // Turning stalling off later doesn't wake it.
      auto never = net_->never_.notified();
      co_await runtime::wait(std::move(never));
    }
    Input in{recipient, std::move(message), surbs};
    // Success means that the queue took the message, not that the server saw it. With a capacity
    // of one, this waits while an earlier message is still queued.
    auto r = co_await input_.send(std::move(in));
    if (!r)
      co_return std::unexpected(MixnetError{"failed to send the provided message"});
    co_return std::expected<void, MixnetError>{};
  }

 private:
  std::shared_ptr<FakeMixnet> net_;
  runtime::Sender<Input> input_;
};

class FakeClient final : public transport::MixnetClient {
 public:
  FakeClient(std::shared_ptr<FakeMixnet> net,
             mixnet::packets::Recipient own,
             std::shared_ptr<FakeMixnet::Core> core,
             runtime::Sender<Input> input,
             runtime::Receiver<Batch> received)
      : net_(std::move(net)),
        own_(own),
        core_(std::move(core)),
        input_(std::move(input)),
        received_(std::move(received)) {}

  // Records "drop" only for a client that never completed disconnect(), so each client logs one or
  // the other. record() locks the network's mutex itself and must run before the lock below. The
  // live count falls here, not in disconnect(), so a disconnected client counts until it is
  // destroyed.
  ~FakeClient() override {
    if (!disconnected_) {
      core_->end();
      net_->record("drop");
    }
    std::lock_guard l(net_->mutex_);
    --net_->live_clients_;
  }

  asio::awaitable<std::expected<void, MixnetError>> send_message(
      const mixnet::packets::Recipient& recipient,
      common::Bytes message,
      std::uint32_t surbs) override {
    bool fail, stall;
    {
      std::lock_guard l(net_->mutex_);
      fail = net_->fail_sends_;
      stall = net_->stall_sends_;
    }
    // input_ is empty after disconnect(), so sends on a disconnected client fail like scripted
    // failures.
    if (fail || !input_)
      co_return std::unexpected(MixnetError{"failed to send the provided message"});
    if (stall) {
      auto never = net_->never_.notified();
      co_await runtime::wait(std::move(never));
    }
    // Built outside the co_await: GCC 12 mishandles such temporaries.
    Input in{recipient, std::move(message), surbs};
    auto r = co_await input_->send(std::move(in));
    if (!r)
      co_return std::unexpected(MixnetError{"failed to send the provided message"});
    co_return std::expected<void, MixnetError>{};
  }

  const mixnet::packets::Recipient& own_address() const override { return own_; }
  // Hands out a copy of the input sender, or null after disconnect().
  std::unique_ptr<transport::MixnetClientSender> split_sender() override {
    if (!input_)
      return nullptr;
    return std::make_unique<FakeSender>(net_, *input_);
  }

  // Yields no value once the stream has ended and the queued batches have been taken.
  asio::awaitable<std::optional<Batch>> wait_for_messages() override {
    co_return co_await received_.recv();
  }

  asio::awaitable<void> disconnect() override {
    runtime::Duration delay;
    {
      std::lock_guard l(net_->mutex_);
      delay = net_->disconnect_delay_;
    }
    // The client stays connected during the delay: the state changes only after the sleep, so a
    // disconnect abandoned here leaves it to the destructor to end the stream and record "drop".
    if (delay.count() > 0)
      co_await runtime::sleep(net_->clock_, delay);
    disconnected_ = true;
    // Closes the input queue unless a split sender still holds it; the pump stops when the last
    // sender is gone.
    input_.reset();
    core_->end();
    net_->record("disconnect");
  }

 private:
  std::shared_ptr<FakeMixnet> net_;
  mixnet::packets::Recipient own_;
  std::shared_ptr<FakeMixnet::Core> core_;
  std::optional<runtime::Sender<Input>> input_;
  runtime::Receiver<Batch> received_;
  bool disconnected_ = false;
};

namespace {

// Takes each accepted message to the server and delivers its replies when due.
asio::awaitable<void> pump(runtime::Clock& clock,
                           ChatServer* server,
                           std::shared_ptr<FakeMixnet::Core> core,
                           runtime::Receiver<Input> input,
                           std::function<bool(SentMessage)> record) {
  // Each round waits for a message or for the earliest scheduled batch, whichever comes first,
  // then delivers everything due. The due time is read anew each round because the last message
  // may have scheduled something earlier.
  for (;;) {
    auto due = core->next_due();
    // The timer branch counts only if something is scheduled. Its arguments are evaluated
    // regardless, so value_or() avoids reading an empty optional.
    auto r = co_await runtime::select_biased(
        input.recv_event(), runtime::when(due.has_value(), runtime::sleep_until_event(
                                                               clock, due.value_or(clock.now()))));
    if (r.index() == 0) {
      std::optional<Input> m = std::move(std::get<0>(r));
      // No message means that all senders are gone. Batches still scheduled are then abandoned.
      if (!m)
        co_return;  // the client is gone
      // Recorded before the server handles it, so a message already shows in sent() when its reply
      // arrives. An unreachable recipient's message stops here.
      const bool reachable = record(SentMessage{
          m->recipient.to_string(), std::string(m->bytes.begin(), m->bytes.end()), m->surbs});
      if (server != nullptr && reachable) {
        // A reply without delay goes out at once; another waits in the schedule, so a delay of 50
        // handled at time 100 falls due at 150.
        for (auto& d : server->handle(m->bytes)) {
          if (d.delay.count() == 0)
            core->push(to_batch(d.batch));
          else
            core->schedule(clock.now() + d.delay, to_batch(d.batch));
        }
      }
    }
    for (auto& b : core->take_due(clock.now()))
      core->push(std::move(b));
  }
}

}  // namespace

// Turns into a client on connect_to_mixnet(): it creates the shared Core and both channels, starts
// the pump on the caller's executor, and hands the client the remaining channel ends.
class FakeDisconnected final : public transport::DisconnectedMixnetClient {
 public:
  FakeDisconnected(std::shared_ptr<FakeMixnet> net, std::optional<std::string> gateway)
      : net_(std::move(net)), gateway_(std::move(gateway)) {}

  asio::awaitable<std::expected<std::unique_ptr<transport::MixnetClient>, MixnetError>>
  connect_to_mixnet() override {
    runtime::Duration delay;
    std::optional<std::string> failure;
    {
      // Delay and failure are read once at the start, so changing them during the sleep doesn't
      // affect this attempt.
      std::lock_guard l(net_->mutex_);
      delay = net_->connect_delay_;
      failure = net_->connect_failure_;
    }
    if (delay.count() > 0)
      co_await runtime::sleep(net_->clock_, delay);
    // Logged after the delay and before the failure check, so failed attempts appear in the log
    // too, but attempts abandoned while sleeping don't.
    net_->record("connect");
    if (failure)
      co_return std::unexpected(MixnetError{*failure});

    // The same seed as in default_gateway(); the two must change together.
    auto gateway = key_from_seed(0x47);
    if (gateway_) {
      if (auto k = mixnet::packets::ed25519::PublicKey::from_base58_string(*gateway_))
        gateway = *k;
    }
    std::array<std::uint8_t, 32> enc;
    enc.fill(0x11);
    // Identity and encryption key are fixed, so the addresses of two clients differ only by
    // gateway.
    mixnet::packets::Recipient own(key_from_seed(0x31), mixnet::packets::x25519::PublicKey(enc),
                                   gateway);

    auto core = std::make_shared<FakeMixnet::Core>();
    auto [in_tx, in_rx] = runtime::bounded_channel<Input>(1);
    // Unbounded, so that the try_send in push() can't fail because the reader is slow.
    auto [out_tx, out_rx] = runtime::unbounded_channel<Batch>();
    core->out.emplace(std::move(out_tx));
    {
      std::lock_guard l(net_->mutex_);
      // Replaces any earlier client: deliver() and end_stream() act on the one that connected
      // last.
      net_->live_ = core;
      ++net_->live_clients_;
    }
    // The pump keeps this callback, so a weak pointer stops it from keeping the network alive.
    // Once the network is gone, messages are no longer recorded and count as reachable.
    std::weak_ptr<FakeMixnet> weak = net_;
    auto record = [weak](SentMessage m) {
      auto n = weak.lock();
      if (!n)
        return true;
      std::lock_guard l(n->mutex_);
      const auto& gone = n->unreachable_;
      // Must come before the push_back, which moves the recipient's text out of m.
      const bool reachable = std::find(gone.begin(), gone.end(), m.recipient) == gone.end();
      n->sent_.push_back(std::move(m));
      return reachable;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(net_->clock_, net_->server_, core, std::move(in_rx), record),
                   asio::detached);
    co_return std::make_unique<FakeClient>(net_, own, core, std::move(in_tx), std::move(out_rx));
  }

 private:
  std::shared_ptr<FakeMixnet> net_;
  std::optional<std::string> gateway_;
};

class FakeFactory final : public transport::MixnetClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeMixnet> net) : net_(std::move(net)) {}
  std::expected<std::unique_ptr<transport::DisconnectedMixnetClient>, MixnetError> build(
      const transport::BuildOptions& options) override {
    std::optional<std::string> failure;
    {
      std::lock_guard l(net_->mutex_);
      // Stored before the failure check, so builds() also lists the options of failed builds.
      net_->builds_.push_back(options);
      failure = net_->build_failure_;
    }
    net_->record("build");
    if (failure)
      return std::unexpected(MixnetError{*failure});
    return std::make_unique<FakeDisconnected>(net_, options.entry_gateway);
  }

 private:
  std::shared_ptr<FakeMixnet> net_;
};

// The constructor is private, so make_shared can't be used. The object must be owned by a
// shared_ptr for factory() to call shared_from_this(). The clock is kept by reference and must
// outlive the network; a null server means that nobody answers.
std::shared_ptr<FakeMixnet> FakeMixnet::create(runtime::Clock& clock, ChatServer* server) {
  return std::shared_ptr<FakeMixnet>(new FakeMixnet(clock, server));
}

void FakeMixnet::set_connect_delay(runtime::Duration d) {
  std::lock_guard l(mutex_);
  connect_delay_ = d;
}
void FakeMixnet::fail_build(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  build_failure_ = std::move(text);
}
// A text makes later connects fail with it until nullopt is set again.
void FakeMixnet::fail_connect(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  connect_failure_ = std::move(text);
}
void FakeMixnet::set_disconnect_delay(runtime::Duration d) {
  std::lock_guard l(mutex_);
  disconnect_delay_ = d;
}
void FakeMixnet::fail_sends(bool on) {
  std::lock_guard l(mutex_);
  fail_sends_ = on;
}
void FakeMixnet::stall_sends(bool on) {
  std::lock_guard l(mutex_);
  stall_sends_ = on;
}

void FakeMixnet::end_stream() {
  std::shared_ptr<Core> core;
  {
    std::lock_guard l(mutex_);
    // The lock yields null when no client has connected or its Core is gone, and the call then
    // does nothing. Core is used after the mutex is released, so the two mutexes are never nested
    // here.
    core = live_.lock();
  }
  if (core)
    core->end();
}

// Compared as exact text with the recipient's to_string(). Entries add up and can't be taken back.
void FakeMixnet::unreachable(std::string recipient) {
  std::lock_guard l(mutex_);
  unreachable_.push_back(std::move(recipient));
}

// Bypasses server and schedule: the strings arrive as one batch, without waiting for the clock.
void FakeMixnet::deliver(std::vector<std::string> batch) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard l(mutex_);
    core = live_.lock();
  }
  if (!core)
    return;
  Batch b;
  for (auto& m : batch)
    b.push_back(ReconstructedMessage{common::Bytes(m.begin(), m.end())});
  core->push(std::move(b));
}

// This and the getters below return copies, so a test can inspect them while clients go on
// recording.
std::vector<std::string> FakeMixnet::log() const {
  std::lock_guard l(mutex_);
  return log_;
}
std::vector<transport::BuildOptions> FakeMixnet::builds() const {
  std::lock_guard l(mutex_);
  return builds_;
}
std::vector<SentMessage> FakeMixnet::sent() const {
  std::lock_guard l(mutex_);
  return sent_;
}
int FakeMixnet::live_clients() const {
  std::lock_guard l(mutex_);
  return live_clients_;
}

// The factory and everything built from it share ownership of the network, so it lives at least as
// long as they do.
std::shared_ptr<transport::MixnetClientFactory> FakeMixnet::factory() {
  return std::make_shared<FakeFactory>(shared_from_this());
}

std::string FakeMixnet::default_gateway() {
  return key_from_seed(0x47).to_base58_string();
}

// Takes mutex_ itself, so callers must not hold it.
void FakeMixnet::record(std::string event) {
  std::lock_guard l(mutex_);
  log_.push_back(std::move(event));
}

}  // namespace tolvenmark::testing
