// The local mix network in one process: a directory, three layers of mix
// nodes and the entry gateways, each node on its own 127.0.0.1 port. Node
// keys come from a seed kept in the state folder, so a restarted network
// keeps its identities.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/secret.h"

namespace tolvenmark::test::gateway {
class MixGateway;
}
namespace tolvenmark::testing::mixnode {
class PacketTally;
}

namespace tolvenmark::localnet {

struct LocalNetworkOptions {
  std::filesystem::path state;
  std::size_t gateways = 1;
  // Hop delays above this are cut to it.
  std::chrono::milliseconds max_hop_delay = std::chrono::seconds(2);
};

class LocalNetwork {
 public:
  // Starts the directory, the mix nodes and the gateways, in that order.
  // Throws std::runtime_error when the state folder is unusable.
  explicit LocalNetwork(LocalNetworkOptions options);
  ~LocalNetwork();
  LocalNetwork(const LocalNetwork&) = delete;
  LocalNetwork& operator=(const LocalNetwork&) = delete;

  const std::filesystem::path& state() const;
  // A secret for one more node, derived from the state folder's seed under
  // `label`: the same folder gives the same secret.
  crypto::Array<32> secret_for(const std::string& label) const;

  std::string directory_url() const;
  std::string directory_origin() const;
  std::size_t gateway_count() const;
  test::gateway::MixGateway& gateway(std::size_t i);

  // The network-details file pointing at this network.
  std::string details_json() const;
  // Writes it as "network-details.json" in the state folder; gives the path.
  std::filesystem::path write_details() const;

  // Moves the directory's epoch on to the one `now` falls in: epochs last an
  // hour from the start of the hour the network started in.
  void advance_epoch(std::chrono::system_clock::time_point now);

  // What each hop peeled, by header version and length: the three mix
  // layers, then each gateway as a route's last hop.
  struct HopTally {
    std::string name;
    std::shared_ptr<testing::mixnode::PacketTally> tally;
  };
  std::vector<HopTally> hop_tallies() const;

  // Everything a node or link refused, for the program's log and tests.
  std::vector<std::string> refusals() const;
  // Adds to them: for the nodes that run beside the network (the chat
  // server).
  void report_refusal(std::string what);

  // While on, every gateway answers packets with typedError out_of_bandwidth.
  void set_out_of_bandwidth(bool on);
  bool out_of_bandwidth() const;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace tolvenmark::localnet
