// Texts of the route-choice errors.
#include "mixnet/packets/route_provider.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::packets {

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
    case Kind::InsufficientMixLayers:
      return "one (or more) of mixing layers does not have any valid nodes available";
    case Kind::PayloadBuilder:
      return "Could not build payload";
    case Kind::Outfox:
      return "Outfox: " + (outfox ? outfox->message() : std::string());
    case Kind::PacketError:
      return packet ? packet->message() : std::string();
  }
  return {};
}

}  // namespace tolvenmark::mixnet::packets
