/*
 * Builds the whole local mix network in one process and keeps its directory current. The
 * constructor loads or creates the seed, derives every node's keys from it, opens a TCP link for
 * each mix node and gateway, and publishes the finished list. Packets that the router releases go
 * out through the links and come back in at the receiving node's handler. All of it lives in
 * Parts, whose destructor fixes the teardown order. Afterwards advance_epoch must be called from
 * time to time, as it is what republishes the list when the hour turns.
 */
#include "localnet/network.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "crypto/ed25519.h"
#include "crypto/rng.h"
#include "crypto/sha2.h"
#include "crypto/x25519.h"
#include "localnet/links.h"
#include "localnet/state_file.h"
#include "support/directory/directory.h"
#include "support/gateway/mix_gateway.h"
#include "support/mixnode/mixnode.h"
#include "support/mixnode/router.h"

namespace tolvenmark::localnet {

namespace fs = std::filesystem;
namespace dir = test::directory;
namespace mixnode = testing::mixnode;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kLayers = 3;
// Epochs count up from here, one an hour: two full hours after the first epoch's start the epoch
// is 102.
constexpr std::uint32_t kFirstEpoch = 100;
// Long enough that the whole run stays in one key rotation.
constexpr std::uint32_t kValidityEpochs = 24 * 365;
// Where the gateways say they stand, as real ones do (a two-letter country
// code), so the application draws their flags as it would on a deployment.
constexpr const char* kGatewayCountries[] = {"CH", "DE", "NL", "SE", "IS", "FI", "AT", "NO"};

// The seed behind every node key, made once per state folder.
crypto::Array<32> load_seed(const fs::path& state) {
  std::error_code ec;
  // A failure here is not reported at once; it shows when the seed cannot be written.
  fs::create_directories(state, ec);
  const fs::path file = state / "seed";
  crypto::Array<32> seed{};
  if (std::ifstream in(file, std::ios::binary); in) {
    in.read(reinterpret_cast<char*>(seed.data()), seed.size());
    if (in.gcount() == static_cast<std::streamsize>(seed.size()))
      return seed;
    // A file that is too short stops the start instead of being replaced, as a new seed would
    // change every key and address derived from the old one.
    throw std::runtime_error("state seed " + file.string() + " is not 32 bytes");
  }
  crypto::os_rng().fill(seed);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), seed.size());
  if (!out)
    throw std::runtime_error("cannot write the state seed " + file.string());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  return seed;
}

// Hashes the seed with the label, so each label has its own key and the same label gives the same
// key after a restart. Changing a label changes the node's key.
crypto::Array<32> derive(const crypto::Array<32>& seed, const std::string& label) {
  return crypto::sha256({common::ByteSpan(seed), common::as_bytes(label)});
}

crypto::SecretArray<32> secret_of(const crypto::Array<32>& bytes) {
  return crypto::SecretArray<32>::from_prefix(common::ByteSpan(bytes));
}

}  // namespace

struct LocalNetwork::Parts {
  // Guards `refusals`, which is added to from the links' thread as well as by callers.
  mutable std::mutex mutex;
  std::vector<std::string> refusals;

  std::unique_ptr<mixnode::MixRouter> router;
  std::unique_ptr<TcpLinks> links;
  std::unique_ptr<dir::DirectoryDouble> directory;
  std::vector<std::shared_ptr<mixnode::SphinxMixNode>> mixes;
  std::vector<std::unique_ptr<test::gateway::MixGateway>> gateways;
  // Kept after the first publish, because each new epoch publishes the same nodes again.
  std::vector<dir::ListedNode> listed;
  std::vector<LocalNetwork::HopTally> tallies;
  std::chrono::sys_seconds first_epoch_start{};
  std::uint32_t epoch = kFirstEpoch;
  fs::path state;
  crypto::Array<32> seed{};

  // The links first: their thread hands packets to the mix nodes and the
  // gateways, so nothing may arrive once those go. Then the gateways (their
  // sockets still feed the router), then the router, whose late sends to the
  // stopped links are dropped. Here, not in the network's destructor, so a
  // constructor that throws halfway tears down in the same order.
  ~Parts() {
    // Null when the constructor threw before making the links, as with an unreadable seed.
    if (links)
      links->stop();
    gateways.clear();
    router.reset();
  }

  void complain(std::string what) {
    std::fprintf(stderr, "[localnet] refused: %s\n", what.c_str());
    std::lock_guard lock(mutex);
    refusals.push_back(std::move(what));
  }

  // Packets the router releases for `address` leave over its TCP link.
  void route_over_tcp(const mixnet::sphinx::NodeAddressBytes& address) {
    // The raw pointer is good for the router's whole life: ~Parts resets the router while the
    // links object, though stopped, still exists.
    router->add(address, [l = links.get(), address](common::Bytes packet) {
      l->send(address, std::move(packet));
    });
  }

  dir::EpochState epoch_state() const {
    dir::EpochState e;
    e.absolute_epoch_id = epoch;
    // Derived from the epoch number, so epoch 102 starts two hours after the first one.
    e.epoch_start = first_epoch_start + std::chrono::hours(epoch - kFirstEpoch);
    e.epoch_duration = std::chrono::hours(1);
    e.validity_epochs = kValidityEpochs;
    e.initial_epoch_id = kFirstEpoch;
    return e;
  }
};

LocalNetwork::LocalNetwork(LocalNetworkOptions options) : parts_(std::make_unique<Parts>()) {
  auto& p = *parts_;
  p.state = options.state;
  const auto seed = load_seed(options.state);
  p.seed = seed;
  // Rounded down to the full hour: a start at 14:37 puts the first epoch at 14:00, and the next
  // begins at 15:00.
  p.first_epoch_start = std::chrono::floor<std::chrono::hours>(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));

  // The callback holds a reference to Parts, which sits on the heap and stops the links before its
  // members go.
  p.links = std::make_unique<TcpLinks>([&p](std::string what) { p.complain(std::move(what)); });
  p.router = std::make_unique<mixnode::MixRouter>(options.max_hop_delay);
  p.directory = std::make_unique<dir::DirectoryDouble>();
  // Runs on through both loops, so ids are unique: the mix nodes take 1 to 3 and the gateways
  // start at 4.
  std::uint32_t node_id = 1;

  for (std::size_t layer = 1; layer <= kLayers; ++layer, ++node_id) {
    const std::string name = "mixnode-" + std::to_string(layer);
    std::shared_ptr<mixnode::SphinxMixNode> node;
    auto tally = std::make_shared<mixnode::PacketTally>();
    // The port must be known before the node exists, since it is part of the node's address.
    // listen calls this lambda before it returns, so the captures by reference hold and `node` is
    // set for the lines below.
    const auto port = p.links->listen([&](std::uint16_t port) {
      node = std::make_shared<mixnode::SphinxMixNode>(secret_of(derive(seed, name + "/sphinx")),
                                                      mixnode::ipv4_address(127, 0, 0, 1, port));
      // Attached before the handler is handed over, so that the first packet is counted too.
      node->count_into(tally);
      return mixnode::mix_handler(*p.router, node);
    });
    p.tallies.push_back({name, tally});
    p.route_over_tcp(node->address());
    p.mixes.push_back(node);

    dir::ListedNode listed;
    listed.node_id = node_id;
    // Only the public half is used, for the listing; the label differs from the sphinx one, so the
    // two keys are unrelated.
    const auto identity_seed = derive(seed, name + "/identity");
    listed.identity = crypto::ed25519::public_key_from_seed(identity_seed);
    listed.sphinx_key = node->public_key();
    listed.mix_port = port;
    listed.layer = static_cast<std::uint8_t>(layer);
    p.listed.push_back(listed);
  }

  for (std::size_t i = 1; i <= options.gateways; ++i, ++node_id) {
    const std::string name = "gateway-" + std::to_string(i);
    test::gateway::MixGateway* gateway = nullptr;
    auto tally = std::make_shared<mixnode::PacketTally>();
    const auto port = p.links->listen([&](std::uint16_t port) -> TcpLinks::Handler {
      test::gateway::MixGatewayOptions o;
      o.identity_seed = derive(seed, name + "/identity");
      o.sphinx_key = secret_of(derive(seed, name + "/sphinx"));
      o.mix_address = mixnode::ipv4_address(127, 0, 0, 1, port);
      // The gateway's address is put on the router below, by route_over_tcp, so that its packets
      // cross a real link.
      o.on_router = false;
      // Kept in the parts at once: they stop the links before any gateway
      // goes (see ~Parts), and packets for it arrive only by its link.
      gateway =
          p.gateways
              .emplace_back(std::make_unique<test::gateway::MixGateway>(*p.router, std::move(o)))
              .get();
      gateway->count_into(tally);
      // The raw pointer survives growth of the vector, which moves the owning pointers and not the
      // gateways.
      return [gateway](common::Bytes packet) { gateway->receive(std::move(packet)); };
    });
    p.tallies.push_back({name, tally});
    p.route_over_tcp(gateway->mix_address());

    dir::ListedNode listed;
    listed.node_id = node_id;
    listed.identity = gateway->identity_public_key();
    listed.sphinx_key = gateway->sphinx_public_key();
    listed.mix_port = port;
    listed.role = dir::Role::kEntryGateway;
    listed.ws_port = gateway->socket().ws_port();
    listed.described_host = name + ".localnet";
    // Countries repeat after the eighth gateway: the first and a ninth would both be "CH".
    listed.location = kGatewayCountries[(i - 1) % std::size(kGatewayCountries)];
    listed.moniker = "localnet " + name;
    p.listed.push_back(listed);
  }
  // Published once, after every node is listening, so a client never reads a partial network.
  p.directory->publish(p.listed, p.epoch_state());
}

// Defined here, where Parts is a complete type; the ordered teardown is in ~Parts.
LocalNetwork::~LocalNetwork() = default;

const fs::path& LocalNetwork::state() const {
  return parts_->state;
}

// Shares its labels with the nodes: "gateway-1/identity" would give that gateway's own identity
// seed, so callers need labels of their own.
crypto::Array<32> LocalNetwork::secret_for(const std::string& label) const {
  return derive(parts_->seed, label);
}

std::string LocalNetwork::directory_url() const {
  return parts_->directory->url();
}

std::string LocalNetwork::directory_origin() const {
  return parts_->directory->origin();
}

std::size_t LocalNetwork::gateway_count() const {
  return parts_->gateways.size();
}

test::gateway::MixGateway& LocalNetwork::gateway(std::size_t i) {
  // An index past the last gateway throws std::out_of_range.
  return *parts_->gateways.at(i);
}

std::string LocalNetwork::details_json() const {
  // No chain serves this network: credentials stay off, so its address is
  // never dialled.
  Json network;
  network["name"] = "localnet";
  network["chain"] = {
      {"account_prefix", "n"},
      {"mix_coin", {{"base_unit", "uzel"}, {"display_unit", "zel"}, {"decimals", 6}}},
      {"stake_coin", {{"base_unit", "uoru"}, {"display_unit", "oru"}, {"decimals", 6}}}};
  network["validators"] = Json::array(
      {{{"chain_rpc_url", "http://127.0.0.1:1"}, {"directory_api_url", directory_url()}}});
  network["chain_contracts"] = Json::array();
  // The entries are null but still present, so the array keeps its length of nine.
  for (int i = 0; i < 9; ++i)
    network["chain_contracts"].push_back(nullptr);
  network["fronted_directory_urls"] = nullptr;
  Json j;
  j["network"] = network;
  // One directory double answers for both origins.
  j["gateway_directory"] = {{"node_directory_origin", directory_origin()},
                            {"node_status_origin", directory_origin()}};
  return j.dump(2);
}

fs::path LocalNetwork::write_details() const {
  return write_state_file(parts_->state, "network-details.json", details_json());
}

void LocalNetwork::advance_epoch(std::chrono::system_clock::time_point now) {
  auto& p = *parts_;
  // Counted from the first epoch's start and not from the previous call, so a late call jumps
  // straight to the right epoch: 3 hours 5 minutes gives 103. A time before the start counts as 0.
  const auto since = std::chrono::floor<std::chrono::hours>(now - p.first_epoch_start);
  const auto epoch = kFirstEpoch + static_cast<std::uint32_t>(std::max<long>(0, since.count()));
  // Makes frequent calls cheap, as the directory is published again only when the epoch has
  // changed. The epoch is not under the mutex, so calls must not overlap.
  if (epoch == p.epoch)
    return;
  p.epoch = epoch;
  p.directory->publish(p.listed, p.epoch_state());
}

void LocalNetwork::report_refusal(std::string what) {
  parts_->complain(std::move(what));
}

void LocalNetwork::set_out_of_bandwidth(bool on) {
  for (auto& g : parts_->gateways)
    g->set_out_of_bandwidth(on);
}

bool LocalNetwork::out_of_bandwidth() const {
  // The setter switches all gateways alike, so the first speaks for the rest; with no gateways the
  // answer is false.
  return !parts_->gateways.empty() && parts_->gateways.front()->out_of_bandwidth();
}

std::vector<LocalNetwork::HopTally> LocalNetwork::hop_tallies() const {
  // In the order of construction: mix nodes by layer, then gateways.
  return parts_->tallies;
}

std::vector<std::string> LocalNetwork::refusals() const {
  std::vector<std::string> out;
  {
    // Held only while our own list is copied; the router is asked after the lock is released.
    std::lock_guard lock(parts_->mutex);
    out = parts_->refusals;
  }
  for (auto& r : parts_->router->refusals())
    out.push_back(std::move(r));
  return out;
}

}  // namespace tolvenmark::localnet
