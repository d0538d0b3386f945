// The connected client's received messages between the core and the reader.
// Anyone who knows the client's address can send it packets while nobody
// reads, so the bytes held are bounded: past the bound the oldest messages
// are dropped, and a reply that arrives last is kept.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mixnet/packets/receiver.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::sdk {

using Batch = std::vector<packets::ReconstructedMessage>;

// The same bound as the received-message buffer's held messages.
inline constexpr std::size_t kMaxHeldMessageBytes = std::size_t{64} << 20;

class ReceivedBatches {
 public:
  explicit ReceivedBatches(std::size_t max_bytes = kMaxHeldMessageBytes) : max_bytes_(max_bytes) {}

  // Appends a batch (an empty one too), then drops the oldest messages while
  // more than the bound is held, keeping at least the newest message.
  void push(Batch batch);
  // No batch comes after those held.
  void end();

  // The oldest batch; none once ended and emptied. One reader at a time.
  boost::asio::awaitable<std::optional<Batch>> next();

  std::size_t held_bytes() const;

 private:
  std::optional<std::optional<Batch>> try_take();

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<Batch> batches_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  runtime::Notify arrived_;
};

}  // namespace tolvenmark::mixnet::sdk
