// One described node of the node directory's listing, as the gateway
// directory double and the in-memory directory serve it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvenmark::testing {

// `J` is the JSON type of the listing that holds it (ordered or not).
template <typename J = nlohmann::json>
J described_node(const std::string& id,
                 const std::string& location,
                 std::optional<std::string> hostname,
                 std::vector<std::string> ips,
                 bool entry) {
  J host = {{"keys", {{"ed25519", id}}}, {"ip_address", ips}};
  if (hostname)
    host["hostname"] = *hostname;
  return J{{"description",
            {{"host_information", host},
             {"auxiliary_details", {{"location", location}}},
             {"declared_role", {{"entry", entry}}}}}};
}

}  // namespace tolvenmark::testing
