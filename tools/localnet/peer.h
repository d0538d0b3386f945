// A mix-network client of the local network for measurements: an SDK client
// on the process-wide loop of the chat server, behind a blocking interface,
// that sends one request at a time and times its reply.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "mixnet/sdk/config.h"

namespace tolvenmark::localnet {

class LocalNetwork;

class Peer {
 public:
  // Connects through the network's first gateway; throws std::runtime_error
  // when it cannot within `connect_timeout`.
  Peer(LocalNetwork& network,
       mixnet::sdk::DebugConfig debug,
       std::chrono::seconds connect_timeout = std::chrono::seconds(60));
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The client's identity key: the gateway knows its connection by it.
  std::array<std::uint8_t, 32> identity() const;

  // Sends `request` (JSON text with an "id") to `server` with `surbs` reply
  // SURBs and waits for the reply that carries the same "id". Gives the time
  // from the send to the reply's arrival, or the error text.
  std::expected<std::chrono::nanoseconds, std::string> request(const std::string& server,
                                                               const std::string& request,
                                                               const std::string& id,
                                                               std::uint32_t surbs,
                                                               std::chrono::seconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A free chat request in the application's form, with the given "id".
std::string free_chat_request(const std::string& id, const std::string& text);

}  // namespace tolvenmark::localnet
