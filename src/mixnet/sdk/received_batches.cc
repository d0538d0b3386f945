// The bounded hold of received batches.
#include "mixnet/sdk/received_batches.h"

#include "common/log.h"
#include "runtime/select.h"

namespace tolvenmark::mixnet::sdk {

void ReceivedBatches::push(Batch batch) {
  std::size_t dropped = 0;
  {
    std::lock_guard l(mutex_);
    if (ended_)
      return;
    for (const auto& m : batch)
      bytes_ += m.message.size();
    batches_.push_back(std::move(batch));
    // With a bound of 10 and messages of 4, 5 and 6 bytes, the sum 15 drops the 4, then 11 drops
    // the 5, and the 6 stays.
    while (bytes_ > max_bytes_) {
      Batch& front = batches_.front();
      // A single message larger than the bound is kept, so bytes_ may exceed max_bytes_.
      const bool newest_left = batches_.size() == 1 && front.size() <= 1;
      if (newest_left)
        break;
      if (front.empty()) {
        batches_.pop_front();
        continue;
      }
      bytes_ -= front.front().message.size();
      front.erase(front.begin());
      ++dropped;
      // A batch emptied here held messages; leaving it would hand the
      // reader an empty batch that was never sent.
      if (front.empty())
        batches_.pop_front();
    }
  }
  if (dropped > 0)
    common::log::warn(
        "[sdk] nobody read the received messages and they exceed {} bytes: dropped the {} oldest",
        max_bytes_, dropped);
  arrived_.notify_waiters();
}

void ReceivedBatches::end() {
  {
    std::lock_guard l(mutex_);
    ended_ = true;
  }
  arrived_.notify_waiters();
}

std::size_t ReceivedBatches::held_bytes() const {
  std::lock_guard l(mutex_);
  return bytes_;
}

// The caller holds mutex_. The outer optional is empty when the reader must wait; an empty inner
// one means ended. Held batches go first, so end() loses none.
std::optional<std::optional<Batch>> ReceivedBatches::try_take() {
  if (!batches_.empty()) {
    Batch b = std::move(batches_.front());
    batches_.pop_front();
    for (const auto& m : b)
      bytes_ -= m.message.size();
    return std::optional<Batch>(std::move(b));
  }
  if (ended_)
    return std::optional<Batch>();
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Batch>> ReceivedBatches::next() {
  for (;;) {
    std::optional<runtime::Notify::Notified> woken;
    {
      std::lock_guard l(mutex_);
      if (auto got = try_take())
        co_return std::move(*got);
      // Registered under the lock, so a push after it wakes this wait.
      woken.emplace(arrived_.notified());
    }
    // The mutex is released by now, so push can run during the wait. A wake only means looking
    // again: the loop goes back to try_take for the answer.
    auto event = std::move(*woken);
    woken.reset();
    co_await runtime::wait(std::move(event));
  }
}

}  // namespace tolvenmark::mixnet::sdk
