// The loopback as an observer on the wire sees it: the kernel's receive time
// of every TCP segment with data sent to one port, taken by a packet socket.
// A packet socket needs CAP_NET_RAW; a process gets it, without privileges,
// in a user and network namespace of its own (whose loopback nothing else
// shares and from which nothing leaves the machine).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenmark::localnet {

// Moves the process into a user and network namespace of its own and brings
// its loopback up. Only a process with one thread can: call it first.
std::expected<void, std::string> enter_own_network();

class WireCapture {
 public:
  struct Segment {
    std::int64_t at_ns = 0;  // CLOCK_REALTIME, the clock of the kernel's stamps
    std::uint16_t from_port = 0;
    std::uint32_t payload = 0;  // TCP data bytes
  };

  // Starts capturing the loopback's segments to `port` that carry data.
  static std::expected<std::unique_ptr<WireCapture>, std::string> open(std::uint16_t port);
  ~WireCapture();
  WireCapture(const WireCapture&) = delete;
  WireCapture& operator=(const WireCapture&) = delete;

  // Waits until the kernel handed over the segments it stamped up to now,
  // then returns every segment so far and starts afresh.
  std::vector<Segment> take();
  // Segments the kernel dropped because the ring was full.
  std::size_t dropped() const;
  // Now, on the clock of the segments' stamps.
  static std::int64_t now_ns();

 private:
  struct Ring;
  WireCapture(int fd, std::unique_ptr<Ring> ring);
  void run();
  void drain();

  int fd_;
  std::unique_ptr<Ring> ring_;
  std::atomic<bool> stop_ = false;
  std::size_t dropped_ = 0;
  mutable std::mutex mutex_;
  std::vector<Segment> segments_;
  std::thread thread_;
};

}  // namespace tolvenmark::localnet
