// The route check and its two starters.
// GCC 12 takes Asio's sized frame delete for a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "shell/route_check.h"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "common/log.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "shell/paths.h"
#include "transport/transport.h"
#include "wallet/server_choice.h"

namespace tolvenmark::shell {
namespace {

namespace asio = boost::asio;
using transport::Transport;
using Outcome = std::expected<void, std::string>;

// Cancellation is told apart from other failures by the start of the error text alone, so the
// wording the transport uses for it is part of the contract here.
bool is_cancelled(const std::string& error) {
  return error.starts_with("cancelled");
}

// The result of the emit is dropped on purpose: a page that misses a progress event must not stop
// the check.
void emit_phase(App& app,
                std::string_view step,
                std::string_view detail,
                std::optional<bool> srv = std::nullopt) {
  (void)app.emit(kPhaseEvent, phase_payload(step, detail, srv));
}

wallet::AddressCheck transport_check() {
  return [](std::string_view a) { return Transport::validate_address(a); };
}

// Gives the rebuild flag back however the check ends.
struct FlagRelease {
  // Held by reference, so the transport has to outlive this object; run_check keeps its shared_ptr
  // in the same coroutine frame, where parameters are destroyed after locals.
  Transport& transport;
  ~FlagRelease() { transport.end_rebuild(); }
};

asio::awaitable<std::expected<wallet::Wallet, wallet::WalletError>>
store_server(App& app, std::filesystem::path dir, std::string server) {
  using Result = std::expected<wallet::Wallet, wallet::WalletError>;
  // The closure owns its directory and address because it may run on a pool thread. It sets the
  // server field and leaves the rest of the wallet as update hands it over.
  auto work = [dir = std::move(dir), server = std::move(server)]() -> Result {
    return wallet::update(dir, [&](wallet::Wallet& w) -> std::expected<void, std::string> {
      w.server = server;
      return {};
    });
  };
  // Without a runtime there is no pool, and the file work is done in place on the calling thread.
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr)
    co_return work();
  Result result = co_await rt->blocking_pool().run(std::move(work));
  co_return result;
}

asio::awaitable<transport::Reply> probe(Transport& t, const std::string& address) {
  Json request = ping_request();
  // A copy is given away so that the caller's string stays usable: check_steps still needs the
  // address for its messages and for the wallet.
  std::string to = address;
  transport::Reply reply =
      co_await t.probe(std::move(to), std::move(request), kProbeDeadlineMs, kPingSurbs);
  co_return reply;
}

// Gives success once any address of the server has answered, and otherwise the text to show.
// Connecting comes first, so a failure there is reported as its own error and a silent probe later
// can be blamed on the server, which is why those messages say the route is fine.
asio::awaitable<Outcome> check_steps(App& app, Transport& t) {
  if (t.connected())
    emit_phase(app, "reuse", "");
  Outcome connected = co_await t.ensure_connected();
  if (!connected)
    co_return std::unexpected(connected.error());
  emit_phase(app, "server", "");

  auto dir = data_dir(app);
  if (!dir)
    co_return std::unexpected(dir.error());
  wallet::Wallet w = co_await load_wallet(app, *dir);
  const std::string a = wallet::server_addr(w, transport_check());

  transport::Reply first = co_await probe(t, a);
  if (first)
    co_return Outcome{};
  // A cancelled probe says nothing about the server, so the other addresses are not tried and
  // nothing is saved.
  if (is_cancelled(first.error()))
    co_return std::unexpected(first.error());

  // Copied now: a later change of the wallet does not reach this check.
  std::vector<std::string> candidates;
  // The address just probed is left out to avoid a second full wait on it: with `a` = X and
  // alternates X and Y, Y alone remains.
  for (const auto& alt : w.server_alternates)
    if (alt != a)
      candidates.push_back(alt);
  if (candidates.empty())
    co_return std::unexpected(fmt::format(
        "the route is fine — the server at {} did not answer through the mixnet; the address may "
        "have a typo, or that server is down or restarting",
        shorten_address(a)));

  emit_phase(app, "server", "trying another address of the same server");
  std::optional<std::string> answered;
  // Probed one at a time in wallet order, stopping at the first answer. Each silent address can
  // cost the whole 15-second deadline, so three candidates may take 45 seconds.
  for (const auto& c : candidates) {
    transport::Reply reply = co_await probe(t, c);
    if (reply) {
      answered = c;
      break;
    }
    if (is_cancelled(reply.error()))
      co_return std::unexpected(reply.error());
  }
  // The wallet is written only past this point, so an address that did not answer never replaces
  // the user's choice.
  if (!answered)
    co_return std::unexpected(fmt::format(
        "the route is fine — the server at {} did not answer through the mixnet on any of its "
        "addresses; it may be down for maintenance",
        shorten_address(a)));

  // Under the wallet lock, so that a change another command makes meanwhile
  // is kept.
  auto saved = co_await store_server(app, *dir, *answered);
  if (!saved)
    co_return std::unexpected(saved.error().message());
  common::log::warn(
      "[mixnet] server address silent — switched to another address of the same server");
  emit_phase(app, "server", "switched to a fallback address of the same server");
  co_return Outcome{};
}

}  // namespace

Json ping_request() {
  return Json{{"v", 1}, {"kind", "ping"}, {"id", rand_hex(8)}};
}

Json phase_payload(std::string_view step, std::string_view detail, std::optional<bool> srv) {
  Json out = {{"step", step}, {"detail", detail}};
  if (srv)
    out["srv"] = *srv;
  return out;
}

std::string shorten_address(std::string_view address) {
  if (address.size() <= 12)
    return std::string(address);
  // Thirteen bytes are the shortest input that gets cut: "abcdefghijklm" becomes "abcd…ijklm".
  return std::string(address.substr(0, 4)) + "\u2026" +
         std::string(address.substr(address.size() - 5));
}

asio::awaitable<wallet::Wallet> load_wallet(App& app, std::filesystem::path dir) {
  auto work = [dir = std::move(dir)] { return wallet::load(dir); };
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr)
    co_return work();
  wallet::Wallet w = co_await rt->blocking_pool().run(std::move(work));
  co_return w;
}

// Turns the outcome into the closing event. A cancelled check sends none, so it cannot show a
// failure over the progress of the check that replaced it.
asio::awaitable<void> run_check(App& app, std::shared_ptr<Transport> transport) {
  FlagRelease release{*transport};
  Outcome outcome = co_await check_steps(app, *transport);
  if (outcome) {
    emit_phase(app, "online", "");
  } else if (is_cancelled(outcome.error())) {
    common::log::info("[mixnet] check superseded");
  } else {
    common::log::warn("[mixnet] rebuild failed: {}", outcome.error());
    // The connected flag goes along as "srv", letting the page tell a silent server on a live
    // route (true) from a route that never came up (false).
    emit_phase(app, "failed", outcome.error(), transport->connected());
  }
}

asio::awaitable<void> server_check(App& app, std::shared_ptr<Transport> transport) {
  // Cancelling comes before the first try for the flag: a check stuck on a reply ends with a
  // cancelled error and its FlagRelease frees the flag, instead of holding it until the probe
  // deadline.
  transport->cancel_waiters();
  bool taken = transport->try_begin_rebuild();
  // Up to 40 waits of 250 ms, about 10 seconds in total. The transport's own clock does the
  // timing. If the flag is still taken after that, the task ends without an event.
  for (int i = 0; !taken && i < kFlagRetries; ++i) {
    co_await runtime::sleep(transport->clock(), kFlagRetryEvery);
    taken = transport->try_begin_rebuild();
  }
  if (!taken)
    co_return;
  co_await run_check(app, std::move(transport));
}

void spawn_server_check(const asio::any_io_executor& ex,
                        App& app,
                        std::shared_ptr<Transport> transport) {
  // The task keeps the transport alive through its shared_ptr but holds `app` by reference, so the
  // app must outlive it.
  runtime::spawn(ex, server_check(app, std::move(transport)));
}

bool spawn_rebuild(const asio::any_io_executor& ex,
                   App& app,
                   std::shared_ptr<Transport> transport) {
  if (transport->connected())
    return false;
  // Taken here and not inside the task, so a second call made before the task first runs already
  // finds the flag set. From here run_check owes its release.
  if (!transport->try_begin_rebuild())
    return false;
  runtime::spawn(ex, run_check(app, std::move(transport)));
  return true;
}

}  // namespace tolvenmark::shell
