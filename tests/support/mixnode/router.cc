/*
 * Delivers packets between in-process test nodes: senders put packets on a queue ordered by due
 * time, and one thread takes each off when due and calls the receiver registered for its address.
 * A receiver made by mix_handler peels one layer and sends the result back into the same router,
 * so a packet walks its route as a chain of queue entries. Queue, receivers, counters and flags
 * share one mutex and one condition variable. The mutex is let go while a receiver runs.
 */
#include "support/mixnode/router.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>

#include "common/hex.h"
#include "support/mixnode/mixnode.h"

namespace tolvenmark::testing::mixnode {

using Clock = std::chrono::steady_clock;
using mixnet::sphinx::NodeAddressBytes;

struct MixRouter::State {
  using Address = crypto::Array<mixnet::sphinx::kNodeAddressLength>;
  struct Item {
    Clock::time_point due;
    std::uint64_t seq = 0;
    NodeAddressBytes to;
    common::Bytes packet;
    // With std::greater this makes the priority queue earliest-first. Equal due times fall back to
    // the lower seq, so packets due at the same instant leave in sending order.
    bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  std::chrono::nanoseconds max_delay;
  std::chrono::milliseconds remove_limit;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<Address, Receiver> receivers;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  std::uint64_t seq = 0;
  // The address whose receiver runs now, if one does.
  std::optional<Address> delivering;
  bool stopping = false;
  bool ended = false;
  std::size_t delivered = 0;
  std::vector<std::string> refusals;
  std::thread thread;
  std::thread::id thread_id;

  void refuse_locked(std::string what) {
    std::fprintf(stderr, "[mixnet-double] %s\n", what.c_str());
    refusals.push_back(std::move(what));
    changed.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping)
        break;
      if (queue.empty()) {
        changed.wait(lock);
        continue;
      }
      // A copy, because wait_until releases the mutex and a push may then move the queue's
      // elements. An earlier packet also wakes the wait, and the loop reads the new top.
      const auto due = queue.top().due;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      Item item = queue.top();
      queue.pop();
      auto it = receivers.find(item.to.bytes);
      if (it == receivers.end()) {
        refuse_locked("no node at " + common::hex_encode(item.to.bytes).substr(0, 38));
        continue;
      }
      delivering = item.to.bytes;
      {
        // The copy goes before the call counts as ended: whatever it holds
        // may belong to the receiver's owner.
        Receiver receiver = it->second;
        // std::mutex is not recursive: a receiver calling send, refuse or remove would deadlock
        // under the lock. `delivering` is set beforehand so `remove` can see the call.
        lock.unlock();
        receiver(std::move(item.packet));
      }
      lock.lock();
      delivering.reset();
      ++delivered;
      changed.notify_all();
    }
    ended = true;
    changed.notify_all();
  }
};

MixRouter::MixRouter(std::chrono::nanoseconds max_delay, std::chrono::milliseconds remove_limit)
    : state_(std::make_shared<State>()) {
  state_->max_delay = max_delay;
  state_->remove_limit = remove_limit;
  // Holds the new thread at the top of run() until thread_id is written, so `remove` cannot
  // compare against an unset id.
  std::lock_guard lock(state_->mutex);
  // The thread holds the state too, so it can be let go if a receiver hangs.
  state_->thread = std::thread([s = state_] { s->run(); });
  state_->thread_id = state_->thread.get_id();
}

MixRouter::~MixRouter() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // std::thread::join has no time limit, so the wait is on `ended`. Packets still queued are
  // dropped, since run() checks `stopping` before the queue.
  const bool ended =
      state_->changed.wait_for(lock, state_->remove_limit, [&] { return state_->ended; });
  lock.unlock();
  if (ended) {
    state_->thread.join();
    return;
  }
  std::fprintf(stderr,
               "[mixnet-double] the router's thread is still in a receiver after %lld ms; "
               "left running\n",
               static_cast<long long>(state_->remove_limit.count()));
  state_->thread.detach();
}

void MixRouter::add(const NodeAddressBytes& address, Receiver receiver) {
  std::lock_guard lock(state_->mutex);
  state_->receivers[address.bytes] = std::move(receiver);
}

bool MixRouter::remove(const NodeAddressBytes& address) {
  std::unique_lock lock(state_->mutex);
  state_->receivers.erase(address.bytes);
  // From a receiver: the router's one thread is here, so no other call runs.
  if (std::this_thread::get_id() == state_->thread_id)
    return true;
  // The receiver is already erased, so no new call can start and only a running one matters. An
  // empty `delivering` differs from every address, so an idle router passes at once.
  if (state_->changed.wait_for(lock, state_->remove_limit,
                               [&] { return state_->delivering != address.bytes; }))
    return true;
  state_->refuse_locked("removing " + common::hex_encode(address.bytes).substr(0, 38) +
                        ": its receiver is still running after " +
                        std::to_string(state_->remove_limit.count()) + " ms");
  return false;
}

void MixRouter::send(const NodeAddressBytes& to,
                     common::Bytes packet,
                     std::chrono::nanoseconds delay) {
  std::lock_guard lock(state_->mutex);
  // With a max_delay of 2 s, a delay of 5 s becomes 2 s and a negative one becomes 0.
  delay = std::clamp(delay, std::chrono::nanoseconds(0), state_->max_delay);
  state_->queue.push(State::Item{Clock::now() + delay, state_->seq++, to, std::move(packet)});
  state_->changed.notify_all();
}

void MixRouter::refuse(std::string what) {
  std::fprintf(stderr, "[mixnet-double] refused: %s\n", what.c_str());
  std::lock_guard lock(state_->mutex);
  state_->refusals.push_back(std::move(what));
  state_->changed.notify_all();
}

std::vector<std::string> MixRouter::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

std::size_t MixRouter::delivered() const {
  std::lock_guard lock(state_->mutex);
  return state_->delivered;
}

bool MixRouter::wait_idle() const {
  std::unique_lock lock(state_->mutex);
  // A forwarding receiver queues the next hop before it returns, and run() pops a packet and sets
  // `delivering` without unlocking in between, so a packet between hops does not look idle.
  return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return state_->queue.empty() && !state_->delivering; });
}

void attach(MixRouter& router, std::shared_ptr<const SphinxMixNode> node) {
  // Read before the call below, because argument evaluation order is unspecified and `node` is
  // moved from there.
  const auto address = node->address();
  router.add(address, mix_handler(router, std::move(node)));
}

MixRouter::Receiver mix_handler(MixRouter& router, std::shared_ptr<const SphinxMixNode> node) {
  return [&router, node](common::Bytes packet) {
    auto outcome = node->process(packet);
    if (!outcome) {
      router.refuse("mix node: " + outcome.error());
      return;
    }
    auto* forward = std::get_if<SphinxForward>(&*outcome);
    if (!forward) {
      router.refuse("mix node: a packet ended its route at a mix node");
      return;
    }
    router.send(forward->next_hop, std::move(forward->packet),
                std::chrono::nanoseconds(forward->delay_ns));
  };
}

NodeAddressBytes ipv4_address(std::uint8_t a,
                              std::uint8_t b,
                              std::uint8_t c,
                              std::uint8_t d,
                              std::uint16_t port) {
  NodeAddressBytes out;
  const std::uint8_t form[7] = {
      4, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), a, b, c, d};
  std::copy(std::begin(form), std::end(form), out.bytes.begin());
  return out;
}

std::optional<NodeAddressBytes> read_routing_address(common::ByteSpan bytes, std::size_t* used) {
  if (bytes.empty())
    return std::nullopt;
  // One version byte, two port bytes and 4 or 16 address bytes make 7 or 19. Any other version
  // gives 0 and is refused below, leaving `used` untouched.
  const std::size_t length = bytes[0] == 4 ? 7 : bytes[0] == 6 ? 19 : 0;
  if (length == 0 || bytes.size() < length)
    return std::nullopt;
  NodeAddressBytes out;
  std::copy_n(bytes.begin(), length, out.bytes.begin());
  if (used)
    *used = length;
  return out;
}

}  // namespace tolvenmark::testing::mixnode
