// Connecting the mix-network client under the client slot, and the two
// setters that make the next connect use new settings.
#include <algorithm>

#include "crypto/rng.h"
#include "runtime/race.h"
#include "transport/transport.h"

namespace tolvenmark::transport {
namespace {

// Brings up the mix-network client on demand and takes it down when its settings change. A connect
// holds the client slot from the first check until the new client is stored, so callers arriving
// together wait and then find it there. Meanwhile it reads the gateway choice, falls back to a
// random pick from the directory and builds the client, all but the first under one time limit.
// The setters store the new values before they drop the client, so the next connect uses them.
std::size_t os_pick(std::size_t n) {
  return crypto::uniform_index(crypto::os_rng(), n);
}

// The first `n` code points of UTF-8 text (an id may be any text the user typed).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    // Skips UTF-8 continuation bytes so that no character is cut: for "éab" and n = 2 the index
    // goes 0, 2, 3, and the result is "éa", three bytes long.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
      ++i;
  }
  return std::string(s.substr(0, i));
}

TrafficOverrides overrides(const MixPerf& p) {
  // An interval of 0 is raised to 1; larger values pass unchanged.
  auto floor1 = [](std::uint64_t v) { return std::max<std::uint64_t>(v, 1); };
  // The order here is mix, send, cover, unlike MixPerf's cover, mix, send, and the last flag is
  // the inverse of `continuous`.
  return TrafficOverrides{floor1(p.mix_ms), floor1(p.send_ms), floor1(p.cover_ms), !p.continuous};
}

}  // namespace

Transport::Transport(TransportOptions options)
    : clock_(options.clock != nullptr ? options.clock : &runtime::Clock::system()),
      factory_(std::move(options.factory)),
      http_(options.http ? std::move(options.http) : make_curl_getter()),
      origins_(std::move(options.origins)),
      pick_(options.pick ? std::move(options.pick) : &os_pick) {}

boost::asio::awaitable<std::expected<void, std::string>> Transport::ensure_connected() {
  co_return co_await ensure_connected_inner();
}

boost::asio::awaitable<std::expected<void, std::string>> Transport::ensure_connected_inner() {
  auto slot = co_await client_.lock();
  if (*slot)
    co_return std::expected<void, std::string>{};
  std::optional<std::string> choice = co_await entry_gateway_choice();

  auto outcome = co_await runtime::timeout(*clock_, kConnectLimit, connect_body(std::move(choice)));
  // Two layers of failure: an empty outer value means the time limit passed, an error inside it
  // means the connect itself failed. Both leave the slot empty, so a later call tries again.
  if (!outcome) {
    phase("failed", kConnectTimedOut);
    co_return std::unexpected(std::string(kConnectTimedOut));
  }
  if (!*outcome) {
    std::string text = std::move(outcome->error());
    phase("failed", text);
    co_return std::unexpected(std::move(text));
  }
  std::unique_ptr<MixnetClient> client = std::move(**outcome);
  // The gateway is read from the client's own address because the choice may have been left to the
  // SDK.
  set_active_gateway(client->own_address().gateway().to_base58_string());
  connected_.store(true);
  *slot = std::move(client);
  phase("cover", "");
  phase("ready", "");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::unique_ptr<MixnetClient>, std::string>>
Transport::connect_body(std::optional<std::string> choice) {
  std::optional<std::string> gateway = std::move(choice);
  // The pick can come back empty too; the build then goes ahead without a named gateway.
  if (!gateway)
    gateway = co_await random_described_gateway();
  phase("keys", "");
  phase("client", "");
  std::string description = co_await gateway_description(gateway);
  phase("gateway", description);

  BuildOptions options{gateway, overrides(perf())};
  if (!factory_)
    co_return std::unexpected(std::string(kNoClientFactory));
  co_return co_await build_and_connect(*factory_, options);
}

boost::asio::awaitable<std::string> Transport::gateway_description(std::optional<std::string> id) {
  if (!id)
    co_return std::string("gateway picked by the SDK");
  auto directory = co_await geo_map();
  if (!directory)
    co_return first_chars(*id, 12);
  auto it = directory->find(*id);
  if (it == directory->end())
    co_return first_chars(*id, 12);
  const GatewayInfo& e = it->second;
  // A node in DE without a host and with an id starting "abcdefgh" reads "DE · abcdefgh".
  std::string label = !e.host.empty() ? e.host : first_chars(*id, 8);
  if (e.country.empty())
    co_return label;
  co_return e.country + " · " + label;
}

void Transport::discard_client(ClientSlot& slot) {
  slot->reset();
  mark_dead();
}

boost::asio::awaitable<void> Transport::take_and_disconnect() {
  auto slot = co_await client_.lock();
  std::unique_ptr<MixnetClient> client = std::move(*slot);
  // A connect that held the slot while the setter waited has set the flag
  // and its gateway again: an empty slot means a dead transport.
  mark_dead();
  // The slot is already empty but still locked until this function returns, so a new connect waits
  // for the old client to finish disconnecting.
  if (client)
    co_await client->disconnect();
}

boost::asio::awaitable<void> Transport::set_entry_gateway(std::optional<std::string> id) {
  co_await store_entry_gateway(std::move(id));
  // Marked dead before the wait for the slot, which a running connect may hold for some time.
  mark_dead();
  co_await take_and_disconnect();
}

boost::asio::awaitable<void> Transport::set_perf(std::uint64_t cover_ms,
                                                 std::uint64_t mix_ms,
                                                 std::uint64_t send_ms,
                                                 bool continuous) {
  // When store_perf returns false, the current client is left connected.
  if (!store_perf(MixPerf{cover_ms, mix_ms, send_ms, continuous}))
    co_return;
  mark_dead();
  co_await take_and_disconnect();
}

}  // namespace tolvenmark::transport
