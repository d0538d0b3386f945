// What the chosen chat server said about itself in its model-list reply:
// process-wide cells, each behind its own mutex, emptied when the server
// changes.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace tolvenmark::chat {

// A value behind its own plain mutex.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
  void reset() {
    std::lock_guard lock(mutex);
    value = T{};
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
  T get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

struct ServerTestnet {
  bool testnet = false;
  std::optional<std::string> text;  // the faucet address
};

extern Guarded<ServerTestnet> SERVER_TESTNET;
extern Guarded<std::optional<nlohmann::ordered_json>> SERVER_CARD;
extern Guarded<std::optional<std::string>> SERVER_VERSION;
extern Guarded<std::optional<nlohmann::ordered_json>> SERVER_UPDATE;

// Empties all four, as a server change does.
void clear_server_info();

}  // namespace tolvenmark::chat
