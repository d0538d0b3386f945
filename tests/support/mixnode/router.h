// An in-process stand-in for the links between mix nodes and gateways:
// packets are addressed by their routing address and held for their hop
// delay on the router's own thread. Refusals by any node are collected so a
// test can insist there were none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "mixnet/sphinx/header.h"

namespace tolvenmark::testing::mixnode {

class SphinxMixNode;

class MixRouter {
 public:
  // Called on the router's thread with each packet for the address.
  using Receiver = std::function<void(common::Bytes packet)>;

  // Hop delays above `max_delay` are cut to it, so a test never waits long.
  // `remove` and the destructor wait up to `remove_limit` for a receiver's
  // call to end, then say so and go on.
  explicit MixRouter(std::chrono::nanoseconds max_delay = std::chrono::seconds(2),
                     std::chrono::milliseconds remove_limit = std::chrono::seconds(10));
  ~MixRouter();
  MixRouter(const MixRouter&) = delete;
  MixRouter& operator=(const MixRouter&) = delete;

  void add(const mixnet::sphinx::NodeAddressBytes& address, Receiver receiver);
  // Takes the address off; later packets for it are refusals. Once it
  // returns true no call into that address's receiver runs or can start, so
  // its owner may go. Only a call into this address is waited for, and
  // nothing is waited for from inside a receiver, so a receiver may remove
  // another address. False (and a refusal) when the call did not end within
  // the limit.
  bool remove(const mixnet::sphinx::NodeAddressBytes& address);
  // Queues `packet` for `to` once `delay` has passed; an address nobody
  // listens on is a refusal.
  void send(const mixnet::sphinx::NodeAddressBytes& to,
            common::Bytes packet,
            std::chrono::nanoseconds delay = {});
  // Records (and prints) what a node refused and why.
  void refuse(std::string what);

  std::vector<std::string> refusals() const;
  // Packets handed to a receiver so far.
  std::size_t delivered() const;
  // Waits up to 10 s of real time until nothing is queued or being handled.
  bool wait_idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What `node` does with a packet: peel one layer and pass the packet on
// through `router` after the delay its header names.
MixRouter::Receiver mix_handler(MixRouter& router, std::shared_ptr<const SphinxMixNode> node);
// Puts `node` on the router at its own address.
void attach(MixRouter& router, std::shared_ptr<const SphinxMixNode> node);

// The routing address of an IPv4 node (version byte, port, octets, zero padding).
mixnet::sphinx::NodeAddressBytes ipv4_address(std::uint8_t a,
                                              std::uint8_t b,
                                              std::uint8_t c,
                                              std::uint8_t d,
                                              std::uint16_t port);
// Reads a routing address at the start of `bytes` (7 bytes for IPv4, 19 for
// IPv6) and pads it; how many bytes it took goes to `used`.
std::optional<mixnet::sphinx::NodeAddressBytes> read_routing_address(common::ByteSpan bytes,
                                                                     std::size_t* used = nullptr);

}  // namespace tolvenmark::testing::mixnode
