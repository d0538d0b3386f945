// Flagged servers and the server-key cache.
#include "credit/trust.h"

#include "common/log.h"

namespace tolvenmark::credit {

// Keeps two process-wide tables, each a function-local static built on first use with its own
// mutex, which must be held for as long as the value is touched.
Locked<std::map<std::string, KeysEntry, std::less<>>>& keys_cache() {
  static Locked<std::map<std::string, KeysEntry, std::less<>>> table;
  return table;
}

Locked<std::set<std::string, std::less<>>>& flagged_servers() {
  static Locked<std::set<std::string, std::less<>>> table;
  return table;
}

void flag_server(std::string_view address, std::string_view reason) {
  auto& t = flagged_servers();
  std::lock_guard l(t.mutex);
  // A repeated flag inserts nothing, so its reason is dropped.
  if (t.value.emplace(address).second) {
    common::log::error(
        "[trust] flagged {} as dishonest: {} — refusing further money ops to it this run", address,
        reason);
  }
}

bool is_flagged(std::string_view address) {
  auto& t = flagged_servers();
  std::lock_guard l(t.mutex);
  return t.value.contains(address);
}

void forget_keys(std::string_view address) {
  auto& t = keys_cache();
  std::lock_guard l(t.mutex);
  // The transparent std::less<> lets a string_view be looked up without building a string; an
  // unknown address changes nothing.
  if (auto it = t.value.find(address); it != t.value.end())
    t.value.erase(it);
}

}  // namespace tolvenmark::credit
