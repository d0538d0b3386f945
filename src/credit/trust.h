// Process-wide memory of servers caught cheating, and the per-server cache of
// signer key sets. Memory only; both start empty.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tolvenmark::credit {

// Adds the address (byte-exact); logs "[trust] ..." at error level only the
// first time.
void flag_server(std::string_view address, std::string_view reason);
bool is_flagged(std::string_view address);
void forget_keys(std::string_view address);

// Key-set validity (Unix seconds) and the federation's key-set reply.
using KeysEntry = std::pair<std::uint32_t, nlohmann::ordered_json>;

template <typename T>
struct Locked {
  std::mutex mutex;
  T value;
};

Locked<std::map<std::string, KeysEntry, std::less<>>>& keys_cache();
Locked<std::set<std::string, std::less<>>>& flagged_servers();

}  // namespace tolvenmark::credit
