// The application's one connection to the mix network: the client slot, the
// settings the next client is built with, the caches several commands share,
// the locks that keep requests apart, and the route flags.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/sync.h"
#include "transport/http_get.h"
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

// The texts the connect and the exchanges fail with.
inline constexpr std::string_view kConnectTimedOut =
    "mixnet connect timed out — gateway unreachable, please try again";
inline constexpr std::string_view kNotConnected = "mixnet not connected — please retry";
inline constexpr std::string_view kNoReplyInTime =
    "no reply from the mixnet in time — reconnecting on the next attempt";
inline constexpr std::string_view kStreamEnded =
    "mixnet stream ended — reconnecting on the next attempt";
inline constexpr std::string_view kCancelled =
    "cancelled — the request already left for the mixnet and may still be processed; Retry "
    "replays it without a second charge";
// A send withdrawn before the client took it: nothing reached the mixnet,
// so sending again cannot have the request processed twice. Both exchanges
// use them; the cancel text begins with "cancelled" like the others.
inline constexpr std::string_view kCancelledUnsent =
    "cancelled before it was sent — nothing left for the mixnet; Retry is safe";
inline constexpr std::string_view kUnsentInTime =
    "not sent in time — nothing left for the mixnet; Retry is safe and reconnects";
// A transport made without a client factory (a test double left out).
inline constexpr std::string_view kNoClientFactory = "mixnet build failed: no client factory";
// The multi-reply exchange's own texts, the same for every caller.
inline constexpr std::string_view kUploadTimedOut =
    "upload timed out — reconnecting on the next attempt";
inline constexpr std::string_view kExchangeCancelled = "cancelled — Retry resumes the download";
inline constexpr std::string_view kRequestRejected = "request rejected: ";

// A deadline from a server's catalogue can be any number; past about 34
// years it would overflow the clock's arithmetic and fire at once.
inline constexpr std::uint64_t kLongestDeadlineMs = std::uint64_t{1} << 40;
// Multi-reply exchange: one wait for replies never lasts longer; resends come
// only after this long without progress, and at most this many times.
inline constexpr runtime::Duration kReplyWaitSlice = std::chrono::seconds(5);
inline constexpr runtime::Duration kResendQuietTime = std::chrono::seconds(10);
inline constexpr unsigned kMaxResendPasses = 4;

inline constexpr runtime::Duration kConnectLimit = std::chrono::seconds(180);
inline constexpr runtime::Duration kDirectoryRequestLimit = std::chrono::seconds(30);

inline constexpr std::string_view kDescribedNodesPath = "/api/v1/zel-nodes/described";
inline constexpr std::string_view kEntryGatewaysPath = "/dvpn/v1/directory/gateways/entry";

// Origins (scheme and host) of the two public services the gateway directory
// is read from.
// The built-in origins are placeholders that never resolve: a deployment names
// its own through the network details file.
struct DirectoryOrigins {
  std::string node_directory = "https://validator.zel.invalid";
  std::string node_status = "https://node-status-api.zel.invalid";
};

// APP_VER: set once at start-up; later calls keep the first value.
void set_app_ver(std::string_view version);
std::optional<std::string> app_ver();

// A copy of `request` with "app" set (last, or in place when present) as
// compact JSON bytes; values other than objects are written unchanged.
std::expected<std::string, std::string> stamp_app(const Json& request);

// The JSON form of a directory entry, keys in their fixed order.
Json gateway_json(const GatewayInfo& info);

// The directory from the node directory's answer; elements without an
// identity are left out, a later duplicate wins.
std::map<std::string, GatewayInfo> parse_described_nodes(const Json& answer);
// Adds names and missing countries from the entry-gateway list (an array);
// returns the number of entries it named.
std::size_t merge_entry_gateways(std::map<std::string, GatewayInfo>& directory, const Json& list);
// IPv4 dotted decimal or IPv6 text form, without brackets or port.
bool is_ip_literal(std::string_view host);
// Ascending by country, then host, as raw bytes; stable.
std::vector<GatewayInfo> sorted_entry_gateways(const std::map<std::string, GatewayInfo>& directory);

// Everything the transport reaches outside itself; defaults are production's.
struct TransportOptions {
  runtime::Clock* clock = nullptr;               // none: the system clock
  std::shared_ptr<MixnetClientFactory> factory;  // none: connecting fails
  std::shared_ptr<HttpGetter> http;              // none: the libcurl getter
  DirectoryOrigins origins;
  // A uniform index below n (n > 0); none: the OS random source.
  std::function<std::size_t(std::size_t n)> pick;
};

using OnSent = std::function<void()>;
using Reply = std::expected<Json, std::string>;
// Replies of a multi-reply exchange by request id.
using ReplyMap = std::map<std::string, Json>;

namespace internal {
// A received message read as a reply: a JSON object with a string "id".
std::optional<std::pair<std::string, Json>> read_reply(std::span<const std::uint8_t> message);
// What `message` answers to the request `id`: none when it is no reply to it;
// with `check_error`, a reply of kind "error" is its failure text.
std::optional<Reply> reply_for(std::span<const std::uint8_t> message,
                               const std::string& id,
                               bool check_error);
}  // namespace internal
using OnReply = std::function<void(const Json& reply)>;
using OnReceived = std::function<void(std::uint64_t received)>;

class Transport {
 public:
  // Every field at its initial value; starts nothing, connects nothing.
  Transport() : Transport(TransportOptions{}) {}
  explicit Transport(TransportOptions options);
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
  // The lock when no operation holds it; none otherwise.
  std::optional<OpGuard> try_begin_op();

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

  // --- connecting: returns at once when the slot holds a client, else builds
  // and connects one under the 180 s limit, reporting each step.
  boost::asio::awaitable<std::expected<void, std::string>> ensure_connected();
  boost::asio::awaitable<std::expected<void, std::string>> ensure_connected_inner();

  // --- one request and its reply, matched by "id"
  boost::asio::awaitable<Reply> round_trip(std::string server,
                                           Json request,
                                           std::uint64_t deadline_ms,
                                           std::uint32_t surbs);
  boost::asio::awaitable<Reply> round_trip_notify(std::string server,
                                                  Json request,
                                                  std::uint64_t deadline_ms,
                                                  std::uint32_t surbs,
                                                  OnSent on_sent);
  // As round_trip, and `text` receives the reply's own text, for readers that
  // must see what a parse into Json merges (a key given twice).
  boost::asio::awaitable<Reply> round_trip_text(std::string server,
                                                Json request,
                                                std::uint64_t deadline_ms,
                                                std::uint32_t surbs,
                                                std::string& text);
  // The reply is returned as it is, "error" kind included.
  boost::asio::awaitable<Reply> round_trip_raw_notify(std::string server,
                                                      Json request,
                                                      std::uint64_t deadline_ms,
                                                      std::uint32_t surbs,
                                                      OnSent on_sent);
  // Keeps the client at the deadline: a silent server is not a dead route.
  boost::asio::awaitable<Reply> probe(std::string server,
                                      Json request,
                                      std::uint64_t deadline_ms,
                                      std::uint32_t surbs);
  boost::asio::awaitable<Reply> round_trip_notify_inner(std::string server,
                                                        Json request,
                                                        std::uint64_t deadline_ms,
                                                        std::uint32_t surbs,
                                                        OnSent on_sent,
                                                        bool check_error,
                                                        bool drop_on_deadline,
                                                        std::string* reply_text = nullptr);

  // --- many requests in flight at once under one hold of the client slot;
  // replies matched by "id", late ones asked for again, one deadline counted
  // from the last first send. `on_reply` sees each accepted reply first.
  boost::asio::awaitable<std::expected<ReplyMap, std::string>> collect_replies(
      std::string server,
      std::vector<Json> requests,
      std::uint64_t deadline_ms,
      std::uint32_t surbs,
      OnReply on_reply);
  boost::asio::awaitable<std::expected<ReplyMap, std::string>> collect_replies_inner(
      std::string server,
      std::vector<Json> requests,
      std::uint64_t deadline_ms,
      std::uint32_t surbs,
      OnReply on_reply);
  // Reports each reply's unsigned "received" and drops the replies.
  boost::asio::awaitable<std::expected<void, std::string>> fire_and_collect(
      std::string server,
      std::vector<Json> requests,
      std::uint64_t deadline_ms,
      std::uint32_t surbs,
      OnReceived on_received);

  // --- gateway directory (loaded once, kept for the run)
  boost::asio::awaitable<std::expected<std::map<std::string, GatewayInfo>, std::string>> geo_map();
  boost::asio::awaitable<std::expected<std::vector<GatewayInfo>, std::string>> entry_gateways();
  boost::asio::awaitable<std::optional<std::string>> random_described_gateway();
  boost::asio::awaitable<std::optional<GatewayInfo>> gateway_info(std::string id);

  // --- setters: store, mark dead, then take and disconnect any client
  boost::asio::awaitable<void> set_entry_gateway(std::optional<std::string> id);
  boost::asio::awaitable<void> set_perf(std::uint64_t cover_ms,
                                        std::uint64_t mix_ms,
                                        std::uint64_t send_ms,
                                        bool continuous);

  runtime::Clock& clock() const { return *clock_; }

 private:
  boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, std::string>> connect_body(
      std::optional<std::string> choice);
  boost::asio::awaitable<std::string> gateway_description(std::optional<std::string> id);
  // Takes the client out of the slot and drops it without the orderly
  // disconnect; marks the transport dead.
  void discard_client(ClientSlot& slot);
  boost::asio::awaitable<void> take_and_disconnect();

  runtime::Clock* clock_;
  std::shared_ptr<MixnetClientFactory> factory_;
  std::shared_ptr<HttpGetter> http_;
  DirectoryOrigins origins_;
  std::function<std::size_t(std::size_t)> pick_;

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
