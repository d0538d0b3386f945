// The application's one connection to the mix network: the client slot, the
// settings the next client is built with, the caches several commands share,
// the locks that keep requests apart, and the route flags.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync.h"
#include "transport/mixnet_client.h"

namespace tolvenmark::transport {

using Json = nlohmann::ordered_json;
using Notify = runtime::Notify;
using OpGuard = runtime::MutexGuard<std::monostate>;
using ClientSlot = runtime::MutexGuard<std::unique_ptr<MixnetClient>>;

// Traffic settings in milliseconds; the connect floors each delay at 1 ms.
struct MixPerf {
  std::uint64_t cover_ms = 200;
  std::uint64_t mix_ms = 15;
  std::uint64_t send_ms = 20;
  bool continuous = true;
  bool operator==(const MixPerf&) const = default;
};

// One entry of the entry-gateway directory.
struct GatewayInfo {
  std::string id;
  std::string country;
  std::string host;
  std::vector<std::string> ips;
  std::string moniker;
  bool entry = false;
  bool operator==(const GatewayInfo&) const = default;
};

// An interrupted download of server-staged pictures, kept for Retry.
struct StagedDownload {
  std::string key;
  Json reply;
  std::map<std::string, std::vector<std::optional<std::string>>> chunk_cache;
};

using Directory = std::optional<std::map<std::string, GatewayInfo>>;
using DirectorySlot = runtime::MutexGuard<Directory>;

using ProgressSink = std::function<void(std::string_view step, std::string_view detail)>;

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

class Transport {
 public:
  // Every field at its initial value; starts nothing, connects nothing.
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Lock order: operation lock → pending chat / staged download / model cache
  // (each released first) → client slot → entry-gateway choice, directory
  // cache, then the plain mutexes, which are leaves.

  // --- progress reporting
  void set_progress_sink(ProgressSink sink);
  // Calls the sink under its lock; a sink must not call back into these two.
  void phase(std::string_view step, std::string_view detail);

  // --- liveness
  bool connected() const { return connected_.load(); }
  void set_connected() { connected_.store(true); }
  // Clears the connected flag and the active gateway; leaves the slot alone.
  void mark_dead();
  // Takes the rebuild flag (false → true); false when a check already runs.
  bool try_begin_rebuild();
  void end_rebuild() { rebuilding_.store(false); }
  bool rebuilding() const { return rebuilding_.load(); }

  std::optional<std::string> active_gateway() const;
  void set_active_gateway(std::string identity);

  // --- cancellation: wakes the exchanges waiting for replies right now.
  const Notify& cancel_notifier() const { return cancel_; }
  void cancel_waiters() { cancel_.notify_waiters(); }

  // --- client slot (held for a whole connect or exchange)
  boost::asio::awaitable<ClientSlot> lock_client_slot();

  // Wakes waiters, waits for the slot, disconnects any client in order, marks
  // the transport dead.
  boost::asio::awaitable<void> drop_client();

  // --- operation lock (held for a whole chat or payment operation)
  boost::asio::awaitable<OpGuard> begin_op();

  // --- traffic settings and entry-gateway choice
  MixPerf perf() const;
  // True when at least one value changed.
  bool store_perf(const MixPerf& perf);
  boost::asio::awaitable<std::optional<std::string>> entry_gateway_choice();
  boost::asio::awaitable<void> store_entry_gateway(std::optional<std::string> id);

  // --- directory cache (held for a whole directory load)
  boost::asio::awaitable<DirectorySlot> lock_directory();

  // --- pending chat, staged download, model cache
  boost::asio::awaitable<std::optional<std::pair<std::string, Json>>> pending_chat();
  boost::asio::awaitable<void> set_pending_chat(std::string key, Json request);
  boost::asio::awaitable<void> clear_pending_chat(std::string key);
  boost::asio::awaitable<std::optional<StagedDownload>> take_staged_download(std::string key);
  boost::asio::awaitable<void> set_staged_download(StagedDownload staged);
  boost::asio::awaitable<std::optional<Json>> cached_models();
  boost::asio::awaitable<void> set_cached_models(Json value);
  boost::asio::awaitable<void> clear_cached_models();

  // Checks a chat-server address typed or configured by the user.
  static std::expected<void, std::string> validate_address(std::string_view address);

 private:
  runtime::Mutex<std::optional<std::string>> entry_gateway_;

  mutable std::mutex active_gateway_mutex_;
  std::optional<std::string> active_gateway_;

  Notify cancel_;
  runtime::Mutex<std::optional<Json>> models_;
  runtime::Mutex<std::unique_ptr<MixnetClient>> client_;
  runtime::Mutex<Directory> directory_;
  runtime::Mutex<> op_;

  mutable std::mutex perf_mutex_;
  MixPerf perf_;

  runtime::Mutex<std::optional<std::pair<std::string, Json>>> pending_chat_;
  runtime::Mutex<std::optional<StagedDownload>> staged_;

  std::mutex sink_mutex_;
  ProgressSink sink_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> rebuilding_{false};
};

}  // namespace tolvenmark::transport
