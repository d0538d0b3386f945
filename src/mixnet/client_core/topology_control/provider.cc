// The directory-backed topology provider. The requests of one fetch run as
// tasks of their own, each on its own copy of the client, so the first failure
// can abandon the others without leaving anything they use behind.
#include "mixnet/client_core/topology_control/provider.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "common/log.h"
#include "crypto/rng.h"
#include "mixnet/directory_api/models/api_ext/api_ext.h"
#include "runtime/channel.h"
#include "runtime/spawn.h"

namespace tolvenmark::mixnet::client_core::topology_control {

namespace asio = boost::asio;
namespace models = directory_api::models;
namespace zel_api = directory_api::zel_api;
using directory_api::HttpClientError;
using directory_api::Url;

namespace {

// Without fronts: the provider's URLs are plain directory base URLs.
std::vector<Url> plain(const std::vector<Url>& urls) {
  // A URL whose text does not parse again is kept as it was, so the result has the length and
  // order of the input and a bad entry never shortens the rotation.
  std::vector<Url> out;
  out.reserve(urls.size());
  for (const auto& u : urls) {
    auto p = Url::parse(u.as_str());
    out.push_back(p ? std::move(*p) : u);
  }
  return out;
}

// Serves the mismatch text in try_get_active_topology. The doubled braces are fmt's escape for
// literal ones.
std::string metadata_debug(const models::NodesResponseMetadata& m) {
  std::string status = "None";
  if (m.status)
    status = m.status->is_fresh() ? "Some(Fresh(..))" : "Some(NoUpdates)";
  return fmt::format(
      "NodesResponseMetadata {{ status: {}, absolute_epoch_id: {}, rotation_id: {}, "
      "refreshed_at: {} }}",
      status, m.absolute_epoch_id, m.rotation_id, m.refreshed_at.to_string());
}

// One request's result, delivered when its task ends.
using Fetched =
    std::variant<models::RewardedSetResponse, models::SkimmedNodesWithMetadata, HttpClientError>;

// Slot 0 is the rewarded set and slot i + 1 is calls[i]. Results arrive in the order the requests
// finish, so the slot is what tells two listings of the same type apart.
struct Fetch {
  std::size_t slot;
  Fetched result;
};

// The parameters are taken by value so that the coroutine frame owns them: fetch_all aborts its
// tasks without joining them, and its own frame may be gone before a task unwinds. A plain
// function pointer brings no captures that could dangle. Whether the call ends with a value, an
// error or a std::exception, one Fetch is sent, and fetch_all counts on that.
template <typename T>
asio::awaitable<void> run_request(
    directory_api::Client client,
    std::size_t slot,
    asio::awaitable<std::expected<T, HttpClientError>> (*call)(const directory_api::Client&),
    runtime::Sender<Fetch> tx) {
  // Declared outside the try so that the outcome outlives it; this first value is a placeholder
  // that both the call and the handler overwrite.
  std::expected<T, HttpClientError> r =
      std::unexpected(HttpClientError::generic_request_failure(""));
  try {
    r = co_await call(client);
  } catch (const std::exception& e) {
    // Only cancellation and failures of the runtime itself end up here.
    r = std::unexpected(HttpClientError::generic_request_failure(e.what()));
  }
  // The result of the send can be ignored: once fetch_all has returned on another request's
  // failure, nobody is waiting for this one.
  if (r)
    (void)tx.try_send(Fetch{slot, Fetched(std::move(*r))});
  else
    (void)tx.try_send(Fetch{slot, Fetched(std::move(r.error()))});
}

// Filled piece by piece in fetch_all. The callers dereference these optionals without a test after
// a success, so each slot has to be filled by then.
struct Listings {
  std::optional<models::RewardedSetResponse> rewarded_set;
  std::vector<std::optional<models::SkimmedNodesWithMetadata>> listings;
};

// The rewarded set and `calls` listings at once; the first failure abandons
// the requests still running.
using ListingCall =
    asio::awaitable<std::expected<models::SkimmedNodesWithMetadata, HttpClientError>> (*)(
        const directory_api::Client&);

// Starts calls.size() + 1 tasks and then receives that many results. With two listings there are
// three tasks, and a result carrying slot 2 goes to listings[1].
asio::awaitable<std::expected<Listings, HttpClientError>> fetch_all(
    const directory_api::Client& client,
    std::vector<ListingCall> calls) {
  auto ex = co_await asio::this_coro::executor;
  // This tx stays in the frame while the loop below receives, so the channel still has a sender
  // after the tasks have dropped theirs. The loop therefore ends by count and does not wait for
  // the channel to close.
  auto [tx, rx] = runtime::unbounded_channel<Fetch>();
  std::vector<runtime::JoinHandle> tasks;
  tasks.push_back(runtime::spawn(ex, run_request<models::RewardedSetResponse>(
                                         client, 0, &zel_api::get_current_rewarded_set, tx)));
  for (std::size_t i = 0; i < calls.size(); ++i)
    tasks.push_back(runtime::spawn(
        ex, run_request<models::SkimmedNodesWithMetadata>(client, i + 1, calls[i], tx)));
  // Requests still running when this returns or is abandoned are aborted.
  struct AbortOnExit {
    // The guard is declared after the vector, so it is destroyed first and this reference is still
    // valid in the destructor. That holds for both returns and for a suspended frame being
    // destroyed.
    std::vector<runtime::JoinHandle>& tasks;
    ~AbortOnExit() {
      for (auto& t : tasks)
        t.abort();
    }
  } abort_on_exit{tasks};

  Listings out;
  out.listings.resize(calls.size());
  for (std::size_t got = 0; got < tasks.size(); ++got) {
    auto fetched = co_await rx.recv();
    if (!fetched)
      break;
    // The first error to arrive is the one returned, whatever its slot; results already stored in
    // out are discarded with it.
    if (auto* e = std::get_if<HttpClientError>(&fetched->result)) {
      common::log::error("[topology] failed to get network nodes: {}", e->message());
      co_return std::unexpected(std::move(*e));
    }
    if (fetched->slot == 0)
      out.rewarded_set = std::get<models::RewardedSetResponse>(std::move(fetched->result));
    else
      out.listings[fetched->slot - 1] =
          std::get<models::SkimmedNodesWithMetadata>(std::move(fetched->result));
  }
  co_return out;
}

// Both try_ methods report an epoch difference through this. The kind of the error matters as much
// as its text, since get_current_compatible_topology answers an inconsistency with a second fetch.
HttpClientError epoch_mismatch(const directory_api::Client& client,
                               std::uint32_t rewarded,
                               std::uint32_t listing) {
  return HttpClientError::internal_response_inconsistency(
      client.current_url().as_str(),
      fmt::format(
          "retrieved rewarded set information for different epoch than the nodes details {} and {}",
          rewarded, listing));
}

}  // namespace

ZelApiTopologyProvider::ZelApiTopologyProvider(const sdk::Topology& config,
                                               std::vector<Url> urls,
                                               directory_api::Client client)
    : client_(std::move(client)),
      urls_(std::move(urls)),
      use_full_node_listing_(config.use_full_node_listing),
      mix_node_performance_floor_(config.mix_node_performance_floor),
      gateway_performance_floor_(config.gateway_performance_floor) {}

std::unique_ptr<ZelApiTopologyProvider> ZelApiTopologyProvider::create(
    const sdk::Topology& config,
    std::vector<Url> urls,
    directory_api::Client client) {
  // The same shuffled order goes to the client and into urls_, so index 0 stands for the client's
  // first URL and use_next_zel_api can count on from there.
  auto shuffled = plain(urls);
  crypto::shuffle(crypto::os_rng(), shuffled);
  if (!shuffled.empty())
    client.change_base_urls(shuffled);
  return std::unique_ptr<ZelApiTopologyProvider>(
      new ZelApiTopologyProvider(config, std::move(shuffled), std::move(client)));
}

asio::awaitable<std::expected<ZelTopology, HttpClientError>>
ZelApiTopologyProvider::try_get_active_topology() {
  // The order of these two pushes fixes the indices used below: listings[0] holds the mixing nodes
  // and listings[1] the entry nodes.
  std::vector<ListingCall> calls;
  calls.push_back(&zel_api::get_all_basic_active_mixing_assigned_nodes_with_metadata);
  calls.push_back(&zel_api::get_all_basic_entry_assigned_nodes_with_metadata);
  auto fetched = co_await fetch_all(client_, std::move(calls));
  if (!fetched)
    co_return std::unexpected(std::move(fetched.error()));
  auto& rewarded = *fetched->rewarded_set;
  auto& mixing = *fetched->listings[0];
  auto& gateways = *fetched->listings[1];
  // The epoch check below and the metadata of the new topology use the mixing listing alone, so
  // the gateways' metadata has to agree with it first.
  if (!mixing.metadata.consistency_check(gateways.metadata)) {
    std::string text =
        fmt::format("inconsistent nodes metadata between mixnodes and gateways calls! {} and {}",
                    metadata_debug(mixing.metadata), metadata_debug(gateways.metadata));
    common::log::warn("[topology] {}", text);
    co_return std::unexpected(
        HttpClientError::internal_response_inconsistency(client_.current_url().as_str(), text));
  }
  // The answers come from separate requests, so an epoch change between them can pair a rewarded
  // set of epoch 41 with listings of epoch 42. Such a pair is refused, not merged.
  if (rewarded.epoch_id != mixing.metadata.absolute_epoch_id)
    co_return std::unexpected(
        epoch_mismatch(client_, rewarded.epoch_id, mixing.metadata.absolute_epoch_id));
  common::log::debug(
      "[topology] there are {} mixnodes and {} gateways in total (before performance filtering)",
      mixing.nodes.size(), gateways.nodes.size());
  // Each listing is filtered before the merge because the two floors can differ and the joined
  // vector no longer separates the groups. Only the node vectors are moved out; the metadata is
  // still needed below.
  auto nodes = models::filter_by_performance(std::move(mixing.nodes), mix_node_performance_floor_);
  auto kept_gateways =
      models::filter_by_performance(std::move(gateways.nodes), gateway_performance_floor_);
  nodes.insert(nodes.end(), std::make_move_iterator(kept_gateways.begin()),
               std::make_move_iterator(kept_gateways.end()));
  ZelTopology topology(mixing.metadata.to_topology_metadata(), rewarded,
                       std::vector<topology::RoutingNode>());
  topology.add_additional_nodes(nodes);
  co_return topology;
}

asio::awaitable<std::expected<ZelTopology, HttpClientError>>
ZelApiTopologyProvider::try_get_extended_topology() {
  std::vector<ListingCall> calls;
  calls.push_back(&zel_api::get_all_basic_nodes_with_metadata);
  auto fetched = co_await fetch_all(client_, std::move(calls));
  if (!fetched)
    co_return std::unexpected(std::move(fetched.error()));
  auto& rewarded = *fetched->rewarded_set;
  auto& all = *fetched->listings[0];
  // With a single listing there is no second metadata to compare, which leaves the epoch as the
  // one consistency check.
  if (rewarded.epoch_id != all.metadata.absolute_epoch_id)
    co_return std::unexpected(
        epoch_mismatch(client_, rewarded.epoch_id, all.metadata.absolute_epoch_id));
  common::log::debug("[topology] there are {} nodes on the network (before filtering)",
                     all.nodes.size());
  auto nodes = models::filter_full_listing(std::move(all.nodes), mix_node_performance_floor_,
                                           gateway_performance_floor_);
  ZelTopology topology(all.metadata.to_topology_metadata(), rewarded,
                       std::vector<topology::RoutingNode>());
  topology.add_additional_nodes(nodes);
  co_return topology;
}

asio::awaitable<std::expected<ZelTopology, HttpClientError>>
ZelApiTopologyProvider::get_current_compatible_topology_inner() {
  if (use_full_node_listing_)
    co_return co_await try_get_extended_topology();
  co_return co_await try_get_active_topology();
}

asio::awaitable<std::optional<ZelTopology>>
ZelApiTopologyProvider::get_current_compatible_topology() {
  auto topology = co_await get_current_compatible_topology_inner();
  if (!topology) {
    // Only an inconsistency is worth another try here, since a new fetch may fall entirely within
    // one epoch. Other failures go back at once, and get_new_topology then moves to the next URL.
    if (topology.error().kind != HttpClientError::Kind::kInternalResponseInconsistency) {
      common::log::error("[topology] failed to retrieve network topology: {}",
                         topology.error().message());
      co_return std::nullopt;
    }
    // Nothing of the first attempt is reused. There is no third attempt, whatever kind of error
    // this one gives.
    topology = co_await get_current_compatible_topology_inner();
    if (!topology) {
      common::log::error("[topology] failed to retrieve network topology after retry: {}",
                         topology.error().message());
      co_return std::nullopt;
    }
  }
  // This looks at the nodes left after filtering, so high performance floors can fail it although
  // the requests succeeded. It counts as a failure like the others and also leads to a change of
  // URL.
  if (!topology->is_minimally_routable()) {
    common::log::error(
        "[topology] the current filtered active topology can't be used to construct any packets");
    co_return std::nullopt;
  }
  co_return std::move(*topology);
}

asio::awaitable<std::optional<ZelTopology>> ZelApiTopologyProvider::get_new_topology() {
  // A change of URL takes effect on the next call; this one still returns nothing. An exception
  // such as cancellation passes by without advancing the index.
  auto topology = co_await get_current_compatible_topology();
  if (!topology)
    use_next_zel_api();
  co_return topology;
}

void ZelApiTopologyProvider::use_next_zel_api() {
  // No list of its own (none was given) means no other URL to move to either.
  if (urls_.size() <= 1) {
    common::log::warn(
        "[topology] There's only a single zel API available - it won't be possible to use a "
        "different one");
    return;
  }
  // The test above also rules out an empty list, so the modulo has no zero divisor. With three
  // URLs the index runs 0, 1, 2, 0.
  current_url_index_ = (current_url_index_ + 1) % urls_.size();
  // For URLs A, B, C and index 1 this builds B, C, A. urls_ keeps its own order because the index
  // counts in it; rotating it as well would make the steps add up.
  std::vector<Url> rotated(urls_.begin() + static_cast<std::ptrdiff_t>(current_url_index_),
                           urls_.end());
  rotated.insert(rotated.end(), urls_.begin(),
                 urls_.begin() + static_cast<std::ptrdiff_t>(current_url_index_));
  client_.change_base_urls(plain(rotated));
}

}  // namespace tolvenmark::mixnet::client_core::topology_control
