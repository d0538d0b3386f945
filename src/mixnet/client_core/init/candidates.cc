// Fetching and filtering candidate gateways, the three selections, and the
// latency probe with its own WebSocket connect.
#include "mixnet/client_core/init/candidates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "mixnet/client_core/duration_debug.h"
#include "mixnet/directory_api/models/api_ext/api_ext.h"
#include "mixnet/gateway_client/connection.h"
#include "mixnet/gateway_client/websocket_internal.h"
#include "mixnet/topology/topology.h"
#include "runtime/channel.h"
#include "runtime/race.h"
#include "runtime/sync.h"

namespace tolvenmark::mixnet::client_core::init {

namespace log = common::log;
namespace models = directory_api::models;
using gateway_client::WsError;
using gateway_client::WsMessage;
using gateway_client::WsMessageKind;
using gateway_client::WsStream;
using K = ClientCoreError::Kind;

namespace {

// Joins the debug form of each URL with ", " inside brackets, so no URLs give "[]" and two give
// "[a, b]". The text is used only for logging.
std::string url_list_debug(const std::vector<directory_api::Url>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i)
      out += ", ";
    out += urls[i].debug();
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> clients_address(const RoutingNode& node, bool ipv6_first) {
  return node.ws_entry_address(ipv6_first);
}

// True only when the node has entry details and those carry a wss port. A node without an entry
// section counts as not supporting TLS rather than as an error.
bool is_wss(const RoutingNode& node) {
  return node.entry && node.entry->wss_port.has_value();
}

// Pages through the entry listing until the walk says it is complete. A failed query or metadata
// that changes between pages discards everything; a walk that merely stops short returns the nodes
// gathered so far with a warning.
Result<std::pair<models::NodesResponseMetadata, std::vector<models::SkimmedNodeV1>>>
get_all_basic_entry_nodes_with_metadata(const directory_api::Client& client) {
  // The walk's rule and bound hold here too: a directory whose pages never reach
  // the total it reports cannot keep the client paging for ever.
  models::PageWalk walk(models::NodeListing::kEntry);
  std::uint64_t total = 0;
  for (;;) {
    const std::uint32_t number = walk.next_page();
    auto page = co_await directory_api::zel_api::get_basic_entry_assigned_nodes_v2(
        client, false, number, std::nullopt, true);
    if (!page)
      co_return std::unexpected(ClientCoreError::zel_api_query_failure(std::move(page.error())));
    // Read before the page is moved into the walk on the next line. The value is kept outside the
    // loop body only for the two warnings about a short listing.
    total = page->nodes.pagination.total;
    // `accept` has three outcomes: true means the listing is complete, false means another page is
    // needed, and an error means the walk cannot go on.
    auto done = walk.accept(std::move(*page));
    if (done && *done)
      break;
    if (done)
      continue;
    // Pages with differing metadata can't be treated as one listing, so this is the one paging
    // error that fails the call instead of returning a partial list.
    if (done.error().kind == models::PagingError::Kind::kInconsistentMetadata)
      co_return std::unexpected(ClientCoreError::validator_client_error(
          BoxedError{"the response metadata has changed between pages"}));
    auto collected = std::move(walk).take();
    if (done.error().kind == models::PagingError::Kind::kEmptyPage)
      log::warn("[client_core] the entry gateway listing stopped at page {} with {} of the {} "
                "reported nodes; using the nodes fetched",
                number, collected.nodes.size(), total);
    else
      log::warn("[client_core] the entry gateway listing did not end within {} pages ({} of the "
                "{} reported nodes); using the nodes fetched",
                models::PageWalk::kMaxPages, collected.nodes.size(), total);
    co_return std::pair{std::move(collected.metadata), std::move(collected.nodes)};
  }
  auto all = std::move(walk).take();
  co_return std::pair{std::move(all.metadata), std::move(all.nodes)};
}

// Builds a directory client, fetches all entry nodes and keeps those that pass the role,
// performance and conversion checks. An empty URL list is an error, but a listing where every node
// is filtered out succeeds with an empty vector, so callers must handle that case.
Result<std::vector<RoutingNode>> gateways_for_init(
    std::vector<directory_api::Url> zel_api_urls,
    std::optional<directory_api::UserAgent> user_agent,
    std::uint8_t gateway_performance_floor,
    bool accept_mixnode_capable_gateways,
    std::optional<std::size_t> retry_count) {
  if (zel_api_urls.empty())
    co_return std::unexpected(ClientCoreError::of(K::EmptyZelApiList));
  // Rendered here because the URLs are moved into the builder on the next line, while the log line
  // that shows them comes later.
  const std::string urls_text = url_list_debug(zel_api_urls);
  auto builder = directory_api::ClientBuilder::new_with_urls(std::move(zel_api_urls));
  if (!builder)
    co_return std::unexpected(ClientCoreError::zel_api_query_failure(std::move(builder.error())));
  builder->with_retry_limit(retry_count.value_or(3)).with_bincode();
  if (user_agent)
    builder->with_user_agent(*user_agent);
  auto client = builder->build();
  if (!client)
    co_return std::unexpected(ClientCoreError::validator_client_error(
        BoxedError{"zel api request failed: " + client.error().message()}));

  log::debug("[client_core] Fetching list of gateways from: {}", urls_text);
  auto fetched = co_await get_all_basic_entry_nodes_with_metadata(*client);
  if (!fetched)
    co_return std::unexpected(std::move(fetched.error()));
  const auto& nodes = fetched->second;
  log::info("[client_core] zel api reports {} gateways", nodes.size());
  // The level is checked first so that the identity of every gateway is not encoded to base58 when
  // the trace line would be dropped.
  if (log::enabled(log::Level::kTrace)) {
    std::string listed;
    for (const auto& n : nodes)
      listed += fmt::format("{}{{ node_id: {}, identity: {} }}", listed.empty() ? "" : ", ",
                            n.node_id, n.ed25519_identity_pubkey.to_base58_string());
    log::trace("[client_core] Gateways: [{}]", listed);
  }

  std::vector<RoutingNode> valid;
  for (const auto& node : nodes) {
    if (!accept_mixnode_capable_gateways && node.supported_roles.mixnode)
      continue;
    // The floor is inclusive and compared after rounding: with a floor of 50, a node that rounds
    // to 50 stays and one that rounds to 49 is dropped.
    if (node.performance.round_to_integer() < gateway_performance_floor)
      continue;
    // A node that can't be converted to a routing node is skipped without a log line, so one bad
    // directory entry does not fail the whole fetch. The gap shows only in the two counts logged
    // before and after filtering.
    auto routing = topology::routing_node_try_from(node);
    if (!routing)
      continue;
    valid.push_back(std::move(*routing));
  }
  log::info("[client_core] Found {} valid gateways after filtering", valid.size());
  co_return valid;
}

// Returns pointers into `gateways`, in the same order, so the span's storage must outlive the
// result. An empty result is an error only when TLS is required; without TLS the caller gets an
// empty vector and has to decide what that means.
std::expected<std::vector<const RoutingNode*>, ClientCoreError> filter_by_tls(
    std::span<const RoutingNode> gateways,
    bool must_use_tls) {
  std::vector<const RoutingNode*> out;
  for (const auto& g : gateways)
    if (!must_use_tls || is_wss(g))
      out.push_back(&g);
  if (must_use_tls && out.empty())
    return std::unexpected(ClientCoreError::of(K::NoWssGateways));
  return out;
}

std::expected<RoutingNode, ClientCoreError> uniformly_random_gateway(
    crypto::Rng& rng,
    std::span<const RoutingNode> gateways,
    bool must_use_tls) {
  auto filtered = filter_by_tls(gateways, must_use_tls);
  if (!filtered)
    return std::unexpected(std::move(filtered.error()));
  // Reached only when TLS is not required, since the filter has already reported an empty TLS
  // selection. It also keeps the draw below from being asked for an index under zero.
  if (filtered->empty())
    return std::unexpected(ClientCoreError::of(K::NoGatewaysOnNetwork));
  const auto i = crypto::uniform_u64_below(rng, filtered->size());
  return *(*filtered)[i];
}

// Checks run from the general to the specific, and each has its own error: the identity must
// parse, be in the list, have entry details and, if TLS is required, have a wss port. Unlike the
// other selections it does not filter first, so a known gateway without TLS is reported as such
// and not as missing.
std::expected<RoutingNode, ClientCoreError> get_specified_gateway(
    const std::string& gateway_identity,
    std::span<const RoutingNode> gateways,
    bool must_use_tls) {
  log::debug("[client_core] Requesting specified gateway: {}", gateway_identity);
  // The text is decoded so that the search compares keys, not strings; malformed text is told
  // apart from an unknown gateway.
  auto key = packets::ed25519::PublicKey::from_base58_string(gateway_identity);
  if (!key)
    return std::unexpected(ClientCoreError::invalid_gateway_id(std::move(key.error())));
  const RoutingNode* found = nullptr;
  for (const auto& g : gateways) {
    if (g.identity_key == *key) {
      found = &g;
      break;
    }
  }
  if (!found) {
    log::debug("[client_core] Gateway {} not found in {} available gateways", gateway_identity,
               gateways.size());
    return std::unexpected(ClientCoreError::no_gateway_with_id(gateway_identity));
  }
  if (!found->entry)
    return std::unexpected(
        ClientCoreError::unsupported_entry(found->node_id, found->identity_key.to_base58_string()));
  if (must_use_tls && !found->entry->wss_port)
    return std::unexpected(ClientCoreError::unsupported_wss_protocol(gateway_identity));
  return *found;
}

// Draws one entry with probability proportional to 1 / latency in seconds. For 20 ms and 50 ms the
// weights are 50 and 20 and the sum is 70: a draw of 0.5 gives target 35, below 50, and picks the
// first; 0.8 gives 56, which passes 50 but is below 70, and picks the second. The result points
// into `measured`. One unusable latency fails the whole draw instead of being skipped.
std::expected<const GatewayWithLatency*, ClientCoreError> choose_weighted_by_latency(
    crypto::Rng& rng,
    std::span<const GatewayWithLatency> measured) {
  std::vector<float> weights;
  weights.reserve(measured.size());
  float sum = 0;
  for (const auto& m : measured) {
    const float secs = static_cast<float>(std::chrono::duration<double>(m.latency).count());
    const float w = 1.0f / secs;
    // A zero latency gives an infinite weight, which no draw can honour.
    if (!std::isfinite(w) || w < 0)
      return std::unexpected(ClientCoreError::of(K::GatewayLatencyUnavailable));
    weights.push_back(w);
    sum += w;
  }
  // Covers an empty input, where no weights were gathered, and a sum of finite weights that itself
  // overflows a float.
  if (weights.empty() || !(sum > 0) || !std::isfinite(sum))
    return std::unexpected(ClientCoreError::of(K::GatewayLatencyUnavailable));
  // The running total is kept in double while the sum was added up in float, so the two can differ
  // slightly at the end; the fallback after the loop deals with that.
  const double target = crypto::uniform_unit(rng) * static_cast<double>(sum);
  double acc = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    acc += weights[i];
    if (target < acc)
      return &measured[i];
  }
  // Rounding can leave the target at the very end: the last weighted entry.
  for (std::size_t i = weights.size(); i-- > 0;)
    if (weights[i] > 0)
      return &measured[i];
  return std::unexpected(ClientCoreError::of(K::GatewayLatencyUnavailable));
}

namespace {

// Held through a shared pointer by the selection and by each probe, so a detached probe can still
// store its result after the selection's own frame is gone. Each entry pairs a candidate index
// with its latency, and failed probes add none.
struct ProbeShared {
  runtime::Mutex<std::vector<std::pair<std::size_t, std::chrono::nanoseconds>>> results{{}};
};

// One probe; owns copies of everything it reads, so an abandoned selection
// leaves nothing dangling.
asio::awaitable<void> run_probe(std::size_t index,
                                RoutingNode node,
                                ProbeSettings settings,
                                std::shared_ptr<ProbeShared> shared,
                                runtime::Sender<std::size_t> done) {
  const std::string id = node.identity_key.to_base58_string();
  log::trace("[client_core] measuring latency to {}...", id);
  auto measured = co_await measure_latency(node, settings);
  // The result is stored before the index is sent at the end, so once the selection has counted a
  // probe as finished its latency is already in the shared list. Only the latency is taken: the
  // gateway pointer in `measured` refers to this coroutine's own copy of the node.
  if (measured) {
    log::debug("[client_core] {}: {}", id, duration_debug(measured->latency));
    auto guard = co_await shared->results.lock();
    guard->emplace_back(index, measured->latency);
  } else {
    log::warn("[client_core] failed to measure {}: {}", id, measured.error().message());
  }
  (void)done.try_send(index);
}

}  // namespace

// Probes the candidates with a bounded number running at once, then makes a weighted draw among
// those that answered. A failed probe only removes its gateway from the draw. With no candidates,
// or none measured, the draw has no weights and the call ends with GatewayLatencyUnavailable.
Result<RoutingNode> choose_gateway_by_latency(crypto::Rng& rng,
                                              std::span<const RoutingNode> gateways,
                                              bool must_use_tls,
                                              ProbeSettings settings) {
  auto filtered = filter_by_tls(gateways, must_use_tls);
  if (!filtered)
    co_return std::unexpected(std::move(filtered.error()));
  const auto& candidates = *filtered;
  log::info("[client_core] choosing gateway by latency, pinging {} gateways ...",
            candidates.size());

  auto shared = std::make_shared<ProbeShared>();
  auto channel = runtime::unbounded_channel<std::size_t>();
  auto& done_tx = channel.first;
  auto& done_rx = channel.second;
  auto ex = co_await asio::this_coro::executor;
  std::size_t started = 0;
  std::size_t finished = 0;
  // Captures this coroutine's locals by reference, so it must only be called from here. The node,
  // settings, shared state and sender are passed to the detached probe by value.
  auto start_next = [&] {
    const std::size_t i = started++;
    asio::co_spawn(ex, run_probe(i, *candidates[i], settings, shared, done_tx), asio::detached);
  };
  // Fills the first batch; after that the loop below starts one new probe for each one that
  // finishes, which keeps the number running at or under the limit. Were the limit 2 with 3
  // candidates, two start here and the third starts after the first completion.
  while (started < candidates.size() && started < kConcurrentProbes)
    start_next();
  // Each probe reports whether it succeeded or not, so `finished` catches up with `started` even
  // when measurements fail. `started` grows inside the loop, and the two become equal only once
  // every candidate has been probed.
  while (finished < started) {
    auto one = co_await done_rx.recv();
    if (!one)
      break;
    ++finished;
    if (started < candidates.size())
      start_next();
  }

  std::vector<GatewayWithLatency> measured;
  {
    // Turns each stored index back into a pointer to the caller's gateway. Entries are in order of
    // completion, not of candidates, which is why the index was stored with the latency.
    auto guard = co_await shared->results.lock();
    for (const auto& [i, latency] : *guard)
      measured.push_back(GatewayWithLatency{candidates[i], latency});
  }
  auto chosen = choose_weighted_by_latency(rng, measured);
  if (!chosen)
    co_return std::unexpected(std::move(chosen.error()));
  log::info("[client_core] chose gateway {} with average latency of {}",
            (*chosen)->gateway->identity_key.to_base58_string(),
            duration_debug((*chosen)->latency));
  co_return *(*chosen)->gateway;
}

namespace {

// How one ping round ended. kWrongPayload and kNotPong cost only that round, while kClosed and
// kFailed end the measurement. `error` must be set for kFailed, because measure_latency
// dereferences it without a check; `round_trip` means something only for kRecorded.
struct PingOutcome {
  enum class Kind { kRecorded, kWrongPayload, kNotPong, kClosed, kFailed };
  Kind kind = Kind::kFailed;
  std::chrono::nanoseconds round_trip{0};
  std::optional<WsError> error = std::nullopt;
};

const common::Bytes kPingPayload = {1, 2, 3};

asio::awaitable<PingOutcome> ping_once(gateway_client::WsReader reader,
                                       gateway_client::WsWriter writer,
                                       runtime::Clock& clock,
                                       runtime::Duration write_limit) {
  // Taken before the send, so the recorded round trip includes the time spent writing the ping as
  // well as the wait for the pong.
  const auto start = clock.now();
  WsMessage ping{WsMessageKind::kPing, {}, kPingPayload};
  auto sent = co_await writer.send(std::move(ping), clock, write_limit);
  if (!sent)
    co_return PingOutcome{PingOutcome::Kind::kFailed, {}, std::move(sent.error())};
  auto next = reader.next_event();
  // Two layers are unpacked below: no value at all means the stream has ended, a value holding an
  // error means the read failed, and otherwise it holds a message. Just one event is read per
  // round, so any other message arriving first uses up the round.
  auto read = co_await runtime::wait(next);
  if (!read)
    co_return PingOutcome{PingOutcome::Kind::kClosed};
  if (!*read)
    co_return PingOutcome{PingOutcome::Kind::kFailed, {}, std::move(read->error())};
  const WsMessage& m = **read;
  if (m.kind != WsMessageKind::kPong)
    co_return PingOutcome{PingOutcome::Kind::kNotPong};
  if (m.data != kPingPayload)
    co_return PingOutcome{PingOutcome::Kind::kWrongPayload};
  co_return PingOutcome{PingOutcome::Kind::kRecorded,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start)};
}

}  // namespace

// Connects once, pings up to three times over that connection and averages the rounds that
// succeeded. The result keeps a pointer to `gateway`, so it is usable only while the caller's node
// lives.
Result<GatewayWithLatency> measure_latency(const RoutingNode& gateway, ProbeSettings settings) {
  const std::string id = gateway.identity_key.to_base58_string();
  auto address = clients_address(gateway, false);
  if (!address)
    co_return std::unexpected(ClientCoreError::unsupported_entry(gateway.node_id, id));
  log::trace("[client_core] establishing connection to {} ({})...", id, *address);
  runtime::Clock& clock = *settings.clock;
  // This limit spans the whole of connect_async, including name resolution, every address tried
  // and the WebSocket opening. The outer result is empty on timeout; the inner one carries the
  // connect's own error.
  auto connected = co_await runtime::timeout(clock, settings.connect_timeout,
                                             connect_async(*address, settings));
  if (!connected)
    co_return std::unexpected(ClientCoreError::of(K::GatewayConnectionTimeout));
  if (!*connected)
    co_return std::unexpected(std::move(connected->error()));
  WsStream stream = std::move(**connected);

  std::vector<std::chrono::nanoseconds> recorded;
  for (int round = 0; round < 3; ++round) {
    // Taken anew for each round because both are moved into the ping coroutine.
    auto reader = stream.reader();
    auto writer = stream.writer();
    auto outcome = co_await runtime::timeout(
        clock, settings.round_timeout,
        ping_once(std::move(reader), std::move(writer), clock, settings.round_timeout));
    // A timed-out round is dropped, not fatal, and the next one uses the same connection.
    if (!outcome) {
      log::warn("[client_core] timed out while trying to perform measurement...");
      continue;
    }
    switch (outcome->kind) {
      case PingOutcome::Kind::kRecorded:
        log::trace("[client_core] current ping time: {}", duration_debug(outcome->round_trip));
        recorded.push_back(outcome->round_trip);
        break;
      case PingOutcome::Kind::kWrongPayload:
        log::warn("[client_core] received a pong message with different content? wtf.");
        break;
      case PingOutcome::Kind::kNotPong:
        log::warn("[client_core] received a message that's not a pong!");
        break;
      case PingOutcome::Kind::kClosed:
        co_return std::unexpected(ClientCoreError::of(K::GatewayConnectionAbruptlyClosed));
      case PingOutcome::Kind::kFailed:
        co_return std::unexpected(ClientCoreError::from_websocket_error(*outcome->error));
    }
  }
  if (recorded.empty())
    co_return std::unexpected(ClientCoreError::no_gateway_measurements(id));
  std::chrono::nanoseconds sum{0};
  for (auto d : recorded)
    sum += d;
  // The mean covers only recorded rounds: 10 ms and 20 ms with one timeout give 15 ms, not 10 ms.
  // The division is on whole nanoseconds, and the check above rules out dividing by zero.
  co_return GatewayWithLatency{&gateway, sum / static_cast<std::int64_t>(recorded.size())};
}

namespace {

using tcp = asio::ip::tcp;

// An unreadable path gives nullopt while an empty file gives an empty string, so the caller can
// tell the two apart.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Opens a WebSocket in three steps: turn the address into endpoints, connect TCP to the first one
// that accepts, then do the plain or TLS opening by scheme. The parameters are taken by value, so
// the coroutine does not depend on the caller's strings across its suspensions.
Result<WsStream> connect_async(std::string address, ProbeSettings settings) {
  auto url = gateway_client::parse_gateway_url(address);
  if (!url)
    co_return std::unexpected(ClientCoreError::invalid_url(address));

  std::vector<tcp::endpoint> endpoints;
  // A literal IP address goes straight to an endpoint and never touches the resolver.
  if (url->host_is_ipv4 || url->host_is_ipv6) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(url->host, ec);
    if (ec)
      co_return std::unexpected(ClientCoreError::invalid_url(address));
    endpoints.emplace_back(ip, url->port);
  } else {
    auto resolver =
        settings.resolver ? settings.resolver() : directory_api::dns::DnsResolver();
    auto ips = co_await resolver.resolve_str(url->host);
    if (!ips)
      co_return std::unexpected(ClientCoreError::resolution_failed(std::move(ips.error())));
    // Each resolved address is paired with the URL's port and tried in the order the resolver
    // returned it.
    for (const auto& ip : *ips)
      endpoints.emplace_back(ip, url->port);
  }

  runtime::Clock& clock = *settings.clock;
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::socket> connected;
  // This text survives only if the resolver succeeded with an empty list; otherwise each failed
  // attempt overwrites it, and the error reports the last address tried.
  std::string last_error = "could not resolve to any address";
  for (const auto& ep : endpoints) {
    tcp::socket socket(ex);
    // The limit applies to each address separately, so several dead addresses can take several
    // times socket_timeout. `as_tuple` delivers a connect failure as an error code instead of an
    // exception, which lets the loop move on to the next address.
    auto r = co_await runtime::timeout(clock, settings.socket_timeout,
                                       socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)));
    boost::system::error_code ignored;
    // An aborted connect is reported in the same way as an expired limit, so both end up with the
    // timeout text.
    if (!r || std::get<0>(*r) == asio::error::operation_aborted) {
      socket.close(ignored);
      last_error = "connection timed out";
      continue;
    }
    if (auto [ec] = *r; ec) {
      socket.close(ignored);
      last_error = ec.message();
      continue;
    }
    connected.emplace(std::move(socket));
    break;
  }
  if (!connected)
    co_return std::unexpected(ClientCoreError::io_error(BoxedError{last_error}));

  // The upgrade uses the URL's host, not the connected IP address, so the name is kept when it was
  // resolved through DNS.
  gateway_client::internal::UpgradeTarget target;
  target.tls = url->scheme == "wss";
  target.host = url->host;
  target.host_is_ip = url->host_is_ipv4 || url->host_is_ipv6;
  target.host_header = url->host_header;
  target.target = url->target;

  std::expected<gateway_client::internal::Upgraded, WsError> opened;
  if (url->scheme == "ws") {
    opened = co_await gateway_client::internal::open_plain(std::move(*connected), std::move(target),
                                                           clock, settings.socket_timeout);
  } else if (url->scheme == "wss") {
    gateway_client::internal::TlsTrust trust;
    // The extra authority file is read only for wss. If it can't be read the connection fails
    // here, rather than going on without the authorities the settings asked for.
    if (settings.extra_ca_file) {
      trust.extra_pem = read_file(*settings.extra_ca_file);
      if (!trust.extra_pem)
        co_return std::unexpected(ClientCoreError::from_websocket_error(WsError::of(
            WsError::Kind::kTls, "cannot read the authority file " + *settings.extra_ca_file)));
    }
    opened = co_await gateway_client::internal::open_tls(std::move(*connected), std::move(target),
                                                         std::move(trust), clock,
                                                         settings.socket_timeout);
  } else {
    opened = std::unexpected(WsError::of(WsError::Kind::kUrl, "URL scheme not supported"));
  }
  if (!opened)
    co_return std::unexpected(ClientCoreError::from_websocket_error(opened.error()));
  co_return std::move(opened->stream);
}

}  // namespace tolvenmark::mixnet::client_core::init
