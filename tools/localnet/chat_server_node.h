// The local network's chat server: a mix-network client whose keys come from
// the state folder's seed (so its address outlives a restart), answering each
// anonymous request with the chat-server double through the sender's SURBs.
// What it refuses goes to the network's refusals.
// Like every client here it runs on one process-wide loop thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "localnet/chat_model.h"
#include "mixnet/sdk/config.h"

namespace tolvenmark::localnet {

class LocalNetwork;

struct ChatServerNodeOptions {
  mixnet::sdk::DebugConfig debug = mixnet::sdk::DebugConfig::defaults();
  // Bounds the connection to the network.
  std::chrono::seconds connect_timeout{60};
  bool auto_pay = false;
  std::chrono::milliseconds auto_pay_delay{3000};
};

class ChatServerNode {
 public:
  // Connects through the network's first gateway; throws std::runtime_error
  // when it cannot within the options' bound.
  ChatServerNode(LocalNetwork& network, ChatServerNodeOptions options = {});
  ~ChatServerNode();
  ChatServerNode(const ChatServerNode&) = delete;
  ChatServerNode& operator=(const ChatServerNode&) = delete;

  // The base58 mix-network address requests go to.
  const std::string& address() const;
  testing::ChatServer& server();
  ChatModel& model();

  // Writes the address as "chat-server-address" in the state folder; gives
  // the path.
  std::filesystem::path write_address() const;

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
  std::future<void> finished_;
};

// A fresh client of the network sends "ping" to `server_address` and waits
// for a reply carrying the same "id". Gives the error text when none came
// back within `timeout`.
std::expected<void, std::string> probe_ping(
    const LocalNetwork& network,
    const std::string& server_address,
    std::chrono::seconds timeout,
    mixnet::sdk::DebugConfig debug = mixnet::sdk::DebugConfig::defaults());

}  // namespace tolvenmark::localnet
