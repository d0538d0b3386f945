// Texts of the route-choice errors.
#include "mixnet/packets/route_provider.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::packets {

// Turns a topology error into readable text, choosing by kind and reading only the fields that
// kind needs, such as the identity, the layer or the hop counts. Kinds that wrap another error
// pass on its text, and the uneven-layer case first builds a list of its layer counts. The fields
// a kind reads must be filled in by whoever creates the error, since nothing here checks that they
// were.
std::string ZelTopologyError::message() const {
  switch (kind) {
    case Kind::NonExistentNode:
      return fmt::format("no node with identity {} is known", identity);
    case Kind::InvalidEgressRole:
      return fmt::format(
          "could not use node with identity {} as egress since it didn't get assigned valid role "
          "in the current epoch",
          identity);
    case Kind::EmptyNetworkTopology:
      return "the provided network topology is empty - there are no valid nodes on it - the "
             "network request(s) probably failed";
    case Kind::InsufficientMixingNodes:
      return "one (or more) of mixing layers does not have any valid nodes available";
    case Kind::NoGatewaysAvailable:
      return "The provided network topology has no gateways available";
    case Kind::NoMixnodesAvailable:
      return "The provided network topology has no valid mixnodes available";
    case Kind::NonExistentGatewayError:
      return fmt::format("Gateway with identity key {} doesn't exist", identity);
    case Kind::TimedOutWaitingForGateway:
      return fmt::format("timed out while waiting for gateway '{}' to come online", identity);
    case Kind::TimedOutWaitingForTopology:
      return "timed out while waiting for minimum network topology to become online";
    case Kind::InvalidNumberOfHopsError:
      return fmt::format(
          "Wanted to create a mix route with {} hops, while only {} layers are available",
          requested, available);
    case Kind::EmptyMixLayer:
      return fmt::format("No mixnodes available on layer {}", layer);
    case Kind::UnevenLayerDistribution: {
      // The breakdown in its debug form: [(1, 3), (2, 4)].
      std::string breakdown = "[";
      for (std::size_t i = 0; i < layer_distribution.size(); ++i) {
        // The separator goes before each pair but the first, so none trails: two pairs give one
        // comma, and an empty distribution prints as [].
        if (i > 0)
          breakdown += ", ";
        breakdown +=
            fmt::format("({}, {})", layer_distribution[i].first, layer_distribution[i].second);
      }
      breakdown += "]";
      return fmt::format(
          "Uneven layer distribution. Layer {} has {} on it, while we expected a value between {} "
          "and {} as we have {} nodes in total. Full breakdown: {}",
          layer, nodes, lower_bound, upper_bound, total_nodes, breakdown);
    }
    case Kind::PayloadBuilder:
      return "Could not build payload";
    case Kind::Outfox:
      // Without a nested error the text is just the prefix.
      return "Outfox: " + (outfox ? outfox->message() : std::string());
    case Kind::PacketError:
      return packet ? packet->message() : std::string();
    // These three share one branch because their text was already prepared when the error was
    // made.
    case Kind::FromSlice:
    case Kind::RequestError:
    case Kind::VarError:
      return text;
  }
  // Only a kind outside the enumerators gets this far.
  return {};
}

}  // namespace tolvenmark::mixnet::packets
