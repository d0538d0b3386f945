// set_server and the route status commands.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "shell/route_commands.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "chat/server_info.h"
#include "mixnet/packets/recipient.h"
#include "runtime/runtime.h"
#include "shell/edge.h"
#include "shell/paths.h"
#include "shell/route_check.h"
#include "transport/transport.h"
#include "wallet/server_choice.h"
#include "wallet/wallet.h"

namespace tolvenmark::shell {

namespace {

namespace asio = boost::asio;
using transport::Transport;
using WalletResult = std::expected<wallet::Wallet, wallet::WalletError>;

wallet::AddressCheck transport_check() {
  return [](std::string_view a) { return Transport::validate_address(a); };
}

// Saves the choice, with nullopt clearing it. The closure owns its inputs since it may run on a
// pool thread, and falls back to running in place when the app has no runtime.
asio::awaitable<WalletResult> store_choice(App& app,
                                           std::filesystem::path dir,
                                           std::optional<std::string> server) {
  auto work = [dir = std::move(dir), server = std::move(server)]() -> WalletResult {
    return wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      // A redemption from an older file that does not say where it went
      // belongs to the server in use until now; pinned, the switch cannot
      // send it to the next one.
      if (w.pending_spend && !w.pending_spend->server)
        w.pending_spend->server = wallet::server_addr(w, transport_check());
      // Has to follow the pinning above, which works out the old server from the choice still held
      // in `w`.
      w.server = server;
      return {};
    });
  };
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr)
    co_return work();
  WalletResult result = co_await rt->blocking_pool().run(std::move(work));
  co_return result;
}

// Reads the wallet afresh on each call, so a choice saved by another command is picked up. The
// result is an error only when the data directory is unknown.
asio::awaitable<std::expected<std::string, std::string>> chosen_server(App& app) {
  auto dir = data_dir(app);
  if (!dir)
    co_return std::unexpected(dir.error());
  wallet::Wallet w = co_await load_wallet(app, *dir);
  co_return wallet::server_addr(w, transport_check());
}

// Fractions are cut off, not rounded: 1500.9 ms gives 1500.
std::uint64_t elapsed_ms(runtime::Clock& clock, runtime::Instant start) {
  auto d = clock.now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Goes through round_trip with the caller's deadline, where the route check uses probe with a
// fixed one.
asio::awaitable<transport::Reply> ping(Transport& t,
                                       std::string server,
                                       std::uint64_t deadline_ms) {
  Json request = ping_request();
  transport::Reply reply =
      co_await t.round_trip(std::move(server), std::move(request), deadline_ms, kPingSurbs);
  co_return reply;
}

asio::awaitable<Json> edge_of(Transport& t, std::string id) {
  // The id is needed again after the await to build the answer, so the lookup gets its own copy.
  std::string lookup = id;
  std::optional<transport::GatewayInfo> info = co_await t.gateway_info(std::move(lookup));
  co_return edge_json(id, info);
}

// Answers as soon as the old client is dropped, without waiting for the new route; progress
// reaches the page through the phase events. `reason` is a view kept across an await, so callers
// must pass text that lives on, as the string literals used here do.
asio::awaitable<Answer> reconnect(App& app,
                                  std::shared_ptr<Transport> transport,
                                  std::string_view reason) {
  // Dropping comes first because spawn_rebuild declines while the transport is connected.
  co_await transport->drop_client();
  auto ex = co_await asio::this_coro::executor;
  // The result is ignored: false here can mean that a check already holds the flag, and that one
  // does the work.
  spawn_rebuild(ex, app, transport);
  co_return Json{{"action", "reconnect"}, {"reason", reason}};
}

}  // namespace

// Validates, saves, clears what was learned from the previous server, then starts a check. Each
// step returns early on failure, so a bad address or a failed save leaves both the caches and the
// running check alone.
asio::awaitable<Answer> set_server(App& app,
                                   std::shared_ptr<Transport> transport,
                                   std::string address) {
  auto dir = data_dir(app);
  if (!dir)
    co_return std::unexpected(dir.error());
  std::string trimmed(transport::trim_white_space(address));
  std::optional<std::string> server;
  // Blank input is a request, not an error: "  " trims to nothing, `server` stays empty and the
  // stored choice is cleared.
  if (!trimmed.empty()) {
    auto valid = Transport::validate_address(trimmed);
    if (!valid)
      co_return std::unexpected(valid.error());
    server = trimmed;
  }
  // Reloads under the wallet lock, so only the choice changes.
  WalletResult saved = co_await store_choice(app, *dir, server);
  if (!saved)
    co_return std::unexpected(saved.error().message());
  // Done only after the save succeeded, so the cached models and server details are not lost when
  // the choice did not change.
  co_await transport->clear_cached_models();
  chat::clear_server_info();
  // Clearing the choice starts no check; the answer then carries null for "server".
  if (server) {
    auto ex = co_await asio::this_coro::executor;
    spawn_server_check(ex, app, transport);
  }
  co_return Json{{"server", server ? Json(*server) : Json()}};
}

// Describes the route at this moment and, when it is down, starts a rebuild on the side. The
// answer does not wait for that rebuild.
asio::awaitable<Answer> mixnet_route(App& app, std::shared_ptr<Transport> transport) {
  auto dir = data_dir(app);
  if (!dir)
    co_return std::unexpected(dir.error());
  wallet::Wallet w = co_await load_wallet(app, *dir);
  const std::string server = wallet::server_addr(w, transport_check());
  // Read once and reported as it was: a rebuild started below may connect before the answer goes
  // out, yet "live" stays false.
  const bool live = transport->connected();
  if (!live) {
    auto ex = co_await asio::this_coro::executor;
    spawn_rebuild(ex, app, transport);
  }

  // The active gateway, else the user's choice: the transport has no single
  // call for this, so the two are read one after the other.
  std::optional<std::string> entry_id = transport->active_gateway();
  if (!entry_id)
    entry_id = co_await transport->entry_gateway_choice();
  // Stays null when no gateway is active and none has been chosen.
  Json entry;
  if (entry_id)
    entry = co_await edge_of(*transport, *entry_id);

  // The exit is the gateway named inside the server's own address, so it can be shown without a
  // connection. An address that does not parse leaves it null.
  Json exit;
  auto recipient = mixnet::packets::Recipient::try_from_base58_string(server);
  if (recipient)
    exit = co_await edge_of(*transport, recipient->gateway().to_base58_string());

  co_return Json{{"entry", entry},
                 {"exit", exit},
                 {"chosen", w.entry_gateway ? Json(*w.entry_gateway) : Json()},
                 {"live", live}};
}

asio::awaitable<Answer> mixnet_ping(App& app, std::shared_ptr<Transport> transport) {
  auto server = co_await chosen_server(app);
  if (!server)
    co_return std::unexpected(server.error());
  // Started after the wallet has been read, so file access does not count towards the reported
  // time.
  runtime::Instant start = transport->clock().now();
  transport::Reply reply = co_await ping(*transport, std::move(*server), kRoutePingDeadlineMs);
  if (!reply)
    co_return std::unexpected(reply.error());
  co_return Json{{"ms", elapsed_ms(transport->clock(), start)}};
}

// The tests run in order and the first match gives the reason: a forced call hidden for 30 seconds
// says "requested", not "long-pause". The pause limit is inclusive, so 20000 ms rebuilds, while
// 19999 ms on a connected transport leads to the check.
ResumeChoice resume_choice(std::optional<bool> force, std::uint64_t hidden_ms, bool connected) {
  if (force.value_or(false))
    return {ResumePath::kRebuild, "requested"};
  if (hidden_ms >= kLongPauseMs)
    return {ResumePath::kRebuild, "long-pause"};
  if (!connected)
    return {ResumePath::kRebuild, "dead"};
  return {ResumePath::kCheck, ""};
}

asio::awaitable<Answer> app_resumed(App& app,
                                    std::shared_ptr<Transport> transport,
                                    std::uint64_t hidden_ms,
                                    std::optional<bool> force) {
  // The connected flag is sampled once, here. A route that has died without clearing it is caught
  // by the ping further down.
  ResumeChoice choice = resume_choice(force, hidden_ms, transport->connected());
  if (choice.path == ResumePath::kRebuild) {
    Answer a = co_await reconnect(app, transport, choice.reason);
    co_return a;
  }
  (void)app.emit(kPhaseEvent, phase_payload("check", ""));
  auto server = co_await chosen_server(app);
  // An unknown data directory is returned as an error and does not cause a reconnect, since a new
  // route would not cure it.
  if (!server)
    co_return std::unexpected(server.error());
  runtime::Instant start = transport->clock().now();
  transport::Reply reply = co_await ping(*transport, std::move(*server), kResumePingDeadlineMs);
  // Any failed reply leads to a reconnect, whatever its text. With the 10-second deadline a dead
  // route is noticed far sooner than by mixnet_ping, which allows 120.
  if (!reply) {
    Answer a = co_await reconnect(app, transport, "ping-failed");
    co_return a;
  }
  const std::uint64_t ms = elapsed_ms(transport->clock(), start);
  (void)app.emit(kPhaseEvent, phase_payload("ready", "alive"));
  co_return Json{{"action", "alive"}, {"ms", ms}};
}

// Each body takes its Call by value, so the transport pointer and the arguments live in the
// coroutine frame until the inner command has finished.
void install_route_bodies(CommandBodies& bodies) {
  bodies.set_task("set_server", [](Call call) -> asio::awaitable<Answer> {
    Answer a = co_await set_server(*call.app, call.transport, call.args.string("address"));
    co_return a;
  });
  bodies.set_task("mixnet_route", [](Call call) -> asio::awaitable<Answer> {
    Answer a = co_await mixnet_route(*call.app, call.transport);
    co_return a;
  });
  bodies.set_task("mixnet_ping", [](Call call) -> asio::awaitable<Answer> {
    Answer a = co_await mixnet_ping(*call.app, call.transport);
    co_return a;
  });
  bodies.set_task("app_resumed", [](Call call) -> asio::awaitable<Answer> {
    // "force" may be left out; resume_choice treats a missing value as false.
    Answer a = co_await app_resumed(*call.app, call.transport, call.args.u64("hiddenMs"),
                                    call.args.opt_bool("force"));
    co_return a;
  });
}

}  // namespace tolvenmark::shell
