// The links between the local network's nodes: each node listens on its own
// TCP port on 127.0.0.1, and packets travel as a big-endian u32 length then
// the packet's bytes over connections that stay open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::localnet {

class TcpLinks {
 public:
  using Handler = std::function<void(common::Bytes packet)>;
  // Told of every packet or connection a link refused or lost.
  using Complaint = std::function<void(std::string what)>;

  explicit TcpLinks(Complaint complaint);
  ~TcpLinks();
  TcpLinks(const TcpLinks&) = delete;
  TcpLinks& operator=(const TcpLinks&) = delete;

  // A listener on 127.0.0.1 at a port the OS picks, served by the handler
  // `make` builds for that port. `make` runs on the caller's thread before
  // anything is accepted; the handler runs on the links' thread.
  std::uint16_t listen(const std::function<Handler(std::uint16_t port)>& make);
  // Queues `packet` on the connection to the routing address `to`, opening
  // it first if needed.
  void send(const mixnet::sphinx::NodeAddressBytes& to, common::Bytes packet);
  // Stops the thread; later sends are dropped.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Frames larger than this are refused: no packet of the network comes close.
inline constexpr std::size_t kMaxLinkFrame = 1 << 20;

}  // namespace tolvenmark::localnet
